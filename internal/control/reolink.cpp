/*
 * Drives a Reolink camera through JSON commands posted over HTTP and turns the answers into
 * abilities, presets, moves, lens positions and pictures. The driver's methods build a command's
 * parameters and hand them to the session, which logs in when it has no token, posts the request
 * and judges the reply body; they then decode the raw JSON text that comes back. The session's
 * mutex covers a whole exchange, including a login and a repeated command, and guards the token.
 * Abilities are fetched once per driver, and the feature flags are derived from them. Saving or
 * deleting a preset also polls the camera's list until the change shows.
 */
#include "internal/control/reolink.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "internal/base/address.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/control/foscam.hpp"
#include "internal/control/reolink_internal.hpp"
#include "internal/control/toolkit.hpp"
#include "internal/net/http_client.hpp"

namespace orvane::control {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using nlohmann::ordered_json;

namespace reolink {

// Lenient reading: fractions are cut off, numbers too large are held at the int64 limits, and
// anything that is not a number gives 0. Thus 2.9 gives 2 and the string "5" gives 0. Int below is
// the strict counterpart.
std::int64_t WholeNumber(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    // A camera's 1e300 must not reach a cast: held to what an int64 holds.
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) return 0;
    // 9.2e18 lies just under 2^63 (about 9.223e18), so each value that passes both tests fits the
    // cast; casting a double that does not fit is undefined behaviour.
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

// Strict reading: a float such as 1.0 gives nothing, so callers can tell a wrong type from a real
// 0.
std::optional<std::int64_t> Int(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // The library counts unsigned numbers as integers too, so one above the int64 maximum must be
  // turned away here or the conversion below would change its value.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return v.get<std::int64_t>();
}

// The pointer refers into `object`, so it holds only while that Json lives unchanged. Null stands
// for a missing key as well as for something that is not an object, which lets lookups on odd
// answers fail softly.
const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Error Undecodable(const std::string& command, const Error& why) {
  return NewError(fmt::format("reolink {}: unexpected answer: {}", command, why.what()));
}

Result<Json> ParseValue(const std::string& command, const std::string& raw) {
  // A reply without "value" arrives here as empty text, which is not valid JSON; reading it as
  // null leaves it to the caller to decide what absence means.
  auto parsed = json::Parse(raw.empty() ? "null" : raw);
  if (!parsed) return Fail(Undecodable(command, parsed.error()));
  return std::move(*parsed);
}

}  // namespace reolink

namespace {

using reolink::Int;
using reolink::Member;
using reolink::WholeNumber;

// Kind or direction → the camera's PTZ operation word.
constexpr std::pair<std::string_view, std::string_view> kPTZOperations[] = {
    {"up", "Up"},          {"down", "Down"},          {"left", "Left"},         {"right", "Right"},
    {"upLeft", "LeftUp"},  {"upRight", "RightUp"},    {"downLeft", "LeftDown"}, {"downRight", "RightDown"},
    {"zoomIn", "ZoomInc"}, {"zoomOut", "ZoomDec"},    {"focusNear", "FocusDec"}, {"focusFar", "FocusInc"},
};

// Matches the whole word and its case: "upLeft" gives "LeftUp", while an unknown word gives an
// empty view, which Start tests for. The views point to string literals, so they never dangle.
std::string_view OperationFor(std::string_view word) {
  for (const auto& [k, op] : kPTZOperations)
    if (k == word) return op;
  return {};
}

// Base 36 as the cache-busting "rs" parameter wants it.
std::string Base36(std::uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // The body runs once even for 0, which gives "0" and not an empty string. Digits come out lowest
  // first, so each goes in at the front: 36 puts down "0", then "1" before it, giving "10".
  do {
    out.insert(out.begin(), kDigits[n % 36]);
    n /= 36;
  } while (n != 0);
  return out;
}

// A decimal preset id; none for anything else.
std::optional<std::int64_t> DecimalID(std::string_view text) {
  // std::from_chars does not accept a leading plus sign, so one is removed first: "+7" reads as 7.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must reach the end of the text: "12a" stops at the "a" and is refused, as are empty
  // text and numbers beyond int64.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool Present(const ReolinkAbilities& a, const std::string& name) {
  auto it = a.find(name);
  return it != a.end() && it->second > 0;
}
std::int64_t Ver(const ReolinkAbilities& a, const std::string& name) {
  auto it = a.find(name);
  return it == a.end() ? 0 : it->second;
}

// An ability that is not an object, or has no numeric "ver", counts as 0, which Present treats as
// not there.
std::int64_t VerOf(const Json& ability) {
  const Json* ver = Member(ability, "ver");
  return ver == nullptr ? 0 : WholeNumber(*ver);
}

// The member named `key` matched without regard to letter case (an exact
// match first), as the cameras' own clients read these answers.
const Json* MemberFold(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

// Follows the keys down from `root`, ignoring letter case. A missing step and a value that is not
// an integer both give 0, so a caller cannot tell them from a real 0; Lens relies on its range
// check for that.
std::int64_t IntAt(const Json& root, std::initializer_list<std::string_view> path) {
  const Json* at = &root;
  for (std::string_view key : path) {
    at = MemberFold(*at, key);
    if (at == nullptr) return 0;
  }
  return Int(*at).value_or(0);
}

}  // namespace

// ---- the API session

ReolinkAPI::ReolinkAPI(std::string host, int port, std::string username, std::string password)
    : client_(CameraHTTPClient()), host_(std::move(host)), port_(port), username_(std::move(username)),
      pass_(std::move(password)) {}

ReolinkAPI::~ReolinkAPI() = default;

std::string ReolinkAPI::Base() const {
  return fmt::format("{}://{}", port_ == 443 ? "https" : "http", JoinHostPort(host_, std::to_string(port_)));
}

Result<std::string> ReolinkAPI::Raw(const Context& ctx, const std::string& command, int action,
                                     const ordered_json& param) {
  // The token parameter is left out while there is no token, as during a login, because
  // LoginLocked clears the old one first.
  std::vector<std::pair<std::string, std::string>> query{{"cmd", command}};
  if (!token_.empty()) query.emplace_back("token", token_);
  ordered_json request = ordered_json::array({ordered_json::object()});
  request[0]["cmd"] = command;
  request[0]["action"] = action;
  request[0]["param"] = param;
  // Any failure to send leaves here as a connection error, so Call does not mistake it for a
  // refused login. The query is cut from the error last, whichever branch supplied it.
  HttpReply reply;
  // The token rides in the query: no URL with it may reach an error text.
  if (auto st = control::Send(ctx, *client_, "POST", Base() + "/api.cgi?" + FoscamQuery(query), "application/json",
                              json::Dump(request), "", reply);
      !st)
    return Fail(WithoutQuery(IsConnectionError(st.error()) ? st.error() : ConnectionError(st.error())));
  // The HTTP status says nothing here: the rule is the body's.
  return std::move(reply.body);
}

// Form is judged before success: a body that is not an array whose first element is an object with
// a non-empty text "cmd" and an integer "code" gives ErrNotThisProtocol. Only then does the code
// decide between a reply and a refusal. Elements after the first are ignored, as each request
// carries one command.
Result<ReolinkReply> ReolinkReplyOf(const std::string& command, std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_array() || parsed->empty()) return Fail(ErrNotThisProtocol);
  const Json& first = (*parsed)[0];
  if (!first.is_object()) return Fail(ErrNotThisProtocol);
  ReolinkReply r;
  const Json* cmd = Member(first, "cmd");
  const Json* code = Member(first, "code");
  if (cmd == nullptr || !cmd->is_string() || cmd->get<std::string>().empty() || code == nullptr) return Fail(ErrNotThisProtocol);
  const auto code_value = Int(*code);
  if (!code_value) return Fail(ErrNotThisProtocol);
  r.Cmd = cmd->get<std::string>();
  r.Code = code_value;
  if (const Json* v = Member(first, "value")) r.Value = json::Dump(*v);
  if (const Json* v = Member(first, "range")) r.Range = json::Dump(*v);
  if (*r.Code == 0) return r;

