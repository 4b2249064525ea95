// The ingest manager: pulls the video of every enabled camera. It keeps one
// runner per camera row and in it one StreamRunner per stream ("main",
// "sub") that has an address; decides for every stream whether and when it
// is recorded and whether it is pulled all the time or only while needed;
// and serves the state of all streams.
//
// Owned by the service for its whole life. Start once; Reload, SetSettings,
// Recording, Watch and Status from any thread. Every stream task is a thread
// owned here: Close (and the destructor) cancels and joins them all.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/ingest/live.hpp"
#include "internal/ingest/runner.hpp"
#include "internal/ingest/timer.hpp"
#include "internal/recorder/recorder.hpp"
#include "internal/secrets/secrets.hpp"
#include "internal/store/store.hpp"

namespace orvane::storage {
class Storage;
}

namespace orvane::ingest {

struct CameraStatus {
  std::string ID;
  bool Enabled = false;
  std::vector<StreamStatus> Streams;  // "main" then "sub", those with a runner
};
json::OrderedJson ToJSON(const CameraStatus& s);
// Appends the compact text of ToJSON without building the tree; without
// `errors` the error texts of its streams are left out.
void AppendJSON(std::string& out, const CameraStatus& s, bool errors = true);
// The list as the API serves it: a JSON array ("[]" when empty).
std::string StatusJSON(const std::vector<CameraStatus>& list);

// What the service's wiring lends the manager, fixed for its life; each may
// stay empty. Called from the stream tasks.
struct ManagerHooks {
  Mirrorer* Mirror = nullptr;  // borrowed; outlives the manager
  EventHook EventActive;       // a counting event of the camera within the window
  EventHook Triggered;         // an external trigger of the camera within the window
  // The connection of a "baichuan" camera's stream; without it such a
  // stream fails (and is retried) with ErrNoBaichuan.
  Connector Baichuan;
  // Tests only: the clocks (null: the process's, borrowed otherwise), and a
  // connection that replaces RunRtsp.
  Timer* Timing = nullptr;
  Connector Connect;
};

class Manager {
 public:
  // All borrowed; they outlive the manager. `live` may be null (no live publication).
  Manager(store::Store& store, const secrets::Box& box, storage::Storage& storage, Publisher* live,
          ManagerHooks hooks = {});
  ~Manager();  // Close
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Reads the settings, then the cameras (store errors come back unchanged
  // and nothing starts), and starts every camera under `scope`.
  [[nodiscard]] orvane::Status Start(const Context& scope);
  // Running streams see the new segment length and event times at their next use.
  void SetSettings(const store::Settings& settings);
  // Stops the camera's streams and starts them again from its row; a row
  // that no longer exists leaves them stopped without an error. Reloads of
  // one camera run one at a time. Blocks until the old streams have ended.
  [[nodiscard]] orvane::Status Reload(const Context& ctx, std::string_view camera_id);
  // Whether that stream's recorder is recording now.
  bool Recording(std::string_view camera_id, std::string_view stream);
  // Registers a live viewer of an on-demand stream. The release action
  // removes it the first time it is called (any thread, also after the
  // stream was stopped). The flag: the stream may first have to connect.
  std::pair<std::function<void()>, bool> Watch(std::string_view camera_id, std::string_view stream);
  // One entry per camera, by id in byte order.
  std::vector<ingest::CameraStatus> Status();
  std::optional<ingest::CameraStatus> CameraStatus(std::string_view camera_id);
  // Waits until every stream task has ended (after the scope was cancelled).
  void Wait();
  // Cancels every camera and waits for every stream task. No camera starts afterwards.
  void Close();

 private:
  friend struct ManagerPeer;  // tests: a stream's runner
  struct Mode;
  struct CameraRunner;

  void StartCamera(const store::Camera& row);  // under mu_
  void StopCamera(std::string_view camera_id);
  std::shared_ptr<std::mutex> CameraLock(std::string_view camera_id);
  std::shared_ptr<StreamRunner> Runner(std::string_view camera_id, std::string_view stream);
  ingest::CameraStatus StatusOf(const CameraRunner& c);

  bool RecordingAt(const Mode& m, Time t);
  bool Forced(const Mode& m, Time t);
  Duration SegmentDuration();
  Duration EventPre();
  Duration EventPost();

  store::Store& store_;
  const secrets::Box box_;
  const ManagerHooks hooks_;  // Timing is never null
  std::unique_ptr<recorder::StorageFolders> folders_;
  Publisher* const live_;
  // A plain lock rather than std::atomic<std::shared_ptr>: g++ 12's version
  // is invisible to the thread sanitizer, and readers are few.
  std::shared_ptr<const store::Settings> CurrentSettings();
  void StoreSettings(std::shared_ptr<const store::Settings> settings);
  std::mutex settings_mu_;  // a leaf lock
  std::shared_ptr<const store::Settings> settings_;

  std::mutex mu_;  // guards the fields below
  std::optional<Context> scope_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<CameraRunner>, std::less<>> cameras_;

  std::mutex locks_mu_;  // guards camera_locks_
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> camera_locks_;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;  // running stream tasks
};

// A Baichuan camera's stream while no Baichuan connection is wired in.
inline const Error ErrNoBaichuan = NewError("no Baichuan source in this build");

}  // namespace orvane::ingest
