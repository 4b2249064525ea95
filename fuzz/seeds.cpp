// Writes small starting corpora for the harnesses into the folder given: media
// made by ffmpeg (the same sources the unit tests use) and put through this
// system's own packetisers and file writers, plus the message texts of the
// components' test tables. Run by scripts/fuzz; the fuzzers grow from these.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/file.hpp"
#include "internal/media/aac.hpp"
#include "internal/media/aac_packetizer.hpp"
#include "internal/media/format.hpp"
#include "internal/media/h264_packetizer.hpp"
#include "internal/media/h265_packetizer.hpp"
#include "internal/media/mjpeg_packetizer.hpp"
#include "internal/media/nal.hpp"
#include "internal/media/opus_packetizer.hpp"
#include "internal/media/pcm_packetizer.hpp"
#include "internal/media/rtcp.hpp"
#include "internal/mp4/init.hpp"
#include "internal/mp4/part.hpp"
#include "internal/mp4/stream_testing.hpp"
#include "internal/testing/temp_dir.hpp"

namespace {

using namespace orvane;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

fs::path root;

void Put(const std::string& target, const std::string& name, std::string_view bytes) {
  fs::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Ffmpeg(const std::string& dir, const std::vector<std::string>& args, const std::string& out) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(dir + "/" + out);
  if (auto r = mp4::testing::Run(argv); !r) {
    std::fprintf(stderr, "seeds: %s: %s\n", out.c_str(), r.error().what().c_str());
    return {};
  }
  return ReadFile(dir + "/" + out).value_or("");
}

// The interleaved form the depacketiser harness reads: a text line, then
// each packet after its 16-bit length.
struct Stream {
  std::string text;
  void Add(std::span<const media::RtpPacket> packets) {
    for (const auto& p : packets) {
      Bytes wire;
      p.MarshalTo(wire);
      text.push_back(static_cast<char>(wire.size() >> 8));
      text.push_back(static_cast<char>(wire.size()));
      text.append(wire.begin(), wire.end());
    }
  }
};

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

void Video(const std::string& dir) {
  const std::string h264 = Ffmpeg(dir, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "0.6", "-c:v",
                                        "libx264", "-g", "2", "-f", "h264"}, "v.h264");
  const std::string h265 = Ffmpeg(dir, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "0.6", "-c:v",
                                        "libx265", "-x265-params", "log-level=error:keyint=2", "-f", "hevc"}, "v.hevc");
  // Small packets, so fragmentation units appear; large ones, so aggregates do.
  for (std::size_t max : {std::size_t{60}, std::size_t{1400}}) {
    for (bool is265 : {false, true}) {
      const std::string& annexb = is265 ? h265 : h264;
      if (annexb.empty()) continue;
      std::vector<media::Nal> nals;
      const auto* p = reinterpret_cast<const std::uint8_t*>(annexb.data());
      if (!media::SplitAnnexB(std::span(p, annexb.size()), nals)) continue;
      Stream s;
      media::H264Packetizer p264({.max_payload_bytes = max});
      media::H265Packetizer p265({.max_payload_bytes = max});
      std::uint32_t ts = 0;
      // A few NAL units per packetising call: parameter sets travel with their picture.
      for (std::size_t i = 0; i < nals.size(); i += 3, ts += 18000) {
        const auto batch = std::span(nals).subspan(i, std::min<std::size_t>(3, nals.size() - i));
        auto packets = is265 ? p265.Packetize(batch, ts) : p264.Packetize(batch, ts);
        if (packets) s.Add(*packets);
      }
      Put(is265 ? "depacketizer_h265" : "depacketizer_h264", "max" + std::to_string(max),
          (is265 ? std::string("\n") : std::string("packetization-mode=1\n")) + s.text);
    }
  }
  if (auto vs = mp4::testing::SplitH264(h264)) {
    std::string file;
    if (mp4::MarshalInit({{{1, 90000, vs->codec}, {2, 8000, mp4::AAC{{0x15, 0x88}}}}}, file)) {
      Put("mp4_init", "h264_aac", file);
      mp4::Part part{1, {{1, 0, {}}, {2, 0, {}}}};
      for (std::size_t i = 0; i < vs->units.size() && i < 3; ++i)
        part.tracks[0].samples.push_back({3000, 0, !vs->keys[i], vs->units[i]});
      part.tracks[1].samples.push_back({1024, 0, false, Bytes{0x21, 0x10, 0x04}});
      std::string frag;
      if (mp4::MarshalPart(part, frag)) {
        Put("mp4_part", "h264_aac", frag);
        Put("scan_file", "h264_aac", file + frag + frag);
      }
    }
  }
  if (auto vs = mp4::testing::SplitH265(h265)) {
    std::string file;
    if (mp4::MarshalInit({{{1, 90000, vs->codec}, {2, 48000, mp4::Opus{2}}}}, file)) Put("mp4_init", "h265_opus", file);
  }
  std::string mjpeg_init;
  if (mp4::MarshalInit({{{1, 90000, mp4::MJPEG{64, 48}}, {2, 16000, mp4::LPCM{16000, 2}}}}, mjpeg_init)) {
    Put("mp4_init", "mjpeg_pcm", mjpeg_init);
    Put("scan_file", "header_only", mjpeg_init);
  }
  const std::string jpeg = Ffmpeg(dir, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "0.4", "-pix_fmt",
                                        "yuvj420p", "-c:v", "mjpeg", "-f", "mjpeg"}, "v.mjpeg");
  Stream s;
  media::MjpegPacketizer pj({.max_payload_bytes = 200});
  std::uint32_t ts = 0;
  for (const auto& img : mp4::testing::SplitJPEG(jpeg)) {
    if (auto packets = pj.Packetize(img, ts += 18000)) s.Add(*packets);
  }
  Put("depacketizer_mjpeg", "small", "\n" + s.text);
}

