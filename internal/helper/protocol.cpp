/*
 * Converts the helper's requests, responses and the records inside them to JSON and back. Line
 * dumps a message and ends it with a newline. Writing goes through the ToJSON overloads, which
 * leave out a number of fields when they are unset or empty. Each reader first refuses anything
 * but an object, then decodes plain fields with an ObjectDecoder whose result is checked at
 * Finish. Requests and responses afterwards fill their inner records through Nested, which calls
 * the reader of that record.
 */
#include "internal/helper/protocol.hpp"

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace orvane::helper {
namespace {

using json::Json;
using json::OrderedJson;

// Starts as an array, so a list without entries is still written as an array, as "allowed" and
// "keys" need.
OrderedJson List(const std::vector<std::string>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// A nested record: absent and null stay unset.
template <class T, class F>
Status Nested(const Json& j, const char* key, std::optional<T>& out, F from) {
  // Lets Nested be called on a value of another type without looking up a key in it; the callers
  // here have refused those already.
  if (!j.is_object()) return {};
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  auto v = from(*it);
  // The key goes into the error, so a fault inside "ssh" can be told from one inside "firewall".
  if (!v) return Fail(v.error(), key);
  // Reached only when the whole record was read, so a bad one leaves `out` as it was.
  out = std::move(*v);
  return {};
}

Status ObjectOnly(const Json& j) {
  if (!j.is_object()) return Fail("want object, got " + json::TypeName(j));
  return {};
}

}  // namespace

OrderedJson ToJSON(const FirewallConfig& c) {
  OrderedJson j;
  j["enabled"] = c.Enabled;
  j["allowed"] = List(c.Allowed);
  return j;
}

OrderedJson ToJSON(const SSHConfig& c) {
  OrderedJson j;
  j["enabled"] = c.Enabled;
  j["keys"] = List(c.Keys);
  if (!c.User.empty()) j["user"] = c.User;
  j["running"] = c.Running;
  return j;
}

OrderedJson ToJSON(const AutoUpdatesConfig& c) {
  OrderedJson j;
  j["enabled"] = c.Enabled;
  j["installed"] = c.Installed;
  if (!c.Changing.empty()) j["changing"] = c.Changing;
  // An unset time is left out rather than written as a date; AutoUpdatesConfigFromJSON then finds
  // an empty text and leaves LastRun alone.
  if (!IsZero(c.LastRun)) j["last_run"] = FormatRFC3339Nano(c.LastRun, 0);
  return j;
}

OrderedJson ToJSON(const RebootStatus& r) {
  OrderedJson j;
  j["required"] = r.Required;
  if (!r.Reasons.empty()) j["reasons"] = List(r.Reasons);
  return j;
}

OrderedJson ToJSON(const Request& r) {
  OrderedJson j = OrderedJson::object();
  if (!r.Op.empty()) j["op"] = r.Op;
  if (r.AllowOlder) j["allow_older"] = true;
  if (r.SSH) j["ssh"] = ToJSON(*r.SSH);
  if (r.Firewall) j["firewall"] = ToJSON(*r.Firewall);
  // A request carries the bare value here, while a response has a whole record under the same key,
  // so the two readers treat it differently. The test is whether it is set, not what it holds.
  if (r.AutoUpdates) j["auto_updates"] = *r.AutoUpdates;
  // The drive's fields sit at the top level, not in an object of their own, and are written even
  // for requests that leave them empty.
  j["name"] = r.Drive.Name;
  j["serial"] = r.Drive.Serial;
  j["size_bytes"] = r.Drive.SizeBytes;
  j["label"] = r.Drive.Label;
  return j;
}

OrderedJson ToJSON(const Response& r) {
  // No field below is certain to be written, so an empty response relies on this to be an object,
  // which ResponseFromJSON demands.
  OrderedJson j = OrderedJson::object();
  if (!r.Path.empty()) j["path"] = r.Path;
  if (!r.Paths.empty()) j["paths"] = List(r.Paths);
  if (!r.Version.empty()) j["version"] = r.Version;
  if (r.SSH) j["ssh"] = ToJSON(*r.SSH);
  if (!r.Changes.empty()) j["changes"] = List(r.Changes);
  if (r.Firewall) j["firewall"] = ToJSON(*r.Firewall);
  if (r.AutoUpdates) j["auto_updates"] = ToJSON(*r.AutoUpdates);
  if (r.Reboot) j["reboot"] = ToJSON(*r.Reboot);
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

Result<FirewallConfig> FirewallConfigFromJSON(const Json& j) {
  ORVANE_TRY(ObjectOnly(j));
  FirewallConfig c;
  json::ObjectDecoder d(j);
  d.Field("enabled", c.Enabled).Field("allowed", c.Allowed);
  ORVANE_TRY(d.Finish());
  return c;
}

Result<SSHConfig> SSHConfigFromJSON(const Json& j) {
  ORVANE_TRY(ObjectOnly(j));
  SSHConfig c;
  json::ObjectDecoder d(j);
  d.Field("enabled", c.Enabled).Field("keys", c.Keys).Field("user", c.User).Field("running", c.Running);
  ORVANE_TRY(d.Finish());
  return c;
}

Result<AutoUpdatesConfig> AutoUpdatesConfigFromJSON(const Json& j) {
  ORVANE_TRY(ObjectOnly(j));
  AutoUpdatesConfig c;
  std::string last_run;
  json::ObjectDecoder d(j);
  d.Field("enabled", c.Enabled).Field("installed", c.Installed).Field("changing", c.Changing).Field("last_run", last_run);
  ORVANE_TRY(d.Finish());
  // The time travels as text and is parsed only after Finish has accepted the fields; a malformed
  // one fails the whole record.
  if (!last_run.empty()) {
    auto t = ParseRFC3339(last_run);
    if (!t) return std::unexpected(Wrap(t.error(), "last_run"));
    c.LastRun = *t;
  }
  return c;
}

Result<RebootStatus> RebootStatusFromJSON(const Json& j) {
  ORVANE_TRY(ObjectOnly(j));
  RebootStatus r;
  json::ObjectDecoder d(j);
  d.Field("required", r.Required).Field("reasons", r.Reasons);
  ORVANE_TRY(d.Finish());
  return r;
}

Result<Request> RequestFromJSON(const Json& j) {
  ORVANE_TRY(ObjectOnly(j));
  Request r;
  json::ObjectDecoder d(j);
  d.Field("op", r.Op)
      .Field("allow_older", r.AllowOlder)
      .Field("auto_updates", r.AutoUpdates)
      .Field("name", r.Drive.Name)
      .Field("serial", r.Drive.Serial)
      .Field("size_bytes", r.Drive.SizeBytes)
      .Field("label", r.Drive.Label);
  ORVANE_TRY(d.Finish());
  // Inner records come after the plain fields, so a fault in a plain field is the one reported
  // when both are wrong.
  ORVANE_TRY(Nested(j, "ssh", r.SSH, SSHConfigFromJSON));
  ORVANE_TRY(Nested(j, "firewall", r.Firewall, FirewallConfigFromJSON));
  return r;
}

Result<Response> ResponseFromJSON(const Json& j) {
  ORVANE_TRY(ObjectOnly(j));
  Response r;
  json::ObjectDecoder d(j);
  d.Field("path", r.Path)
      .Field("paths", r.Paths)
      .Field("version", r.Version)
      .Field("changes", r.Changes)
      .Field("error", r.Error);
  ORVANE_TRY(d.Finish());
  ORVANE_TRY(Nested(j, "ssh", r.SSH, SSHConfigFromJSON));
  ORVANE_TRY(Nested(j, "firewall", r.Firewall, FirewallConfigFromJSON));
  ORVANE_TRY(Nested(j, "auto_updates", r.AutoUpdates, AutoUpdatesConfigFromJSON));
  ORVANE_TRY(Nested(j, "reboot", r.Reboot, RebootStatusFromJSON));
  return r;
}

std::string Line(const Request& r) { return json::Dump(ToJSON(r)) + "\n"; }
std::string Line(const Response& r) { return json::Dump(ToJSON(r)) + "\n"; }

}  // namespace orvane::helper
