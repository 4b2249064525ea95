// NAL unit framing for H.264 and H.265: Annex-B byte streams (start codes)
// and length-prefixed samples (4-byte big-endian lengths, as in MP4).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.hpp"

namespace orvane::media {

using Nal = std::span<const std::uint8_t>;

// Splits an Annex-B stream into its NAL units, which borrow from `data`.
// `out` is cleared first; empty units and trailing zero bytes are dropped.
// ErrMalformed when the data does not begin with a start code.
[[nodiscard]] Status SplitAnnexB(std::span<const std::uint8_t> data, std::vector<Nal>& out);
// Appends each unit after a 4-byte start code.
void AppendAnnexB(std::span<const Nal> nals, std::vector<std::uint8_t>& out);

// Splits length-prefixed units (`length_bytes` of 1, 2 or 4). ErrMalformed
// when a length runs past the end.
[[nodiscard]] Status SplitLengthPrefixed(std::span<const std::uint8_t> data, std::vector<Nal>& out,
                                         int length_bytes = 4);
// Appends each unit after its 4-byte big-endian length. ErrTooLarge for a
// unit of 4 GiB or more.
[[nodiscard]] Status AppendLengthPrefixed(std::span<const Nal> nals, std::vector<std::uint8_t>& out);

}  // namespace orvane::media
