#include "internal/ingest/runner.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/ingest/source.hpp"

namespace orvane::ingest {

std::string_view StateName(State s) {
  switch (s) {
    case State::kIdle: return "idle";
    case State::kConnecting: return "connecting";
    case State::kStreaming: return "streaming";
    case State::kError: return "error";
  }
  return "error";
}

json::OrderedJson ToJSON(const StreamStatus& s) {
  json::OrderedJson j;
  j["stream"] = s.Stream;
  j["state"] = s.State;
  j["on_demand"] = s.OnDemand;
  j["viewers"] = s.Viewers;
  j["since"] = FormatRFC3339NanoLocal(s.Since);
  if (!s.LastError.empty()) j["last_error"] = s.LastError;
  if (!s.Codecs.empty()) j["codecs"] = s.Codecs;
  j["recorder"] = recorder::ToJSON(s.Recorder);
  j["bytes_received"] = s.Received;
  j["packets_lost"] = s.Lost;
  return j;
}

void AppendJSON(std::string& out, const StreamStatus& s, bool errors) {
  out += R"({"stream":)";
  json::AppendString(out, s.Stream);
  out += R"(,"state":)";
  json::AppendString(out, s.State);
  out += s.OnDemand ? R"(,"on_demand":true)" : R"(,"on_demand":false)";
  out += R"(,"viewers":)";
  out += fmt::format_int(s.Viewers).c_str();
  out += R"(,"since":)";
  out += '"';  // the time text never needs escaping
  AppendRFC3339NanoLocal(out, s.Since);
  out += '"';
  if (errors && !s.LastError.empty()) {
    out += R"(,"last_error":)";
    json::AppendString(out, s.LastError);
  }
  if (!s.Codecs.empty()) {
    out += R"(,"codecs":[)";
    for (std::size_t i = 0; i < s.Codecs.size(); ++i) {
      if (i > 0) out += ',';
      json::AppendString(out, s.Codecs[i]);
    }
    out += ']';
  }
  out += R"(,"recorder":)";
  recorder::AppendJSON(out, s.Recorder, errors);
  out += R"(,"bytes_received":)";
  out += fmt::format_int(s.Received).c_str();
  out += R"(,"packets_lost":)";
  out += fmt::format_int(s.Lost).c_str();
  out += '}';
}

StreamRunner::StreamRunner(StreamConfig cfg, std::unique_ptr<recorder::Recorder> recorder, Publisher* live,
                           Timer& timer, Connector connect)
    : cfg_(std::move(cfg)),
      recorder_(std::move(recorder)),
      live_(live),
      timer_(timer),
      connect_(connect ? std::move(connect) : Connector(RunRtsp)),
      state_(State::kIdle),
      since_(timer.Now()) {}

std::string StreamRunner::Prefix() const { return fmt::format("camera {} {}", Quote(cfg_.camera_id), cfg_.stream); }

void StreamRunner::SetState(State state, const Error* err) {
  std::lock_guard lock(mu_);
  if (state != state_) {
    state_ = state;
    since_ = timer_.Now();
  }
  if (err != nullptr) last_error_ = err->what();
}

void StreamRunner::AddViewers(int n) {
  {
    std::lock_guard lock(mu_);
    viewers_ += n;
  }
  wake_.Wake();
}

int StreamRunner::ViewerCount() const {
  std::lock_guard lock(mu_);
  return viewers_;
}

bool StreamRunner::Needed() {
  if (!cfg_.on_demand || !cfg_.on_demand()) return true;
  if (ViewerCount() > 0) return true;
  return cfg_.recording ? cfg_.recording(timer_.Now()) : false;
}

StreamStatus StreamRunner::Status() {
  StreamStatus s;
  s.OnDemand = cfg_.on_demand ? cfg_.on_demand() : false;
  {
    std::lock_guard lock(mu_);
    s.Stream = cfg_.stream;
    s.State = StateName(state_);
    s.Since = since_;
    s.LastError = last_error_;
    s.Codecs = codecs_;
    s.Received = live_bytes_ ? live_bytes_() : bytes_;
    s.Lost = lost_.load(std::memory_order_relaxed);
    s.Viewers = viewers_;
  }
  if (recorder_) s.Recorder = recorder_->Status();
  return s;
}

void StreamRunner::Run(const Context& camera_ctx) {
  if (!cfg_.on_demand) {
    ReconnectLoop(camera_ctx);
    return;
  }
  while (WaitForNeed(camera_ctx)) {
    auto [conn_ctx, cancel] = WithCancel(camera_ctx);
    {
      std::jthread watcher([this, &conn_ctx, &cancel] { CloseWhenUnneeded(conn_ctx, cancel); });
      SetState(State::kConnecting);
      ReconnectLoop(conn_ctx);
      cancel();
    }  // the watcher has ended
    if (camera_ctx.Done()) return;
    SetState(State::kIdle);
    if (cfg_.recording)
      Log("{}: no event or live viewers; disconnected (records only around events, with no time before them)",
          Prefix());
    else
      Log("{}: no live viewers; disconnected (this stream is not recorded)", Prefix());
  }
}

bool StreamRunner::WaitForNeed(const Context& camera_ctx) {
  while (!Needed()) {
    SetState(State::kIdle);
    std::optional<SteadyTime> tick;
    if (cfg_.recording) tick = timer_.Steady() + kRecheckEvery;
    if (timer_.Wait(camera_ctx, &wake_, tick) == Timer::Woke::kDone) return false;
  }
  return !camera_ctx.Done();
}

void StreamRunner::CloseWhenUnneeded(const Context& conn_ctx, const CancelFunc& cancel) {
  std::optional<SteadyTime> close_at;
  for (;;) {
    if (Needed()) close_at.reset();
    else if (!close_at) close_at = timer_.Steady() + kLinger;
    std::optional<SteadyTime> deadline = close_at;
    if (cfg_.recording) {
      const SteadyTime tick = timer_.Steady() + kRecheckEvery;
      deadline = deadline ? std::min(*deadline, tick) : tick;
    }
    if (timer_.Wait(conn_ctx, &wake_, deadline) == Timer::Woke::kDone) return;
    if (close_at && timer_.Steady() >= *close_at) {
      cancel();
      return;
    }
  }
}

void StreamRunner::ReconnectLoop(const Context& ctx) {
  Duration delay = kFirstDelay;
  for (;;) {
    const SteadyTime start = timer_.Steady();
    orvane::Status st = connect_(ctx, *this);
    if (ctx.Done()) return;
    const Error err = CleanError(st ? NewError("connection ended") : st.error());
    SetState(State::kError, &err);
    const Duration wait = timer_.Steady() - start > kLongRun ? kFirstDelay : delay;
    Log("{}: {}; retrying in {}", Prefix(), err.what(), FormatDuration(wait));
    if (timer_.Wait(ctx, nullptr, timer_.Steady() + wait) == Timer::Woke::kDone) return;
    SetState(State::kConnecting);
    delay = std::min(wait * 2, kMaxDelay);
  }
}

void StreamRunner::Connected(std::vector<std::string> codecs, std::function<std::uint64_t()> bytes_received,
                             std::string_view what) {
  const std::string list = fmt::format("[{}]", fmt::join(codecs, " "));
  {
    std::lock_guard lock(mu_);
    codecs_ = std::move(codecs);
    live_bytes_ = std::move(bytes_received);
  }
  SetState(State::kStreaming);
  if (what.empty()) Log("{}: streaming {} ({})", Prefix(), RedactURL(cfg_.url), list);
  else Log("{}: {} ({})", Prefix(), what, list);
}

void StreamRunner::Disconnected(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  bytes_ = bytes;
  live_bytes_ = nullptr;
}

void StreamRunner::OnPacketsLost(std::uint64_t n, recorder::Session* session) {
  const std::uint64_t total = lost_.fetch_add(n, std::memory_order_relaxed) + n;
  if (session != nullptr) session->PacketsLost();
  if (!loss_reports_.Allow(timer_.Steady())) return;
  Log("{}: the camera skipped {} RTP packets (recording resumes at the next key frame)", Prefix(),
      total - lost_at_report_);
  lost_at_report_ = total;
}

void StreamRunner::OnDecodeError(const Error& err) {
  ++bad_packets_held_;
  if (!bad_packet_reports_.Allow(timer_.Steady())) return;
  if (bad_packets_held_ == 1) {
    Log("{}: {}", Prefix(), CleanError(err).what());
  } else {
    Log("{}: {} bad packets, the last: {}", Prefix(), bad_packets_held_, CleanError(err).what());
  }
  bad_packets_held_ = 0;
}

}  // namespace orvane::ingest
