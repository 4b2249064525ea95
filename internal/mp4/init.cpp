/*
 * Turns track settings into an MP4 initialisation header and back. MarshalInit writes through one
 * BoxWriter, with Track laying out each trak around the sample entry that SampleEntry builds for
 * its codec. ParseInit goes the other way: it finds the moov, ParseTrak descends to the first
 * sample entry, and ParseSampleEntry makes a Codec of it. Both directions rely on the same fixed
 * byte offsets, so a change of layout in the writer needs its match in the parser.
 */
#include "internal/mp4/init.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/media/aac.hpp"
#include "internal/media/h264.hpp"
#include "internal/media/h265.hpp"
#include "internal/mp4/box.hpp"

namespace orvane::mp4 {
namespace {

// The identity transform. The first two columns are 16.16 fixed point and the last is 2.30, which
// is why 1.0 appears both as 0x00010000 and as 0x40000000.
constexpr std::uint32_t kUnityMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// MPEG-4 systems object types (ISO/IEC 14496-1, the registration authority's table).
constexpr std::uint8_t kObjectAAC = 0x40;
// The three MPEG-2 AAC types are accepted when reading; the writer labels AAC with kObjectAAC.
constexpr std::uint8_t kObjectMPEG2AACMain = 0x66;
constexpr std::uint8_t kObjectMPEG2AACLC = 0x67;
constexpr std::uint8_t kObjectMPEG2AACSSR = 0x68;
constexpr std::uint8_t kObjectJPEG = 0x6C;

// The view borrows the vector's bytes, while ToBytes copies, so parsed settings do not depend on
// the input buffer.
std::string_view AsText(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

void Matrix(BoxWriter& w) {
  for (std::uint32_t v : kUnityMatrix) w.U32(v);
}

// ---- writing ----

void VisualEntryStart(BoxWriter& w, std::uint32_t type, int width, int height) {
  // The box stays open so that the caller can add child boxes before its End. The fixed fields
  // come to 6+2+16+4+12+2+32+4 = 78 bytes, the distance ParseSampleEntry skips to reach the
  // children.
  w.Begin(type);
  w.Zeros(6);
  w.U16(1);  // data_reference_index
  w.Zeros(16);
  w.U16(static_cast<std::uint16_t>(width));
  w.U16(static_cast<std::uint16_t>(height));
  w.U32(0x00480000);  // 72 dpi
  w.U32(0x00480000);
  w.U32(0);
  w.U16(1);  // frame_count
  w.Zeros(32);  // compressorname
  w.U16(0x0018);
  w.U16(0xFFFF);
}

void AudioEntryStart(BoxWriter& w, std::uint32_t type, int channels, int sample_rate) {
  // Left open for the caller like the visual entry, here with 28 fixed bytes. The first two of the
  // eight zero bytes further down are what ParseSampleEntry reads as version 0.
  w.Begin(type);
  w.Zeros(6);
  w.U16(1);  // data_reference_index
  w.Zeros(8);
  w.U16(static_cast<std::uint16_t>(channels));
  w.U16(16);  // samplesize
  w.U16(0);
  w.U16(0);
  // 16.16 fixed point; rates above 65535 do not fit and are left to the time scale.
  w.U32(sample_rate <= 0xFFFF ? static_cast<std::uint32_t>(sample_rate) << 16 : 0);
}

// An MPEG-4 descriptor with its size in the shortest form.
void Descriptor(std::string& out, std::uint8_t tag, std::string_view body) {
  out.push_back(static_cast<char>(tag));
  std::size_t n = body.size();
  char size[4];
  int len = 0;
  // Groups are collected lowest first and written highest first, with the top bit set on all but
  // the last. A body of 200 bytes gives 0x48 and then 0x01, written as 0x81 0x48. An empty body
  // still gets one size byte, because the loop runs at least once.
  do {
    size[len++] = static_cast<char>(n & 0x7f);
    n >>= 7;
  } while (n > 0 && len < 4);
  for (int i = len - 1; i >= 0; i--) out.push_back(static_cast<char>(size[i] | (i > 0 ? 0x80 : 0)));
  out.append(body);
}

void Esds(BoxWriter& w, std::uint8_t object_type, std::uint8_t stream_type, std::string_view specific) {
  // Descriptors are built from the inside out, since each one's size precedes its body and must be
  // known first: dcd goes into es, and es into all.
  std::string dcd;
  BoxWriter d(dcd);
  d.U8(object_type);
  // The stream type takes the upper six bits and the lowest bit is a reserved 1, so visual (4)
  // gives 0x11 and audio (5) gives 0x15.
  d.U8(static_cast<std::uint8_t>(stream_type << 2 | 1));
  d.U24(0);  // bufferSizeDB
  d.U32(0);  // maxBitrate
  d.U32(0);  // avgBitrate
  // JPEG has no decoder-specific data, so the descriptor is left out altogether instead of being
  // written empty.
  if (!specific.empty()) Descriptor(dcd, 0x05, specific);
  std::string es;
  BoxWriter e(es);
  e.U16(0);  // ES_ID
  e.U8(0);   // no dependency, URL or OCR stream
  Descriptor(es, 0x04, dcd);
  Descriptor(es, 0x06, std::string_view("\x02", 1));  // SLConfig: predefined for MP4 files
  std::string all;
  Descriptor(all, 0x03, es);
  w.BeginFull(FourCC("esds"), 0, 0);
  w.Bytes(all);
  w.End();
}

// Each branch checks its settings before its first write, so a failure adds nothing to w. Only the
// video branches set width and height; for audio they keep the caller's values.
Status SampleEntry(BoxWriter& w, const InitTrack& t, int& width, int& height) {
  if (const auto* c = std::get_if<H264>(&t.codec)) {
    if (c->sps.empty() || c->pps.empty()) return Fail("h264 without SPS or PPS");
    auto info = media::ParseH264Sps(c->sps);
    if (!info) return Fail(info.error(), "h264");
    width = info->width;
    height = info->height;
    VisualEntryStart(w, FourCC("avc1"), width, height);
    w.Begin(FourCC("avcC"));
    w.U8(1);
    w.U8(static_cast<std::uint8_t>(info->profile_idc));
    w.U8(static_cast<std::uint8_t>(info->constraint_flags));
    w.U8(static_cast<std::uint8_t>(info->level_idc));
    w.U8(0xFF);  // 4-byte NAL unit lengths
    w.U8(0xE1);  // one SPS
    w.U16(static_cast<std::uint16_t>(c->sps.size()));
    w.Bytes(c->sps);
    w.U8(1);  // one PPS
    w.U16(static_cast<std::uint16_t>(c->pps.size()));
    w.Bytes(c->pps);
    // Only these profiles have the trailing fields, and their upper bits are reserved ones. 8-bit
    // 4:2:0 gives 0xFD, 0xF8, 0xF8, as bit depths are stored minus 8.
    if (info->profile_idc == 100 || info->profile_idc == 110 || info->profile_idc == 122 || info->profile_idc == 144) {
      w.U8(static_cast<std::uint8_t>(0xFC | info->chroma_format_idc));
      w.U8(static_cast<std::uint8_t>(0xF8 | (info->bit_depth_luma - 8)));
      w.U8(static_cast<std::uint8_t>(0xF8 | (info->bit_depth_chroma - 8)));
      w.U8(0);  // no SPS extensions
    }
    w.End();
    w.End();
    return {};
  }
  if (const auto* c = std::get_if<H265>(&t.codec)) {
    if (c->vps.empty() || c->sps.empty() || c->pps.empty()) return Fail("h265 without VPS, SPS or PPS");
    auto info = media::ParseH265Sps(c->sps);
    if (!info) return Fail(info.error(), "h265");
    width = info->width;
    height = info->height;
    VisualEntryStart(w, FourCC("hvc1"), width, height);
    w.Begin(FourCC("hvcC"));
    w.U8(1);
    // Two bits of profile space, one of tier and five of profile: Main profile in the main tier
    // with space 0 gives 0x01.
    w.U8(static_cast<std::uint8_t>(info->profile_space << 6 | (info->tier ? 0x20 : 0) | info->profile_idc));
    w.U32(info->compatibility_flags);
    // The constraint flags are a 48-bit field, so the upper 16 bits go out first and the lower 32
    // follow.
    w.U16(static_cast<std::uint16_t>(info->constraint_flags >> 32));
    w.U32(static_cast<std::uint32_t>(info->constraint_flags));
    w.U8(static_cast<std::uint8_t>(info->level_idc));
    w.U16(0xF000);  // min_spatial_segmentation_idc 0
    w.U8(0xFC);     // parallelismType unknown
    w.U8(static_cast<std::uint8_t>(0xFC | info->chroma_format_idc));
    w.U8(static_cast<std::uint8_t>(0xF8 | (info->bit_depth_luma - 8)));
    w.U8(static_cast<std::uint8_t>(0xF8 | (info->bit_depth_chroma - 8)));
    w.U16(0);  // avgFrameRate unknown
    // From the top: constant frame rate unknown (0), the number of temporal layers, the nesting
    // flag, and the NAL length size minus one. One nested layer gives 8 | 4 | 3 = 0x0F, with
    // 4-byte lengths.
    w.U8(static_cast<std::uint8_t>((info->max_sub_layers & 7) << 3 | (info->temporal_id_nesting ? 4 : 0) | 3));
    w.U8(3);
    // The numbers are the HEVC NAL unit types of VPS, SPS and PPS. The array count written just
    // above must match this list.
    const std::pair<std::uint8_t, const Bytes*> arrays[] = {{32, &c->vps}, {33, &c->sps}, {34, &c->pps}};
    for (const auto& [type, nal] : arrays) {
      w.U8(static_cast<std::uint8_t>(0x80 | type));  // complete: no other sets in band needed
      w.U16(1);
      w.U16(static_cast<std::uint16_t>(nal->size()));
      w.Bytes(*nal);
    }
    w.End();
    w.End();
    return {};
  }
  if (const auto* c = std::get_if<MJPEG>(&t.codec)) {
    // Motion JPEG has no parameter set to read a size from, so the settings must supply it, within
    // the 16 bits the entry has for each side.
    if (c->width <= 0 || c->height <= 0 || c->width > 0xFFFF || c->height > 0xFFFF)
      return Fail(fmt::format("mjpeg with picture size {}x{}", c->width, c->height));
    width = c->width;
    height = c->height;
    VisualEntryStart(w, FourCC("mp4v"), width, height);
    Esds(w, kObjectJPEG, 0x04, {});
    w.End();
    return {};
  }
  if (const auto* c = std::get_if<AAC>(&t.codec)) {
    auto info = media::ParseAudioSpecificConfig(c->config);
    if (!info) return Fail(info.error(), "aac");
    // The channel configuration as written; 0 (channels from a program config element) is given as 2.
    AudioEntryStart(w, FourCC("mp4a"), info->channel_config > 0 ? info->channel_config : 2, info->sample_rate);
    Esds(w, kObjectAAC, 0x05, AsText(c->config));
    w.End();
    return {};
  }
  if (const auto* c = std::get_if<Opus>(&t.codec)) {
    // Mapping family 0 covers mono and stereo only, which is what cameras send.
    if (c->channels < 1 || c->channels > 2) return Fail(fmt::format("opus with {} channels", c->channels));
    // Opus decoding is clocked at 48 kHz whatever the source rate was, so the settings have no
    // rate to pass here.
    AudioEntryStart(w, FourCC("Opus"), c->channels, 48000);
    w.Begin(FourCC("dOps"));
    w.U8(0);
    w.U8(static_cast<std::uint8_t>(c->channels));
    w.U16(0);  // PreSkip: RTP carries none
    w.U32(48000);
    w.U16(0);  // OutputGain
    w.U8(0);   // ChannelMappingFamily
    w.End();
    w.End();
    return {};
  }
  const auto& c = std::get<LPCM>(t.codec);
  if (c.channels < 1 || c.channels > 8 || c.sample_rate <= 0)
    return Fail(fmt::format("pcm with {} channels at {} Hz", c.channels, c.sample_rate));
  // "twos": signed 16-bit big-endian, the one linear PCM entry players read everywhere.
  AudioEntryStart(w, FourCC("twos"), c.channels, c.sample_rate);
  // No child box follows: the fixed fields describe the samples completely, except for a rate too
  // large to fit.
  w.End();
  return {};
}

Status Track(BoxWriter& w, const InitTrack& t) {
  if (t.id == 0) return Fail("track ID 0");
  if (t.time_scale == 0) return Fail(fmt::format("track {} has time scale 0", t.id));
  const bool video = IsVideo(t.codec);
  // The sample entry decides the picture size that tkhd repeats, so build it first.
  std::string stsd;
  int width = 0, height = 0;
  {
    // A separate writer keeps its size offsets relative to stsd. The finished bytes can be copied
    // into w unchanged, because box sizes do not depend on position. A rejected codec also leaves
    // no open trak behind.
    BoxWriter s(stsd);
    if (auto st = SampleEntry(s, t, width, height); !st) return Fail(st.error(), fmt::format("track {}", t.id));
  }
  w.Begin(FourCC("trak"));
  w.BeginFull(FourCC("tkhd"), 0, 3);  // enabled, in movie
  w.U32(0);
  w.U32(0);
  w.U32(t.id);
  w.U32(0);
  w.U32(0);  // duration: fragments carry the time
  w.Zeros(8);
  w.U16(0);  // layer
  w.U16(0);  // alternate_group
  // Volume in 8.8 fixed point: 1.0 for sound, 0 for a picture track.
  w.U16(video ? 0 : 0x0100);
  w.U16(0);
  Matrix(w);
  // 16.16 fixed point, so a width of 1920 is written as 0x07800000. Audio tracks write 0 for both
  // sides.
  w.U32(static_cast<std::uint32_t>(width) << 16);
  w.U32(static_cast<std::uint32_t>(height) << 16);
  w.End();
  w.Begin(FourCC("mdia"));
  w.BeginFull(FourCC("mdhd"), 0, 0);
  w.U32(0);
  w.U32(0);
  w.U32(t.time_scale);
  w.U32(0);
  w.U16(0x55C4);  // "und"
  w.U16(0);
  w.End();
  w.BeginFull(FourCC("hdlr"), 0, 0);
  w.U32(0);
  w.U32(video ? FourCC("vide") : FourCC("soun"));
  w.Zeros(12);
  // The length of 13 takes in the literal's terminating zero, which the name field needs and a
  // view made without a length would drop.
  w.Bytes(video ? std::string_view("VideoHandler", 13) : std::string_view("SoundHandler", 13));
  w.End();
  w.Begin(FourCC("minf"));
  if (video) {
    w.BeginFull(FourCC("vmhd"), 0, 1);
    w.Zeros(8);
  } else {
    w.BeginFull(FourCC("smhd"), 0, 0);
    w.Zeros(4);
  }
  // Closes whichever media header the branch above opened.
  w.End();
  w.Begin(FourCC("dinf"));
  w.BeginFull(FourCC("dref"), 0, 0);
  w.U32(1);
  // Flag 1 says that the samples are in the same file, so no location string follows.
  w.BeginFull(FourCC("url "), 0, 1);  // media in this file
  w.End();
  w.End();
  w.End();
  w.Begin(FourCC("stbl"));
  w.BeginFull(FourCC("stsd"), 0, 0);
  w.U32(1);
  w.Bytes(stsd);
  w.End();
  // The sample tables are mandatory even though the samples live in fragments, so each is written
  // with an entry count of 0. stsz comes separately because it has a sample size field before its
  // count.
  for (const auto type : {FourCC("stts"), FourCC("stsc"), FourCC("stco")}) {
    w.BeginFull(type, 0, 0);
    w.U32(0);
    w.End();
  }
  w.BeginFull(FourCC("stsz"), 0, 0);
  w.U32(0);
  w.U32(0);
  w.End();
  w.End();  // stbl
  w.End();  // minf
  w.End();  // mdia
  w.End();  // trak
  return {};
}

// ---- reading ----

Result<Box> Child(std::string_view body, std::uint32_t type) {
  // The first match wins. A malformed box before it fails the lookup, since the walk cannot get
  // past a box without a valid size.
  BoxReader r(body);
  while (!r.Done()) {
    auto b = r.Next();
    if (!b) return std::unexpected(b.error());
    if (b->type == type) return *b;
  }
  return Fail(fmt::format("no {} box", Quote(FourCCText(type))));
}

// Descriptor header: tag and the size in up to four 7-bit groups.
bool ReadDescriptor(FieldReader& r, std::uint8_t& tag, std::string_view& body) {
  tag = r.U8();
  std::size_t size = 0;
  for (int i = 0; i < 4; i++) {
    const std::uint8_t b = r.U8();
    // 0x81 0x48 gives 1 << 7 | 72 = 200. A read past the end returns 0, which has no continuation
    // bit and stops the loop; r.ok() then reports the failure.
    size = size << 7 | (b & 0x7f);
    if (!(b & 0x80)) break;
  }
  body = r.Bytes(size);
  return r.ok();
}

// The object type and decoder-specific info of an `esds` body.
Status ParseEsds(std::string_view esds, std::uint8_t& object_type, std::string_view& specific) {
  FieldReader r(esds);
  r.U32();  // version and flags
  std::uint8_t tag = 0;
  std::string_view es;
  if (!ReadDescriptor(r, tag, es) || tag != 0x03) return Fail("esds without ES descriptor");
  FieldReader e(es);
  e.U16();
  const std::uint8_t flags = e.U8();
  // These flags announce optional fields ahead of the decoder config: a 16-bit stream ID, a URL
  // with a length byte, and a 16-bit clock reference ID. Each must be passed over in this order
  // for the next descriptor to be found.
  if (flags & 0x80) e.U16();
  if (flags & 0x40) e.Skip(e.U8());
  if (flags & 0x20) e.U16();
  std::string_view dcd;
  if (!ReadDescriptor(e, tag, dcd) || tag != 0x04) return Fail("esds without decoder config");
  FieldReader d(dcd);
  object_type = d.U8();
  // The stream type byte, 3 bytes of buffer size and 8 of bit rates, as Esds writes them.
  d.Skip(12);
  if (!d.ok()) return Fail("short decoder config");
  specific = {};
  // Missing or unreadable decoder-specific info is not an error here and leaves specific empty.
  // The JPEG caller does not use it, and the AAC caller refuses an empty one.
  if (d.Left() > 0) {
    std::string_view dsi;
    if (ReadDescriptor(d, tag, dsi) && tag == 0x05) specific = dsi;
  }
  return {};
}

Result<Codec> ParseSampleEntry(const Box& entry, std::uint32_t time_scale) {
  const std::string_view body = entry.body;
  switch (entry.type) {
    case FourCC("avc1"):
    case FourCC("avc3"):
    case FourCC("hvc1"):
    case FourCC("hev1"):
    case FourCC("mp4v"):
    case FourCC("jpeg"): {
      // This check must come before the substr calls below, which throw when the start lies past
      // the end.
      if (body.size() < 78) return Fail("short visual sample entry");
      // Width and height follow the 24 bytes of reserved fields and data reference index.
      FieldReader f(body.substr(24));
      const int width = f.U16();
      const int height = f.U16();
      const std::string_view children = body.substr(78);
      if (entry.type == FourCC("jpeg")) return MJPEG{width, height};
      if (entry.type == FourCC("mp4v")) {
        auto esds = Child(children, FourCC("esds"));
        if (!esds) return std::unexpected(esds.error());
        std::uint8_t object_type = 0;
        std::string_view dsi;
        ORVANE_TRY(ParseEsds(esds->body, object_type, dsi));
        if (object_type != kObjectJPEG) return Fail(fmt::format("mp4v with object type 0x{:02x}", object_type));
        return MJPEG{width, height};
      }
      if (entry.type == FourCC("avc1") || entry.type == FourCC("avc3")) {
        auto avcc = Child(children, FourCC("avcC"));
        if (!avcc) return std::unexpected(avcc.error());
        FieldReader r(avcc->body);
        // Version, three profile and level bytes, and the NAL length size.
        r.Skip(5);
        H264 c;
        // The upper three bits are reserved ones, so the 0xE1 that SampleEntry writes reads as one
        // SPS.
        const int sps_count = r.U8() & 0x1f;
        for (int i = 0; i < sps_count && r.ok(); i++) {
          const auto nal = r.Bytes(r.U16());
          // Later sets are read only to get past them. A count of 0 leaves the set empty and still
          // parses, though MarshalInit would refuse such settings.
          if (i == 0) c.sps = ToBytes(nal);
        }
        const int pps_count = r.U8();
        for (int i = 0; i < pps_count && r.ok(); i++) {
          const auto nal = r.Bytes(r.U16());
          if (i == 0) c.pps = ToBytes(nal);
        }
        if (!r.ok()) return Fail("short avcC");
        return c;
      }
      auto hvcc = Child(children, FourCC("hvcC"));
      if (!hvcc) return std::unexpected(hvcc.error());
      FieldReader r(hvcc->body);
      // The fixed part of hvcC before the array count, the same 22 bytes SampleEntry writes from
      // the version to the layer byte.
      r.Skip(22);
      H265 c;
      const int arrays = r.U8();
      for (int i = 0; i < arrays && r.ok(); i++) {
        // The mask drops the completeness bit and a reserved one, so 0xA0 reads as type 32, the
        // VPS.
        const int type = r.U8() & 0x3f;
        const int count = r.U16();
        for (int k = 0; k < count && r.ok(); k++) {
          const auto nal = r.Bytes(r.U16());
          Bytes* slot = type == 32 ? &c.vps : type == 33 ? &c.sps : type == 34 ? &c.pps : nullptr;
          // The first non-empty unit of each kind is kept; other types, such as SEI, have no slot
          // and are skipped.
          if (slot && slot->empty()) *slot = ToBytes(nal);
        }
      }
      if (!r.ok()) return Fail("short hvcC");
      return c;
    }
    case FourCC("mp4a"):
    case FourCC("Opus"):
    case FourCC("twos"): {
      FieldReader f(body);
      f.Skip(8);
      const std::uint16_t version = f.U16();
      f.Skip(6);
      const int channels = f.U16();
      const int sample_size = f.U16();
      f.Skip(4);
      // Only the whole part of the 16.16 rate is kept.
      const int rate = static_cast<int>(f.U32() >> 16);
      if (!f.ok()) return Fail("short audio sample entry");
      // QuickTime sound descriptions 1 and 2 carry more fields before the children.
      const std::size_t fixed = version == 1 ? 44 : version == 2 ? 64 : 28;
      // Versions 1 and 2 add 16 and 36 bytes to the 28 of version 0. Checking the full length
      // first keeps substr from throwing.
      if (body.size() < fixed) return Fail("short audio sample entry");
      const std::string_view children = body.substr(fixed);
      if (entry.type == FourCC("twos")) {
        if (version == 0 && sample_size != 16)
          return Fail(fmt::format("twos with {}-bit samples", sample_size));
        // A rate of 0 is what AudioEntryStart writes for rates above 65535, so the track's time
        // scale stands in for it. A channel count of 0 becomes mono.
        return LPCM{rate > 0 ? rate : static_cast<int>(time_scale), channels > 0 ? channels : 1};
      }
      if (entry.type == FourCC("Opus")) {
        auto dops = Child(children, FourCC("dOps"));
        if (!dops) return std::unexpected(dops.error());
        FieldReader r(dops->body);
        r.U8();
        const int ch = r.U8();
        // Counts above 2 are accepted here, although SampleEntry refuses to write them.
        if (!r.ok() || ch == 0) return Fail("bad dOps");
        return Opus{ch};
      }
      auto esds = Child(children, FourCC("esds"));
      if (!esds) return std::unexpected(esds.error());
      std::uint8_t object_type = 0;
      std::string_view dsi;
      ORVANE_TRY(ParseEsds(esds->body, object_type, dsi));
      if (object_type != kObjectAAC && object_type != kObjectMPEG2AACMain && object_type != kObjectMPEG2AACLC &&
          object_type != kObjectMPEG2AACSSR)
        return Fail(fmt::format("mp4a with object type 0x{:02x}", object_type));
      if (dsi.empty()) return Fail("mp4a without AudioSpecificConfig");
      return AAC{ToBytes(dsi)};
    }
    default:
      return Fail(fmt::format("unsupported sample entry {}", Quote(FourCCText(entry.type))));
  }
}

Result<InitTrack> ParseTrak(std::string_view trak) {
  InitTrack t;
  auto tkhd = Child(trak, FourCC("tkhd"));
  if (!tkhd) return std::unexpected(tkhd.error());
  {
    FieldReader r(tkhd->body);
    const std::uint8_t version = r.U8();
    // Skips the flags and the creation and modification times, which are 8 bytes each in version 1
    // and 4 each otherwise. The mdhd below starts the same way.
    r.Skip(3 + (version == 1 ? 16 : 8));
    t.id = r.U32();
    if (!r.ok()) return Fail("short tkhd");
  }
  if (t.id == 0) return Fail("track ID 0");
  auto mdia = Child(trak, FourCC("mdia"));
  if (!mdia) return Fail(mdia.error(), fmt::format("track {}", t.id));
  auto mdhd = Child(mdia->body, FourCC("mdhd"));
  if (!mdhd) return Fail(mdhd.error(), fmt::format("track {}", t.id));
  {
    FieldReader r(mdhd->body);
    const std::uint8_t version = r.U8();
    r.Skip(3 + (version == 1 ? 16 : 8));
    t.time_scale = r.U32();
    if (!r.ok()) return Fail(fmt::format("track {}: short mdhd", t.id));
  }
  // Nothing can be timed against a scale of 0; refuse it here so no reader divides by it.
  if (t.time_scale == 0) return Fail(fmt::format("track {} has time scale 0", t.id));
  auto stsd = Child(mdia->body, FourCC("minf"));
  // One variable steps down through minf, stbl and stsd, so a box missing at any level ends up in
  // the single check below.
  if (stsd) stsd = Child(stsd->body, FourCC("stbl"));
  if (stsd) stsd = Child(stsd->body, FourCC("stsd"));
  if (!stsd) return Fail(stsd.error(), fmt::format("track {}", t.id));
  if (stsd->body.size() < 8) return Fail(fmt::format("track {}: short stsd", t.id));
  // The 8 bytes skipped are version, flags and entry count. The count is not consulted: only the
  // first entry is parsed, and any further ones are ignored.
  BoxReader entries(stsd->body.substr(8));
  if (entries.Done()) return Fail(fmt::format("track {}: no sample entry", t.id));
  auto entry = entries.Next();
  if (!entry) return Fail(entry.error(), fmt::format("track {}", t.id));
  auto codec = ParseSampleEntry(*entry, t.time_scale);
  if (!codec) return Fail(codec.error(), fmt::format("track {}", t.id));
  t.codec = std::move(*codec);
  return t;
}

}  // namespace

// Appends after whatever out already holds. Every track's trak is written before mvex, which needs
// a second pass over the tracks.
Status MarshalInit(const Init& init, std::string& out) {
  BoxWriter w(out);
  w.Begin(FourCC("ftyp"));
  w.U32(FourCC("mp42"));
  w.U32(1);
  for (const auto brand : {FourCC("mp41"), FourCC("mp42"), FourCC("isom"), FourCC("hlsf")}) w.U32(brand);
  w.End();
  w.Begin(FourCC("moov"));
  w.BeginFull(FourCC("mvhd"), 0, 0);
  w.U32(0);
  w.U32(0);
  // The movie's own time scale, independent of those of the tracks; its duration stays 0.
  w.U32(1000);
  w.U32(0);
  w.U32(0x00010000);  // rate 1.0
  w.U16(0x0100);      // volume 1.0
  w.Zeros(10);
  Matrix(w);
  w.Zeros(24);
  w.U32(0xFFFFFFFF);  // next_track_ID
  w.End();
  for (const auto& t : init.tracks) ORVANE_TRY(Track(w, t));
  w.Begin(FourCC("mvex"));
  for (const auto& t : init.tracks) {
    w.BeginFull(FourCC("trex"), 0, 0);
    w.U32(t.id);
    // Fragment defaults: the first and only sample entry, with duration, size and flags at 0, so
    // fragments have to state their own values.
    w.U32(1);
    w.U32(0);
    w.U32(0);
    w.U32(0);
    w.End();
  }
  w.End();
  w.End();  // moov
  return {};
}

// Boxes before the moov are passed over by size, whatever their type, but a malformed one still
// fails the parse. A moov without any trak gives an Init with no tracks, not an error.
Result<Init> ParseInit(std::string_view data) {
  BoxReader top(data);
  while (!top.Done()) {
    auto box = top.Next();
    if (!box) return std::unexpected(box.error());
    if (box->type != FourCC("moov")) continue;
    Init init;
    BoxReader r(box->body);
    while (!r.Done()) {
      auto child = r.Next();
      if (!child) return std::unexpected(child.error());
      // mvhd, mvex, udta, meta and anything else carry nothing a reader of these files needs.
      if (child->type != FourCC("trak")) continue;
      auto t = ParseTrak(child->body);
      if (!t) return std::unexpected(t.error());
      // The ID is what ties a fragment to its track, so two tracks with the same one could not be
      // told apart.
      if (std::any_of(init.tracks.begin(), init.tracks.end(), [&](const InitTrack& o) { return o.id == t->id; }))
        return Fail(fmt::format("track {} appears twice", t->id));
      init.tracks.push_back(std::move(*t));
    }
    return init;
  }
  return Fail("no moov box");
}

}  // namespace orvane::mp4
