// Fragments of a fragmented MP4 file: one `moof` with a `traf` per track and
// the `mdat` that holds the samples, track after track.
//
//   moof
//     mfhd            sequence number
//     traf (per track)
//       tfhd          track ID, default-base-is-moof
//       tfdt          version 1, base media decode time
//       trun          version 1, data offset from the moof, per-sample entries
//   mdat              payloads of track 1, then track 2, ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/mp4/codec.hpp"

namespace orvane::mp4 {

struct Sample {
  std::uint32_t duration = 0;           // ticks of the track's time scale
  std::int32_t composition_offset = 0;  // presentation minus decode time, ticks
  bool non_sync = false;
  Bytes payload;
};

struct PartTrack {
  std::uint32_t id = 0;
  std::uint64_t base_time = 0;  // decode time of the first sample, ticks
  std::vector<Sample> samples;
};

struct Part {
  std::uint32_t sequence_number = 0;
  std::vector<PartTrack> tracks;  // tracks without samples are left out when written
};

// Appends the `moof` and the `mdat` header of `part` to `out` without the
// payloads: the caller sends the payloads of every track, in order, right
// after it (so samples are never copied into the fragment buffer). Returns
// the number of payload bytes that must follow.
[[nodiscard]] Result<std::uint64_t> MarshalPartHeader(const Part& part, std::string& out);

// Appends the whole fragment, payloads included.
[[nodiscard]] Status MarshalPart(const Part& part, std::string& out);

// Parses every `moof` of `data` with its samples from the `mdat` that follows
// it; other top-level boxes (styp, sidx, free) are passed over. Payloads are
// copied out of `data`. `file_offset` is the position of `data` in its file,
// needed only for fragments that give an absolute base data offset.
[[nodiscard]] Result<std::vector<Part>> ParseParts(std::string_view data, std::uint64_t file_offset = 0);

}  // namespace orvane::mp4
