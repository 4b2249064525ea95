/*
 * Runs command-line tools for tests and cuts their output into codec parameters and access units
 * or packets. Run returns the tool's standard output; the Split functions each take one format and
 * copy what they keep. For H264 and H265, NalUnits yields views into the stream, the splitter
 * decides where a picture ends, and Pictures gathers the NAL units between two such points.
 * Parameter sets go into the codec and not into the units.
 */
#include "internal/mp4/stream_testing.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/base/file.hpp"
#include "internal/media/aac.hpp"
#include "internal/media/h264.hpp"
#include "internal/media/h265.hpp"
#include "internal/media/nal.hpp"
#include "internal/testing/process.hpp"

namespace orvane::mp4::testing {
namespace {

namespace h264 = media::h264;
namespace h265 = media::h265;

// The NAL units of an Annex-B stream, as text views into it.
Result<std::vector<std::string_view>> NalUnits(std::string_view s) {
  std::vector<media::Nal> nals;
  if (auto st = media::SplitAnnexB({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, nals); !st)
    return std::unexpected(st.error());
  std::vector<std::string_view> out;
  for (media::Nal n : nals) out.emplace_back(reinterpret_cast<const char*>(n.data()), n.size());
  return out;
}

// Writes the length as 4 bytes, highest first: 300 becomes 00 00 01 2C.
void AppendPrefixed(Bytes& au, std::string_view nal) {
  const auto n = static_cast<std::uint32_t>(nal.size());
  const std::uint8_t len[4] = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
  au.insert(au.end(), len, len + 4);
  au.insert(au.end(), nal.begin(), nal.end());
}

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Gathers NAL units into length-prefixed access units; a unit without a
// picture is dropped.
class Pictures {
 public:
  explicit Pictures(VideoStream& vs) : vs_(vs) {}
  // False while only NAL units without picture data have been added, so an SEI ahead of the first
  // slice does not split the unit.
  bool open() const { return has_vcl_; }
  void Add(std::string_view nal, bool vcl, bool key) {
    has_vcl_ = has_vcl_ || vcl;
    key_ = key_ || key;
    AppendPrefixed(au_, nal);
  }
  // Must also be called after the last NAL unit, since nothing else closes the final picture.
  // `units` and `keys` grow together and share indexes. clear() gives the moved-from buffer a
  // known state.
  void Finish() {
    if (has_vcl_) {
      vs_.units.push_back(std::move(au_));
      vs_.keys.push_back(key_);
    }
    au_.clear();
    key_ = has_vcl_ = false;
  }

 private:
  VideoStream& vs_;
  Bytes au_;
  bool key_ = false, has_vcl_ = false;
};

}  // namespace

bool OnPath(const std::string& name) { return !orvane::testing::FindOnPath(name).empty(); }

// Stderr output counts as failure even with exit code 0, so callers have to keep a tool quiet. An
// empty `argv` throws from at(0).
Result<std::string> Run(const std::vector<std::string>& argv) {
  if (!OnPath(argv.at(0))) return Fail(fmt::format("{} is not on PATH (scripts/deps installs it)", argv[0]));
  auto run = orvane::testing::Run(argv);
  if (run.exit_code != 0) return Fail(fmt::format("{} failed ({}): {}", argv[0], run.exit_code, run.err));
  if (!run.err.empty()) return Fail(fmt::format("{} wrote errors: {}", argv[0], run.err));
  return std::move(run.out);
}

Result<VideoStream> SplitH264(const std::string& annexb) {
  VideoStream vs;
  H264 params;
  Pictures pictures(vs);
  auto nals = NalUnits(annexb);
  if (!nals) return std::unexpected(nals.error());
  for (std::string_view nal : *nals) {
    const int type = nal[0] & 0x1f;
    // The boundary test below reads the top bit after the one-byte header: first_mb_in_slice is
    // Exp-Golomb coded, where 0 is a single 1 bit, so a set bit marks the first slice of a
    // picture.
    const bool vcl = type >= h264::kSlice && type <= h264::kIdr;
    // A new access unit starts at an AUD, a parameter set or SEI after a
    // picture, or at the first slice (first_mb_in_slice 0) of the next picture.
    if (pictures.open() && ((type >= h264::kSei && type <= h264::kAud) || (vcl && nal.size() > 1 && (nal[1] & 0x80))))
      pictures.Finish();
    if (type == h264::kSps && params.sps.empty()) params.sps = ToBytes(nal);
    if (type == h264::kPps && params.pps.empty()) params.pps = ToBytes(nal);
    // Skipped only here, after they have had the chance to close the picture before them.
    if (type == h264::kSps || type == h264::kPps || type == h264::kAud) continue;
    pictures.Add(nal, vcl, type == h264::kIdr);
  }
  pictures.Finish();
  if (params.sps.empty() || params.pps.empty()) return Fail("no SPS or PPS in the stream");
  vs.codec = std::move(params);
  return vs;
}

Result<VideoStream> SplitH265(const std::string& annexb) {
  VideoStream vs;
  H265 params;
  Pictures pictures(vs);
  auto nals = NalUnits(annexb);
  if (!nals) return std::unexpected(nals.error());
  for (std::string_view nal : *nals) {
    if (nal.size() < 2) continue;
    // The type is in bits 1 to 6 of the first header byte: 0x42 gives 33, an SPS. The mask also
    // removes sign bits that shifting a negative char brings in.
    const int type = (nal[0] >> 1) & 0x3f;
    const bool vcl = type < h265::kVps;
    // A suffix SEI belongs to the picture before it and must not start a unit, so only the prefix
    // type is tested.
    constexpr int kPrefixSei = 39;
    if (pictures.open() &&
        ((type >= h265::kVps && type <= h265::kAud) || type == kPrefixSei || (vcl && nal.size() > 2 && (nal[2] & 0x80))))
      pictures.Finish();
    if (type == h265::kVps && params.vps.empty()) params.vps = ToBytes(nal);
    if (type == h265::kSps && params.sps.empty()) params.sps = ToBytes(nal);
    if (type == h265::kPps && params.pps.empty()) params.pps = ToBytes(nal);
    if (type >= h265::kVps && type <= h265::kAud) continue;
    pictures.Add(nal, vcl, type >= 16 && type <= 23);  // IRAP pictures, reserved types included
  }
  pictures.Finish();
  if (params.vps.empty() || params.sps.empty() || params.pps.empty()) return Fail("no VPS, SPS or PPS");
  vs.codec = std::move(params);
  return vs;
}

Result<AudioStream> SplitADTS(const std::string& adts) {
  std::vector<media::AdtsPacket> frames;
  if (auto st = media::ParseAdts({reinterpret_cast<const std::uint8_t*>(adts.data()), adts.size()}, frames); !st)
    return std::unexpected(st.error());
  if (frames.empty()) return Fail("no ADTS frames");
  AudioStream as;
  as.codec = AAC{media::MarshalAudioSpecificConfig(frames.front().Config())};
  for (const auto& f : frames) as.packets.emplace_back(f.au.begin(), f.au.end());
  return as;
}

Result<AudioStream> SplitOggOpus(const std::string& ogg) {
  AudioStream as;
  int channels = 0;
  // Declared outside the page loop because a packet may go on in the next page.
  Bytes packet;
  int index = 0;
  std::size_t i = 0;
  while (i + 27 <= ogg.size()) {
    if (ogg.compare(i, 4, "OggS") != 0) return Fail(fmt::format("no Ogg page at {}", i));
    const int segments = static_cast<std::uint8_t>(ogg[i + 26]);
    std::size_t data = i + 27 + segments;
    for (int s = 0; s < segments; s++) {
      const int lace = static_cast<std::uint8_t>(ogg[i + 27 + s]);
      packet.insert(packet.end(), ogg.begin() + data, ogg.begin() + data + lace);
      data += lace;
      // A segment of 255 says the packet goes on: 255, 255, 10 is one packet of 520 bytes. A
      // packet of exactly 255 ends with a segment of 0.
      if (lace < 255) {
        // Packet 0 is OpusHead, with the channel count in byte 9; packet 1 holds the tags and is
        // skipped.
        if (index == 0) {
          if (packet.size() < 19) return Fail("short OpusHead");
          channels = packet[9];
        } else if (index > 1) {
          as.packets.push_back(std::move(packet));
        }
        packet.clear();
        index++;
      }
    }
    i = data;
  }
  if (channels == 0) return Fail("no OpusHead");
  as.codec = Opus{channels};
  return as;
}

std::vector<Bytes> SplitJPEG(const std::string& mjpeg) {
  std::vector<Bytes> out;
  // The start marker FF D8 plus the FF of the marker after it. Scan data puts 00 after an FF byte,
  // so the pattern does not turn up there. Bytes before the first match are dropped.
  std::size_t start = mjpeg.find("\xFF\xD8\xFF");
  while (start != std::string::npos) {
    const std::size_t next = mjpeg.find("\xFF\xD8\xFF", start + 3);
    const std::size_t end = next == std::string::npos ? mjpeg.size() : next;
    out.emplace_back(mjpeg.begin() + start, mjpeg.begin() + end);
    start = next;
  }
  return out;
}

}  // namespace orvane::mp4::testing
