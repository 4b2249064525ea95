// The control driver for Reolink cameras over their HTTP JSON API
// ("/api.cgi"): one POST per command, a JSON array of one request in, a JSON
// array of replies out, with a login token in the query. Two-way audio and
// pushed events go over Baichuan (baichuan.hpp).
//
//   auto d = OpenReolink(ctx, "10.0.0.9", 443, 0, "admin", pw);
//   auto reply = d->api.Call(ctx, "GetEnc", 1, {{"channel", 0}});   // a reply, or why not
//
// Port 443 is HTTPS; any other port plain HTTP, so on port 80 the login and
// the token travel in clear: such a camera speaks nothing else. Neither the
// token nor the password ever reaches an error text or a log line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/control/control.hpp"

namespace orvane::net {
class HttpClient;
}

namespace orvane::control {

// One element of a camera's reply array; "value" and "range" as raw JSON
// text (empty when absent).
struct ReolinkReply {
  std::string Cmd;
  std::optional<std::int64_t> Code;
  std::string Value;
  std::string Range;
};

// One API session: a login token kept between commands. Thread-safe: one
// lock serialises every exchange, logins included, so a session never has
// two requests in flight and a re-login never races another request.
class ReolinkAPI {
 public:
  ReolinkAPI(std::string host, int port, std::string username, std::string password);
  ~ReolinkAPI();

  // Logs in afresh (the old token dropped). ErrRejected for a refused login,
  // ErrNotThisProtocol for an answer that is not the API's, a connection
  // error for none.
  [[nodiscard]] Status Login(const Context& ctx);
  // One command; logs in when there is no token, and once more when the
  // command is refused for its login (an expired token). Other refusals are
  // RejectedErrors "the camera refused CMD: DETAIL".
  [[nodiscard]] Result<ReolinkReply> Call(const Context& ctx, const std::string& command, int action,
                                          const nlohmann::ordered_json& param);
  // Call with action 0; the reply's value (raw JSON text).
  [[nodiscard]] Result<std::string> Value(const Context& ctx, const std::string& command,
                                          const nlohmann::ordered_json& param);
  // A JPEG of the channel; after a first answer that is not one, logs in
  // afresh and tries once more (ErrNoPicture when that fails too).
  [[nodiscard]] Result<std::string> Snap(const Context& ctx, int channel);
  // Ends the session within 3 s of its own, whatever the caller's context; never fails.
  void Logout();

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return pass_; }

 private:
  Result<std::string> Raw(const Context& ctx, const std::string& command, int action,
                          const nlohmann::ordered_json& param);
  Result<ReolinkReply> Send(const Context& ctx, const std::string& command, int action,
                            const nlohmann::ordered_json& param);
  Status LoginLocked(const Context& ctx);
  std::string Base() const;  // "https://host:443" or "http://host:port"

  std::unique_ptr<net::HttpClient> client_;
  const std::string host_;
  const int port_;
  const std::string username_;
  const std::string pass_;
  std::mutex mu_;
  std::string token_;  // guarded by mu_; empty when logged out
};

// Whether a reply answers in the API's form and its code says yes; the
// reply rule of every command. Exposed for the tests of its table.
[[nodiscard]] Result<ReolinkReply> ReolinkReplyOf(const std::string& command, std::string_view body);

// The camera speed (1..64) of a speed between 0 and 1.
std::int64_t ReolinkSpeed(double speed);

// The abilities of one channel as their "ver" numbers (absent: 0).
using ReolinkAbilities = std::map<std::string, std::int64_t>;
// The channel's abilities from GetAbility's "Ability" object; on a camera of
// one channel, device-level abilities the channel leaves at 0 count too.
ReolinkAbilities ReolinkChannelAbilities(const nlohmann::json& ability, int channel);
// The setting ids a camera with these abilities offers, in their order.
std::vector<std::string> ReolinkSettingIDs(const ReolinkAbilities& abilities);

// One camera channel. Used by one caller at a time (the Manager serialises
// a camera's operations); the event watcher opens a driver of its own.
class ReolinkDriver : public Driver, public Snapshotter, public EventSource, public ClockSyncer {
 public:
  ReolinkDriver(std::string host, int port, int channel, std::string username, std::string password);
  ~ReolinkDriver() override;

  Status Change(const Context& ctx, const Setting& setting) override;
  void Close() override;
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

  ReolinkAPI api;
  const int channel;
  int baichuan_port = 9000;  // tests point it at a fake
  std::string model, firmware;  // from GetDevInfo; empty when unknown

  struct PresetSlot {
    std::int64_t id = 0;
    std::string name;
    std::int64_t enable = 0;  // 1: in use
  };

 private:
  Result<ReolinkAbilities> Abilities(const Context& ctx);
  Result<std::vector<PresetSlot>> PresetList(const Context& ctx);
  void AwaitPreset(const Context& ctx, std::int64_t id, bool in_use);

  std::optional<ReolinkAbilities> abilities_;  // read once, kept until Close
};

// Logs in within 5 s (its error comes unchanged, for the protocol race) and
// reads the model and firmware (a failure there is ignored).
[[nodiscard]] Result<std::unique_ptr<ReolinkDriver>> OpenReolink(const Context& ctx, const std::string& host, int port,
                                                                 int channel, const std::string& username,
                                                                 const std::string& password);

}  // namespace orvane::control