void Audio(const std::string& dir) {
  const std::string adts = Ffmpeg(dir, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", "0.3",
                                        "-c:a", "aac", "-f", "adts"}, "a.aac");
  if (auto as = mp4::testing::SplitADTS(adts)) {
    const auto& config = std::get<mp4::AAC>(as->codec).config;
    auto asc = media::ParseAudioSpecificConfig(config);
    if (asc) {
      for (int size_length : {13, 6}) {
        const media::Format f = media::Mpeg4AudioFormat(96, *asc, size_length, size_length == 13 ? 3 : 2,
                                                        size_length == 13 ? 3 : 2);
        auto pk = media::AacPacketizer::Create(f, {.max_payload_bytes = 300});
        if (!pk) continue;
        Stream s;
        std::vector<std::span<const std::uint8_t>> units;
        for (const auto& p : as->packets) units.emplace_back(p);
        for (std::size_t i = 0; i < units.size(); i += 2)
          if (auto packets = pk->Packetize(std::span(units).subspan(i, std::min<std::size_t>(2, units.size() - i)),
                                           static_cast<std::uint32_t>(i * 1024)))
            s.Add(*packets);
        Put("depacketizer_aac", "sizelength" + std::to_string(size_length), f.fmtp + "\n" + s.text);
      }
    }
  }
  const std::string ogg = Ffmpeg(dir, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "0.2",
                                       "-c:a", "libopus", "-f", "ogg"}, "a.ogg");
  if (auto as = mp4::testing::SplitOggOpus(ogg)) {
    if (auto pk = media::OpusPacketizer::Create(media::OpusFormat(96, 2))) {
      Stream s;
      std::uint32_t ts = 0;
      for (const auto& p : as->packets)
        if (auto packets = pk->Packetize(p, ts += 960)) s.Add(*packets);
      Put("depacketizer_opus", "stereo", "\n" + s.text);
    }
  }
  for (const auto& [rtpmap, f] : {std::pair{"PCMU/8000", media::G711Format(true)},
                                  std::pair{"L16/16000/2", media::LpcmFormat(96, 16, 16000, 2)},
                                  std::pair{"L24/48000/1", media::LpcmFormat(96, 24, 48000, 1)}}) {
    auto pk = media::PcmPacketizer::Create(f, {.max_payload_bytes = 240});
    if (!pk) continue;
    Bytes samples(960);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 37);
    Stream s;
    if (auto packets = pk->Packetize(samples, 0)) s.Add(*packets);
    std::string name = rtpmap;
    for (char& c : name) if (c == '/') c = '_';
    Put("depacketizer_pcm", name, std::string(rtpmap) + "\n" + s.text);
  }
}

