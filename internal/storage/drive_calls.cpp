// Calls on a folder's drive, each waited for no longer than the patience.
//
// A drive in error recovery or a network share that went away does not fail
// its calls, it holds them: a stat can wait for minutes. Every folder check
// and volume query of this component therefore runs on a lane of the folder
// it touches, one thread per folder, and its caller waits a bounded time.
// A lane whose call has been out past the patience answers "not answering"
// at once, without queueing more, so a hung drive costs one thread, never
// the callers (the recorder choosing a folder, the API's pages, retention).
//
// A call stuck in the kernel cannot be cancelled, so the lanes are not
// joined at exit: they belong to the process, and an idle lane's thread
// ends after a while and is joined by the next call that needs the lane.
#include "internal/storage/storage.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace orvane::storage {

const Error ErrNotAnswering = WrapAs(ErrFolderUnavailable, "the drive is not answering");

namespace {

using Steady = std::chrono::steady_clock;

constexpr auto kIdleLaneEnds = std::chrono::seconds(30);
// Calls waiting behind one that is out; more are refused at once.
constexpr std::size_t kMaxWaiting = 16;

std::atomic<std::int64_t> patience_ns{std::chrono::nanoseconds(std::chrono::seconds(2)).count()};

Steady::duration Patience() { return std::chrono::nanoseconds(patience_ns.load()); }

struct Lane {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::deque<std::function<void()>> calls;
  std::optional<Steady::time_point> out_since;  // a call runs since then
  bool running = false;                         // the thread is alive
  std::thread thread;

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      if (calls.empty() && !cv.wait_for(lock, kIdleLaneEnds, [&] { return !calls.empty(); })) {
        running = false;  // the next call joins this thread and starts another
        return;
      }
      auto call = std::move(calls.front());
      calls.pop_front();
      out_since = Steady::now();
      lock.unlock();
      call();
      lock.lock();
      out_since.reset();
    }
  }
};

class Lanes {
 public:
  Lane& For(const std::string& folder) {
    std::lock_guard lock(mu_);
    auto& lane = lanes_[folder];
    if (!lane) lane = std::make_unique<Lane>();
    return *lane;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Lane>, std::less<>> lanes_;  // never shrinks: one per folder ever probed
};

// Lives as long as the process: see the top of the file.
Lanes& TheLanes() {
  static Lanes* lanes = new Lanes;
  return *lanes;
}

struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

Error NotAnswering(const std::string& folder) {
  return WrapAs(ErrNotAnswering, fmt::format("{}: {}: {}", ErrFolderUnavailable.what(), folder, ErrNotAnswering.what()));
}

void SetDrivePatience(Duration patience) { patience_ns = patience.count(); }

Status CallOnDrive(const std::string& folder, std::function<void()> call) {
  auto done = std::make_shared<Done>();
  Lane& lane = TheLanes().For(folder);
  {
    std::lock_guard lock(lane.mu);
    if ((lane.out_since && Steady::now() - *lane.out_since > Patience()) || lane.calls.size() >= kMaxWaiting)
      return Fail(NotAnswering(folder));
    lane.calls.push_back([call = std::move(call), done] {
      call();
      std::lock_guard lock(done->mu);
      done->done = true;
      done->cv.notify_all();
    });
    if (!lane.running) {
      if (lane.thread.joinable()) lane.thread.join();  // ended idle; never blocks
      lane.running = true;
      lane.thread = std::thread([&lane] { lane.Run(); });
    }
  }
  lane.cv.notify_one();
  std::unique_lock lock(done->mu);
  if (!done->cv.wait_for(lock, Patience(), [&] { return done->done; })) return Fail(NotAnswering(folder));
  return {};
}

}  // namespace orvane::storage
