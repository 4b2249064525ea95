// The control driver for ONVIF cameras: device information, PTZ moves and
// presets, continuous focus, the day/night setting and snapshots (here),
// stream settings (onvif_streams.cpp) and pull-point events (onvif_events.cpp).
//
//   auto d = OpenONVIF(ctx, "10.0.0.5", 80, "admin", pw);   // fails only on the clock,
//                                                             // GetServices or GetProfiles
// Read-only once opened (the opener then fills `stream_paths` once); no
// connection is held, so Close does nothing and concurrent calls are safe.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "internal/control/control.hpp"
#include "internal/control/onvif_client.hpp"
#include "internal/control/onvif_events.hpp"

namespace orvane::control {

class OnvifDriver : public Driver, public Snapshotter, public EventSource {
 public:
  explicit OnvifDriver(std::unique_ptr<OnvifClient> c) : c_(std::move(c)) {}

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
  bool Incomplete() const override { return incomplete; }
  Result<std::string> Snapshot(const Context& ctx) override;
  Status WatchEvents(const Context& ctx, const EmitFunc& emit) override;

  // How the event loop paces and times itself; tests shorten and inject.
  struct EventTiming {
    Clock clock = Now;
    Duration pulse = std::chrono::seconds(10);
    Duration renew_after = std::chrono::seconds(30);
    Duration min_pull = std::chrono::seconds(1);  // an empty pull shorter than this waits out the rest
  };
  EventTiming event_timing;

  const OnvifClient& client() const { return *c_; }
  // The video source whose notifications count, when the device has several.
  [[nodiscard]] Result<OnvifSourceFilter> EventSources(const Context& ctx) const;

  // Fixed when opened.
  std::unique_ptr<OnvifClient> c_;
  std::string model, firmware;
  std::string media_profile;  // first media profile: snapshots
  std::string profile;        // the PTZ profile, or empty
  std::string node_token;
  std::string source;  // video source token for imaging
  bool pan_tilt = false, zoom = false, focus = false, day_night = false;
  std::int64_t max_presets = 0;
  bool incomplete = false;  // a read while opening got no answer: the flags above may be short
  std::array<std::string, 2> stream_paths;  // request path and query of the main and sub stream URLs

 private:
  Result<XmlNode> Ptz(const Context& ctx, std::string_view operation, std::string_view inner);
  Result<XmlNode> Imaging(const Context& ctx, std::string_view operation, std::string_view inner);
};

// Opens an ONVIF camera; the stream paths stay empty.
[[nodiscard]] Result<std::unique_ptr<OnvifDriver>> OpenONVIF(const Context& ctx, const std::string& host, int port,
                                                             const std::string& username,
                                                             const std::string& password, Clock clock = Now);

// The day/night choice an imaging reply's IrCutFilter names, if any.
std::optional<std::string> IrCutOption(const XmlNode& reply);

}  // namespace orvane::control
