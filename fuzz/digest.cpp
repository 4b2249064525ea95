// The WWW-Authenticate values of a camera's 401 (one per line), learnt and
// answered as the RTSP client does for a few requests.
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/rtsp/auth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::rtsp;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> values;
  while (!in.empty()) {
    const auto eol = in.find('\n');
    values.push_back(in.substr(0, eol));
    if (eol == std::string_view::npos) break;
    in.remove_prefix(eol + 1);
  }
  for (auto v : values) {
    for (const Challenge& c : ParseChallenges(v)) {
      (void)c.Param("realm");
      (void)c.Param("nonce");
    }
  }
  Authenticator auth("admin", "secret");
  auto learnt = auth.Learn(values);
  if (!learnt) return 0;
  for (const char* method : {"DESCRIBE", "SETUP", "PLAY"}) (void)auth.Authorization(method, "rtsp://cam/stream");
  return 0;
}