  // This text survives only when the reply has no "error" object, for example "code 1". With such
  // an object its "detail" takes over, even when that is missing and leaves the text empty.
  std::string detail = fmt::format("code {}", *r.Code);
  std::int64_t rsp_code = 0;
  if (const Json* e = Member(first, "error"); e != nullptr && e->is_object()) {
    const Json* d = Member(*e, "detail");
    detail = d != nullptr && d->is_string() ? d->get<std::string>() : "";
    if (const Json* rc = Member(*e, "rspCode")) rsp_code = Int(*rc).value_or(0);
  }
  // ErrRejected is what makes Call log in again, so it is kept for refusals that concern the
  // login. Any refusal of the Login command counts, as do the listed codes, and so does a detail
  // that contains "login" in any letter case, such as "Please Login first".
  if (command == "Login" || rsp_code == -6 || rsp_code == -7 || rsp_code == -8 ||
      ToLower(detail).find("login") != std::string::npos)
    return Fail(ErrRejected);
  // The detail is the camera's text, up to the whole 4 MiB body: cut like every camera text.
  return Fail(RejectedError(fmt::format("the camera refused {}: {}", command, CutText(detail))));
}

Result<ReolinkReply> ReolinkAPI::Send(const Context& ctx, const std::string& command, int action,
                                      const ordered_json& param) {
  ORVANE_TRY_ASSIGN(const std::string body, Raw(ctx, command, action, param));
  return ReolinkReplyOf(command, body);
}

// The caller must hold mu_; taking it here would deadlock, since std::mutex is not recursive and
// Call and Snap already own it. The token is dropped before the request and set only after a full
// success, so a failed login leaves the session logged out and the next command tries again.
Status ReolinkAPI::LoginLocked(const Context& ctx) {
  token_.clear();
  ordered_json param;
  param["User"]["Version"] = "0";
  param["User"]["userName"] = username_;
  param["User"]["password"] = pass_;
  ORVANE_TRY_ASSIGN(const ReolinkReply reply, Send(ctx, "Login", 0, param));
  auto value = json::Parse(reply.Value.empty() ? "null" : reply.Value);
  // The token is expected as {"Token": {"name": "..."}}. Each lookup depends on the one before, so
  // a gap at any level ends in a null `name` and ErrNotThisProtocol.
  const Json* token = value ? Member(*value, "Token") : nullptr;
  const Json* name = token != nullptr ? Member(*token, "name") : nullptr;
  if (name == nullptr || !name->is_string() || name->get<std::string>().empty()) return Fail(ErrNotThisProtocol);
  token_ = name->get<std::string>();
  return {};
}

Status ReolinkAPI::Login(const Context& ctx) {
  std::lock_guard lock(mu_);
  return LoginLocked(ctx);
}

// The lock is held from the first login to the last try, so no other thread can replace the token
// in between. Callers must not already hold mu_.
Result<ReolinkReply> ReolinkAPI::Call(const Context& ctx, const std::string& command, int action,
                                      const ordered_json& param) {
  std::lock_guard lock(mu_);
  if (token_.empty()) ORVANE_TRY(LoginLocked(ctx));
  auto reply = Send(ctx, command, action, param);
  // Only a refused login is worth repeating. Success, lost connections and other refusals return
  // at once, so a command that may have reached the camera is not sent twice after a network
  // error.
  if (reply || !Is(reply.error(), ErrRejected)) return reply;
  // An expired or refused token: one fresh login, one more try.
  ORVANE_TRY(LoginLocked(ctx));
  // The second answer is final, even if it is another ErrRejected, so wrong credentials cannot
  // cause an endless run of logins.
  return Send(ctx, command, action, param);
}

Result<std::string> ReolinkAPI::Value(const Context& ctx, const std::string& command, const ordered_json& param) {
  ORVANE_TRY_ASSIGN(ReolinkReply reply, Call(ctx, command, 0, param));
  return std::move(reply.Value);
}

// Does not go through Call, because the answer is a picture and not a reply array. It therefore
// takes the lock and handles the login and the single retry itself.
Result<std::string> ReolinkAPI::Snap(const Context& ctx, int channel) {
  std::lock_guard lock(mu_);
  for (int attempt = 0;; ++attempt) {
    if (token_.empty()) ORVANE_TRY(LoginLocked(ctx));
    // The clock in nanoseconds becomes the "rs" value, so the retry's URL differs from the first
    // one.
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string url =
        Base() + "/cgi-bin/api.cgi?" +
        FoscamQuery({{"channel", std::to_string(channel)}, {"cmd", "Snap"}, {"height", "360"},
                     {"rs", Base36(static_cast<std::uint64_t>(now_ns))}, {"token", token_}, {"width", "640"}});
    auto jpeg = GetJPEG(ctx, *client_, url);
    if (jpeg) return jpeg;
    // An answer that is not a picture gives no reason, so the token is suspected once. Clearing it
    // makes the top of the loop log in; on the second pass, or for any other error, the loop ends
    // below.
    if (attempt == 0 && Is(jpeg.error(), ErrNoPicture)) {
      token_.clear();  // perhaps an expired token: a fresh login, once
      continue;
    }
    return Fail(WithoutQuery(jpeg.error()));
  }
}

// Takes the lock first, so it waits for an exchange in progress before its own time limit starts.
// The token is forgotten whatever the camera answers, and without a token nothing is sent.
void ReolinkAPI::Logout() {
  std::lock_guard lock(mu_);
  if (!token_.empty()) {
    // Its own limit: a closing driver must not wait on a caller, nor forever.
    auto [limited, cancel] = WithTimeout(Background(), 3s);
    (void)Send(limited, "Logout", 0, ordered_json::object());
  }
  token_.clear();
}

// ---- abilities and features

std::int64_t ReolinkSpeed(double speed) {
  // Adding 0.5 before cutting off the fraction rounds to the nearest step: 0.5 gives 32.5 and so
  // 32, and 1 gives 64.5 and so 64. A speed of 0 gives 0 here and is raised to 1 below, the lowest
  // speed sent.
  const double s = std::trunc(speed * 64 + 0.5);
  if (!(s > 0)) return 1;  // NaN too
  if (s > 64) return 64;
  return static_cast<std::int64_t>(s);
}

// `own` stays null when the channel number is negative, beyond the list, or points to something
// that is not an object; the result then starts out empty and is not an error.
ReolinkAbilities ReolinkChannelAbilities(const Json& ability, int channel) {
  ReolinkAbilities out;
  const Json* chn = Member(ability, "abilityChn");
  const Json* own = nullptr;
  if (chn != nullptr && chn->is_array() && channel >= 0 && static_cast<std::size_t>(channel) < chn->size() &&
      (*chn)[static_cast<std::size_t>(channel)].is_object())
    own = &(*chn)[static_cast<std::size_t>(channel)];
  if (own != nullptr)
    for (auto it = own->begin(); it != own->end(); ++it) out[it.key()] = VerOf(it.value());
  // A one-channel camera may list abilities such as talk only at device level.
  if (chn != nullptr && chn->is_array() && chn->size() == 1 && ability.is_object()) {
    for (auto it = ability.begin(); it != ability.end(); ++it) {
      // A non-zero version from the channel wins, and only gaps and zeros are filled. If the
      // channel has "talk" at 0 and the device has it at 1, the result is 1.
      if (it.key() == "abilityChn" || Ver(out, it.key()) != 0) continue;
      out[it.key()] = VerOf(it.value());
    }
  }
  return out;
}

std::vector<std::string> ReolinkSettingIDs(const ReolinkAbilities& a) {
  std::vector<std::string> ids;
  if (Present(a, "floodLight")) ids.insert(ids.end(), {"floodlight", "floodlightBrightness"});
  if (Present(a, "ledControl")) ids.push_back("infrared");
  if (Present(a, "ispDayNight")) ids.push_back("dayNight");
  if (Present(a, "indicatorLight")) ids.push_back("statusLight");
  if (Present(a, "talk") || Present(a, "supportAudioAlarm")) ids.push_back("speakerVolume");
  // Added without an ability check, so the list is never empty. Features therefore leaves this id
  // out when it decides whether the camera has settings.
  ids.push_back("recordAudio");
  if (Present(a, "supportAudioAlarm")) ids.push_back("siren");
  if (Present(a, "aiTrack")) ids.push_back("autoTracking");
  return ids;
}

ReolinkDriver::ReolinkDriver(std::string host, int port, int ch, std::string username, std::string password)
    : api(std::move(host), port, std::move(username), std::move(password)), channel(ch) {}

ReolinkDriver::~ReolinkDriver() = default;

Result<std::unique_ptr<ReolinkDriver>> OpenReolink(const Context& ctx, const std::string& host, int port, int channel,
                                                   const std::string& username, const std::string& password) {
  auto d = std::make_unique<ReolinkDriver>(host, port, channel, username, password);
  // One limit covers both the login and the GetDevInfo request, so a slow login leaves less time
  // for the model and firmware.
  auto [limited, cancel] = WithTimeout(ctx, 5s);
  ORVANE_TRY(d->api.Login(limited));
  // Each step that fails just leaves the fields empty: the login has already proved that the
  // camera speaks this protocol.
  if (auto raw = d->api.Value(limited, "GetDevInfo", ordered_json::object())) {
    if (auto v = json::Parse(raw->empty() ? "null" : *raw)) {
      const Json* info = Member(*v, "DevInfo");
      const Json* model = info != nullptr ? Member(*info, "model") : nullptr;
      const Json* firmware = info != nullptr ? Member(*info, "firmVer") : nullptr;
      if (model != nullptr && model->is_string()) d->model = model->get<std::string>();
      if (firmware != nullptr && firmware->is_string()) d->firmware = firmware->get<std::string>();
    }
  }
  return d;
}

// Makes no request: the model and firmware are those stored when the driver was opened.
DeviceInfo ReolinkDriver::Info() {
  return {.Vendor = "reolink", .Port = api.port(), .Model = model, .Firmware = firmware};
}

// Logging out only empties the token; a later command on this driver would log in again.
void ReolinkDriver::Close() { api.Logout(); }

Result<ReolinkAbilities> ReolinkDriver::Abilities(const Context& ctx) {
  // Only a successful read is stored, so after a failure the next call asks the camera again.
  if (abilities_) return *abilities_;
  ordered_json param;
  param["User"]["userName"] = api.username();
  ORVANE_TRY_ASSIGN(const std::string raw, api.Value(ctx, "GetAbility", param));
  ORVANE_TRY_ASSIGN(const Json v, reolink::ParseValue("GetAbility", raw));
  const Json* ability = Member(v, "Ability");
  // A null "Ability" is accepted and gives an empty map, that is, a camera without optional
  // features. A missing member or another type is an error and is not cached.
  if (ability == nullptr || !(ability->is_object() || ability->is_null()))
    return Fail(reolink::Undecodable("GetAbility", NewError("\"Ability\" is not an object")));
  abilities_ = ReolinkChannelAbilities(*ability, channel);
  return *abilities_;
}

Result<control::Features> ReolinkDriver::Features(const Context& ctx) {
  ORVANE_TRY_ASSIGN(const ReolinkAbilities a, Abilities(ctx));
  const std::int64_t v = Ver(a, "ptzType");
  control::Features f{.Protocol = "reolink", .PresetNaming = "reolink"};
  // Types 2, 3 and 5 can pan and tilt. Types 1, 2 and 5 zoom without further proof, while other
  // non-zero types need "supportZoom"; 0 rules out movement, zoom, focus and presets. For example,
  // type 3 with only "supportFocus" set gives pan, tilt and focus but no zoom.
  f.PanTilt = f.Speed = v == 2 || v == 3 || v == 5;
  if (v == 1 || v == 2 || v == 5) f.Zoom = true;
  else if (v != 0) f.Zoom = Present(a, "supportZoom");
  f.Focus = f.Zoom || (v != 0 && Present(a, "supportFocus"));
  f.Presets = v != 0 && Present(a, "ptzPreset");
  const auto ids = ReolinkSettingIDs(a);
  f.Settings = std::any_of(ids.begin(), ids.end(), [](const std::string& id) { return id != "recordAudio"; });
  f.Talk = Present(a, "talk");
  return f;
}

// ---- presets and moves

Result<std::vector<ReolinkDriver::PresetSlot>> ReolinkDriver::PresetList(const Context& ctx) {
  ORVANE_TRY_ASSIGN(const std::string raw, api.Value(ctx, "GetPtzPreset", {{"channel", channel}}));
  ORVANE_TRY_ASSIGN(const Json v, reolink::ParseValue("GetPtzPreset", raw));
  std::vector<PresetSlot> out;
  const Json* list = Member(v, "PtzPreset");
  // No list at all means no presets, not a failure; a list of another type is an error.
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return Fail(reolink::Undecodable("GetPtzPreset", NewError("\"PtzPreset\" is not a list")));
  for (const Json& entry : *list) {
    PresetSlot slot;
    json::ObjectDecoder d(entry);
    d.Field("id", slot.id).Field("name", slot.name).Field("enable", slot.enable);
    // One entry that cannot be decoded fails the whole list, so SavePreset never picks a slot from
    // a partial view.
    if (auto st = d.Finish(); !st) return Fail(reolink::Undecodable("GetPtzPreset", st.error()));
    out.push_back(std::move(slot));
  }
  return out;
}

Result<std::vector<Preset>> ReolinkDriver::Presets(const Context& ctx) {
  ORVANE_TRY_ASSIGN(const auto list, PresetList(ctx));
  std::vector<Preset> out;
  for (const PresetSlot& p : list) {
    // The camera lists free slots too, and only 1 marks a slot in use. SavePreset takes only slots
    // at 0, so any other value is neither shown nor overwritten by a new preset.
    if (p.enable != 1) continue;
    const std::string id = std::to_string(p.id);
    // A preset saved without a name still needs a label: id 3 becomes "Preset 3".
    out.push_back({.ID = id, .Name = p.name.empty() ? "Preset " + id : p.name, .BuiltIn = false});
  }
  return out;
}

Status ReolinkDriver::Start(const Context& ctx, const Action& action, double speed) {
  // A move is looked up by its direction and everything else by its kind, so a move with "upLeft"
  // sends "LeftUp" and a "zoomIn" sends "ZoomInc".
  const std::string_view op = OperationFor(action.Kind == "move" ? action.Direction : action.Kind);
  if (op.empty()) {
    // Validate speaks first, so a malformed action gets its own error; a well-formed one without a
    // camera word gets ErrUnsupported.
    ORVANE_TRY(action.Validate());
    return Fail(ErrUnsupported);
  }
  ORVANE_TRY(api.Value(ctx, "PtzCtrl", {{"channel", channel}, {"op", std::string(op)}, {"speed", ReolinkSpeed(speed)}}));
  return {};
}

// The action is ignored because one "Stop" operation is sent whatever was started.
Status ReolinkDriver::Stop(const Context& ctx, const Action&) {
  ORVANE_TRY(api.Value(ctx, "PtzCtrl", {{"channel", channel}, {"op", "Stop"}}));
  return {};
}

Status ReolinkDriver::GoTo(const Context& ctx, const Preset& preset) {
  const auto id = DecimalID(preset.ID);
  if (!id) return Fail(ErrUnsupported);
  // Uses a fixed speed, the same as ReolinkSpeed gives for 0.5, since the caller passes none.
  ORVANE_TRY(api.Value(ctx, "PtzCtrl", {{"channel", channel}, {"op", "ToPos"}, {"id", *id}, {"speed", 32}}));
  return {};
}

void ReolinkDriver::AwaitPreset(const Context& ctx, std::int64_t id, bool in_use) {
  // The camera stores a preset a moment after it says yes; the answer to
  // the user waits for the list to show it, but never fails on it.
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Failing to read the list ends the wait quietly, because the camera has already accepted the
    // change.
    auto list = PresetList(ctx);
    if (!list) return;
    // A slot that is missing from the list counts as unused, so a deletion is also confirmed when
    // the camera drops the entry.
    const bool used = std::any_of(list->begin(), list->end(),
                                  [&](const PresetSlot& p) { return p.id == id && p.enable == 1; });
    if (used == in_use) return;
    // Ten rounds of 300 ms add up to at most about 3 s of pauses, plus the time of the list
    // requests. A Wait that returns false ends the polling early.
    if (!ctx.Wait(300ms)) return;
  }
}

