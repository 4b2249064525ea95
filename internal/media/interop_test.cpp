// Interoperability with other implementations: GStreamer's payloaders and
// depayloaders on the RTP side, FFmpeg as the judge of the elementary
// streams. The peers run as programs found on PATH (scripts/deps installs
// them); a missing one fails the test with its name.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/bytes.hpp"
#include "internal/media/aac.hpp"
#include "internal/media/aac_depacketizer.hpp"
#include "internal/media/aac_packetizer.hpp"
#include "internal/media/errors.hpp"
#include "internal/media/h264.hpp"
#include "internal/media/h264_depacketizer.hpp"
#include "internal/media/h264_packetizer.hpp"
#include "internal/media/h265.hpp"
#include "internal/media/h265_depacketizer.hpp"
#include "internal/media/h265_packetizer.hpp"
#include "internal/media/jpeg.hpp"
#include "internal/media/mjpeg_depacketizer.hpp"
#include "internal/media/mjpeg_packetizer.hpp"
#include "internal/media/nal.hpp"
#include "internal/media/opus_depacketizer.hpp"
#include "internal/media/opus_packetizer.hpp"
#include "internal/media/pcm_depacketizer.hpp"
#include "internal/media/pcm_packetizer.hpp"
#include "internal/media/peer_tools_testing.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;
using orvane::testing::FindOnPath;
using testing::GstLaunch;
using testing::ReadBytes;
using testing::ReadRtpCapture;
using orvane::testing::TempDir;
using testing::WriteBytes;
using testing::WriteRtpCapture;

// FAIL returns from the enclosing function, so this belongs directly in a test body: inside a
// helper it would leave the helper and let the test run on without the tool.
#define REQUIRE_PEERS(...)                                                                     \
  for (const char* tool : {__VA_ARGS__})                                                        \
    if (FindOnPath(tool).empty()) FAIL() << tool << " is not on PATH (scripts/deps installs it)"

// What ffprobe says about the first stream of a file: "key=value" lines.
std::string Probe(const std::string& path, const std::string& entries) {
  // With -count_frames ffprobe decodes the stream to fill nb_read_frames, so the count shows what
  // was decodable rather than what a header claims. nw=1 leaves out the section markers. The keys
  // come in ffprobe's own order, whatever order `entries` has, and the expected strings must
  // follow it.
  auto run = orvane::testing::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "0",
                                   "-show_entries", "stream=" + entries, "-of", "default=nw=1", path});
  EXPECT_EQ(run.exit_code, 0) << "ffprobe " << path << ": " << run.err;
  return run.out;
}

// Copies the batch, since a span does not own its packets.
std::vector<RtpPacket> Packets(std::span<const RtpPacket> batch) { return {batch.begin(), batch.end()}; }

// Pushes every packet (asserting no error) and collects every unit.
template <class D>
std::vector<AccessUnit> Depacketize(D& d, const std::vector<RtpPacket>& packets) {
  std::vector<AccessUnit> out;
  AccessUnit au;
  for (const RtpPacket& p : packets) {
    // The message after << is evaluated on failure alone, so error() is not touched when the push
    // succeeded.
    auto s = d.Push(p);
    EXPECT_TRUE(s.has_value()) << "sequence " << p.sequence_number << ": " << s.error().what();
    while (d.Pull(au)) {
      out.emplace_back();
      out.back().rtp_timestamp = au.rtp_timestamp;
      out.back().data = au.data;
      // The units are views into au.data, and `au` is reused by the next Pull. Each view is
      // therefore rebuilt at the same offset in the copied data: a unit at byte 40 of au.data
      // becomes a view of byte 40 of the copy. Copying the views as they are would leave them
      // pointing into the reused buffer.
      for (auto u : au.units) out.back().units.emplace_back(out.back().data.data() + (u.data() - au.data.data()), u.size());
    }
  }
  return out;
}

