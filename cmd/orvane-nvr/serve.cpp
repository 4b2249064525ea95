#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "cmd/orvane-nvr/commands.hpp"
#include "internal/base/version.hpp"
#include "internal/nvr/nvr.hpp"

namespace orvane::cli {
namespace {

// A scope that ends on an interrupt or a terminate signal. Made before any
// other thread exists, so every thread inherits the blocked signals and only
// this one takes them.
class SignalScope {
 public:
  SignalScope() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    auto [ctx, cancel] = WithCancel(Background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] {
      int sig = 0;
      while (sigwait(&set_, &sig) == 0 && !stopping_.load()) cancel_();
    });
  }
  ~SignalScope() { Stop(); }
  const Context& ctx() const { return ctx_; }
  // Stops listening for the signals (they stay blocked).
  void Stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  sigset_t set_{};
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

Status Serve(const Args& args, std::ostream& err) {
  FlagSet fs("serve", err);
  std::string config_path;
  ConfigFlag(fs, &config_path);
  ORVANE_TRY(fs.Parse(args));
  ORVANE_TRY_ASSIGN(const config::Config cfg, config::Load(config_path));
  // In the foreground: nothing is put back or restarted on a failure (that
  // is the Windows service manager's part).
  SignalScope signals;
  ORVANE_TRY_ASSIGN(auto n, nvr::NVR::Open(cfg, std::string(orvane::Version()), {.scope = signals.ctx()}));
  Status result = n->Run(signals.ctx());
  signals.Stop();
  (void)n->Close();
  return result;
}

}  // namespace orvane::cli