media::SenderReport sr;

void Reports() {
  sr = media::SenderReport{.ssrc = 42, .ntp_time = media::NtpFromTime(Time{std::chrono::seconds(1700000000)}),
                         .rtp_time = 9000, .packet_count = 10, .octet_count = 1000};
  sr.reports.push_back({.ssrc = 7, .fraction_lost = 3, .cumulative_lost = -2, .highest_sequence = 70000});
  media::ReceiverReport rr{.ssrc = 9, .reports = {{.ssrc = 42, .jitter = 12}}};
  Bytes both;
  media::MarshalSenderReport(sr, both);
  media::MarshalReceiverReport(rr, both);
  Put("rtcp", "sr_rr", Str(both));
  Bytes rtp;
  media::RtpPacket p{.payload_type = 96, .marker = true, .sequence_number = 65535, .timestamp = 1, .ssrc = 5,
                     .csrc_count = 2, .csrc = {1, 2}, .has_extension = true, .extension_profile = 0xbede,
                     .extension = {1, 2, 3, 4}, .padding_bytes = 3, .payload = {0x65, 1, 2, 3}};
  p.MarshalTo(rtp);
  Put("rtp", "full", Str(rtp));
}

void Texts() {
  const std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f;sprop-parameter-sets=Z0LgH5WgUH5A,aM48gA==\r\n"
      "a=control:trackID=1\r\n"
      "m=video 0 RTP/AVP 97\r\na=rtpmap:97 H265/90000\r\na=fmtp:97 sprop-vps=QAEMAf//;sprop-sps=QgEB;sprop-pps=RAHA\r\n"
      "m=video 0 RTP/AVP 26\r\na=control:rtsp://cam/jpeg\r\n"
      "m=audio 0 RTP/AVP 98\r\na=rtpmap:98 MPEG4-GENERIC/16000/1\r\n"
      "a=fmtp:98 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1408;sizelength=13;indexlength=3;"
      "indexdeltalength=3\r\na=sendonly\r\n"
      "m=audio 0 RTP/AVP 0 8 99\r\na=rtpmap:99 opus/48000/2\r\na=rtpmap:100 L16/16000/2\r\n";
  Put("sdp", "camera", sdp);
  Put("rtsp_response", "describe",
      "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: rtsp://cam/stream/\r\nContent-Type: application/sdp\r\n"
      "Content-Length: 10\r\n\r\n");
  Put("rtsp_response", "setup",
      "RTSP/1.0 200 OK\nCSeq: 3\nSession: 12345678;timeout=60\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\n"
      "Public: OPTIONS, DESCRIBE, SETUP,\n PLAY, TEARDOWN\n\n");
  Put("rtsp_response", "server_request", "GET_PARAMETER rtsp://cam/ RTSP/1.0\r\nCSeq: 9\r\n\r\n");
  {
    const std::string body =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:v\r\n"
        "m=audio 0 RTP/AVP 0\r\na=control:a\r\n";
    std::string session =
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER\r\n\r\n"
        "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Digest realm=\"c\", nonce=\"n1\"\r\n\r\n"
        "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Base: rtsp://127.0.0.1/stream/\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body +
        "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: abc;timeout=30\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n"
        "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: abc\r\nTransport: RTP/AVP/TCP;interleaved=2-3\r\n\r\n"
        "RTSP/1.0 200 OK\r\nCSeq: 6\r\nSession: abc\r\nRTP-Info: url=v;seq=1;rtptime=0\r\n\r\n";
    Bytes rtp;
    media::RtpPacket video{.payload_type = 96, .marker = true, .sequence_number = 1, .timestamp = 0, .ssrc = 1,
                           .payload = {0x65, 0x88, 0x80}};
    video.MarshalTo(rtp);
    session += std::string("$\x00\x00", 3) + static_cast<char>(rtp.size()) + Str(rtp);
    Bytes report;
    media::MarshalSenderReport(sr, report);
    session += std::string("$\x01\x00", 3) + static_cast<char>(report.size()) + Str(report);
    session += "GET_PARAMETER rtsp://127.0.0.1/stream RTSP/1.0\r\nCSeq: 100\r\n\r\n";
    Put("rtsp_client", "session", session);
  }
  Put("rtsp_request", "session",
      "OPTIONS rtsps://nvr:8322/live/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n"
      "SETUP rtsps://nvr/live/cam/trackID=0?token=x RTSP/1.0\r\nCSeq: 2\r\n"
      "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"
      "$\x01\x00\x08\x80\xc9\x00\x01\x00\x00\x00\x01"
      "SET_PARAMETER rtsps://nvr/live/cam?token=x/trackID=1 RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 4\r\n\r\nping");
  Put("rtsp_keyframe", "h264_stap",
      std::string("\x00\x80\x60\x00\x01\x00\x00\x00\x01\x00\x00\x00\x01\x18\x00\x02\x67\x42\x00\x02\x68\xce", 22));
  Put("rtsp_keyframe", "h265_fu",
      std::string("\x01\x80\x60\x00\x01\x00\x00\x00\x01\x00\x00\x00\x01\x62\x01\x93\xaf", 17));
  Put("url", "full", "rtsp://admin:p%40ss@[fe80::1%25eth0]:8554/Streaming/Channels/101?transport=tcp\ntrackID=1");
  Put("url", "absolute", "RTSPS://cam/live\nrtsp://other/track");
  Put("digest", "digest",
      "Digest realm=\"cam\", nonce=\"abc,def\", algorithm=MD5, qop=\"auth,auth-int\", opaque=\"o\"\n"
      "Basic realm=\"cam\"");
  Put("digest", "sha256", "Digest realm=\"c\\\"q\", nonce=\"n\", algorithm=SHA-256-sess, stale=true");
  Put("schedule", "week",
      R"([{"days":[1,2,3,4,5],"start":"08:00","end":"18:00"},{"days":[0,6],"start":"22:00","end":"06:00"}])");
  Put("schedule", "always", "[]");
  Put("store_records", "settings",
      R"({"max_storage_gb":1.5,"min_free_percent":5,"default_retention_days":30,"segment_seconds":60,)"
      R"("recordings_dir":"/srv/rec","trusted_proxies":["10.0.0.0/8"],"schedule":null})");
  Put("config", "full",
      R"({"data_dir":"/var/lib/nvr","recordings_dir":"rec","https_address":":8443","rtsps_address":"127.0.0.1:8322",)"
      R"("tls":{"certificate":"c.pem","key":"k.pem","hostnames":["nvr.local"]},"web_setup":true,"update_url":"off"})");
  Put("control_xml", "soap",
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Body><tt:Profiles token=\"p&amp;1\" tt:x=\"y\">"
      "<tt:Name> main </tt:Name><Plain a=\"1\"><![CDATA[x<y]]></Plain></tt:Profiles></s:Body></s:Envelope>");
  Put("reolink_reply", "refusal", R"([{"cmd":"GetEnc","code":1,"error":{"rspCode":-9,"detail":"not support"}}])");
  Put("reolink_reply", "enc",
      R"([{"cmd":"GetEnc","code":0,"value":{"Enc":{"mainStream":{"width":2560,"gop":2}}},)"
      R"("range":{"Enc":[{"mainStream":{"gop":{"min":1,"max":4}}}]}}])");
  Put("reolink_reply", "ability",
      R"({"talk":{"ver":1},"abilityChn":[{"ptzType":{"ver":2.5},"talk":{"ver":0},"floodLight":{"ver":1e300}}]})");
  for (const char* zone : {"Europe/Berlin", "America/Sao_Paulo", "Australia/Lord_Howe", "UTC"}) {
    std::string name = zone;
    for (char& c : name) if (c == '/') c = '_';
    if (auto data = ReadFile(std::string("/usr/share/zoneinfo/") + zone)) Put("tzif", name, *data);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds FOLDER\n");
    return 2;
  }
  root = argv[1];
  orvane::testing::TempDir tmp;
  const std::string dir = tmp.path();
  Video(dir);
  Audio(dir);
  Reports();
  Texts();  // after Reports: the client's session carries its sender report
  fs::remove_all(dir);
  return 0;
}