// Drops every `every`-th packet: what comes out must be whole pictures of the
// lossless run (matched by timestamp), never a damaged one, and the loss
// inside a picture is reported as a broken frame. For H.264 and H.265 a lost
// packet of only leading non-picture units (a delimiter, SEI, parameter
// sets) still lets the picture through: its slices are all there.
template <class D>
void ExpectWholeUnitsUnderLoss(const std::vector<RtpPacket>& packets, const std::vector<AccessUnit>& lossless,
                               std::size_t every, bool nals) {
  // A fresh depacketiser, so nothing is left over from the lossless run.
  D d;
  AccessUnit au;
  std::size_t out = 0, broken = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Starting half a period in keeps the first packet of the stream: with `every` at 23, packets
    // 11, 34, 57 and so on are lost.
    if (i % every == every / 2) continue;
    if (auto s = d.Push(packets[i]); !s) {
      EXPECT_TRUE(Is(s.error(), ErrBrokenFrame)) << s.error().what();
      ++broken;
    }
    while (d.Pull(au)) {
      ++out;
      // The timestamp is the key because positions no longer agree once a picture has been
      // dropped. This needs timestamps that do not repeat within the capture.
      auto same = std::find_if(lossless.begin(), lossless.end(),
                               [&](const AccessUnit& u) { return u.rtp_timestamp == au.rtp_timestamp; });
      ASSERT_NE(same, lossless.end()) << "a unit at an unknown timestamp " << au.rtp_timestamp;
      if (!nals) {
        EXPECT_EQ(au.data, same->data) << "a damaged unit at " << au.rtp_timestamp;
        continue;
      }
      // The same units, but for some leading ones, and the same slices.
      ASSERT_LE(au.data.size(), same->data.size());
      // Lost leading units shorten the picture from the front, so what is left must equal the tail
      // of the lossless one. With 1000 bytes before and 960 now, `skipped` is 40 and the
      // comparison starts at byte 40.
      const std::size_t skipped = same->data.size() - au.data.size();
      EXPECT_TRUE(std::equal(au.data.begin(), au.data.end(), same->data.begin() + skipped))
          << "a damaged unit at " << au.rtp_timestamp;
      // Counts the units that begin before byte `skipped`, which are the missing ones. With units
      // at bytes 0, 30 and 40 and `skipped` at 40, `lead` is 2.
      const std::size_t lead = static_cast<std::size_t>(
          std::find_if(same->units.begin(), same->units.end(),
                       [&](Nal n) { return static_cast<std::size_t>(n.data() - same->data.data()) >= skipped; }) -
          same->units.begin());
      for (std::size_t k = 0; k < lead; ++k) {
        const int b = same->units[k][0];
        // H.265 slices are types 0 to 31, in bits 1 to 6 of the first byte; H.264 slices are types
        // 1 to 5, in the low five bits.
        const bool slice = std::is_same_v<D, H265Depacketizer> ? ((b >> 1) & 0x3f) <= 31 : ((b & 0x1f) >= 1 && (b & 0x1f) <= 5);
        EXPECT_FALSE(slice) << "a slice missing at " << au.rtp_timestamp;
      }
    }
  }
  // Without these three the checks above could pass on nothing: some loss must have been reported,
  // some picture must have come through, and at least one must be gone.
  EXPECT_GT(broken, 0u);
  EXPECT_GT(out, 0u);
  EXPECT_LT(out, lossless.size());
}

// NAL units of the units, without access unit delimiters (RTP payloaders may
// drop them; the recorder strips them anyway).
std::vector<Bytes> FlatNals(const std::vector<std::vector<Nal>>& aus, int aud_type, bool h265) {
  // Flattening drops the picture boundaries, so a stream split into access units can be compared
  // with one that is a single list of NAL units.
  std::vector<Bytes> out;
  for (const auto& au : aus)
    for (Nal n : au) {
      const int type = h265 ? h265::Type(n) : h264::Type(n);
      if (type != aud_type) out.emplace_back(n.begin(), n.end());
    }
  return out;
}

