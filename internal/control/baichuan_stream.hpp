// The live preview of one Reolink channel over Baichuan, cut into whole
// media frames: H.264/H.265 access units and ADTS audio frames.
//
//   auto s = control::OpenBaichuanStream(ctx, host, 9000, 0, user, pw, "main");
//   while (auto f = (*s)->Read()) { ... f->Data ... }   // "baichuan: ..." when it ends
//   (*s)->Close();
//
// One task reads; Close may come from any task at any time and wakes a
// blocked Read. Each frame owns its bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/control/baichuan.hpp"
#include "internal/media/media_frame.hpp"

namespace orvane::control {

inline constexpr std::size_t kBcMaxPacketBytes = 8 << 20;

struct BcStreamOptions {
  // Silence that ends the stream; also the longest wait for media while the
  // camera answers keep-alives but sends no picture (a stalled stream).
  Duration read_limit = std::chrono::seconds(30);
  Duration keep_alive = std::chrono::seconds(10);
};

// A video packet ("00dc" .. "91dc") into a frame; none when it is short,
// its lengths do not fit it, its payload is empty or the codec is unknown.
std::optional<media::MediaFrame> ParseBcVideo(std::span<const std::uint8_t> packet);

class BaichuanStream {
 public:
  // Takes over a logged-in session whose preview was requested.
  BaichuanStream(const Context& ctx, std::unique_ptr<BcConn> conn, const BcStreamOptions& options);
  ~BaichuanStream();  // Close, and joins the keep-alive task
  BaichuanStream(const BaichuanStream&) = delete;
  BaichuanStream& operator=(const BaichuanStream&) = delete;

  // Blocks until the next whole frame. "baichuan: %w" for a read failure
  // (also after Close or the opening context's end), wrapping net::ErrTimeout
  // when no media came for the read limit, even with other messages coming;
  // a RejectedError when the camera refuses the preview.
  [[nodiscard]] Result<media::MediaFrame> Read();
  // What has arrived so far, in one line.
  std::string Received() const;
  void Close();

  // One packet from the front of the buffer: a frame or none, and whether
  // another call may find more without reading ("may go on").
  struct Step {
    std::optional<media::MediaFrame> frame;
    bool more = false;
  };
  Step Next();
  // Takes a message's media bytes, if any, into the buffer (decrypting what
  // the extension says is encrypted); false when it carries none.
  bool TakeMedia(const BcFrame& message);

 private:
  std::span<const std::uint8_t> Buffered() const { return {buf_.data() + pos_, buf_.size() - pos_}; }
  void Drop(std::size_t n);
  // "baichuan: no media for 30s", wrapping net::ErrTimeout.
  Error NoMedia() const;

  std::unique_ptr<BcConn> conn_;
  const BcStreamOptions options_;
  CancelRegistration stop_;  // closes the session when the opening context ends
  CancelFunc done_;          // ends the keep-alive task
  std::jthread keep_alive_;
  SteadyTime opened_;
  std::atomic<bool> closed_{false};

  // Reader task only, apart from Received (read by the same task in practice).
  BcFrame message_;                // the last message read, its buffer reused
  SteadyTime last_message_;        // when a message last arrived
  SteadyTime last_media_;          // when media bytes last arrived
  std::vector<std::uint8_t> buf_;  // media bytes, the unread ones from pos_
  std::size_t pos_ = 0;
  bool binary_ = false;
  std::uint64_t messages_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t skipped_ = 0;
  std::vector<std::string> magics_;  // distinct, in first-seen order, at most 8
  std::string info_;
};

// Logs in, asks for the preview of `channel` (from 0) and `stream_name`
// ("main" or "sub"). Failures read "baichuan: %w" (ErrRejected for refused
// credentials).
[[nodiscard]] Result<std::unique_ptr<BaichuanStream>> OpenBaichuanStream(const Context& ctx, const std::string& host,
                                                                         int port, int channel, const std::string& user,
                                                                         const std::string& password,
                                                                         const std::string& stream_name,
                                                                         const BcStreamOptions& options = {});

// The channel of a stream URL (from its path, "Preview_01_main" → 0); 0
// when the URL has no host.
int ChannelOfURL(std::string_view url);

}  // namespace orvane::control
