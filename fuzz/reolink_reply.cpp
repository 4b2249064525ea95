// A Reolink camera's JSON reply through the reply rule, and its abilities
// through the ability reading: neither may crash, and a refusal's reason
// stays cut however long the camera's detail.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/control/reolink.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::control;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto reply = ReolinkReplyOf("GetEnc", in);
  if (!reply) {
    if (auto reason = RejectedReason(reply.error()); reason && reason->size() > 1024) std::abort();
  }
  const auto parsed = nlohmann::json::parse(in, nullptr, false);
  if (parsed.is_discarded()) return 0;
  for (int channel : {0, 1}) (void)ReolinkSettingIDs(ReolinkChannelAbilities(parsed, channel));
  return 0;
}
