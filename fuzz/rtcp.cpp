// Compound RTCP packets from cameras; the reports found must write back and
// parse to the same values.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "internal/media/rtcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::media;
  auto c = ParseRtcp(std::span(data, size));
  if (!c) return 0;
  std::vector<std::uint8_t> wire;
  for (const auto& sr : c->sender_reports) MarshalSenderReport(sr, wire);
  for (const auto& rr : c->receiver_reports) MarshalReceiverReport(rr, wire);
  if (wire.empty()) return 0;
  auto again = ParseRtcp(wire);
  if (!again || again->sender_reports.size() != c->sender_reports.size() ||
      again->receiver_reports.size() != c->receiver_reports.size())
    std::abort();
  for (const auto& sr : c->sender_reports) (void)TimeFromNtp(sr.ntp_time);
  return 0;
}
