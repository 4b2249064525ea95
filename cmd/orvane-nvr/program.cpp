/*
 * Runs the opened service in a thread of its own and passes its result to Stop through a queue
 * with one place.
 */
#include "cmd/orvane-nvr/program.hpp"

namespace orvane::cli {

Program::~Program() {
  // The task must be told to end here, because task_ joins its thread when the members are
  // destroyed next.
  if (cancel_) cancel_();
}

Status Program::Start() {
  auto run = hooks_.open();
  if (!run) {
    if (restarter_ && hooks_.failed_start(run.error())) restarter_->AfterStop();
    return std::unexpected(run.error());
  }
  auto [ctx, cancel] = WithCancel(Background());
  cancel_ = cancel;
  done_ = std::make_unique<Queue<Status>>(1);
  task_ = std::jthread([this, ctx, fn = std::move(*run)] {
    Status result = fn(ctx);
    if (!result && restarter_ && hooks_.failed_start(result.error())) restarter_->Restart();
    done_->TryPush(result);
  });
  return {};
}

Status Program::Stop() {
  if (!cancel_) return {};
  cancel_();
  auto result = done_->Pop(Background());
  return result.value_or(Status{});
}

}  // namespace orvane::cli
