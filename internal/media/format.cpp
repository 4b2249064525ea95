/*
 * Reads codec parameters out of rtpmap and fmtp texts, and builds such texts for streams described
 * here. ResolveFormat takes name, clock and channels from the rtpmap or the static table, then the
 * name selects a codec and, where there is one, a helper that walks the pairs from FmtpParameters.
 * The builders write the texts first and fill the codec fields by running the same ResolveFormat,
 * so both directions share one reading of the texts.
 */
#include "internal/media/format.hpp"

#include <charconv>

#include <fmt/format.h>

#include "internal/base/bytes.hpp"
#include "internal/base/text.hpp"

namespace orvane::media {
namespace {

// The whole trimmed text must be a number: "90000" is read, while "1x", an empty text or a value
// too large for int gives nullopt, which callers turn into a default.
std::optional<int> ParseInt(std::string_view s) {
  s = TrimSpace(s);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::uint8_t> ToBytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string B64(std::span<const std::uint8_t> b) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::optional<std::vector<std::uint8_t>> FromB64(std::string_view s) {
  s = TrimSpace(s);
  auto d = Base64Decode(s);
  if (!d) {
    // Some cameras drop the padding; RFC 4648 base64 without it is still unambiguous.
    std::string padded(s);
    while (padded.size() % 4) padded.push_back('=');
    d = Base64Decode(padded);
    if (!d) return std::nullopt;
  }
  // Empty data counts as a failure, so a caller may read the first byte of a result without a size
  // check.
  if (d->empty()) return std::nullopt;
  return ToBytes(*d);
}

void ResolveH264(Format& f) {
  for (const auto& [k, v] : FmtpParameters(f.fmtp)) {
    if (k == "packetization-mode") {
      f.packetization_mode = ParseInt(v).value_or(0);
    } else if (k == "sprop-parameter-sets") {
      std::string_view rest = v;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        auto nal = FromB64(rest.substr(0, comma));
        // Moves past this entry before the check below; otherwise the continue would meet the same
        // entry for ever. Without a comma, substr above took the whole rest and the loop ends
        // here.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (!nal) continue;  // a broken entry: the set may still come in-band
        // The low five bits of the first byte are the NAL type, 7 for an SPS and 8 for a PPS.
        // Sorting by type makes the order of the list irrelevant, and the first set of each kind
        // is kept.
        const int type = (*nal)[0] & 0x1f;
        if (type == 7 && f.sps.empty()) f.sps = std::move(*nal);
        if (type == 8 && f.pps.empty()) f.pps = std::move(*nal);
      }
    }
  }
}

void ResolveH265(Format& f) {
  for (const auto& [k, v] : FmtpParameters(f.fmtp)) {
    const std::string_view value = v;  // a lambda may not capture a structured binding under clang 15
    auto set = [&](std::vector<std::uint8_t>& dst) {
      // A sprop may list several sets separated by commas; the first is kept.
      auto nal = FromB64(value.substr(0, value.find(',')));
      // An H.265 NAL header alone takes two bytes, so anything shorter is dropped and the field
      // stays as it was.
      if (nal && nal->size() >= 2) dst = std::move(*nal);
    };
    if (k == "sprop-vps") set(f.vps);
    else if (k == "sprop-sps") set(f.sps);
    else if (k == "sprop-pps") set(f.pps);
    else if (k == "sprop-max-don-diff") f.max_don_diff = ParseInt(v).value_or(0);
  }
}

void ResolveMpeg4Generic(Format& f) {
  bool aac = false;
  for (const auto& [k, v] : FmtpParameters(f.fmtp)) {
    if (k == "mode") {
      // Only noted here and applied after the loop. The lengths and the config are stored whatever
      // the mode, so the order of the parameters does not matter.
      aac = EqualFold(v, "AAC-hbr") || EqualFold(v, "AAC-lbr");
    } else if (k == "sizelength") {
      f.size_length = ParseInt(v).value_or(0);
    } else if (k == "indexlength") {
      f.index_length = ParseInt(v).value_or(0);
    } else if (k == "indexdeltalength") {
      f.index_delta_length = ParseInt(v).value_or(0);
    } else if (k == "config") {
      auto bytes = HexDecode(TrimSpace(v));
      if (bytes && !bytes->empty()) {
        // The raw bytes are kept even when parsing fails, so audio_config can be empty while these
        // are not.
        f.audio_config_bytes = ToBytes(*bytes);
        if (auto c = ParseAudioSpecificConfig(f.audio_config_bytes)) f.audio_config = *c;
      }
    }
  }
  // Only the AAC modes carry MPEG-4 audio access units; CELP and generic
  // streams stay generic formats.
  if (aac) f.codec = Codec::kMpeg4Audio;
}

void ResolveOpus(Format& f) {
  f.channels = 2;  // the rtpmap always says 2 (RFC 7587 7); sprop-stereo tells
  // "1" means stereo and any other number mono. Without the parameter the 2 set above stands, and
  // an unreadable value also counts as stereo.
  for (const auto& [k, v] : FmtpParameters(f.fmtp))
    if (k == "sprop-stereo") f.channels = ParseInt(v).value_or(1) == 1 ? 2 : 1;
}

// Call it last: ResolveFormat reads payload_type and fmtp as well, so anything set after this
// would not reach the codec fields.
void SetRtpmap(Format& f, std::string text) {
  f.rtpmap = std::move(text);
  ResolveFormat(f);
}

}  // namespace

// Splits at semicolons, then at the first '=' only, so base64 padding stays in the value: "a=Zg=="
// gives "a" and "Zg==". Empty items, as after a trailing semicolon, are skipped, and a key without
// '=' gets an empty value. Repeated keys are all returned in order.
std::vector<std::pair<std::string, std::string>> FmtpParameters(std::string_view fmtp) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!fmtp.empty()) {
    const auto semi = fmtp.find(';');
    std::string_view item = TrimSpace(fmtp.substr(0, semi));
    fmtp = semi == std::string_view::npos ? std::string_view() : fmtp.substr(semi + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(ToLower(item), "");
    } else {
      out.emplace_back(ToLower(TrimSpace(item.substr(0, eq))), std::string(TrimSpace(item.substr(eq + 1))));
    }
  }
  return out;
}

