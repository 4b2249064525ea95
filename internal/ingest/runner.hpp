// One camera stream's task: keeps the stream connected while it is needed,
// reconnects after failures with a growing delay, and keeps the state,
// counters and last error that the ingest status shows.
//
// Owned by the Manager (shared: a live viewer's release action may outlive
// the runner's task). One task runs Run; an on-demand connection has one
// more task that closes it when it is no longer needed; the connection's
// reading task calls OnPacketsLost and OnDecodeError. Everything else may be
// called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/log.hpp"
#include "internal/base/time.hpp"
#include "internal/ingest/live.hpp"
#include "internal/ingest/timer.hpp"
#include "internal/recorder/recorder.hpp"

namespace orvane::ingest {

// Fixed timings of the stream tasks.
inline constexpr Duration kRecheckEvery = std::chrono::milliseconds(200);  // on-demand with a recording predicate
inline constexpr Duration kLinger = std::chrono::seconds(15);       // an unneeded connection stays open
inline constexpr Duration kFirstDelay = std::chrono::seconds(1);    // first reconnect delay
inline constexpr Duration kMaxDelay = std::chrono::seconds(30);     // the delay doubles up to this
inline constexpr Duration kLongRun = std::chrono::seconds(30);      // a longer run resets the delay
inline constexpr Duration kLossReportEvery = std::chrono::seconds(60);
inline constexpr Duration kBadPacketReportEvery = std::chrono::seconds(5);  // at most one line per stream

enum class State { kIdle, kConnecting, kStreaming, kError };
std::string_view StateName(State s);  // "idle", "connecting", "streaming", "error"

struct StreamStatus {
  std::string Stream;
  std::string State;
  bool OnDemand = false;
  int Viewers = 0;
  Time Since{};
  std::string LastError;
  std::vector<std::string> Codecs;
  recorder::Status Recorder;
  std::uint64_t Received = 0;  // bytes
  std::uint64_t Lost = 0;      // RTP packets
};
json::OrderedJson ToJSON(const StreamStatus& s);
// Appends the compact text of ToJSON without building the tree; without
// `errors` the stream's and its recorder's error texts are left out.
void AppendJSON(std::string& out, const StreamStatus& s, bool errors = true);

struct StreamConfig {
  std::string camera_id;
  std::string stream;  // "main" or "sub"
  std::string url;
  std::string source = "rtsp";  // or "baichuan"
  std::string user;
  std::string password;
  std::string fingerprint;  // pinned TLS certificate for rtsps://; empty: any
  // Empty for a stream pulled all the time; else whether it is pulled only
  // while needed (read live: the event pre time may change).
  std::function<bool()> on_demand;
  // Empty when unused; else whether the stream is to be recorded at a time.
  std::function<bool(Time)> recording;
};

class StreamRunner;
// One connection of a runner: returns when it ends (always with an error) or
// when `ctx` ends. The RTSP one is RunRtsp (source.hpp).
using Connector = std::function<Status(const Context& ctx, StreamRunner& runner)>;

class StreamRunner {
 public:
  // `recorder` may be null (no recording at all); `live` may be null; `timer`
  // is borrowed and outlives the runner.
  StreamRunner(StreamConfig cfg, std::unique_ptr<recorder::Recorder> recorder, Publisher* live, Timer& timer,
               Connector connect);
  StreamRunner(const StreamRunner&) = delete;
  StreamRunner& operator=(const StreamRunner&) = delete;

  // The stream task; returns when `camera_ctx` ends.
  void Run(const Context& camera_ctx);

  void SetState(State state, const Error* err = nullptr);
  // Adds to the viewer count, then wakes the task (without waiting).
  void AddViewers(int n);
  int ViewerCount() const;
  // Whether an on-demand stream is to be connected now.
  bool Needed();
  StreamStatus Status();

  // For connections.
  const StreamConfig& config() const { return cfg_; }
  recorder::Recorder* recorder() const { return recorder_.get(); }
  Publisher* live() const { return live_; }
  Timer& timer() const { return timer_; }
  // The connection plays: keeps the codec names and where to read the bytes
  // received while it lasts, sets "streaming" and logs the address (or
  // `what`, when the connection describes itself).
  void Connected(std::vector<std::string> codecs, std::function<std::uint64_t()> bytes_received,
                 std::string_view what = {});
  // The connection ended having received `bytes`.
  void Disconnected(std::uint64_t bytes);
  // On the reading task: `n` packets were lost; `session` (may be null) resumes at a key frame.
  void OnPacketsLost(std::uint64_t n, recorder::Session* session);
  // On the reading task: a packet could not be read. Counted; logged with
  // the count held back since the last line, at most every 5 s.
  void OnDecodeError(const Error& err);

 private:
  void ReconnectLoop(const Context& ctx);
  bool WaitForNeed(const Context& camera_ctx);
  void CloseWhenUnneeded(const Context& conn_ctx, const CancelFunc& cancel);
  std::string Prefix() const;  // "camera \"id\" main"

  const StreamConfig cfg_;
  const std::unique_ptr<recorder::Recorder> recorder_;
  Publisher* const live_;
  Timer& timer_;
  const Connector connect_;
  Signal wake_;

  mutable std::mutex mu_;  // guards the fields below
  int viewers_ = 0;
  State state_;
  Time since_{};
  std::string last_error_;
  std::vector<std::string> codecs_;
  std::function<std::uint64_t()> live_bytes_;  // set while connected
  std::uint64_t bytes_ = 0;

  std::atomic<std::uint64_t> lost_{0};
  // Touched only by the reading task.
  RateLimit loss_reports_{kLossReportEvery};
  std::uint64_t lost_at_report_ = 0;
  RateLimit bad_packet_reports_{kBadPacketReportEvery};
  std::uint64_t bad_packets_held_ = 0;  // since the last line
};

}  // namespace orvane::ingest
