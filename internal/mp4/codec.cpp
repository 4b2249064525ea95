/*
 * Maps the active alternative of a track's settings to its kCodec constant, which media's
 * functions turn into kind and video flag.
 */
#include "internal/mp4/codec.hpp"

#include <type_traits>

namespace orvane::mp4 {

media::Codec CodecOf(const Codec& codec) {
  return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::kCodec; }, codec);
}

std::string_view CodecKind(const Codec& codec) { return media::CodecKind(CodecOf(codec)); }

bool IsVideo(const Codec& codec) { return media::IsVideo(CodecOf(codec)); }

}  // namespace orvane::mp4
