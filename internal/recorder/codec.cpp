// Per-codec pieces of the pipeline: frame starts and the
// depacketiser chosen once per track.
#include <variant>

#include "internal/media/errors.hpp"
#include "internal/media/h264_depacketizer.hpp"
#include "internal/media/h265_depacketizer.hpp"
#include "internal/media/aac_depacketizer.hpp"
#include "internal/media/mjpeg_depacketizer.hpp"
#include "internal/media/opus_depacketizer.hpp"
#include "internal/media/pcm_depacketizer.hpp"
#include "internal/recorder/pipeline.hpp"

namespace orvane::recorder {

// Decides from the first payload bytes alone whether a packet opens a picture; the pipeline asks
// this after a gap to choose between decoding on and skipping the damaged frame. Payloads too
// short to tell count as no start.
bool StartsFrame(media::Codec codec, std::span<const std::uint8_t> p) {
  switch (codec) {
    case media::Codec::kH264: {
      if (p.size() < 2) return false;
      int type = p[0] & 0x1f;
      std::uint8_t slice = p[1];
      if (type == 28) {
        // In a fragment (FU-A) the second byte holds the start bit and the real type, and the
        // slice header follows it. For 7C 85 88 the type is 28, the start bit is set, the real
        // type is 5, and the top bit of 88 makes it a frame start.
        if ((p[1] & 0x80) == 0 || p.size() < 3) return false;
        type = p[1] & 0x1f;
        slice = p[2];
      }
      // The field is Exp-Golomb coded, where 0 is the single bit 1, so testing the top bit is
      // enough.
      if (type >= 1 && type <= 5) return (slice & 0x80) != 0;  // first_mb_in_slice 0
      return (type >= 6 && type <= 9) || type == 24;
    }
    case media::Codec::kH265: {
      if (p.size() < 3) return false;
      // H.265 has a two-byte header with the type in the middle of the first byte: 0x26 gives 19.
      // The fragment header is therefore p[2] and its slice data starts at p[3].
      int type = (p[0] >> 1) & 0x3f;
      std::uint8_t slice = p[2];
      if (type == 49) {
        if ((p[2] & 0x80) == 0 || p.size() < 4) return false;
        type = p[2] & 0x3f;
        slice = p[3];
      }
      if (type <= 31) return (slice & 0x80) != 0;  // first_slice_segment_in_pic_flag
      return (type >= 32 && type <= 40) || type == 48;
    }
    case media::Codec::kMjpeg:
      return p.size() >= 4 && p[1] == 0 && p[2] == 0 && p[3] == 0;  // fragment offset 0
    default:
      return true;
  }
}

struct Depacketizer::Impl {
  std::variant<media::H264Depacketizer, media::H265Depacketizer, media::MjpegDepacketizer, media::AacDepacketizer,
               media::OpusDepacketizer, media::PcmDepacketizer>
      d;
};

Result<Depacketizer> Depacketizer::Create(const media::Format& format) {
  Depacketizer out;
  // Each codec's Create returns a different Result type; this generic lambda reduces them to one
  // Status and moves the value into the variant.
  auto make = [&](auto r) -> orvane::Status {
    if (!r) return Fail(r.error());
    out.impl_ = std::make_shared<Impl>(Impl{std::move(*r)});
    return {};
  };
  orvane::Status s;
  switch (format.codec) {
    case media::Codec::kH264: s = make(media::H264Depacketizer::Create(format)); break;
    case media::Codec::kH265: s = make(media::H265Depacketizer::Create(format)); break;
    case media::Codec::kMpeg4Audio: s = make(media::AacDepacketizer::Create(format)); break;
    case media::Codec::kOpus: s = make(media::OpusDepacketizer::Create(format)); break;
    case media::Codec::kG711: s = make(media::PcmDepacketizer::Create(format)); break;
    case media::Codec::kMjpeg: s = make(media::MjpegDepacketizer::Create(format)); break;
    default: return Fail("no depacketiser");
  }
  if (!s) return Fail(s.error());
  return out;
}

// Dereferences impl_ unchecked, as Pull and Reset do, so the object must come from a successful
// Create. After a push, the pipeline calls Pull until it returns false.
orvane::Status Depacketizer::Push(const media::RtpPacket& packet) {
  return std::visit([&](auto& d) { return d.Push(packet); }, impl_->d);
}

bool Depacketizer::Pull(media::AccessUnit& out) {
  return std::visit([&](auto& d) { return d.Pull(out); }, impl_->d);
}

void Depacketizer::Reset() {
  std::visit([](auto& d) { d.Reset(); }, impl_->d);
}

}  // namespace orvane::recorder
