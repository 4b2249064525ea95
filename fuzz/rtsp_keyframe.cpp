// The key-frame check the RTSPS server runs on every relayed video packet. The
// first byte picks the codec (H.264 or H.265), the rest is the RTP packet.
#include <cstdint>
#include <span>

#include "internal/rtsp/server_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::rtsp;
  if (size < 1) return 0;
  const KeyGate gate = data[0] & 1 ? KeyGate::kH265 : KeyGate::kH264;
  (void)StartsKeyFrame(gate, std::span(data + 1, size - 1));
  return 0;
}