// The result holds views into the data of `units`, which must outlive it.
std::vector<std::vector<Nal>> NalsOf(const std::vector<AccessUnit>& units) {
  std::vector<std::vector<Nal>> out;
  for (const auto& u : units) out.emplace_back(u.units.begin(), u.units.end());
  return out;
}

Bytes AnnexB(const std::vector<AccessUnit>& units) {
  Bytes out;
  for (const auto& u : units) AppendAnnexB(u.units, out);
  return out;
}

// 32-bit RTP timestamps of one stream as a rising 64-bit count.
std::vector<std::int64_t> Unwrap(const std::vector<AccessUnit>& units) {
  std::vector<std::int64_t> out;
  std::int64_t base = 0;
  std::uint32_t first = units.empty() ? 0 : units[0].rtp_timestamp;
  for (const auto& u : units) {
    // The difference is taken modulo 2^32 and read as signed, so it survives a wrap: from
    // 0xffffff00 to 0x00000100 is +512. B-frames make it negative, as from 7200 back to 3600. It
    // holds while neighbours are less than 2^31 ticks apart. From the second unit on, `first` is
    // the timestamp of the unit before.
    base += static_cast<std::int32_t>(u.rtp_timestamp - first);
    first = u.rtp_timestamp;
    out.push_back(base);
  }
  return out;
}

template <class Extractor>
void ExpectDecodeTimesRise(const std::vector<AccessUnit>& units, const std::vector<std::int64_t>& pts) {
  ASSERT_EQ(pts.size(), units.size());
  bool reordered = false;
  // Without a presentation time that falls from one unit to the next, decode and display order
  // would be the same and the extractor would have nothing to solve.
  for (std::size_t i = 1; i < pts.size(); ++i) reordered |= pts[i] < pts[i - 1];
  EXPECT_TRUE(reordered) << "the encoder made no B-frames";
  // Built without an SPS, so the extractor has to work from the units alone.
  Extractor x;
  std::int64_t last = INT64_MIN;
  for (std::size_t i = 0; i < units.size(); ++i) {
    // The offset is ten seconds of the 90 kHz clock. It leaves room for the first decode time to
    // lie before the first picture's pts without going below zero, and the bound below carries the
    // same offset.
    auto dts = x.Extract(units[i].units, pts[i] + 900000);
    ASSERT_TRUE(dts.has_value()) << "unit " << i << ": " << dts.error().what();
    EXPECT_LE(*dts, pts[i] + 900000) << i;
    EXPECT_GT(*dts, last) << i;
    last = *dts;
  }
}

// One NAL-unit video codec as GStreamer names it ("h264": x264enc's caps,
// rtph264depay, h264parse) and what its capture holds.
struct NalCodec {
  std::string name;  // also the file extension
  int aud_type = 0;
  bool h265 = false;
  // Must equal num-buffers in the pipeline that made the capture, as one access unit is expected
  // for each picture.
  std::size_t frames = 0;
  std::size_t lose_every = 0;  // every n-th packet is dropped for the loss check
  bool (*is_random_access)(std::span<const Nal>) = nullptr;
};

