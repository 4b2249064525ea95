// What a camera sends the RTSP client: a message head (answer or server request)
// and the header values the client reads from it.
#include <cstdint>
#include <string_view>

#include "internal/rtsp/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::rtsp;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = ParseHead(text);
  if (!msg) return 0;
  (void)msg->ContentLength(64 << 10);
  (void)msg->CSeq();
  if (auto v = msg->headers.Get("Session")) (void)ParseSessionHeader(*v);
  if (auto v = msg->headers.Get("Transport")) (void)ParseInterleaved(*v);
  if (auto v = msg->headers.Get("Public")) (void)ParsePublic(*v);
  (void)msg->headers.GetAll("WWW-Authenticate");
  return 0;
}
