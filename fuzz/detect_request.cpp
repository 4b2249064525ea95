// What an administrator types into the camera editor's address field, read
// as detection reads it: whatever it is, a target or a refusal, never a crash,
// and a target's host passes the check again on its own.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/detect/detect_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::detect;
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto t = ParseRequest({.host = in, .port = size > 0 ? data[0] * 300 - 600 : 0});
  if (!t) return 0;
  if (t->port < 0 || t->port > 65535) std::abort();
  if (!ParseRequest({.host = t->host})) std::abort();
  (void)StreamURL(t->secure, t->host, t->port, t->path);
  (void)DefaultName(t->host);
  return 0;
}