// What a NAL-unit codec must show against GStreamer, given the capture of
// its payloader ("rtp.bin") and the encoder's own byte stream ("es.<name>").
template <class Depacketizer, class Packetizer, class Extractor>
void ExpectNalVideoInterop(const TempDir& dir, const std::vector<RtpPacket>& packets, const NalCodec& c) {
  // A failed ASSERT leaves this helper but not the test that called it. The order matters: the
  // later steps reuse `units`, so their count and content are settled first, against the encoder's
  // own stream, before they serve as the reference for the loss check and as input to the
  // packetiser.
  Depacketizer d;
  const auto units = Depacketize(d, packets);
  ASSERT_EQ(units.size(), c.frames);

  // The same NAL units as the encoder's own byte stream, byte for byte.
  const Bytes es = ReadBytes(dir.File("es." + c.name));
  // Views into `es`, which has to stay alive until the comparison is done.
  std::vector<Nal> es_nals;
  ASSERT_TRUE(SplitAnnexB(es, es_nals).has_value());
  // The braces wrap the encoder's stream as one long access unit, the shape FlatNals takes.
  EXPECT_EQ(FlatNals(NalsOf(units), c.aud_type, c.h265), FlatNals({es_nals}, c.aud_type, c.h265));

  // FFmpeg reads our access units as the stream it was.
  const std::string frames = "nb_read_frames=" + std::to_string(c.frames) + "\n";
  WriteBytes(dir.File("ours." + c.name), AnnexB(units));
  // The size is that of the videotestsrc caps in the pipelines, 320x240.
  EXPECT_EQ(Probe(dir.File("ours." + c.name), "width,height,nb_read_frames"), "width=320\nheight=240\n" + frames);

  // Decoding can start at the first unit only if it is a key frame.
  ASSERT_TRUE(c.is_random_access(units[0].units));
  ExpectDecodeTimesRise<Extractor>(units, Unwrap(units));
  ExpectWholeUnitsUnderLoss<Depacketizer>(packets, units, c.lose_every, true);

  // Our packetiser, read back by GStreamer's depayloader.
  Packetizer p;
  // Collected over all units, each with its original timestamp, so the depayloader sees one
  // continuous stream.
  std::vector<RtpPacket> ours;
  for (const auto& u : units) {
    auto batch = p.Packetize(u.units, u.rtp_timestamp);
    ASSERT_TRUE(batch.has_value());
    for (const auto& pk : *batch) ours.push_back(pk);
  }
  WriteRtpCapture(dir.File("ours.bin"), ours);
  std::string encoding = c.name;
  // The RTP encoding name is upper case, while the GStreamer elements and caps below use the
  // lower-case name: "H264" beside rtph264depay, h264parse and video/x-h264.
  std::transform(encoding.begin(), encoding.end(), encoding.begin(), [](char ch) { return std::toupper(ch); });
  // The capture holds length-framed packets and no session description, so the caps have to say
  // what the stream is. rtpstreamdepay removes the framing before the depayloader reads the
  // packets.
  ASSERT_EQ(GstLaunch("filesrc location=" + dir.File("ours.bin") +
                      " ! application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=" + encoding +
                      ",payload=96 ! rtpstreamdepay ! rtp" + c.name + "depay ! " + c.name + "parse ! video/x-" +
                      c.name + ",stream-format=byte-stream ! filesink location=" + dir.File("back." + c.name)),
            0);
  EXPECT_EQ(Probe(dir.File("back." + c.name), "nb_read_frames"), frames);
}

TEST(GStreamerInterop, H264FromX264WithBFrames) {
  REQUIRE_PEERS("gst-launch-1.0", "ffprobe");
  TempDir dir;
  // The tee sends one encoding to both files, so es.h264 is an exact reference for the packets in
  // rtp.bin; two encoder runs need not agree. A queue gives each branch its own thread, so that
  // one cannot stall the other. The mtu of 600 is small enough to force larger slices into
  // fragments.
  ASSERT_EQ(GstLaunch("videotestsrc num-buffers=60 ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! "
                      "x264enc bframes=3 b-pyramid=true b-adapt=false key-int-max=30 ! "
                      // Without the profile, the payloader's caps talk x264 into constrained baseline: no B-frames.
                      "video/x-h264,stream-format=byte-stream,alignment=au,profile=high ! tee name=t t. ! queue ! "
                      "filesink location=" + dir.File("es.h264") +
                      " t. ! queue ! rtph264pay mtu=600 aggregate-mode=zero-latency ! rtpstreampay ! filesink location=" +
                      dir.File("rtp.bin")),
            0);
  const auto packets = ReadRtpCapture(dir.File("rtp.bin"));
  // More packets than pictures means some pictures span several packets, which the loss check
  // needs in order to break one.
  ASSERT_GT(packets.size(), 60u);
  ExpectNalVideoInterop<H264Depacketizer, H264Packetizer, H264DtsExtractor>(
      dir, packets,
      {.name = "h264", .aud_type = h264::kAud, .h265 = false, .frames = 60, .lose_every = 37,
       .is_random_access = H264IsRandomAccess});
}

