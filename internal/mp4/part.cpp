/*
 * Writes a Part as moof plus mdat and reads such fragments back. MarshalPartHeader lays out the
 * boxes with zero data offsets and patches them once the moof size is known; MarshalPart adds the
 * payloads in the same track and sample order, which those offsets rely on. ParseParts walks the
 * top-level boxes, finds the mdat for each moof and hands both to ParseMoof, which works out where
 * each sample lies and copies it. Positions in the parser are offsets into the whole `data`.
 */
#include "internal/mp4/part.hpp"

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/mp4/box.hpp"

namespace orvane::mp4 {
namespace {

// Bits of the tfhd flags. Apart from the last, each announces an optional field, and the fields
// follow in the order of the bits, so a reader must step over even those it has no use for.
constexpr std::uint32_t kTfhdBaseDataOffset = 0x000001;
constexpr std::uint32_t kTfhdDescriptionIndex = 0x000002;
constexpr std::uint32_t kTfhdDefaultDuration = 0x000008;
constexpr std::uint32_t kTfhdDefaultSize = 0x000010;
constexpr std::uint32_t kTfhdDefaultFlags = 0x000020;
constexpr std::uint32_t kTfhdDefaultBaseIsMoof = 0x020000;

// The first two bits announce single fields ahead of the sample entries, the other four a 32-bit
// value in each entry, in this order.
constexpr std::uint32_t kTrunDataOffset = 0x000001;
constexpr std::uint32_t kTrunFirstFlags = 0x000004;
constexpr std::uint32_t kTrunDuration = 0x000100;
constexpr std::uint32_t kTrunSize = 0x000200;
constexpr std::uint32_t kTrunFlags = 0x000400;
constexpr std::uint32_t kTrunCompositionOffset = 0x000800;

constexpr std::uint32_t kSampleNonSync = 0x00010000;

// A fragment holds at most this many samples; more would be an hour of video
// in one fragment, and counts from a broken file must not size an allocation.
constexpr std::uint64_t kMaxSamples = 1 << 20;

struct TrafDefaults {
  std::uint32_t duration = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
};

// Parses one moof; `moof_pos` is its offset in `data`, `mdat` the byte range
// of the mdat body that follows it (samples must lie inside it).
Result<Part> ParseMoof(std::string_view data, std::size_t moof_pos, const Box& moof, std::size_t mdat_begin,
                       std::size_t mdat_end, std::uint64_t file_offset) {
  Part part;
  std::uint64_t total_samples = 0;
  std::size_t next_data = moof_pos;  // where a traf without explicit base continues
  BoxReader children(moof.body);
  while (!children.Done()) {
    auto child = children.Next();
    if (!child) return std::unexpected(child.error());
    if (child->type == FourCC("mfhd")) {
      FieldReader r(child->body);
      r.U32();
      part.sequence_number = r.U32();
      if (!r.ok()) return Fail("short mfhd");
      continue;
    }
    if (child->type != FourCC("traf")) continue;
    PartTrack track;
    TrafDefaults defaults;
    std::size_t base = next_data;
    bool have_tfhd = false;
    bool first_trun = true;
    std::size_t pos = 0;
    BoxReader traf(child->body);
    while (!traf.Done()) {
      auto box = traf.Next();
      if (!box) return std::unexpected(box.error());
      FieldReader r(box->body);
      const std::uint8_t version = r.U8();
      const std::uint32_t flags = r.U24();
      if (box->type == FourCC("tfhd")) {
        track.id = r.U32();
        if (flags & kTfhdBaseDataOffset) {
          const std::uint64_t abs = r.U64();
          // The first test keeps the subtraction from wrapping. With file_offset 1000, an absolute
          // offset of 1500 becomes 500 in `data`, and 900 is refused.
          if (abs < file_offset || abs - file_offset > data.size())
            return Fail(fmt::format("tfhd base data offset {} outside the fragment", abs));
          base = static_cast<std::size_t>(abs - file_offset);
        } else if (flags & kTfhdDefaultBaseIsMoof) {
          base = moof_pos;
        }
        if (flags & kTfhdDescriptionIndex) r.U32();
        if (flags & kTfhdDefaultDuration) defaults.duration = r.U32();
        if (flags & kTfhdDefaultSize) defaults.size = r.U32();
        if (flags & kTfhdDefaultFlags) defaults.flags = r.U32();
        if (!r.ok()) return Fail("short tfhd");
        have_tfhd = true;
      } else if (box->type == FourCC("tfdt")) {
        track.base_time = version == 1 ? r.U64() : r.U32();
        if (!r.ok()) return Fail("short tfdt");
      } else if (box->type == FourCC("trun")) {
        if (!have_tfhd) return Fail("trun before tfhd");
        const std::uint32_t count = r.U32();
        if (flags & kTrunDataOffset) {
          // The offset is signed and may point before the base; adding in 64 bits keeps the sum
          // from overflowing. Base 100 with offset -200 gives -100 and is refused.
          const auto offset = static_cast<std::int32_t>(r.U32());
          const std::int64_t at = static_cast<std::int64_t>(base) + offset;
          if (at < 0 || at > static_cast<std::int64_t>(data.size()))
            return Fail(fmt::format("trun data offset {} outside the fragment", offset));
          pos = static_cast<std::size_t>(at);
        } else if (first_trun) {
          pos = base;
        }
        // Later runs without an offset of their own go on at `pos`, where the previous run ended.
        first_trun = false;
        const std::uint32_t first_flags = (flags & kTrunFirstFlags) ? r.U32() : 0;
        if (!r.ok()) return Fail("short trun");
        const std::size_t entry_bytes = 4 * (((flags & kTrunDuration) != 0) + ((flags & kTrunSize) != 0) +
                                             ((flags & kTrunFlags) != 0) + ((flags & kTrunCompositionOffset) != 0));
        total_samples += count;
        // This limit must precede the reserve. When no per-sample field is flagged, entry_bytes is
        // 0 and the length test below passes any count, so only this one bounds the allocation and
        // the loop.
        if (total_samples > kMaxSamples) return Fail(fmt::format("fragment with over {} samples", kMaxSamples));
        if (std::uint64_t(count) * entry_bytes > r.Left())
          return Fail(fmt::format("trun of {} samples is short", count));
        track.samples.reserve(track.samples.size() + count);
        for (std::uint32_t i = 0; i < count; i++) {
          Sample s;
          s.duration = (flags & kTrunDuration) ? r.U32() : defaults.duration;
          const std::uint32_t size = (flags & kTrunSize) ? r.U32() : defaults.size;
          // Per-sample flags win, then the first-sample flags for sample 0, then the tfhd default.
          std::uint32_t sample_flags = defaults.flags;
          if (flags & kTrunFlags) sample_flags = r.U32();
          else if (i == 0 && (flags & kTrunFirstFlags)) sample_flags = first_flags;
          if (flags & kTrunCompositionOffset) {
            const std::uint32_t v = r.U32();
            // Version 0 offsets are unsigned; both fit the signed field for real streams.
            s.composition_offset = static_cast<std::int32_t>(v);
          }
          s.non_sync = (sample_flags & kSampleNonSync) != 0;
          // Subtracting avoids a sum that could overflow: at 90 with mdat_end 100, a size of 11 is
          // refused because 10 bytes are left. An empty sample may sit right at mdat_end.
          if (pos < mdat_begin || pos > mdat_end || size > mdat_end - pos)
            return Fail(fmt::format("sample of {} bytes at {} outside the mdat", size, pos));
          const char* p = data.data() + pos;
          s.payload.assign(p, p + size);
          pos += size;
          track.samples.push_back(std::move(s));
        }
      }
    }
    if (!have_tfhd) return Fail("traf without tfhd");
    // A traf without trun leaves `pos` at 0; the next traf then continues from this one's base.
    next_data = pos > base ? pos : base;
    part.tracks.push_back(std::move(track));
  }
  return part;
}

}  // namespace

// Fails if a sample size or a data offset does not fit its field. `out` then keeps what was
// already appended, so the caller has to drop it.
Result<std::uint64_t> MarshalPartHeader(const Part& part, std::string& out) {
  const std::size_t start = out.size();
  BoxWriter w(out);
  w.Begin(FourCC("moof"));
  w.BeginFull(FourCC("mfhd"), 0, 0);
  w.U32(part.sequence_number);
  w.End();
  std::vector<std::pair<std::size_t, std::uint64_t>> offsets;  // patch position, payload bytes before
  std::uint64_t payload = 0;
  for (const auto& t : part.tracks) {
    if (t.samples.empty()) continue;
    // Flags and composition offsets are written for all samples of a track or for none. Where they
    // are absent, ParseMoof falls back to zero: a sync sample, presented at its decode time.
    bool any_non_sync = false, any_offset = false;
    for (const auto& s : t.samples) {
      any_non_sync |= s.non_sync;
      any_offset |= s.composition_offset != 0;
      if (s.payload.size() > 0xFFFFFFFFu) return Fail(fmt::format("sample of {} bytes", s.payload.size()));
    }
    w.Begin(FourCC("traf"));
    w.BeginFull(FourCC("tfhd"), 0, kTfhdDefaultBaseIsMoof);
    w.U32(t.id);
    w.End();
    w.BeginFull(FourCC("tfdt"), 1, 0);
    w.U64(t.base_time);
    w.End();
    const std::uint32_t flags = kTrunDataOffset | kTrunDuration | kTrunSize | (any_non_sync ? kTrunFlags : 0) |
                                (any_offset ? kTrunCompositionOffset : 0);
    w.BeginFull(FourCC("trun"), 1, flags);
    w.U32(static_cast<std::uint32_t>(t.samples.size()));
    // The position must be noted before the placeholder is written, while `payload` still counts
    // only the samples of earlier tracks.
    offsets.emplace_back(w.Size(), payload);
    w.U32(0);
    for (const auto& s : t.samples) {
      w.U32(s.duration);
      w.U32(static_cast<std::uint32_t>(s.payload.size()));
      if (any_non_sync) w.U32(s.non_sync ? kSampleNonSync : 0);
      if (any_offset) w.U32(static_cast<std::uint32_t>(s.composition_offset));
      payload += s.payload.size();
    }
    w.End();
    w.End();
  }
  w.End();  // moof
  const std::uint64_t moof_bytes = out.size() - start;
  const bool large = payload + 8 > 0xFFFFFFFFu;
  const std::uint64_t mdat_header = large ? 16 : 8;
  // Two tracks with one plain sync sample each, of 1000 and 30 bytes, make a moof of 168 bytes, so
  // their offsets are 168 + 8 = 176 and 176 + 1000 = 1176. The limit applies to where a track's
  // data starts, not where it ends.
  for (const auto& [at, before] : offsets) {
    const std::uint64_t offset = moof_bytes + mdat_header + before;
    if (offset > 0x7FFFFFFF) return Fail(fmt::format("fragment of {} bytes", offset));
    w.Patch32(at, static_cast<std::uint32_t>(offset));
  }
  // The payloads are not in `out` yet, so the header is written by hand with the size to come. A
  // size field of 1 says that a 64-bit size follows the type.
  if (large) {
    w.U32(1);
    w.U32(FourCC("mdat"));
    w.U64(payload + 16);
  } else {
    w.U32(static_cast<std::uint32_t>(payload + 8));
    w.U32(FourCC("mdat"));
  }
  return payload;
}

Status MarshalPart(const Part& part, std::string& out) {
  auto payload = MarshalPartHeader(part, out);
  if (!payload) return std::unexpected(payload.error());
  out.reserve(out.size() + *payload);
  for (const auto& t : part.tracks)
    for (const auto& s : t.samples) out.append(reinterpret_cast<const char*>(s.payload.data()), s.payload.size());
  return {};
}

Result<std::vector<Part>> ParseParts(std::string_view data, std::uint64_t file_offset) {
  std::vector<Part> parts;
  BoxReader top(data);
  while (!top.Done()) {
    const std::size_t at = top.Offset();
    auto box = top.Next();
    if (!box) return std::unexpected(box.error());
    if (box->type != FourCC("moof")) continue;
    // The samples lie in the mdat right after the moof (boxes such as free may sit between).
    BoxReader rest(data.substr(top.Offset()));
    std::size_t mdat_begin = 0, mdat_end = 0;
    bool found = false;
    while (!rest.Done() && !found) {
      const std::size_t rel = rest.Offset();
      auto next = rest.Next();
      if (!next) return std::unexpected(next.error());
      // Reaching another moof first means this one has no mdat; it must not take samples from the
      // next fragment.
      if (next->type == FourCC("moof")) break;
      if (next->type == FourCC("mdat")) {
        // Offsets in `rest` count from the end of the moof. With top.Offset() 168, rel 0 and an
        // 8-byte header, the body starts at 176. The box size includes its header, so the end is
        // counted from the start of the box.
        mdat_begin = top.Offset() + rel + next->header_bytes;
        mdat_end = top.Offset() + rel + static_cast<std::size_t>(next->size);
        found = true;
      }
    }
    if (!found) return Fail(fmt::format("moof at {} without mdat", at));
    auto part = ParseMoof(data, at, *box, mdat_begin, mdat_end, file_offset);
    if (!part) return std::unexpected(part.error());
    parts.push_back(std::move(*part));
  }
  return parts;
}

}  // namespace orvane::mp4
