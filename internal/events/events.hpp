// Camera detections become event rows, live notices and snapshots.
//
//   events::Manager m(store, target_of, control::Connect);
//   m.Storage = &snapshots;                       // optional: JPEGs beside the recordings
//   if (auto st = m.Start(ctx); !st) ...          // after ingest
//   ingest.EventActive = [&](auto id, auto t, auto d) { return m.Recent(id, t, d); };
//   ...
//   cancel(); m.Wait();                           // at shutdown
//
// One watcher task per camera that takes in events opens its own driver
// (outside the control manager's cache), follows the camera's event feed and
// keeps one open event per active kind; a kind that stays quiet for `Hold`
// ends its event at the moment it went quiet. External triggers (trigger.cpp)
// are events an API client opens for a while. Set the public hooks before
// Start; every method is thread-safe after that.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/time.hpp"
#include "internal/control/connect.hpp"
#include "internal/control/control.hpp"
#include "internal/events/hub.hpp"

namespace orvane::store {
class Store;
struct Camera;
struct Settings;
}  // namespace orvane::store
namespace orvane::storage {
class Storage;
}

namespace orvane::events {

inline const Error ErrEventsNotRunning = NewError("events are not running");

// What snapshots need of the storage: a folder to write into and the
// translation between folders and the roots stored on rows.
class SnapshotStorage {
 public:
  virtual ~SnapshotStorage() = default;
  [[nodiscard]] virtual Result<std::string> DirFor(const std::vector<std::int64_t>& ids) const = 0;
  virtual std::string RootDir(std::string_view root) const = 0;
  virtual std::string RootFor(std::string_view folder) const = 0;
};

// The service's storage as a SnapshotStorage; borrows it.
class StorageSnapshots final : public SnapshotStorage {
 public:
  explicit StorageSnapshots(const storage::Storage& s) : s_(s) {}
  Result<std::string> DirFor(const std::vector<std::int64_t>& ids) const override;
  std::string RootDir(std::string_view root) const override;
  std::string RootFor(std::string_view folder) const override;

 private:
  const storage::Storage& s_;
};

// A watcher's state as the API shows it.
struct Status {
  std::string State;  // "connecting", "watching", "error" or "unsupported"
  std::string Via;
  std::string Error;
  std::vector<std::string> Active;  // sorted
  bool operator==(const Status&) const = default;
};
// {"state", "via"?, "error"?, "active"?}: empty fields left out.
json::OrderedJson ToJSON(const Status& s);

// Whether the manager watches the camera: enabled, taking in events, a
// vendor other than "none", and a recorded stream.
bool Wants(const store::Camera& c);

// The error's text, cut to 200 bytes on a character boundary and marked "…".
std::string CleanError(std::string_view text);

class Manager {
 public:
  using TargetFunc = std::function<Result<control::Target>(const Context&, const std::string& camera_id)>;
  using ConnectFunc = std::function<Result<control::DriverPtr>(const Context&, const control::Target&)>;
  using LearnedFunc = std::function<void(const std::string& camera_id, const control::DeviceInfo& info)>;
  // Sleeps `d` unless `ctx` ends first (then false): the retry wait.
  using WaitFunc = std::function<bool(const Context& ctx, Duration d)>;

  Manager(store::Store& store, TargetFunc target, ConnectFunc connect);
  ~Manager();  // the owner cancels the scope given to Start and calls Wait first
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  TargetFunc Target;
  ConnectFunc Connect;
  LearnedFunc Learned;  // may be empty
  Duration Hold = std::chrono::seconds(5);
  Clock Now = orvane::Now;
  std::shared_ptr<events::Hub> Hub = std::make_shared<events::Hub>();  // may be null: no notices
  const SnapshotStorage* Storage = nullptr;                           // borrowed; null: no snapshots
  // How often quiet events and expired triggers are looked for, and the
  // retry wait; options so that tests run in milliseconds.
  Duration Tick = std::chrono::seconds(1);
  WaitFunc RetryWait = [](const Context& ctx, Duration d) { return ctx.Wait(d); };

  // Ends the events a previous run left open, reads the settings and starts
  // a watcher for every wanted camera; a store error starts nothing.
  [[nodiscard]] orvane::Status Start(const Context& ctx);
  // Restarts the camera's watcher from its current row; a deleted camera's
  // triggers end. Only a store error other than not-found is returned.
  [[nodiscard]] orvane::Status Reload(const Context& ctx, const std::string& camera_id);
  // The watcher's status; none when the camera has no watcher.
  std::optional<events::Status> Status(const std::string& camera_id);
  void SetSettings(const store::Settings& s);
  // Whether a counting event of the camera was active within the window of
  // length d that ends at t (ingest's event hook).
  bool Recent(std::string_view camera_id, Time t, Duration d);
  // Waits for every watcher and the trigger expiry task (after the scope
  // given to Start was cancelled).
  void Wait();

  // ---- external triggers
  struct Triggering {
    Message event;  // without End
    Time until{};
  };
  // Opens (or extends, never shortens) the camera's trigger of the kind.
  [[nodiscard]] Result<Triggering> Trigger(const Context& ctx, const std::string& camera_id, const std::string& kind,
                                           Duration d);
  // Ends the camera's trigger of the kind now, or all of its triggers when
  // the kind is empty.
  void StopTrigger(const std::string& camera_id, const std::string& kind);
  // Whether a trigger of the camera was active within the window of length d
  // that ends at t (ingest's trigger hook). Never waits on the database.
  bool Triggered(std::string_view camera_id, Time t, Duration d);

 private:
  struct Watcher;
  struct trigger {
    std::int64_t id = 0;
    Time start{};
    Time until{};
  };

  Duration MinMotionLength();
  void StartWatcher(const store::Camera& c);  // under the camera's reload lock
  void StopWatcher(const std::string& camera_id);
  void Finish(Watcher& w);  // cancels the watcher and waits for its task
  std::shared_ptr<std::mutex> ReloadLock(const std::string& camera_id);
  std::shared_ptr<Watcher> Find(std::string_view camera_id);
  void Publish(std::int64_t id, const std::string& camera, const std::string& kind, Time start,
               std::optional<Time> end);
  void ExpireTriggers(const Context& ctx);
  // Ends, in every watcher, the events quiet for longer than Hold.
  void EndQuietAll();
  void EndTriggers(const std::string& camera_id, const std::string& kind, bool force);

  friend struct Watcher;

  store::Store& store_;

  std::mutex mu_;  // watchers_, ctx_, min_motion_, reload_locks_; never held while a watcher runs or is awaited
  std::map<std::string, std::shared_ptr<Watcher>, std::less<>> watchers_;
  std::optional<Context> ctx_;
  Duration min_motion_{};
  // One per camera ever reloaded: held across a whole Reload (stop, read,
  // start), so that saves of one camera never overlap.
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> reload_locks_;
  std::jthread expiry_;

  std::mutex trig_ops_;  // one trigger operation at a time, across its store calls
  std::mutex tmu_;       // the two maps only; never across a store call
  std::map<std::string, std::map<std::string, trigger>, std::less<>> triggers_;
  std::map<std::string, Time, std::less<>> trig_end_;
};

}  // namespace orvane::events
