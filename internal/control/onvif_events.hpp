// The pieces of the ONVIF event feed that need no camera: reading one
// notification into an event key, and the per-run state of keys that turns
// them into the camera's current Detection.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/time.hpp"
#include "internal/control/control.hpp"
#include "internal/control/xml.hpp"

namespace orvane::control {

struct OnvifNotification {
  std::string key;   // topic without prefix, "|Name=Value" per source item, "|class=..." when classed
  std::string kind;  // the event kind
  bool active = false;
  bool pulse = false;  // no state item: active for a while
};

// Tokens of the video source whose notifications count (`wanted`) and of all
// profiles (`known`); both empty when nothing is filtered.
struct OnvifSourceFilter {
  std::set<std::string> wanted, known;
};

// None when the notification does not count: no message, no data, no kind,
// or a source item naming another video source.
std::optional<OnvifNotification> ReadOnvifNotification(const XmlNode& notification, const OnvifSourceFilter& filter);

// An event kind other than "motion" named by the items or the Data
// element's Class, or empty.
std::string OnvifObjectClass(const std::vector<const XmlNode*>& items, const XmlNode& data);

// The echo of a subscription's WS-Addressing reference parameters: each
// element as a SOAP header marked as one; empty when there are none. A
// RejectedError past kMaxOnvifReferenceBytes.
inline constexpr std::size_t kMaxOnvifReferenceBytes = 4096;
[[nodiscard]] Result<std::string> OnvifReferenceHeaders(const XmlNode& subscription);

// The keys of one run. Inactive keys are dropped at once, so per-object ids
// in source items cannot grow the maps for as long as the run lasts.
class OnvifEventState {
 public:
  void Apply(const OnvifNotification& n, Time now, Duration pulse);
  // Pulses whose end is past become inactive (and are dropped).
  void Expire(Time now);
  Detection Current() const;
  std::size_t keys() const { return keys_.size(); }

 private:
  struct Key {
    std::string kind;
    std::optional<Time> pulse_end;
  };
  std::map<std::string, Key> keys_;  // active keys only
};

}  // namespace orvane::control