std::string_view CodecName(const Format& f) {
  switch (f.codec) {
    case Codec::kH264: return "H264";
    case Codec::kH265: return "H265";
    case Codec::kMjpeg: return "M-JPEG";
    case Codec::kMpeg4Audio: return "MPEG-4 Audio";
    case Codec::kOpus: return "Opus";
    case Codec::kG711: return "G711";
    case Codec::kLpcm: return "LPCM";
    case Codec::kGeneric: break;
  }
  return "Generic";
}

void ResolveFormat(Format& f) {
  // Every derived field is cleared first, so a format can be resolved again after its texts
  // change. ResolveH264 depends on this, since it fills only empty parameter sets.
  f.codec = Codec::kGeneric;
  f.encoding.clear();
  f.clock_rate = 0;
  f.channels = 0;
  f.vps.clear();
  f.sps.clear();
  f.pps.clear();
  f.packetization_mode = f.max_don_diff = 0;
  f.audio_config.reset();
  f.audio_config_bytes.clear();
  f.size_length = f.index_length = f.index_delta_length = 0;
  f.mu_law = false;
  f.bit_depth = 0;

  if (!f.rtpmap.empty()) {
    // "<encoding name>/<clock rate>[/<encoding parameters>]" (RFC 4566 6)
    std::string_view r = TrimSpace(f.rtpmap);
    const auto s1 = r.find('/');
    // Without a slash this takes the whole text, the clock rate stays 0 and the format ends up
    // generic. "mpeg4-generic/16000/1" gives 16000 Hz and one channel.
    f.encoding = std::string(TrimSpace(r.substr(0, s1)));
    if (s1 != std::string_view::npos) {
      std::string_view rest = r.substr(s1 + 1);
      const auto s2 = rest.find('/');
      f.clock_rate = ParseInt(rest.substr(0, s2)).value_or(0);
      if (s2 != std::string_view::npos) f.channels = ParseInt(rest.substr(s2 + 1)).value_or(0);
    }
  } else {
    // Static payload types of RFC 3551 table 4 and 5, used without an rtpmap.
    switch (f.payload_type) {
      case 0: f.encoding = "PCMU", f.clock_rate = 8000, f.channels = 1; break;
      case 8: f.encoding = "PCMA", f.clock_rate = 8000, f.channels = 1; break;
      case 10: f.encoding = "L16", f.clock_rate = 44100, f.channels = 2; break;
      case 11: f.encoding = "L16", f.clock_rate = 44100, f.channels = 1; break;
      case 26: f.encoding = "JPEG", f.clock_rate = 90000; break;
      default: return;
    }
  }
  if (f.clock_rate <= 0) return;  // nothing can be timed without a clock
  // Names are compared without regard to case; f.encoding keeps the spelling received.
  const std::string name = ToLower(f.encoding);
  if (name == "h264") {
    f.codec = Codec::kH264;
    ResolveH264(f);
  } else if (name == "h265") {
    f.codec = Codec::kH265;
    ResolveH265(f);
  } else if (name == "jpeg") {
    f.codec = Codec::kMjpeg;
  } else if (name == "mpeg4-generic") {
    ResolveMpeg4Generic(f);
  } else if (name == "opus") {
    f.codec = Codec::kOpus;
    ResolveOpus(f);
  } else if (name == "pcmu" || name == "pcma") {
    f.codec = Codec::kG711;
    f.mu_law = name == "pcmu";
    // A missing or unreadable channel count means one channel, as in "PCMU/16000".
    if (f.channels <= 0) f.channels = 1;
  } else if (name == "l8" || name == "l16" || name == "l24") {
    f.codec = Codec::kLpcm;
    f.bit_depth = name == "l8" ? 8 : name == "l16" ? 16 : 24;
    if (f.channels <= 0) f.channels = 1;
  }
}

