// The depacketiser of a format, chosen once per stream from the closed set
// this layer has (H.264, H.265, MJPEG, AAC, Opus, G.711, LPCM).
//
//   auto d = Depacketizer::Create(format);   // ErrUnsupported for other formats
//   if (auto s = d->Push(packet); !s) ...    // then Pull every finished unit
#pragma once

#include <variant>

#include "internal/base/error.hpp"
#include "internal/media/aac_depacketizer.hpp"
#include "internal/media/h264_depacketizer.hpp"
#include "internal/media/h265_depacketizer.hpp"
#include "internal/media/mjpeg_depacketizer.hpp"
#include "internal/media/opus_depacketizer.hpp"
#include "internal/media/pcm_depacketizer.hpp"

namespace orvane::media {

// One per stream, fed by one task; not thread-safe. Same contract as the
// codec's own depacketiser.
class Depacketizer {
 public:
  [[nodiscard]] static Result<Depacketizer> Create(const Format& format);

  Codec codec() const { return codec_; }
  [[nodiscard]] Status Push(const RtpPacket& packet) {
    return std::visit([&](auto& d) { return d.Push(packet); }, impl_);
  }
  bool Pull(AccessUnit& out) {
    return std::visit([&](auto& d) { return d.Pull(out); }, impl_);
  }
  void Reset() {
    std::visit([](auto& d) { d.Reset(); }, impl_);
  }

 private:
  using Impl = std::variant<H264Depacketizer, H265Depacketizer, MjpegDepacketizer, AacDepacketizer, OpusDepacketizer,
                            PcmDepacketizer>;
  Depacketizer(Codec codec, Impl impl) : codec_(codec), impl_(std::move(impl)) {}

  Codec codec_;
  Impl impl_;
};

}  // namespace orvane::media
