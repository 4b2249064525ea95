// Camera control without knowing the make: the `Driver` every protocol
// implements, its optional abilities, the records drivers exchange with
// callers (served as JSON by the API, see json.hpp), and the fixed errors.
//
//   control::Manager m(lookup, control::Connect);
//   auto st = m.Do(ctx, "door", [&](control::Driver& d) { return d.GoTo(ctx, preset); });
//   if (!st && Is(st.error(), control::ErrUnsupported)) ...
//
// Connecting (connect.hpp) finds the protocol a camera speaks; the Manager
// (manager.hpp) keeps one open driver per camera.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/control/streams.hpp"
#include "internal/tz/zone.hpp"

namespace orvane::control {

// ---- fixed errors, compared with Is
inline const Error ErrUnsupported = NewError("the camera does not support this");
inline const Error ErrNoProtocol =
    NewError("the camera answers no control protocol the NVR knows (Foscam, Reolink, Hikvision, ONVIF)");
inline const Error ErrTalkBusy = NewError("someone is already talking through this camera");
inline const Error ErrRejected = NewError("the camera rejected the username or password");
inline const Error ErrNotThisProtocol = NewError("not this protocol");
inline const Error ErrNoPicture = NewError("the camera did not answer with a picture");

// A refusal the user should read: a value out of range, a name the camera
// does not take, a stream mode it does not offer. The error's text is the
// reason alone; RejectedReason finds it through wrapping.
Error RejectedError(std::string reason);
std::optional<std::string> RejectedReason(const Error& err);

// A failure of the transport itself (not sent, no answer, body unreadable).
// Its text is the cause's; the Manager reconnects after it. A cause that is
// a network failure or a context's end keeps its identity (Is sees it).
Error ConnectionError(const Error& cause);
bool IsConnectionError(const Error& err);
// A connection failure, any network failure or an expired deadline.
bool IsUnreachable(const Error& err);
// Nothing came back in time: a timeout, an ended deadline, or a dial that
// got no reply. A refusal or a reply of another protocol is an answer.
bool IsNoAnswer(const Error& err);
// What a driver answers for a question it could not settle because the
// camera left some of its own questions unanswered while it opened (too
// slow): an unreachable error, never a partial answer passed off as whole.
Error PartlyAnswered();
// The same error with every query string and user information cut from the
// URLs its text quotes, so that passwords in URLs never reach a message.
Error WithoutQuery(const Error& err);

// What a driver is opened from; built from a camera row.
struct Target {
  std::string URL;     // main stream URL (rtsp:// or rtsps://); its host is the camera's address
  std::string SubURL;  // or empty
  std::string Username;
  std::string Password;  // already unsealed
  std::string Vendor;    // "onvif", "foscam", "reolink", "hikvision", "none", or "" while unknown
  int Port = 0;          // the learned control port; 0 while unknown
  std::string Model;
  std::string Firmware;

