// RTSP addresses from camera records and answers: the first line is an address,
// the rest a media control resolved against it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/rtsp/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::rtsp;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto eol = in.find('\n');
  const std::string_view text = in.substr(0, eol);
  (void)RedactURL(text);
  auto url = ParseUrl(text);
  if (!url) return 0;
  (void)url->Address();
  (void)url->DecodedPath();
  // Whatever the address held, its shown form never carries the login.
  orvane::rtsp::Url marked = *url;
  marked.user = "\x01USER\x01";
  marked.password = "\x01PASS\x01";
  marked.has_user = marked.has_password = true;
  const std::string shown = marked.String();
  if (shown.find("\x01USER") != std::string::npos || shown.find("\x01PASS") != std::string::npos) std::abort();
  if (eol != std::string_view::npos) {
    auto r = ResolveControl(*url, in.substr(eol + 1));
    if (r) (void)r->String();
  }
  return 0;
}
