#include "internal/control/manager.hpp"

#include <vector>

namespace orvane::control {

// One camera's slot. `busy` is the camera's lock, held for a whole
// operation (connect, run, reconnect, idle close, Forget); the fields after
// it are touched only by its holder.
struct Manager::Entry {
  std::mutex m;
  std::condition_variable cv;
  bool busy = false;  // guarded by m

  DriverPtr driver;
  Target target;  // what the driver was opened with
  Time last_used{};
};

// The entry's lock, waited for under the caller's context.
class Manager::EntryLock {
 public:
  explicit EntryLock(Entry& e) : e_(e) {}
  ~EntryLock() { Release(); }
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;

  [[nodiscard]] Status Acquire(const Context& ctx) {
    // Registered before m is taken: on an ended context it runs at once, here.
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lock(e_.m);
      e_.cv.notify_all();
    });
    std::unique_lock lock(e_.m);
    e_.cv.wait(lock, [&] { return !e_.busy || ctx.Done(); });
    if (e_.busy) return std::unexpected(ctx.Err().error());
    e_.busy = held_ = true;
    return {};
  }
  void AcquireAlways() {
    std::unique_lock lock(e_.m);
    e_.cv.wait(lock, [&] { return !e_.busy; });
    e_.busy = held_ = true;
  }
  bool TryAcquire() {
    std::lock_guard lock(e_.m);
    if (e_.busy) return false;
    return e_.busy = held_ = true;
  }
  void Release() {
    if (!held_) return;
    held_ = false;
    std::lock_guard lock(e_.m);
    e_.busy = false;
    e_.cv.notify_all();
  }

 private:
  Entry& e_;
  bool held_ = false;
};

namespace {

// Whether the driver opened for `a` still talks to the camera `b` names.
bool SameCamera(const Target& a, const Target& b) {
  return a.URL == b.URL && a.SubURL == b.SubURL && a.Username == b.Username && a.Password == b.Password;
}

}  // namespace

Manager::Manager(LookupFunc lookup, ConnectFunc connect, Options options)
    : lookup_(std::move(lookup)), connect_(std::move(connect)), options_(std::move(options)) {
  timer_ = std::jthread([this](std::stop_token stop) { RunTimer(stop); });
}

Manager::~Manager() { Close(); }

std::shared_ptr<Manager::Entry> Manager::EntryFor(const std::string& camera_id) {
  std::lock_guard lock(mu_);
  auto& e = entries_[camera_id];
  if (!e) e = std::make_shared<Entry>();
  return e;
}

void Manager::Learn(const std::string& camera_id, Driver& driver, const Target& target) {
  const auto learned = control::Learn(driver, target);
  if (learned.changed && Learned) Learned(camera_id, learned.info);
}

Status Manager::Do(const Context& ctx, const std::string& camera_id, const Operation& op) {
  ORVANE_TRY_ASSIGN(const Target target, lookup_(ctx, camera_id));
  const std::shared_ptr<Entry> entry = EntryFor(camera_id);
  EntryLock lock(*entry);
  ORVANE_TRY(lock.Acquire(ctx));
  Entry& e = *entry;
  if (e.driver && !SameCamera(e.target, target)) {
    e.driver->Close();
    e.driver.reset();
  }
  const bool cached = e.driver != nullptr;
  if (!cached) {
    auto d = connect_(ctx, target);
    if (!d) return std::unexpected(d.error());
    e.driver = std::move(*d);
    e.target = target;
    Learn(camera_id, *e.driver, target);
  }
  Status st = op(*e.driver);
  if (!st && cached && IsConnectionError(st.error())) {
    // Cameras drop idle sessions: one reconnect and one retry mend that; a
    // driver opened in this same call is never retried.
    e.driver->Close();
    e.driver.reset();
    auto d = connect_(ctx, target);
    if (!d) return st;
    e.driver = std::move(*d);
    e.target = target;
    Learn(camera_id, *e.driver, target);
    st = op(*e.driver);
  }
  e.last_used = options_.now();
  if (e.driver->Incomplete()) {
    // Kept, it would report less than the camera has for as long as it is
    // cached; the next call opens the camera again instead.
    e.driver->Close();
    e.driver.reset();
    return st;
  }
  ScheduleClose(entry);
  return st;
}

Result<Manager::TalkSession> Manager::Talk(const Context& ctx, const std::string& camera_id) {
  {
    std::lock_guard lock(mu_);
    if (talking_[camera_id]) return Fail(ErrTalkBusy);
    talking_[camera_id] = true;
  }
  std::unique_ptr<Talker> talker;
  auto st = Do(ctx, camera_id, [&](Driver& d) -> Status {
    ORVANE_TRY_ASSIGN(talker, d.OpenTalk(ctx));
    return {};
  });
  if (!st) {
    std::lock_guard lock(mu_);
    talking_.erase(camera_id);
    return std::unexpected(st.error());
  }
  std::shared_ptr<Talker> shared(std::move(talker));
  auto once = std::make_shared<std::once_flag>();
  auto stop = [this, shared, once, camera_id] {
    std::call_once(*once, [&] {
      (void)shared->Close();
      std::lock_guard lock(mu_);
      talking_.erase(camera_id);
    });
  };
  return TalkSession{shared, stop};
}

void Manager::Forget(const std::string& camera_id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(camera_id);
    if (it == entries_.end()) return;
    entry = std::move(it->second);
    entries_.erase(it);
  }
  EntryLock lock(*entry);
  lock.AcquireAlways();
  {
    std::lock_guard timer_lock(timer_mu_);
    close_at_.erase(entry);
  }
  if (entry->driver) {
    entry->driver->Close();
    entry->driver.reset();
  }
}

void Manager::Close() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : entries_) ids.push_back(id);
  }
  for (const auto& id : ids) Forget(id);
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
}

// Called under the entry's lock.
void Manager::ScheduleClose(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(timer_mu_);
  close_at_[entry] = std::chrono::steady_clock::now() + options_.idle;
  timer_changed_ = true;
  timer_cv_.notify_all();
}

void Manager::RunTimer(std::stop_token stop) {
  std::unique_lock lock(timer_mu_);
  while (!stop.stop_requested()) {
    std::optional<SteadyTime> next;
    for (const auto& [e, at] : close_at_)
      if (!next || at < *next) next = at;
    if (next) timer_cv_.wait_until(lock, stop, *next, [&] { return timer_changed_; });
    else timer_cv_.wait(lock, stop, [&] { return timer_changed_; });
    if (stop.stop_requested()) return;
    timer_changed_ = false;
    std::vector<std::shared_ptr<Entry>> due;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = close_at_.begin(); it != close_at_.end();) {
      if (it->second <= now) {
        due.push_back(it->first);
        it = close_at_.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    for (const auto& entry : due) {
      // An entry busy now is in an operation, which re-arms its timer at its end.
      EntryLock entry_lock(*entry);
      if (!entry_lock.TryAcquire()) continue;
      if (entry->driver && options_.now() - entry->last_used >= options_.idle) {
        entry->driver->Close();
        entry->driver.reset();
      }
    }
    lock.lock();
  }
}

}  // namespace orvane::control
