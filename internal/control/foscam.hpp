// The control driver for Foscam cameras over their HTTP CGI: every request is
// one GET of "/cgi-bin/CGIProxy.fcgi" whose query names the command and
// carries the login, every answer a flat XML document holding "result".
// Besides the Driver it takes snapshots, polls events and sets the clock;
// two-way audio is the talk channel on the same port (foscam_talk.hpp).
//
//   auto d = OpenFoscam(ctx, "10.0.0.8", 88, "admin", pw);
//   auto reply = d->cgi.Command(ctx, "getDevState", {});   // flat map, or why not
//
// The camera's login travels in plain-HTTP queries, as the cameras require;
// no query ever reaches an error text or a log line. Keeps no session: Close
// does nothing. Not thread-safe: the Manager runs one operation at a time,
// which also covers the ONVIF sizes learned on first use.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/control/control.hpp"

namespace orvane::net {
class HttpClient;
}

namespace orvane::control {

using FlatMap = std::map<std::string, std::string>;

// The children of the root element by local name with their trimmed text
// (repeated pieces concatenated); stops at the first malformed token and
// keeps what it gathered.
FlatMap ParseFlatXML(std::string_view body);

// The query of a CGI command: keys in byte order, escaped as HTML forms do.
std::string FoscamQuery(const std::vector<std::pair<std::string, std::string>>& pairs);

class FoscamCGI {
 public:
  FoscamCGI(std::string host, int port, std::string username, std::string password);
  ~FoscamCGI();
  // One command with its parameters (key, value, key, value ...). ErrRejected
  // for result -2, a RejectedError for any other refusal, ErrNotThisProtocol
  // without a result, a connection error without an answer.
  [[nodiscard]] Result<FlatMap> Command(const Context& ctx, const std::string& name,
                                        const std::vector<std::string>& params) const;
  // The address of a command, login included: for the snapshot.
  std::string URL(const std::string& name, const std::vector<std::string>& params = {}) const;

  std::unique_ptr<net::HttpClient> client;
  std::string host;
  int port = 0;
  std::string username;
  std::string pass;
};

class FoscamDriver : public Driver, public Snapshotter, public EventSource, public ClockSyncer {
 public:
  FoscamDriver(std::string host, int port, std::string username, std::string password);
  ~FoscamDriver() override;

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
  Result<std::string> Snapshot(const Context& ctx) override;
  Status WatchEvents(const Context& ctx, const EmitFunc& emit) override;
  Result<std::string> SyncClock(const Context& ctx, const tz::Zone& zone, Time now) override;

  FoscamCGI cgi;
  std::string model, firmware;  // from getDevInfo

  struct Stream;  // one stream as read, with its raw parameters

 private:
  Result<std::vector<Stream>> ReadStreams(const Context& ctx);
  Status SetStream(const Context& ctx, const std::vector<Stream>& streams, const StreamVideo& wanted);
  const std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>>* OnvifSizes(const Context& ctx);

  // Pictures are larger than the 1 MiB a command reply is cut at.
  std::unique_ptr<net::HttpClient> snapshot_client_;
  // Picture sizes per stream name learned over ONVIF; absent when the camera has none.
  std::optional<std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>>> sizes_;
  bool sizes_read_ = false;
};

// Opens a Foscam camera: "getDevInfo" within 5 s; its error comes unchanged.
[[nodiscard]] Result<std::unique_ptr<FoscamDriver>> OpenFoscam(const Context& ctx, const std::string& host, int port,
                                                               const std::string& username,
                                                               const std::string& password);

}  // namespace orvane::control