Result<Preset> ReolinkDriver::SavePreset(const Context& ctx, const std::string& name,
                                         const std::optional<Preset>& existing) {
  // The limit counts bytes, not characters: in UTF-8 an "é" takes two of the 31.
  if (name.empty() || name.size() > 31) return Fail(RejectedError("a Reolink preset name has 1–31 bytes"));
  std::int64_t id = 0;
  // With an existing preset its own slot is rewritten, without reading the list first; a new one
  // needs a free slot.
  if (existing) {
    const auto parsed = DecimalID(existing->ID);
    if (!parsed) return Fail(ErrUnsupported);
    id = *parsed;
  } else {
    ORVANE_TRY_ASSIGN(const auto list, PresetList(ctx));
    std::optional<std::int64_t> lowest;
    // The list need not be sorted, so all of it is scanned: with slots 3 and 2 free and slot 0 in
    // use, 2 is chosen.
    for (const PresetSlot& p : list)
      if (p.enable == 0 && (!lowest || p.id < *lowest)) lowest = p.id;
    if (!lowest) return Fail(RejectedError("every preset slot is in use"));
    id = *lowest;
  }
  ordered_json slot;
  slot["channel"] = channel;
  slot["enable"] = 1;
  slot["id"] = id;
  slot["name"] = name;
  ORVANE_TRY(api.Value(ctx, "SetPtzPreset", {{"PtzPreset", slot}}));
  AwaitPreset(ctx, id, true);
  return Preset{.ID = std::to_string(id), .Name = name};
}

