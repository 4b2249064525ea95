// The steps of detection that its two files share and its tests call.
// Not for other components.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/detect/detect.hpp"

namespace orvane::detect {

// A request after its check.
struct Target {
  std::string host;  // without brackets or port
  int port = 0;      // 0: not given
  std::string path;  // stream path and query of a pasted address, without the leading "/"
  std::string username;
  std::string password;
  bool secure = false;
};

struct Candidate {
  std::string brand;
  std::string variant;
  std::string main_path;
  std::string sub_path;
};

[[nodiscard]] orvane::Result<Target> ParseRequest(const Request& request);
// The brand table's paths for channel 1 in scan order, each main path once.
std::vector<Candidate> ScanCandidates();
std::string StreamURL(bool secure, std::string_view host, int port, std::string_view path);
std::string DefaultName(std::string_view host);

// "no RTSP server answers at host:port", matching ErrUnreachable.
Error UnreachableError(std::string_view host, int port);

// A DESCRIBE's codec names, with the failure if any. Codec names may come
// with ErrNoVideo (a stream without a video medium).
struct Described {
  std::vector<std::string> codecs;
  std::optional<Error> err;
  bool rtsp = false;      // the peer answered in RTSP (with any status)
  std::string not_rtsp;   // what the client made of an answer that was not RTSP
  bool ok() const { return !err.has_value(); }
};
Described Describe(const Context& ctx, const std::string& url, const std::string& user, const std::string& password,
                   const std::string& pin);

// A TCP connection to host:port within 2 s, closed at once.
bool PortOpen(const Context& ctx, const net::HttpClient::DialFunc& dial, std::string_view host, int port);

// One vendor's detection (Foscam CGI or Reolink JSON) at host:port.
struct VendorLogin {
  net::HttpClient* client = nullptr;
  const net::HttpClient::DialFunc* dial = nullptr;  // for the port probes
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
};
[[nodiscard]] orvane::Result<Result> DetectFoscam(const Context& ctx, const VendorLogin& v);
[[nodiscard]] orvane::Result<Result> DetectReolink(const Context& ctx, const VendorLogin& v);
// The vendors' client: no certificate checks, 5 s per request, 1 MiB bodies.
std::unique_ptr<net::HttpClient> NewHTTPClient(const net::HttpClient::DialFunc& dial);
// "4.0 Mbps", "512 kbps".
std::string FormatBitrate(std::int64_t bits_per_second);
// ErrAuth with the vendor's name in front.
Error AuthError(std::string_view vendor);

}  // namespace orvane::detect
