// The camera rules the camera endpoints share with the camera tests and
// detection: the stored-password host rule, the address check, the view of a
// camera row, its live status entry and the id proposal. Not for other components.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/server_internal.hpp"
#include "internal/ingest/manager.hpp"

namespace orvane::api {

// Whether every kind is one of control::kEventKinds (exact letter case).
bool ValidKinds(const std::vector<std::string>& kinds);

// An Invalid error naming `field` when the address is refused; an empty
// address passes unless `required`.
[[nodiscard]] Status ValidateCameraURL(std::string_view field, std::string_view address, bool required);
// The address's host in lower case, without port and IPv6 brackets; "" when it does not parse.
std::string URLHost(std::string_view address);
// The hosts the camera's stored password was saved for: main, then sub when set.
std::vector<std::string> PasswordHosts(const store::Camera& c);
// Whether the camera's stored password may be sent to `host`.
bool PasswordAllowed(const store::Camera& c, const std::vector<std::string>& saved_hosts, std::string_view host);

// An id proposal for a camera named `name` that no camera has yet.
std::string SuggestID(Server& s, const Context& ctx, std::string_view name);
// The live status of one stream of a camera, when ingest runs it.
std::optional<ingest::StreamStatus> StreamStatus(Server& s, std::string_view camera_id, std::string_view stream);

// The live status entry of a camera; error texts removed for a non-administrator.
json::OrderedJson CameraStatusJSON(const ingest::CameraStatus& status, bool admin);
// The view of a camera row: the whole record for an administrator, the
// viewer's summary otherwise. `live` is ingest's entry for the camera, if any.
json::OrderedJson CameraView(Server& s, const store::Camera& c, bool admin, const ingest::CameraStatus* live);

// Writes one audit record for the caller of `r`; a failure is only logged.
void WriteAudit(Server& s, Request& r, std::string_view action, std::string_view detail);

}  // namespace orvane::api
