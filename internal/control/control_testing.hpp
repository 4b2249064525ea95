// Test doubles of the control component: a scriptable Driver that counts
// its closes, and a gate that openers wait on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/control/control.hpp"

namespace orvane::control::testing {

// A Driver whose every operation answers what `script` says (ErrUnsupported
// when empty), counting its calls and closes.
class FakeDriver : public Driver {
 public:
  // Held through a shared_ptr, so a test can read the counts after the driver is destroyed. The
  // counters are atomic because driver and test may run on different threads.
  struct Shared {
    std::atomic<int> closes{0};
    std::atomic<int> calls{0};
  };
  FakeDriver(DeviceInfo info, std::shared_ptr<Shared> shared) : info_(std::move(info)), shared_(std::move(shared)) {}
  // Decides how an operation ends: a failure is returned as it is, and a success lets operations
  // that return a value go on to their fixed answer. Info and Close do not ask it.
  std::function<Status(const char* op)> script;
  Result<control::Features> features;

  Status Change(const Context&, const Setting&) override { return Call("Change"); }
  // Counts repeated closes too, and leaves the count of calls alone.
  void Close() override { shared_->closes++; }
  Status DeletePreset(const Context&, const Preset&) override { return Call("DeletePreset"); }
  Result<control::Features> Features(const Context&) override {
    ORVANE_TRY(Call("Features"));
    // The abilities stay false, as only the protocol is filled in.
    return control::Features{.Protocol = info_.Vendor};
  }
  Status GoTo(const Context&, const Preset&) override { return Call("GoTo"); }
  DeviceInfo Info() override { return info_; }
  Result<control::Lens> Lens(const Context&) override {
    ORVANE_TRY(Call("Lens"));
    return control::Lens{};
  }
  Result<std::unique_ptr<Talker>> OpenTalk(const Context&) override {
    ORVANE_TRY(Call("OpenTalk"));
    // Even a script that succeeds ends here, because the fake has no Talker to hand out.
    return Fail(ErrUnsupported);
  }
  Result<std::vector<Preset>> Presets(const Context&) override {
    ORVANE_TRY(Call("Presets"));
    return std::vector<Preset>{};
  }
  Result<Preset> SavePreset(const Context&, const std::string& name, const std::optional<Preset>&) override {
    ORVANE_TRY(Call("SavePreset"));
    return Preset{.ID = "1", .Name = name};
  }
  Status SetLens(const Context&, const std::string&, std::int64_t) override { return Call("SetLens"); }
  Status SetStreams(const Context&, const std::vector<StreamVideo>&) override { return Call("SetStreams"); }
  Result<std::vector<Setting>> Settings(const Context&) override {
    ORVANE_TRY(Call("Settings"));
    return std::vector<Setting>{};
  }
  Status Start(const Context&, const Action&, double) override { return Call("Start"); }
  Status Stop(const Context&, const Action&) override { return Call("Stop"); }
  Result<std::vector<StreamVideo>> Streams(const Context&) override {
    ORVANE_TRY(Call("Streams"));
    return std::vector<StreamVideo>{};
  }

 private:
  Status Call(const char* op) {
    // Counted before the script runs, so failed calls are included.
    shared_->calls++;
    if (script) return script(op);
    return Fail(ErrUnsupported);
  }
  DeviceInfo info_;
  std::shared_ptr<Shared> shared_;
};

// Opens once; waiters return early when their context ends.
class Gate {
 public:
  // The gate stays open for good, so a later Wait returns at once. The flag changes under the
  // lock, so the wake cannot fall between a waiter's check and its sleep.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened, false when `ctx` ended first.
  bool Wait(const Context& ctx) {
    // Registered before Wait takes the mutex, since the callback locks it too and could deadlock
    // if it ran at once on this thread. The later lock is also released before the registration
    // ends.
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
    // An open gate wins when the context has ended as well.
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace orvane::control::testing
