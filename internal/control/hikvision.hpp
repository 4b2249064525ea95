// The control driver for Hikvision cameras over ISAPI (XML over HTTP with a
// Basic or Digest login): pan, tilt, zoom, presets and the video settings of
// the main and sub streams. No lens, image settings, talk, snapshots, events
// or clock.
//
//   auto d = OpenHikvision(ctx, "10.0.0.7", 80, "/Streaming/channels/101", sub_url, "admin", pw);
//
// Keeps no session: Close does nothing. Fixed once opened; the Manager runs
// one operation at a time.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "internal/control/control.hpp"
#include "internal/control/xml.hpp"

namespace orvane::net {
class HttpClient;
}

namespace orvane::control {

// The default namespace of the PTZ documents, fixed by the cameras.
inline constexpr std::string_view kHikvisionNamespace = "http://www.hikvision.com/ver20/XMLSchema";

// "https://host:443" for port 443, else "http://host:port"; an IPv6 host in brackets.
std::string ProbeBase(std::string_view host, int port);

struct HikvisionStreamIDs {
  std::int64_t channel = 1;
  std::int64_t main = 101;
  std::int64_t sub = 102;
};
// Channel and streaming ids from the main stream's path and the sub stream's URL.
HikvisionStreamIDs HikvisionStreamIDsOf(std::string_view main_path, std::string_view sub_url);

class HikvisionDriver : public Driver {
 public:
  HikvisionDriver(std::string host, int port, std::string username, std::string password);
  ~HikvisionDriver() override;

  Status Change(const Context& ctx, const Setting& setting) override;
  void Close() override {}
  Status DeletePreset(const Context& ctx, const Preset& preset) override;
  Result<control::Features> Features(const Context& ctx) override;
  Status GoTo(const Context& ctx, const Preset& preset) override;
  DeviceInfo Info() override;
  Result<control::Lens> Lens(const Context& ctx) override;
  Result<std::unique_ptr<Talker>> OpenTalk(const Context& ctx) override;
  Result<std::vector<Preset>> Presets(const Context& ctx) override;
  Result<Preset> SavePreset(const Context& ctx, const std::string& name, const std::optional<Preset>& existing) override;
  Status SetLens(const Context& ctx, const std::string& motor, std::int64_t position) override;
  Status SetStreams(const Context& ctx, const std::vector<StreamVideo>& streams) override;
  Result<std::vector<Setting>> Settings(const Context& ctx) override;
  Status Start(const Context& ctx, const Action& action, double speed) override;
  Status Stop(const Context& ctx, const Action& action) override;
  Result<std::vector<StreamVideo>> Streams(const Context& ctx) override;

  // One ISAPI request: the document of a success (none when a 2xx body is
  // not XML); ErrUnsupported for "notSupport" or 404; a RejectedError for
  // any other refusal; the login client's errors as they came.
  [[nodiscard]] Result<std::optional<XmlNode>> Isapi(const Context& ctx, std::string_view method,
                                                      std::string_view path, std::string_view body);

  // Fixed when opened.
  std::int64_t channel = 1;
  std::array<std::int64_t, 2> streams{};  // main and sub streaming ids; 0: not there
  std::string model, firmware;

  struct Stream;  // one stream as read, with the whole document it came in

 private:
  friend Result<std::unique_ptr<HikvisionDriver>> OpenHikvision(const Context&, const std::string&, int,
                                                                const std::string&, const std::string&,
                                                                const std::string&, const std::string&);
  Result<Stream> ReadStream(const Context& ctx, const std::string& name, std::int64_t id);
  Result<std::vector<Stream>> AllStreams(const Context& ctx);
  Status Move(const Context& ctx, int pan, int tilt, int zoom);

  std::unique_ptr<net::HttpClient> client_;
  std::string username_, password_;
  std::string base_;
  int port_ = 0;
};

// Opens a Hikvision camera: ErrNotThisProtocol when its device information
// is not a DeviceInfo document; ErrRejected for a refused login.
[[nodiscard]] Result<std::unique_ptr<HikvisionDriver>> OpenHikvision(const Context& ctx, const std::string& host,
                                                                     int port, const std::string& main_path,
                                                                     const std::string& sub_url,
                                                                     const std::string& username,
                                                                     const std::string& password);

}  // namespace orvane::control
