// A small SOAP 1.2 client for ONVIF cameras, with a WS-Security
// UsernameToken digest on every request and optional WS-Addressing headers.
//
//   OnvifClient c(host, port, user, password);
//   if (auto st = c.Start(ctx, false); !st) ...          // clock offset and service addresses
//   auto reply = c.Call(ctx, kOnvifMedia, "<GetProfiles xmlns=\"...\"/>", true);
//
// Every request goes over plain HTTP to the configured host and port,
// whatever addresses the camera announces. Replies are matched by local name.
// Start fills the clock offset and the service map once; afterwards the
// client is read-only and may be used from several threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/control/xml.hpp"
#include "internal/net/http_client.hpp"

namespace orvane::control {

inline constexpr std::string_view kSoapEnvelope = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kOnvifSchema = "http://www.onvif.org/ver10/schema";
inline constexpr std::string_view kOnvifDevice = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr std::string_view kOnvifMedia = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr std::string_view kOnvifMedia2 = "http://www.onvif.org/ver20/media/wsdl";
inline constexpr std::string_view kOnvifPTZ = "http://www.onvif.org/ver20/ptz/wsdl";
inline constexpr std::string_view kOnvifImaging = "http://www.onvif.org/ver20/imaging/wsdl";
inline constexpr std::string_view kOnvifEvents = "http://www.onvif.org/ver10/events/wsdl";
inline constexpr std::string_view kWSAddressing = "http://www.w3.org/2005/08/addressing";
inline constexpr std::string_view kWSNotification = "http://docs.oasis-open.org/wsn/b-2";
inline constexpr std::string_view kWSNotificationActions = "http://docs.oasis-open.org/wsn/bw-2";
inline constexpr std::string_view kWSSecurity =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr std::string_view kWSUtility =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

class OnvifClient {
 public:
  // `clock` gives the local time the Created stamps count from (tests inject one).
  OnvifClient(std::string host, int port, std::string username, std::string password, Clock clock = Now);

  // The service address of a namespace, else the device service on the configured host.
  std::string Url(std::string_view space) const;
  // An announced address on the configured host and port over plain HTTP,
  // path and query kept; none when it does not parse.
  std::optional<std::string> Local(std::string_view address) const;
  // The WS-Security header, with a fresh nonce and the camera's clock.
  std::string SecurityHeader() const;

  // One SOAP request; the first element inside the reply's Body. A transport
  // failure is a connection error; a reply that is not SOAP is
  // ErrNotThisProtocol (ErrRejected on 401); a fault is ErrRejected when it
  // speaks of authorization, else a RejectedError "the camera refused: ...";
  // an empty Body or a status outside 2xx "the camera answered HTTP %d".
  // `more_headers` (XML, already escaped) follow the addressing headers.
  [[nodiscard]] Result<XmlNode> Post(const Context& ctx, const std::string& address, std::string_view action,
                                     std::string_view body, bool login, std::string_view more_headers = {}) const;
  [[nodiscard]] Result<XmlNode> Call(const Context& ctx, std::string_view space, std::string_view body,
                                     bool login) const;

  // Learns the clock offset (GetSystemDateAndTime, no login, 5 s) and the
  // service addresses (GetServices). The replies are kept in `date` and
  // `services_reply` when given.
  struct Replies {
    std::optional<XmlNode> date;
    std::optional<XmlNode> services;
  };
  [[nodiscard]] Status Start(const Context& ctx, bool with_capabilities, Replies* replies = nullptr);

  bool Has(std::string_view space) const { return services_.contains(std::string(space)); }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return pass_; }
  Duration clock_offset() const { return clock_offset_; }
  net::HttpClient& http() const { return *client_; }
  Time now() const { return clock_(); }

 private:
  std::unique_ptr<net::HttpClient> client_;
  std::string host_;
  int port_;
  std::string username_, pass_;
  Clock clock_;
  Duration clock_offset_{0};                   // camera UTC minus local; set by Start only
  std::map<std::string, std::string> services_;  // namespace → local address; set by Start only
};

// "2024-05-01T12:00:00Z".
std::string FormatCreated(Time t);

}  // namespace orvane::control
