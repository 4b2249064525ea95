// Sentinels of the media layer. Callers test them with Is.
#pragma once

#include "internal/base/error.hpp"

namespace orvane::media {

// Bytes from outside (a packet, a description, a bitstream) that break the
// rules of their format. Drop the input; the stream itself may go on.
inline const Error ErrMalformed = NewError("malformed");
// Packets were lost inside a frame: the frame was dropped rather than handed
// on damaged. Wait for the next frame (for video, the next key frame).
inline const Error ErrBrokenFrame = NewError("broken frame after packet loss");
// Valid input that this layer does not handle (an RTP packetization mode,
// a codec feature). Trying again will not help.
inline const Error ErrUnsupported = NewError("unsupported");
// A unit went over one of the bounds that protect memory (see kMax* below).
inline const Error ErrTooLarge = NewError("too large");

// Bounds on what a camera can make us buffer.
inline constexpr std::size_t kMaxAccessUnitBytes = 16 << 20;
inline constexpr std::size_t kMaxNalsPerAccessUnit = 1024;

}  // namespace orvane::media
