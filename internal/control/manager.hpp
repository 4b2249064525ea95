// The per-camera cache of open drivers.
//
//   control::Manager m(target_lookup, control::Connect);
//   m.Learned = [](const std::string& id, const control::DeviceInfo& info) { ... };
//   auto st = m.Do(ctx, "door", [&](control::Driver& d) -> Status { return d.Stop(ctx, action); });
//
// Every operation on one camera runs under that camera's own lock, so they
// never overlap, while different cameras proceed in parallel; the lock wait
// counts against the caller's context. The map lock is never held while a
// camera is contacted. A driver left unused for `idle` is closed by the
// manager's timer task. Thread-safe; one Manager lives as long as the service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/control/connect.hpp"
#include "internal/control/control.hpp"

namespace orvane::control {

class Manager {
 public:
  using LookupFunc = std::function<Result<Target>(const Context&, const std::string& camera_id)>;
  using ConnectFunc = std::function<Result<DriverPtr>(const Context&, const Target&)>;
  using LearnedFunc = std::function<void(const std::string& camera_id, const DeviceInfo& info)>;
  using Operation = std::function<Status(Driver&)>;

  struct Options {
    std::chrono::nanoseconds idle = std::chrono::seconds(300);  // an unused driver is closed after this
    Clock now = orvane::Now;
  };

  Manager(LookupFunc lookup, ConnectFunc connect) : Manager(std::move(lookup), std::move(connect), Options{}) {}
  Manager(LookupFunc lookup, ConnectFunc connect, Options options);
  ~Manager();  // Close
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Told when a camera answered with a vendor, port, model or firmware that
  // differs from the stored ones; may be empty. Set before the first call.
  LearnedFunc Learned;

  // Runs `op` on the camera's open driver, connecting first when none is
  // open (or the camera's address or login changed). A connection failure of
  // a driver opened before this call is mended by one reconnect and one
  // retry. A driver that opened Incomplete serves this call only. Errors of
  // the lookup, the connect and the operation come unchanged.
  [[nodiscard]] Status Do(const Context& ctx, const std::string& camera_id, const Operation& op);

  // Opens two-way audio: ErrTalkBusy while the camera has a talker. The stop
  // function closes the talker and frees the camera, once however often it
  // is called; the caller must call it, before the Manager goes.
  struct TalkSession {
    std::shared_ptr<Talker> talker;
    std::function<void()> stop;
  };
  [[nodiscard]] Result<TalkSession> Talk(const Context& ctx, const std::string& camera_id);

  // Drops the camera's slot and closes its driver (after a camera change).
  void Forget(const std::string& camera_id);
  // Forgets every camera and stops the timer task.
  void Close();

 private:
  struct Entry;
  class EntryLock;
  std::shared_ptr<Entry> EntryFor(const std::string& camera_id);
  void Learn(const std::string& camera_id, Driver& driver, const Target& target);
  void ScheduleClose(const std::shared_ptr<Entry>& entry);
  void RunTimer(std::stop_token stop);

  LookupFunc lookup_;
  ConnectFunc connect_;
  Options options_;

  std::mutex mu_;  // guards the two maps only; never held while a camera is contacted
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::map<std::string, bool> talking_;

  std::mutex timer_mu_;  // the idle deadlines; taken alone or inside an entry's lock, never around one
  std::condition_variable_any timer_cv_;
  std::map<std::shared_ptr<Entry>, SteadyTime> close_at_;
  bool timer_changed_ = false;  // a deadline was set since the timer task last looked
  std::jthread timer_;
};

}  // namespace orvane::control