  struct HostPort {
    std::string host;  // without brackets
    int port = 0;      // the URL's, else 554 (322 for rtsps)
    std::string path;
  };
  // "camera URL %q has no host" when the URL does not parse or names no host.
  [[nodiscard]] Result<HostPort> Host() const;
};

// What an open driver says about itself (no camera traffic).
struct DeviceInfo {
  std::string Vendor;
  int Port = 0;
  std::string Model;
  std::string Firmware;
};

// A pan, tilt, zoom or focus command.
struct Action {
  std::string Kind;       // "move", "zoomIn", "zoomOut", "focusFar", "focusNear"
  std::string Direction;  // for "move": "up", "down", "left", "right", "upLeft", "upRight", "downLeft", "downRight"
  // "unknown direction %q" / "unknown action %q".
  [[nodiscard]] Status Validate() const;
};

struct Features {
  std::string Protocol;
  bool PanTilt = false;
  bool Zoom = false;
  bool Focus = false;
  bool Presets = false;
  bool Speed = false;
  bool Settings = false;
  bool Talk = false;
  std::string PresetNaming;  // "foscam", "reolink" or "onvif"
};

struct Preset {
  std::string ID;
  std::string Name;
  bool BuiltIn = false;
};

struct LensPosition {
  std::int64_t Value = 0, Min = 0, Max = 0;
};
struct Lens {
  std::optional<LensPosition> Zoom;
  std::optional<LensPosition> Focus;
};

struct Setting {
  std::string ID;
  std::string Kind;  // "toggle", "choice", "level" or "action"
  bool On = false;
  std::string Choice;
  std::vector<std::string> Options;
  std::int64_t Level = 0, Min = 0, Max = 0;
};

// The event kinds, in their fixed order: the one list that filters, triggers
// and camera drivers check against.
inline constexpr std::array<std::string_view, 7> kEventKinds = {"motion", "person",  "vehicle", "animal",
                                                                "face",   "package", "doorbell"};
// Whether `kind` is one of kEventKinds (exact letter case).
bool IsEventKind(std::string_view kind);
// kEventKinds joined by ", ", as error texts list them.
std::string EventKindList();

// The camera's current event state: kind → active.
struct Detection {
  std::map<std::string, bool> kinds;
  // The active kinds in kEventKinds order, "motion" moved last when another is active too.
  std::vector<std::string> Kinds() const;
  bool operator==(const Detection&) const = default;
};

// An open two-way audio session; lives until Close, whatever context opened it.
class Talker {
 public:
  virtual ~Talker() = default;
  virtual int SampleRate() = 0;
  virtual int ChunkSamples() = 0;
  [[nodiscard]] virtual Status Send(const std::vector<std::int16_t>& samples) = 0;
  [[nodiscard]] virtual Status Close() = 0;
};

// One open connection to a camera's control protocol. Used by one caller at
// a time (the Manager serialises a camera's operations); Close never fails
// and ends the session.
class Driver {
 public:
  virtual ~Driver() = default;
  [[nodiscard]] virtual Status Change(const Context& ctx, const Setting& setting) = 0;
  virtual void Close() = 0;
  [[nodiscard]] virtual Status DeletePreset(const Context& ctx, const Preset& preset) = 0;
  [[nodiscard]] virtual Result<control::Features> Features(const Context& ctx) = 0;
  [[nodiscard]] virtual Status GoTo(const Context& ctx, const Preset& preset) = 0;
  virtual DeviceInfo Info() = 0;
  [[nodiscard]] virtual Result<control::Lens> Lens(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<Talker>> OpenTalk(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<std::vector<Preset>> Presets(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<Preset> SavePreset(const Context& ctx, const std::string& name,
                                                  const std::optional<Preset>& existing) = 0;
  [[nodiscard]] virtual Status SetLens(const Context& ctx, const std::string& motor, std::int64_t position) = 0;
  [[nodiscard]] virtual Status SetStreams(const Context& ctx, const std::vector<StreamVideo>& streams) = 0;
  [[nodiscard]] virtual Result<std::vector<Setting>> Settings(const Context& ctx) = 0;
  [[nodiscard]] virtual Status Start(const Context& ctx, const Action& action, double speed) = 0;
  [[nodiscard]] virtual Status Stop(const Context& ctx, const Action& action) = 0;
  [[nodiscard]] virtual Result<std::vector<StreamVideo>> Streams(const Context& ctx) = 0;
  // Whether some of what the driver reads about the camera when it opens
  // was cut off (the caller's time ran out, the camera did not answer), so
  // that it may offer less than the camera has. The manager keeps no such
  // driver: the next operation opens the camera again.
  virtual bool Incomplete() const { return false; }
};

// Optional abilities, found with dynamic_cast.
class ClockSyncer {
 public:
  virtual ~ClockSyncer() = default;
  // Sets the camera's clock to the zone's offset in force at `now` (a fixed
  // zone, the camera's own summer time off) when it differs; the note says
  // what changed and is empty when nothing was written.
  [[nodiscard]] virtual Result<std::string> SyncClock(const Context& ctx, const tz::Zone& zone, Time now) = 0;
};
using EmitFunc = std::function<void(const std::string& source, const Detection& detection)>;
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Watches the camera's events until `ctx` ends or the connection fails.
  [[nodiscard]] virtual Status WatchEvents(const Context& ctx, const EmitFunc& emit) = 0;
};
class Snapshotter {
 public:
  virtual ~Snapshotter() = default;
  [[nodiscard]] virtual Result<std::string> Snapshot(const Context& ctx) = 0;  // JPEG bytes
};

// The names "TopMost", "BottomMost", "LeftMost", "RightMost": presets the camera defines itself.
bool BuiltInPresetName(std::string_view name);

// A Reolink channel from a stream path: "Preview_01_main" is channel 0.
int ChannelOf(std::string_view path);
// The URL's path and query (the request URI), or empty.
std::string StreamPath(std::string_view url);

}  // namespace orvane::control
