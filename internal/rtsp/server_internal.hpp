// Pieces of the RTSP server shared by its connection code (server.cpp) and its
// streams (server_stream.cpp). Not for other components.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string_view>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/rtsp/server.hpp"

namespace orvane::rtsp {

// One interleaved frame waiting to be written: a packet shared by every reader
// of the stream, and this reader's channel for it.
struct OutPacket {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::uint8_t channel = 0;
};

// The bounded packet queue of one connection. Stream writers push from their
// own threads; the connection's writer coroutine takes batches. When the
// writer found the queue empty it is asleep, and the next push wakes it once
// through `wake` (so a wake costs one post per batch, not one per packet).
class Outbox {
 public:
  Outbox(std::size_t capacity, std::function<void()> wake) : capacity_(capacity), wake_(std::move(wake)) {}
  // False when the queue is full (the packet is dropped) or closed.
  // `wake` false leaves a sleeping writer asleep (a burst being queued; Wake
  // follows) until the queue is half full.
  bool Push(OutPacket packet, bool wake = true);
  // Wakes a sleeping writer when packets wait.
  void Wake();
  // Closed: the connection is ending, and a refused packet is no reader's fault.
  bool Closed() const;
  // Moves up to `max` packets into `out` (appending). When there is nothing
  // to take, or the queue is held, marks the writer asleep and returns false.
  bool TakeOrSleep(std::vector<OutPacket>& out, std::size_t max);
  // While held, packets queue but are not handed out: a PLAY answer must
  // reach the player before the first packet of the stream it starts.
  void Hold();
  void Release();
  void Clear();
  void Close();
  std::size_t Size() const;

 private:
  void WakeLocked(std::unique_lock<std::mutex>& lock);
  const std::size_t capacity_;
  const std::function<void()> wake_;
  mutable std::mutex mu_;
  std::deque<OutPacket> items_;
  bool sleeping_ = false;
  bool held_ = false;
  bool closed_ = false;
};

// The state of one session. Its connection's coroutine changes `stream`,
// `channels` and `playing` (under mu); streams read them under mu.
class SessionCore {
 public:
  std::string id;
  std::string remote_address;
  Handler* handler = nullptr;
  std::shared_ptr<Outbox> outbox;
  std::function<void()> close;  // ends the connection; never waits

  mutable std::mutex mu;
  std::shared_ptr<Session::UserData> data;
  std::shared_ptr<ServerStream> stream;
  std::vector<int> channels;  // per media of `stream`: the RTP channel, -1 when not set up
  // Per media: the reader joined mid-stream and gets this media's packets only
  // from the start of the next key frame (set by the stream when reading starts).
  std::vector<bool> await_key;
  // Per media: no sender report reached the reader yet. Players (ffmpeg)
  // re-time a media at its first report, so it must come before the first packet.
  std::vector<bool> await_report;
  bool playing = false;
  std::chrono::steady_clock::time_point last_request{};

  // Drop reports run on the stream writer's thread, outside every lock. The
  // session's close must come after its last report, or the program would
  // account a drop to a session it has already forgotten.
  // A report runs between BeginReport (false: the session is closing, skip
  // it) and EndReport.
  bool BeginReport() {
    std::lock_guard lock(mu);
    if (reports_stopped_) return false;
    ++reports_running_;
    return true;
  }
  void EndReport() {
    std::lock_guard lock(mu);
    if (--reports_running_ == 0) reports_done_.notify_all();
  }
  // No report starts after this, and it returns once the running ones ended.
  void StopReports() {
    std::unique_lock lock(mu);
    reports_stopped_ = true;
    reports_done_.wait(lock, [&] { return reports_running_ == 0; });
  }

  int ChannelFor(std::size_t media) const {
    return media < channels.size() ? channels[media] : -1;
  }

 private:
  std::condition_variable reports_done_;
  bool reports_stopped_ = false;
  int reports_running_ = 0;
};

// RTCP sender report (RFC 3550 section 6.4.1) with no report blocks.
std::vector<std::uint8_t> SenderReport(std::uint32_t ssrc, Time wall, std::uint32_t rtp_timestamp,
                                       std::uint32_t packets, std::uint32_t octets);

// The wall-clock time a sender report gives for an RTP timestamp. Writers
// hand each packet's time as they saw it (an arrival time, with jitter);
// reports must keep the RTP clock's own pace, or players re-time every media
// by the jitter at each report. So the time follows the RTP clock from an
// anchor and is re-anchored only when it strays more than a second from the
// writer's times (a camera reconnect, a playback seek).
class SenderClock {
 public:
  explicit SenderClock(int clock_rate) : rate_(clock_rate) {}
  // The report time of this packet.
  Time Observe(std::uint32_t rtp_timestamp, Time wall);

 private:
  int rate_;
  bool anchored_ = false;
  Time anchor_wall_{};
  std::int64_t ticks_ = 0;  // RTP ticks since the anchor, unwrapped
  std::uint32_t last_ = 0;
};

// Which video codec's key frames a reader that joins must wait for.
enum class KeyGate { kNone, kH264, kH265 };
KeyGate KeyGateFor(std::string_view media_sdp);
// True when the RTP packet begins a key frame or the parameter sets before one.
bool StartsKeyFrame(KeyGate gate, std::span<const std::uint8_t> packet);

// Splits a request URL into path, query and media control; both shapes
// players use are accepted: "path/trackID=N?q" and "path?q/trackID=N".
struct ParsedUrl {
  std::string path;
  std::string query;
  std::optional<int> track;
};
ParsedUrl ParseRequestUrl(std::string_view url);

// One step of reading the connection's input.
struct Parsed {
  enum Kind { kNeedMore, kFrame, kRequest, kBad } kind = kNeedMore;
  std::size_t consumed = 0;  // bytes of the input this step used
  Request request;           // kRequest
  std::string error;         // kBad: why (the answer is 400 and the connection closes)
};
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
Parsed ParseInput(std::string_view in);

// The answer's wire form; `cseq` echoed when not empty.
std::string FormatResponse(const Response& response, std::string_view cseq, std::string_view body);

}  // namespace orvane::rtsp
