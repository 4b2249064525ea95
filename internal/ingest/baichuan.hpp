// The Baichuan source of a stream runner: a Reolink camera's own protocol
// hands out whole frames (Annex-B video, ADTS audio) with the camera's
// 32-bit microsecond clock; this turns them into a session description and
// RTP packets with presentation times, so that live publication and
// recording see what an RTSP camera gives them.
//
// The reader itself lives with the camera protocols; the service wires it in
// as a BaichuanOpener (ingest does not link them).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/media/aac_packetizer.hpp"
#include "internal/media/format.hpp"
#include "internal/media/h264_packetizer.hpp"
#include "internal/media/h265_packetizer.hpp"
#include "internal/media/media_frame.hpp"
#include "internal/media/rtp_packet.hpp"
#include "internal/media/sdp.hpp"

namespace orvane::ingest {

class StreamRunner;
class Timer;

// What a Baichuan reader offers. Read blocks until a whole frame has
// arrived; Close may come from any thread and wakes it.
class MediaSource {
 public:
  virtual ~MediaSource() = default;
  [[nodiscard]] virtual Result<media::MediaFrame> Read() = 0;
  // One line on what arrived, for a probe that timed out.
  virtual std::string Received() = 0;
  virtual void Close() = 0;
};

// Opens a camera's stream: (ctx, host, port, channel, user, password,
// stream name "main" or "sub"). The source is closed when `ctx` ends.
using BaichuanOpener = std::function<Result<std::unique_ptr<MediaSource>>(
    const Context& ctx, const std::string& host, int port, int channel, const std::string& user,
    const std::string& password, const std::string& stream)>;

// Where to reach the camera: its opener and the channel a stream URL names.
struct BaichuanHooks {
  BaichuanOpener open;
  std::function<int(std::string_view url)> channel_of;
};

inline constexpr int kBaichuanPort = 9000;

// The described stream: video first, then audio when AAC was seen; the
// video frames read meanwhile, from the first key frame on, for replay.
struct BaichuanDescription {
  media::Session session;
  media::Format video;
  std::optional<media::Format> audio;
  std::vector<media::MediaFrame> buffered;
};

// Reads until the first AAC configuration, or until 2 s (by `timer`) after
// the first key frame; a read error ends it.
[[nodiscard]] Result<BaichuanDescription> DescribeBaichuan(MediaSource& source, Timer& timer);
// The video format from a key frame's parameter sets.
[[nodiscard]] Result<media::Format> BaichuanVideoFormat(const media::MediaFrame& key);
// The URL's host without port; "camera URL %s has no host" (redacted) otherwise.
[[nodiscard]] Result<std::string> ParseBaichuanHost(std::string_view url);

// One connection's frames to RTP. Belongs to the stream task.
class BaichuanPacketizer {
 public:
  struct Stamped {
    const media::RtpPacket* packet = nullptr;  // owned by the packetiser
    std::int64_t pts = 0;                      // in the format's clock
  };
  // RTP timestamp bases from `now` (video: its low 32 bits in ns; audio: the same shifted by 8).
  [[nodiscard]] static Result<BaichuanPacketizer> Create(const media::Format& video,
                                                         const std::optional<media::Format>& audio, Time now);
  // The frame's packets, each with its presentation time; valid until the
  // next call. Empty for a frame that cannot be split or packetised.
  std::span<const Stamped> Packets(const media::MediaFrame& frame, Time arrival);

 private:
  BaichuanPacketizer() = default;

  bool h265_ = false;
  std::optional<media::H264Packetizer> h264p_;
  std::optional<media::H265Packetizer> h265p_;
  std::optional<media::AacPacketizer> aac_;
  int audio_rate_ = 0;
  bool have_video_ = false;
  std::uint32_t last_micros_ = 0;
  std::int64_t video_micros_ = 0;
  Time video_arrived_{};
  bool audio_started_ = false;
  std::int64_t audio_samples_ = 0;
  std::uint32_t video_base_ = 0;
  std::uint32_t audio_base_ = 0;
  // Reused from frame to frame.
  std::vector<media::Nal> nals_;
  std::vector<media::AdtsPacket> adts_;
  std::vector<Stamped> out_;
  // Audio units are packetised one by one, each call reusing the
  // packetiser's packets: theirs are copied here (small, a few a frame).
  std::vector<media::RtpPacket> audio_packets_;
  std::vector<std::int64_t> audio_pts_;
};

// One Baichuan connection of `runner` (its Connector). Blocks until the
// stream fails (its error) or `ctx` ends (ctx's error).
[[nodiscard]] Status RunBaichuan(const Context& ctx, StreamRunner& runner, const BaichuanHooks& hooks);

// The API's one-shot test: the codec names of the stream, or, when `ctx`
// ends before a whole video frame came, "logged in, but no whole video
// frame came in time: %s" with what the reader received.
[[nodiscard]] Result<std::vector<std::string>> ProbeBaichuan(const Context& ctx, std::string_view url,
                                                             const std::string& user, const std::string& password,
                                                             const std::string& stream, const BaichuanHooks& hooks);

}  // namespace orvane::ingest
