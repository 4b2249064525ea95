// One camera stream through its depacketiser. The input is the format's fmtp
// text up to the first line end, then RTP packets, each after a 16-bit
// big-endian length (the interleaved framing). The rtpmap is fixed per binary
// (ORVANE_FUZZ_RTPMAP), so one harness serves every codec; when it is empty
// (the PCM binary) the first line is the rtpmap instead (rates, widths and
// channel counts vary there, fmtp does not).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "internal/media/aac.hpp"
#include "internal/media/depacketizer.hpp"
#include "internal/media/h264.hpp"
#include "internal/media/h265.hpp"
#include "internal/media/jpeg.hpp"

namespace {

using namespace orvane;
using namespace orvane::media;

void Inspect(const Format& f, const AccessUnit& au) {
  std::size_t total = 0;
  for (auto u : au.units) {
    total += u.size();
    if (u.data() < au.data.data() || u.data() + u.size() > au.data.data() + au.data.size()) std::abort();
  }
  if (total > au.data.size()) std::abort();
  switch (f.codec) {
    case Codec::kH264:
      (void)H264IsRandomAccess(au.units);
      for (auto u : au.units)
        if (h264::Type(u) == h264::kSps) (void)ParseH264Sps(u);
      break;
    case Codec::kH265:
      (void)H265IsRandomAccess(au.units);
      for (auto u : au.units)
        if (h265::Type(u) == h265::kSps) (void)ParseH265Sps(u);
      break;
    case Codec::kMjpeg:
      for (auto u : au.units) (void)ReadJpegSize(u);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto eol = in.find('\n');
  if (eol == std::string_view::npos) return 0;
  Format f;
  f.payload_type = 96;
  f.rtpmap = ORVANE_FUZZ_RTPMAP;
  if (f.rtpmap.empty()) f.rtpmap = std::string(in.substr(0, eol));
  else f.fmtp = std::string(in.substr(0, eol));
  ResolveFormat(f);
  if (f.codec == Codec::kMpeg4Audio && f.audio_config) (void)ParseAudioSpecificConfig(f.audio_config_bytes);
  auto d = Depacketizer::Create(f);
  if (!d) return 0;
  in.remove_prefix(eol + 1);
  RtpPacket p;
  AccessUnit au;
  while (in.size() >= 2) {
    const std::size_t n = (std::size_t{std::uint8_t(in[0])} << 8) | std::uint8_t(in[1]);
    in.remove_prefix(2);
    const auto bytes = in.substr(0, n);
    in.remove_prefix(bytes.size());
    if (!p.Unmarshal(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))) continue;
    if (d->Push(p)) {
      // a failed push still leaves finished units to pull
    }
    while (d->Pull(au)) Inspect(f, au);
  }
  return 0;
}