TEST(GStreamerInterop, H265FromX265WithBFrames) {
  REQUIRE_PEERS("gst-launch-1.0", "ffprobe");
  TempDir dir;
  // The same shape as the H.264 pipeline: one encoding, written as a byte stream and as RTP. The
  // option string asks for B-frames, which ExpectDecodeTimesRise insists on. The 40 buffers here
  // have to match `frames` below.
  ASSERT_EQ(GstLaunch("videotestsrc num-buffers=40 ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! "
                      "x265enc key-int-max=20 option-string=bframes=2 ! "
                      "video/x-h265,stream-format=byte-stream,alignment=au ! tee name=t t. ! queue ! filesink location=" +
                      dir.File("es.h265") +
                      " t. ! queue ! rtph265pay mtu=500 aggregate-mode=zero-latency ! rtpstreampay ! filesink location=" +
                      dir.File("rtp.bin")),
            0);
  ExpectNalVideoInterop<H265Depacketizer, H265Packetizer, H265DtsExtractor>(
      dir, ReadRtpCapture(dir.File("rtp.bin")),
      {.name = "h265", .aud_type = h265::kAud, .h265 = true, .frames = 40, .lose_every = 23,
       .is_random_access = H265IsRandomAccess});
}

TEST(GStreamerInterop, AacFromAvencAac) {
  REQUIRE_PEERS("gst-launch-1.0", "ffprobe");
  TempDir dir;
  // Both branches carry the same encoded frames, once with ADTS headers as the reference and once
  // raw for the payloader.
  ASSERT_EQ(GstLaunch("audiotestsrc num-buffers=50 ! audio/x-raw,rate=48000,channels=2 ! avenc_aac ! tee name=t "
                      "t. ! queue ! aacparse ! audio/mpeg,stream-format=adts ! filesink location=" +
                      dir.File("es.aac") +
                      " t. ! queue ! aacparse ! audio/mpeg,stream-format=raw ! rtpmp4gpay mtu=400 ! rtpstreampay ! "
                      "filesink location=" + dir.File("rtp.bin")),
            0);
  const Bytes es = ReadBytes(dir.File("es.aac"));
  std::vector<AdtsPacket> frames;
  ASSERT_TRUE(ParseAdts(es, frames).has_value());
  ASSERT_FALSE(frames.empty());
  // The ADTS header carries the profile, sample rate and channels. The RTP packets do not, so the
  // configuration is taken from the reference file and handed to the depacketiser through the
  // format.
  const AudioSpecificConfig config = frames[0].Config();
  const Format format = Mpeg4AudioFormat(96, config);  // rtpmp4gpay's AAC-hbr: 13/3/3
  auto d = AacDepacketizer::Create(format);
  ASSERT_TRUE(d.has_value());
  const auto units = Depacketize(*d, ReadRtpCapture(dir.File("rtp.bin")));
  // Flattened to single AAC frames, because one RTP access unit may hold several and the grouping
  // is the payloader's choice.
  std::vector<Bytes> ours, theirs;
  for (const auto& u : units)
    for (auto au : u.units) ours.emplace_back(au.begin(), au.end());
  for (const auto& f : frames) theirs.emplace_back(f.au.begin(), f.au.end());
  EXPECT_EQ(ours, theirs);

  Bytes adts;
  // Raw frames carry no header of their own; ffprobe needs one on each to read the file.
  for (const auto& au : ours) ASSERT_TRUE(AppendAdts(config, au, adts).has_value());
  WriteBytes(dir.File("ours.aac"), adts);
  EXPECT_EQ(Probe(dir.File("ours.aac"), "sample_rate,channels,nb_read_frames"),
            "sample_rate=48000\nchannels=2\nnb_read_frames=" + std::to_string(theirs.size()) + "\n");

  // Our packetiser, one unit at a time as the Baichuan source sends them.
  auto p = AacPacketizer::Create(format);
  ASSERT_TRUE(p.has_value());
  std::vector<RtpPacket> pkts;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const std::span<const std::uint8_t> one[] = {ours[i]};
    // An AAC frame here covers 1024 samples and the RTP clock is the sample rate, so frame 3 is
    // stamped 3072.
    auto batch = p->Packetize(one, static_cast<std::uint32_t>(i * 1024));
    ASSERT_TRUE(batch.has_value());
    for (const auto& pk : *batch) pkts.push_back(pk);
  }
  WriteRtpCapture(dir.File("ours.bin"), pkts);
  // The depayloader takes the audio configuration as hex text, the way a session description would
  // give it.
  const std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(format.audio_config_bytes.data()),
                                                     format.audio_config_bytes.size()));
  // The lengths 13, 3 and 3 are the AU header field widths of AAC-hbr and must agree with
  // `format`, or the depayloader would cut the frames in the wrong places. The (string) casts stop
  // GStreamer from reading values made of digits as integers.
  ASSERT_EQ(GstLaunch("filesrc location=" + dir.File("ours.bin") +
                      " ! application/x-rtp-stream,media=audio,clock-rate=48000,encoding-name=MPEG4-GENERIC,payload=96,"
                      "mode=(string)AAC-hbr,config=(string)" + hex +
                      ",sizelength=(string)13,indexlength=(string)3,indexdeltalength=(string)3,streamtype=(string)5 ! "
                      "rtpstreamdepay ! rtpmp4gdepay ! aacparse ! audio/mpeg,stream-format=adts ! filesink location=" +
                      dir.File("back.aac")),
            0);
  std::vector<AdtsPacket> back;
  const Bytes back_bytes = ReadBytes(dir.File("back.aac"));
  ASSERT_TRUE(ParseAdts(back_bytes, back).has_value());
  // A fatal check, since the loop below indexes both lists.
  ASSERT_EQ(back.size(), ours.size());
  for (std::size_t i = 0; i < back.size(); ++i) EXPECT_EQ(Bytes(back[i].au.begin(), back[i].au.end()), ours[i]) << i;
}