Format H264Format(std::uint8_t pt, std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps,
                  int packetization_mode) {
  Format f;
  f.payload_type = pt;
  f.fmtp = fmt::format("packetization-mode={}", packetization_mode);
  // The three bytes after the NAL header are profile, constraint flags and level: an SPS starting
  // 67 42 00 1F gives 42001F.
  if (sps.size() >= 4) f.fmtp += fmt::format("; profile-level-id={:02X}{:02X}{:02X}", sps[1], sps[2], sps[3]);
  if (!sps.empty() && !pps.empty()) f.fmtp += fmt::format("; sprop-parameter-sets={},{}", B64(sps), B64(pps));
  SetRtpmap(f, "H264/90000");
  return f;
}

Format H265Format(std::uint8_t pt, std::span<const std::uint8_t> vps, std::span<const std::uint8_t> sps,
                  std::span<const std::uint8_t> pps) {
  Format f;
  f.payload_type = pt;
  f.fmtp = fmt::format("sprop-vps={}; sprop-sps={}; sprop-pps={}", B64(vps), B64(sps), B64(pps));
  SetRtpmap(f, "H265/90000");
  return f;
}

Format MjpegFormat() {
  Format f;
  f.payload_type = 26;
  SetRtpmap(f, "JPEG/90000");
  return f;
}

Format Mpeg4AudioFormat(std::uint8_t pt, const AudioSpecificConfig& config, int size_length, int index_length,
                        int index_delta_length) {
  Format f;
  f.payload_type = pt;
  const auto bytes = MarshalAudioSpecificConfig(config);
  f.fmtp = fmt::format(
      "profile-level-id=1; mode=AAC-hbr; sizelength={}; indexlength={}; indexdeltalength={}; config={}", size_length,
      index_length, index_delta_length,
      HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  // A config may state 0 channels; the rtpmap then says 1.
  SetRtpmap(f, fmt::format("mpeg4-generic/{}/{}", config.sample_rate, std::max(config.channel_count, 1)));
  return f;
}

Format OpusFormat(std::uint8_t pt, int channels) {
  Format f;
  f.payload_type = pt;
  f.fmtp = channels >= 2 ? "sprop-stereo=1" : "sprop-stereo=0";
  // The rtpmap says 2 even for mono. The real count travels in sprop-stereo, from which
  // ResolveOpus reads it back.
  SetRtpmap(f, "opus/48000/2");
  return f;
}

Format G711Format(bool mu_law, int sample_rate, int channels, std::uint8_t pt) {
  Format f;
  // Any other rate or channel count has no static type, so the caller should then pass a dynamic
  // number instead of the default 0.
  const bool is_static = sample_rate == 8000 && channels == 1;
  f.payload_type = is_static ? (mu_law ? 0 : 8) : pt;
  SetRtpmap(f, is_static ? fmt::format("{}/8000", mu_law ? "PCMU" : "PCMA")
                         : fmt::format("{}/{}/{}", mu_law ? "PCMU" : "PCMA", sample_rate, channels));
  return f;
}

Format LpcmFormat(std::uint8_t pt, int bit_depth, int sample_rate, int channels) {
  Format f;
  f.payload_type = pt;
  // A mono stream leaves the count out, which ResolveFormat reads as 1. A depth other than 8, 16
  // or 24 makes a name it does not know, and the format stays generic.
  SetRtpmap(f, channels > 1 ? fmt::format("L{}/{}/{}", bit_depth, sample_rate, channels)
                            : fmt::format("L{}/{}", bit_depth, sample_rate));
  return f;
}

}  // namespace orvane::media
