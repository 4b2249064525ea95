#include <string>
#include <string_view>

#include "internal/api/server.hpp"
#include "internal/base/file.hpp"
#include "internal/tz/zone.hpp"

namespace orvane::api {

std::string LocalZoneName() { return tz::LocalName(); }

bool ValidZoneIn(std::string_view name, const std::string& zone_root) {
  if (name.empty()) return true;
  if (name == "Local" || name.starts_with('/') || name.find("..") != std::string_view::npos) return false;
  // A file under the zone folder counts only when it is a zone file: the
  // folder also holds tables and scripts ("zone.tab", "tzdata.zi").
  const std::string path = zone_root + "/" + std::string(name);
  if (auto data = ReadFile(path)) {
    if (!data->starts_with("TZif")) return false;
  }
  return tz::Load(name, {.root = zone_root}).has_value();
}

bool ValidZone(std::string_view name) { return ValidZoneIn(name, tz::LoadOptions{}.root); }

std::pair<tz::Zone, std::string> CameraZone(std::string_view name) {
  if (!name.empty()) {
    if (auto zone = tz::Load(name)) return {std::move(*zone), std::string(name)};
  }
  std::string local = LocalZoneName();
  auto zone = tz::Load(local);
  return {zone ? std::move(*zone) : tz::Zone::UTC(), std::move(local)};
}

}  // namespace orvane::api