TEST(GStreamerInterop, MjpegFromJpegencDecodesLikeTheOriginals) {
  REQUIRE_PEERS("gst-launch-1.0", "ffmpeg");
  TempDir dir;
  // multifilesink writes one file per picture, orig00.jpg to orig07.jpg, which are the originals
  // the rebuilt pictures are compared with.
  ASSERT_EQ(GstLaunch("videotestsrc num-buffers=8 pattern=smpte ! video/x-raw,format=I420,width=320,height=240 ! "
                      "jpegenc quality=70 ! tee name=t t. ! queue ! multifilesink location=" + dir.File("orig%02d.jpg") +
                      " t. ! queue ! rtpjpegpay mtu=700 ! rtpstreampay ! filesink location=" + dir.File("rtp.bin")),
            0);
  MjpegDepacketizer d;
  const auto packets = ReadRtpCapture(dir.File("rtp.bin"));
  const auto units = Depacketize(d, packets);
  ASSERT_EQ(units.size(), 8u);
  // A third of the packet count as the period loses about three packets: of 90, numbers 15, 45 and
  // 75. With eight pictures some are broken and some survive. The `false` asks for identical data,
  // as a JPEG has no leading units that could go missing harmlessly.
  ExpectWholeUnitsUnderLoss<MjpegDepacketizer>(packets, units, packets.size() / 3, false);
  char name[32];
  for (std::size_t i = 0; i < units.size(); ++i) {
    // Two digits counting from 00, to match the ours%02d.jpg pattern that ffmpeg opens below.
    std::snprintf(name, sizeof name, "ours%02zu.jpg", i);
    WriteBytes(dir.File(name), Bytes(units[i].units[0].begin(), units[i].units[0].end()));
  }
  // The rebuilt JPEGs decode to the very pixels of jpegenc's own files.
  // The checksum of each decoded picture; the header lines (aspect ratio
  // from jpegenc's JFIF segment, which RTP does not carry) are left out.
  auto decode = [&](const std::string& pattern) {
    std::string sums;
    auto run = orvane::testing::Run({"ffmpeg", "-v", "error", "-i", dir.File(pattern), "-f", "framemd5", "-"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::string& out = run.out;
    for (std::size_t pos = 0; pos < out.size();) {
      // For a last line without a newline, find gives npos and min turns it into the end of the
      // text; pos then moves past the end and the loop stops.
      const std::size_t nl = std::min(out.find('\n', pos), out.size());
      if (out[pos] != '#') sums += out.substr(pos, nl - pos) + "\n";
      pos = nl + 1;
    }
    return sums;
  };
  const std::string want = decode("orig%02d.jpg");
  // Eight checksums, one for each picture; this keeps two empty results from passing as equal.
  EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 8);
  EXPECT_EQ(decode("ours%02d.jpg"), want);

  // Our packetiser, read back by GStreamer's depayloader.
  MjpegPacketizer p;
  std::vector<RtpPacket> pkts;
  for (const auto& u : units) {
    auto batch = p.Packetize(u.units[0], u.rtp_timestamp);
    ASSERT_TRUE(batch.has_value()) << batch.error().what();
    for (const auto& pk : *batch) pkts.push_back(pk);
  }
  WriteRtpCapture(dir.File("ours.bin"), pkts);
  // No quality or size is given in the caps: the depayloader has to rebuild the JPEG headers from
  // what our packets carry.
  ASSERT_EQ(GstLaunch("filesrc location=" + dir.File("ours.bin") +
                      " ! application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=JPEG,payload=26 ! "
                      "rtpstreamdepay ! rtpjpegdepay ! multifilesink location=" + dir.File("back%02d.jpg")),
            0);
  EXPECT_EQ(decode("back%02d.jpg"), want);
}

TEST(GStreamerInterop, OpusFromOpusenc) {
  REQUIRE_PEERS("gst-launch-1.0", "ffprobe");
  TempDir dir;
  // 25 buffers of 1920 samples are 48000 samples, one second at 48 kHz, or about 50 packets of 20
  // ms.
  ASSERT_EQ(GstLaunch("audiotestsrc num-buffers=25 samplesperbuffer=1920 ! audio/x-raw,rate=48000,channels=2 ! "
                      "opusenc frame-size=20 ! rtpopuspay ! rtpstreampay ! filesink location=" + dir.File("rtp.bin")),
            0);
  const Format format = OpusFormat(96, 2);
  auto d = OpusDepacketizer::Create(format);
  const auto units = Depacketize(*d, ReadRtpCapture(dir.File("rtp.bin")));
  ASSERT_GE(units.size(), 49u);  // 1 s of 20 ms packets
  // 20 ms apart, after opusenc's shorter first packet.
  for (std::size_t i = 2; i < units.size(); ++i) EXPECT_EQ(units[i].rtp_timestamp - units[i - 1].rtp_timestamp, 960u);
  // The top five bits of an Opus packet's first byte are its configuration number.
  for (const auto& u : units) EXPECT_EQ(u.units[0][0] >> 3, 31);  // TOC: CELT fullband 20 ms

  auto p = OpusPacketizer::Create(format);
  std::vector<RtpPacket> pkts;
  // An Opus packet travels whole in one RTP packet, so the front of the batch is all of it.
  for (const auto& u : units) pkts.push_back(Packets(*p->Packetize(u.units[0], u.rtp_timestamp)).front());
  WriteRtpCapture(dir.File("ours.bin"), pkts);
  ASSERT_EQ(GstLaunch("filesrc location=" + dir.File("ours.bin") +
                      " ! application/x-rtp-stream,media=audio,clock-rate=48000,encoding-name=OPUS,payload=96 ! "
                      "rtpstreamdepay ! rtpopusdepay ! opusdec ! audioconvert ! wavenc ! filesink location=" +
                      dir.File("back.wav")),
            0);
  // Opus is lossy, so the samples are not compared; a WAV file with the right rate and channels
  // shows that GStreamer could decode our packets.
  const std::string probe = Probe(dir.File("back.wav"), "sample_rate,channels");
  EXPECT_EQ(probe, "sample_rate=48000\nchannels=2\n");
}

TEST(GStreamerInterop, PcmuAndL16MatchTheRawSamples) {
  REQUIRE_PEERS("gst-launch-1.0");
  struct Case {
    const char* name;
    std::string encoder;  // up to the tee
    std::string payloader, depayloader, caps;
    Format format;
  };
  // L16 is big-endian on the wire, hence S16BE: the raw file then holds the same bytes as the
  // payloads. PCMU has the fixed payload type 0, while L16 at this rate uses a dynamic one, and
  // its caps have to name the channels too.
  const Case cases[] = {
      {"PCMU", "audio/x-raw,rate=8000,channels=1 ! mulawenc", "rtppcmupay", "rtppcmudepay",
       "media=audio,clock-rate=8000,encoding-name=PCMU,payload=0", G711Format(true)},
      {"L16 stereo", "audio/x-raw,format=S16BE,rate=16000,channels=2", "rtpL16pay", "rtpL16depay",
       "media=audio,clock-rate=16000,encoding-name=L16,payload=96,channels=2", LpcmFormat(96, 16, 16000, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One directory per case, so a file left by the first cannot stand in for one the second
    // failed to write.
    TempDir dir;
    ASSERT_EQ(GstLaunch("audiotestsrc num-buffers=20 ! " + c.encoder + " ! tee name=t t. ! queue ! filesink location=" +
                        dir.File("raw") + " t. ! queue ! " + c.payloader + " ! rtpstreampay ! filesink location=" +
                        dir.File("rtp.bin")),
              0);
    auto d = PcmDepacketizer::Create(c.format);
    ASSERT_TRUE(d.has_value());
    const auto units = Depacketize(*d, ReadRtpCapture(dir.File("rtp.bin")));
    // Joined into one run of bytes, as where the payloader cuts the samples into packets does not
    // matter.
    Bytes ours;
    for (const auto& u : units) ours.insert(ours.end(), u.units[0].begin(), u.units[0].end());
    const Bytes raw = ReadBytes(dir.File("raw"));
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(ours, raw);

    auto p = PcmPacketizer::Create(c.format);
    // The whole recording goes in as one unit at timestamp 0, so the packetiser has to split it.
    auto batch = p->Packetize(raw, 0);
    ASSERT_TRUE(batch.has_value());
    WriteRtpCapture(dir.File("ours.bin"), Packets(*batch));
    ASSERT_EQ(GstLaunch("filesrc location=" + dir.File("ours.bin") + " ! application/x-rtp-stream," + c.caps +
                        " ! rtpstreamdepay ! " + c.depayloader + " ! filesink location=" + dir.File("back")),
              0);
    // Byte equality is the right test here: the depayloader hands on the payload bytes without
    // decoding them.
    EXPECT_EQ(ReadBytes(dir.File("back")), raw);
  }
}

}  // namespace
}  // namespace orvane::media
