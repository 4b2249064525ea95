/*
 * Maps a format's codec to the one depacketiser type that handles it. The switch picks the type,
 * Make runs that type's own Create, and the wrap lambda stores the result in the variant. An error
 * from the inner Create comes back unchanged.
 */
#include "internal/media/depacketizer.hpp"

#include <fmt/format.h>

#include "internal/media/errors.hpp"

namespace orvane::media {
namespace {

template <class D>
Result<Depacketizer> Make(const Format& format, auto&& wrap) {
  auto d = D::Create(format);
  if (!d) return std::unexpected(d.error());
  return wrap(std::move(*d));
}

}  // namespace

Result<Depacketizer> Depacketizer::Create(const Format& f) {
  // Written inside a member because the constructor and Impl are private; Make itself could not
  // name them.
  auto wrap = [&](auto d) { return Depacketizer(f.codec, Impl(std::move(d))); };
  switch (f.codec) {
    case Codec::kH264: return Make<H264Depacketizer>(f, wrap);
    case Codec::kH265: return Make<H265Depacketizer>(f, wrap);
    case Codec::kMjpeg: return Make<MjpegDepacketizer>(f, wrap);
    case Codec::kMpeg4Audio: return Make<AacDepacketizer>(f, wrap);
    case Codec::kOpus: return Make<OpusDepacketizer>(f, wrap);
    case Codec::kG711:
    case Codec::kLpcm: return Make<PcmDepacketizer>(f, wrap);
    case Codec::kGeneric: break;
  }
  return Fail(ErrUnsupported, fmt::format("no depacketiser for payload type {} ({})", f.payload_type,
                                          f.encoding.empty() ? "no rtpmap" : f.encoding));
}

}  // namespace orvane::media