// Deleting marks the slot as not enabled and sends its name along; at enable 0 the slot is free
// for SavePreset to use again.
Status ReolinkDriver::DeletePreset(const Context& ctx, const Preset& preset) {
  const auto id = DecimalID(preset.ID);
  if (!id) return Fail(ErrUnsupported);
  ordered_json slot;
  slot["channel"] = channel;
  slot["enable"] = 0;
  slot["id"] = *id;
  slot["name"] = preset.Name;
  ORVANE_TRY(api.Value(ctx, "SetPtzPreset", {{"PtzPreset", slot}}));
  AwaitPreset(ctx, *id, false);
  return {};
}

// ---- lens

Result<control::Lens> ReolinkDriver::Lens(const Context& ctx) {
  // Uses Call and not Value, because Value fixes the action at 0 and drops the reply's range,
  // which the limits come from.
  ORVANE_TRY_ASSIGN(const ReolinkReply reply, api.Call(ctx, "GetZoomFocus", 1, {{"channel", channel}}));
  // Text that does not parse becomes null, so the lookups below give 0 and the axes are reported
  // as absent instead of failing the call.
  const Json value = json::Parse(reply.Value.empty() ? "null" : reply.Value).value_or(Json());
  const Json range = json::Parse(reply.Range.empty() ? "null" : reply.Range).value_or(Json());
  control::Lens out;
  auto axis = [&](std::string_view motor) -> std::optional<LensPosition> {
    const std::int64_t pos = IntAt(value, {"ZoomFocus", motor, "pos"});
    const std::int64_t min = IntAt(range, {"ZoomFocus", motor, "pos", "min"});
    const std::int64_t max = IntAt(range, {"ZoomFocus", motor, "pos", "max"});
    // Missing limits read as 0 and 0, so this test drops an axis the camera does not describe. It
    // also guards std::clamp, which requires min not above max. With limits 0 and 33, a reported
    // position of 40 becomes 33.
    if (!(min < max)) return std::nullopt;
    return LensPosition{.Value = std::clamp(pos, min, max), .Min = min, .Max = max};
  };
  out.Zoom = axis("Zoom");
  out.Focus = axis("Focus");
  return out;
}

// Accepts only the lower-case words "zoom" and "focus"; others fail before any request. The
// position is sent as given, without a check against the limits that Lens reports.
Status ReolinkDriver::SetLens(const Context& ctx, const std::string& motor, std::int64_t position) {
  std::string op;
  if (motor == "zoom") op = "ZoomPos";
  else if (motor == "focus") op = "FocusPos";
  else return Fail(ErrUnsupported);
  ordered_json zf;
  zf["channel"] = channel;
  zf["op"] = op;
  zf["pos"] = position;
  ORVANE_TRY(api.Value(ctx, "StartZoomFocus", {{"ZoomFocus", zf}}));
  return {};
}

Result<std::string> ReolinkDriver::Snapshot(const Context& ctx) { return api.Snap(ctx, channel); }

}  // namespace orvane::control
