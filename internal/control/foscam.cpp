/*
 * Drives a Foscam camera through its HTTP CGI, where each command is a GET that carries the login
 * in its query and, pictures aside, is answered with a flat XML list of values. FoscamCGI builds
 * the URL, sends it and sorts the reply by its result code; FoscamDriver turns the values into
 * presets, settings, events, clock and streams. Adding and deleting presets has a second verdict
 * inside a successful reply, read by AddResult and DeleteResult. Stream changes read the camera
 * first, check every wish and only then write. Sizes learned through ONVIF are kept for the
 * driver's lifetime.
 */
#include "internal/control/foscam.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "internal/base/address.hpp"
#include "internal/base/text.hpp"
#include "internal/control/clock.hpp"
#include "internal/control/foscam_talk.hpp"
#include "internal/control/onvif.hpp"
#include "internal/control/onvif_streams.hpp"
#include "internal/control/toolkit.hpp"
#include "internal/net/http_client.hpp"

namespace orvane::control {
namespace {

using namespace std::chrono_literals;

// A flat reply is small; anything longer is cut here and read as far as it goes.
constexpr std::size_t kMaxReplyBytes = 1 << 20;

struct Size {
  std::int64_t width, height;
};
// Resolution code → picture size; there is no code 5.
constexpr std::pair<int, Size> kResolutions[] = {
    {0, {1280, 720}}, {1, {640, 480}},   {2, {320, 240}},   {3, {640, 360}},   {4, {320, 180}},
    {6, {1280, 960}}, {7, {1920, 1080}}, {8, {2304, 1296}}, {9, {2304, 1536}},
};
// kbit/s (1024 bit/s); sizes below 1920 × 1080 offer the first 10.
constexpr std::int64_t kFoscamBitrates[] = {20, 50, 100, 128, 200, 256, 512, 1024, 2048, 4096, 6144, 8192};
// In pixels, 2,073,600; ReadStreams compares width × height with it to choose how many bit rates
// to offer.
constexpr std::int64_t kFullHDArea = 1920 * 1080;

// The commands for one stream: type_cmd tells which parameter set is in use, param_cmd reads the
// sets and set_cmd writes one.
struct StreamRow {
  const char* name;
  const char* type_cmd;
  const char* param_cmd;
  const char* set_cmd;
};
constexpr StreamRow kStreamRows[] = {
    {"main", "getMainVideoStreamType", "getVideoStreamParam", "setVideoStreamParam"},
    {"sub", "getSubVideoStreamType", "getSubVideoStreamParam", "setSubVideoStreamParam"},
};

// Has to cover the directions Action::Validate accepts. One that is valid there but missing here
// would make Start answer ErrUnsupported.
constexpr std::pair<std::string_view, std::string_view> kDirections[] = {
    {"up", "ptzMoveUp"},           {"down", "ptzMoveDown"},         {"left", "ptzMoveLeft"},
    {"right", "ptzMoveRight"},     {"upLeft", "ptzMoveTopLeft"},    {"upRight", "ptzMoveTopRight"},
    {"downLeft", "ptzMoveBottomLeft"}, {"downRight", "ptzMoveBottomRight"},
};

// None for a code outside the table, such as 5; ReadStreams then leaves that stream out.
std::optional<Size> SizeOf(std::int64_t code) {
  for (const auto& [c, s] : kResolutions)
    if (c == code) return s;
  return std::nullopt;
}

// Only an exact match counts. OnvifSizes uses this as a filter as well, since a size without a
// code could not be sent back to the camera.
std::optional<int> CodeOf(std::int64_t width, std::int64_t height) {
  for (const auto& [c, s] : kResolutions)
    if (s.width == width && s.height == height) return c;
  return std::nullopt;
}

// A decimal integer as Go's Atoi reads it; 0 when missing or not one.
std::int64_t Int(std::string_view text) {
  // from_chars accepts a minus sign but no plus sign, so that one is removed by hand.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be a number: "12a" gives 0, not 12.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}
// Tells a real 0 from text that is no number, which Int also turns into 0.
bool IsInt(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// A missing key and an empty value look the same to the caller.
std::string Get(const FlatMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

void AppendUTF8(std::string& out, std::uint32_t r) { AppendRune(out, static_cast<char32_t>(r)); }

// Character data with its references replaced; none for a reference XML does not know.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    const std::size_t semi = s.find(';', i);
    // An & without a closing semicolon spoils the whole run of text, and ParseFlatXML stops there.
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view ref = s.substr(i + 1, semi - i - 1);
    if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "amp") out += '&';
    else if (ref == "quot") out += '"';
    else if (ref == "apos") out += '\'';
    else if (ref.starts_with('#') && ref.size() > 1) {
      // Both &#65; and &#x41; give "A"; as in XML, only a lower-case x marks hexadecimal digits.
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      std::uint32_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
      // Each digit must have been used, and the value may not pass the last Unicode code point.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || v > 0x10FFFF) return std::nullopt;
      AppendUTF8(out, v);
    } else {
      return std::nullopt;
    }
    i = semi + 1;
  }
  return out;
}

// These are XML's four blanks; std::isspace would also take vertical tab and form feed.
bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Drops a namespace prefix, so "a:result" is stored as "result".
std::string_view LocalName(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

Error Refused(const std::string& reason) { return RejectedError(reason); }

// Command has already accepted the reply by its own result code; addResult says whether the preset
// was really stored. A missing code counts as success.
Status AddResult(const FlatMap& reply, const std::string& name) {
  const std::string code = Get(reply, "addResult");
  if (code.empty() || code == "0") return {};
  if (code == "2") return Fail(Refused("a preset named " + name + " already exists"));
  return Fail(Refused(fmt::format("couldn't save {}: code {}; the list holds at most 16", name, code)));
}

// Works like AddResult on the deleteResult field: missing or 0 is success, and an unlisted code is
// quoted in the message.
Status DeleteResult(const FlatMap& reply, const std::string& name) {
  const std::string code = Get(reply, "deleteResult");
  if (code.empty() || code == "0") return {};
  if (code == "1") return Fail(Refused("there is no preset " + name));
  if (code == "3")
    return Fail(Refused(name + " is where the camera turns after its start-up self-test; choose another preset for "
                               "that in the camera's settings first"));
  if (code == "4") return Fail(Refused(name + " is built in or used by a cruise, so it can't be deleted"));
  return Fail(Refused(fmt::format("couldn't delete {}: code {}", name, code)));
}

Status ValidPresetName(const std::string& name) {
  if (name.empty() || name.size() > 20) return Fail(Refused("a Foscam preset name has 1–20 characters"));
  // Read as unsigned char because std::isalnum is undefined for negative values, which bytes above
  // 127 become where char is signed.
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '_') return Fail(Refused("a Foscam preset name has only letters A–Z, digits and _"));
  return {};
}

}  // namespace

// Maps the names of the root's direct children to their text: <R><result>0</result></R> gives
// "result" → "0". Malformed input is not reported. Reading stops there and the pairs found so far
// are returned, so a reply cut at the size limit still yields its first values.
FlatMap ParseFlatXML(std::string_view b) {
  FlatMap out;
  // Depth counts the open elements; current names the root's child being read and is empty outside
  // one.
  int depth = 0;
  std::string current;
  std::vector<std::string_view> open;
  auto text = [&](const std::string& t) {
    // At depth 1 text is only layout between the children, and deeper text belongs to nested
    // elements, so both are ignored. Pieces are joined: "ab", a comment and "cd" give "abcd".
    // After a nested element closes, current is empty and the rest of the child's text is dropped.
    if (depth == 2 && !current.empty()) out[current] += std::string(TrimSpace(t));
  };
  std::size_t i = 0;
  while (i < b.size()) {
    if (b[i] != '<') {
      // When no further tag follows, find returns npos, the largest value, and min turns it into
      // the end of the input.
      const std::size_t lt = std::min(b.find('<', i), b.size());
      auto decoded = Unescape(b.substr(i, lt - i));
      if (!decoded) return out;
      text(*decoded);
      i = lt;
      continue;
    }
    const std::string_view rest = b.substr(i);
    // Starts looking behind the opening mark, so its own characters cannot serve as the end:
    // "<!-->" does not close itself. Without an end mark i stays put and the caller stops.
    auto skip_past = [&](std::string_view end_mark, std::size_t from) {
      const std::size_t end = b.find(end_mark, i + from);
      if (end == std::string_view::npos) return false;
      i = end + end_mark.size();
      return true;
    };
    if (rest.starts_with("<?")) {
      if (!skip_past("?>", 2)) return out;
      continue;
    }
    if (rest.starts_with("<!--")) {
      if (!skip_past("-->", 4)) return out;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      const std::size_t end = b.find("]]>", i + 9);
      if (end == std::string_view::npos) return out;
      // CDATA is literal, so it bypasses Unescape and an & in it stays as it is.
      text(std::string(b.substr(i + 9, end - i - 9)));
      i = end + 3;
      continue;
    }
    // Has to come after the comment and CDATA checks, because those begin with the same two
    // characters.
    if (rest.starts_with("<!")) {
      if (!skip_past(">", 2)) return out;
      continue;
    }
    if (rest.starts_with("</")) {
      const std::size_t gt = b.find('>', i);
      if (gt == std::string_view::npos) return out;
      const std::string_view name = TrimSpace(b.substr(i + 2, gt - i - 2));
      // The closing name must equal that of the innermost open element, prefix included.
      if (open.empty() || open.back() != name) return out;
      open.pop_back();
      --depth;
      current.clear();
      i = gt + 1;
      continue;
    }
    // j runs ahead through the start tag, and i follows only once the tag is complete.
    std::size_t j = i + 1;
    while (j < b.size() && !Space(b[j]) && b[j] != '/' && b[j] != '>') ++j;
    const std::string_view name = b.substr(i + 1, j - i - 1);
    if (name.empty()) return out;
    bool self_closing = false;
    // Attributes are checked for their form and then dropped. Values are skipped from quote to
    // quote, so the > in <a b="1>2"> does not end the tag.
    for (;;) {
      while (j < b.size() && Space(b[j])) ++j;
      if (j >= b.size()) return out;
      if (b[j] == '>') {
        ++j;
        break;
      }
      if (b.substr(j).starts_with("/>")) {
        self_closing = true;
        j += 2;
        break;
      }
      while (j < b.size() && !Space(b[j]) && b[j] != '=' && b[j] != '>' && b[j] != '/') ++j;
      while (j < b.size() && Space(b[j])) ++j;
      if (j >= b.size() || b[j] != '=') return out;  // an attribute without a value
      ++j;
      while (j < b.size() && Space(b[j])) ++j;
      if (j >= b.size() || (b[j] != '"' && b[j] != '\'')) return out;
      const std::size_t close = b.find(b[j], j + 1);
      if (close == std::string_view::npos) return out;
      j = close + 1;
    }
    // Depth does not include this element yet, so 1 means a direct child of the root.
    if (depth == 1) current = std::string(LocalName(name));
    ++depth;
    open.push_back(name);
    // Opened and closed in one step, it leaves no entry in the map, and Get reads it as empty.
    if (self_closing) {
      open.pop_back();
      --depth;
      current.clear();
    }
    i = j;
  }
  return out;
}

// Builds a form-encoded query with its keys in byte order: the key "name" with the value "x y&z"
// becomes name=x+y%26z. Text outside ASCII is escaped byte by byte.
std::string FoscamQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto escape = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
      else if (c == ' ') out += '+';
      else out += fmt::format("%{:02X}", c);
    }
    return out;
  };
  std::map<std::string, std::string> sorted;  // byte order; a later value for a key replaces an earlier one
  for (const auto& [k, v] : pairs) sorted[k] = v;
  std::string q;
  for (const auto& [k, v] : sorted) {
    if (!q.empty()) q += '&';
    q += escape(k) + "=" + escape(v);
  }
  return q;
}

FoscamCGI::FoscamCGI(std::string h, int p, std::string user, std::string password)
    : client(CameraHTTPClient(kMaxReplyBytes)), host(std::move(h)), port(p), username(std::move(user)), pass(std::move(password)) {}

FoscamCGI::~FoscamCGI() = default;

std::string FoscamCGI::URL(const std::string& name, const std::vector<std::string>& params) const {
  std::vector<std::pair<std::string, std::string>> pairs{{"cmd", name}};
  // The list alternates keys and values; a last key without a value is ignored.
  for (std::size_t i = 0; i + 1 < params.size(); i += 2) pairs.emplace_back(params[i], params[i + 1]);
  // The login is added last, so it replaces a parameter of the same name when FoscamQuery merges
  // the pairs.
  pairs.emplace_back("usr", username);
  pairs.emplace_back("pwd", pass);
  return fmt::format("http://{}/cgi-bin/CGIProxy.fcgi?{}", JoinHostPort(host, std::to_string(port)), FoscamQuery(pairs));
}

// Succeeds only when the result is "0". A reply without a result is not this protocol, "-2" is a
// refused login, and any other code becomes a rejection naming the command and the code. Verdicts
// in further fields, such as addResult, are left to the caller.
Result<FlatMap> FoscamCGI::Command(const Context& ctx, const std::string& name,
                                   const std::vector<std::string>& params) const {
  HttpReply reply;
  // Send's errors name the address without its query: the login never shows.
  ORVANE_TRY(Send(ctx, *client, "GET", URL(name, params), "", "", "", reply));
  // The status says nothing on these cameras: a refused login may come as 200 or 401.
  FlatMap m = ParseFlatXML(reply.body);
  auto result = m.find("result");
  if (result == m.end()) return Fail(ErrNotThisProtocol);
  if (result->second == "0") return m;
  if (result->second == "-2") return Fail(ErrRejected);
  return Fail(Refused(fmt::format("the camera refused {} (result {})", name, result->second)));
}

// Pictures get a client of their own, because the one in cgi is built with the size limit for flat
// replies.
FoscamDriver::FoscamDriver(std::string host, int port, std::string username, std::string password)
    : cgi(std::move(host), port, std::move(username), std::move(password)), snapshot_client_(CameraHTTPClient()) {}

FoscamDriver::~FoscamDriver() = default;

Result<std::unique_ptr<FoscamDriver>> OpenFoscam(const Context& ctx, const std::string& host, int port,
                                                 const std::string& username, const std::string& password) {
  auto d = std::make_unique<FoscamDriver>(host, port, username, password);
  // The limit covers this first command only; later ones run under their own caller's context. The
  // command also serves as the probe, so no driver is returned unless protocol and login were
  // accepted.
  auto [limited, cancel] = WithTimeout(ctx, 5s);
  ORVANE_TRY_ASSIGN(const FlatMap info, d->cgi.Command(limited, "getDevInfo", {}));
  d->model = Get(info, "productName");
  d->firmware = Get(info, "firmwareVer");
  return d;
}

DeviceInfo FoscamDriver::Info() { return {.Vendor = "foscam", .Port = cgi.port, .Model = model, .Firmware = firmware}; }

Result<control::Features> FoscamDriver::Features(const Context& ctx) {
  ORVANE_TRY_ASSIGN(const FlatMap all, cgi.Command(ctx, "getProductAllInfo", {}));
  control::Features f{.Protocol = "foscam", .PresetNaming = "foscam"};
  f.PanTilt = f.Presets = Get(all, "ptFlag") == "1";
  f.Zoom = f.Focus = Get(all, "zoomFlag") == "1";
  // This check and the next do not fail the call: a command that gets no good reply just leaves
  // its ability off.
  const bool infrared = cgi.Command(ctx, "getInfraLedConfig", {}).has_value();
  auto volume = cgi.Command(ctx, "getAudioVolume", {});
  // Talk is inferred from the speaker: it needs a reply that holds a volume.
  f.Talk = volume && !Get(*volume, "volume").empty();
  f.Settings = infrared || f.Talk;
  return f;
}

Result<std::vector<Preset>> FoscamDriver::Presets(const Context& ctx) {
  ORVANE_TRY_ASSIGN(const FlatMap list, cgi.Command(ctx, "getPTZPresetPointList", {}));
  const std::int64_t n = Int(Get(list, "cnt"));
  std::vector<Preset> out;
  // At most 16 points are read, whatever the camera counts, and a count that is no number gives an
  // empty list.
  for (std::int64_t i = 0; i < n && i < 16; ++i) {
    const std::string name = Get(list, "point" + std::to_string(i));
    if (name.empty()) continue;
    // The camera knows a preset by its name alone, so the name doubles as the ID that GoTo and the
    // delete command send back.
    out.push_back({.ID = name, .Name = name, .BuiltIn = BuiltInPresetName(name)});
  }
  return out;
}

// The speed parameter is not used.
Status FoscamDriver::Start(const Context& ctx, const Action& action, double) {
  std::string command;
  if (action.Kind == "move") {
    for (const auto& [dir, cmd] : kDirections)
      if (dir == action.Direction) command = cmd;
  } else if (action.Kind == "zoomIn" || action.Kind == "zoomOut" || action.Kind == "focusFar" ||
             action.Kind == "focusNear") {
    // For zoom and focus the kind is already the camera's command name.
    command = action.Kind;
  }
  // Without a command, Validate supplies the exact message for an unknown kind or direction;
  // ErrUnsupported covers an action that is valid but has no command here.
  if (command.empty()) {
    ORVANE_TRY(action.Validate());
    return Fail(ErrUnsupported);
  }
  ORVANE_TRY(cgi.Command(ctx, command, {}));
  return {};
}

Status FoscamDriver::Stop(const Context& ctx, const Action& action) {
  // Movement, zoom and focus have separate stop commands. A kind that is neither zoom nor focus
  // gets the movement stop, without validation.
  const char* command = "ptzStopRun";
  if (action.Kind == "zoomIn" || action.Kind == "zoomOut") command = "zoomStop";
  if (action.Kind == "focusFar" || action.Kind == "focusNear") command = "focusStop";
  ORVANE_TRY(cgi.Command(ctx, command, {}));
  return {};
}

Status FoscamDriver::GoTo(const Context& ctx, const Preset& preset) {
  ORVANE_TRY(cgi.Command(ctx, "ptzGotoPresetPoint", {"name", preset.ID}));
  return {};
}

// Adds, replaces or renames. A new name is simply added, the same name is deleted and added again,
// and another name is added before the old one is deleted. A name that breaks the rules is refused
// before the camera is asked.
Result<Preset> FoscamDriver::SavePreset(const Context& ctx, const std::string& name,
                                        const std::optional<Preset>& existing) {
  ORVANE_TRY(ValidPresetName(name));
  auto add = [&]() -> Status {
    ORVANE_TRY_ASSIGN(const FlatMap r, cgi.Command(ctx, "ptzAddPresetPoint", {"name", name}));
    return AddResult(r, name);
  };
  auto remove = [&](const std::string& id) -> Status {
    ORVANE_TRY_ASSIGN(const FlatMap r, cgi.Command(ctx, "ptzDeletePresetPoint", {"name", id}));
    return DeleteResult(r, id);
  };
  if (existing && existing->ID == name) {
    // Saving the current position over a point: the camera takes no
    // overwrite, so the old point goes first (and stays gone if the add fails).
    ORVANE_TRY(remove(existing->ID));
    ORVANE_TRY(add());
  } else {
    // Adding first means that a refused new name leaves the old point in place.
    ORVANE_TRY(add());
    if (existing) {
      if (auto st = remove(existing->ID); !st) {
        // The rename failed half-way: take the new point away again so the
        // list is as it was; what that answers changes nothing for the user.
        (void)cgi.Command(ctx, "ptzDeletePresetPoint", {"name", name});
        return Fail(st.error());
      }
    }
  }
  return Preset{.ID = name, .Name = name};
}

Status FoscamDriver::DeletePreset(const Context& ctx, const Preset& preset) {
  ORVANE_TRY_ASSIGN(const FlatMap r, cgi.Command(ctx, "ptzDeletePresetPoint", {"name", preset.ID}));
  // The camera was asked by ID, but the refusal shows the user the preset's name.
  return DeleteResult(r, preset.Name);
}

// An empty Lens is a success that reports neither zoom nor focus position, whereas setting one is
// refused.
Result<control::Lens> FoscamDriver::Lens(const Context&) { return control::Lens{}; }
Status FoscamDriver::SetLens(const Context&, const std::string&, std::int64_t) { return Fail(ErrUnsupported); }

Result<std::vector<Setting>> FoscamDriver::Settings(const Context& ctx) {
  // A setting the camera refuses is not offered; one it did not answer for
  // (too slow, the login gone) fails the list rather than shortening it.
  const auto read = [&](const char* command) -> Result<std::optional<FlatMap>> {
    auto r = cgi.Command(ctx, command, {});
    if (r) return std::optional<FlatMap>(std::move(*r));
    // Anything else, a reply without a result code included, falls through and counts as "not
    // offered".
    if (IsUnreachable(r.error()) || Is(r.error(), ErrRejected)) return std::unexpected(r.error());
    return std::optional<FlatMap>();
  };
  std::vector<Setting> out;
  ORVANE_TRY_ASSIGN(const auto ir, read("getInfraLedConfig"));
  if (ir) {
    Setting s{.ID = "infrared", .Kind = "choice", .Choice = "auto", .Options = {"auto", "on", "off"}};
    // Change writes mode 1 for both "on" and "off", so the mode cannot tell them apart and the
    // lamp's present state decides. If the camera refuses that question, the choice shown is
    // "off".
    if (Get(*ir, "mode") == "1") {
      ORVANE_TRY_ASSIGN(const auto state, read("getDevState"));
      s.Choice = state && Get(*state, "infraLedState") == "1" ? "on" : "off";
    }
    out.push_back(std::move(s));
  }
  ORVANE_TRY_ASSIGN(const auto led, read("getLedEnableState"));
  if (led && !Get(*led, "isEnable").empty())
    out.push_back({.ID = "statusLight", .Kind = "toggle", .On = Get(*led, "isEnable") == "1"});
  ORVANE_TRY_ASSIGN(const auto volume, read("getAudioVolume"));
  // Without the IsInt check, an unreadable volume would be offered as level 0.
  if (volume && IsInt(Get(*volume, "volume")))
    out.push_back({.ID = "speakerVolume", .Kind = "level", .Level = Int(Get(*volume, "volume")), .Min = 0, .Max = 100});
  return out;
}

Status FoscamDriver::Change(const Context& ctx, const Setting& setting) {
  if (setting.ID == "statusLight") {
    ORVANE_TRY(cgi.Command(ctx, "setLedEnableState", {"isEnable", setting.On ? "1" : "0"}));
    return {};
  }
  if (setting.ID == "speakerVolume") {
    // A level outside 0 to 100 is pulled to the nearer end, not refused: 130 is sent as 100.
    ORVANE_TRY(cgi.Command(ctx, "setAudioVolume", {"volume", std::to_string(std::clamp<std::int64_t>(setting.Level, 0, 100))}));
    return {};
  }
  if (setting.ID == "infrared") {
    if (setting.Choice == "auto") {
      ORVANE_TRY(cgi.Command(ctx, "setInfraLedConfig", {"mode", "0"}));
      return {};
    }
    // Checked before anything is sent, so an unknown choice leaves the camera's mode alone.
    if (setting.Choice != "on" && setting.Choice != "off") return Fail(ErrUnsupported);
    // "On" and "off" take two commands. When the second fails, the mode set by the first stays in
    // force.
    ORVANE_TRY(cgi.Command(ctx, "setInfraLedConfig", {"mode", "1"}));
    ORVANE_TRY(cgi.Command(ctx, setting.Choice == "on" ? "openInfraLed" : "closeInfraLed", {}));
    return {};
  }
  return Fail(ErrUnsupported);
}

Result<std::string> FoscamDriver::Snapshot(const Context& ctx) {
  // The picture is fetched without Command, whose parser expects a flat list. The URL still
  // carries the login in its query.
  return GetJPEG(ctx, *snapshot_client_, cgi.URL("snapPicture2"));
}

Status FoscamDriver::WatchEvents(const Context& ctx, const EmitFunc& emit) {
  return PollEvents(ctx, "foscam-cgi", [this](const Context& c) -> Result<Detection> {
    ORVANE_TRY_ASSIGN(const FlatMap state, cgi.Command(c, "getDevState", {}));
    // Only the value "2" counts as active. Both kinds are written on each reading, because
    // Detection's == treats a missing kind and a false one as different.
    Detection d;
    d.kinds["motion"] = Get(state, "motionDetectAlarm") == "2";
    d.kinds["person"] = Get(state, "humanDetectAlarmState") == "2";
    return d;
  }, emit);
}

Result<std::string> FoscamDriver::SyncClock(const Context& ctx, const tz::Zone& zone, Time now) {
  ORVANE_TRY_ASSIGN(const FlatMap t, cgi.Command(ctx, "getSystemTime", {}));
  const WallTime camera{Int(Get(t, "year")), Int(Get(t, "mon")),    Int(Get(t, "day")),
                        Int(Get(t, "hour")), Int(Get(t, "minute")), Int(Get(t, "sec"))};
  const std::string reason = Differs(Int(Get(t, "timeZone")), Get(t, "isDst") == "1", camera, zone, now);
  // An empty reason means that zone, summer time and clock already fit, so nothing is written.
  if (reason.empty()) return std::string();
  const WantedClock want = WantedClockFor(zone, now);
  // A camera that follows a time server ("timeSource" 0) takes its date from
  // there and ignores one sent here: its zone and summer time are still set,
  // but a clock that is only off is told, not set again at every check.
  if (Get(t, "timeSource") == "0" &&
      Differs(Int(Get(t, "timeZone")), Get(t, "isDst") == "1", want.wall, zone, now).empty()) {
    // The second comparison used the wanted wall time in place of the camera's. Its empty answer
    // shows that zone and summer time are right and the clock alone is off.
    return Fail(fmt::format("the camera follows its time server {} and is {} off", Quote(Get(t, "ntpServer")),
                            ClockOff(camera, zone, now)));
  }
  // Time source, server, formats and dst go back as they were read. Only the zone, the date and
  // time, and isDst are new, the last always 0 because the zone value holds the offset in force.
  ORVANE_TRY(cgi.Command(ctx, "setSystemTime",
                         {"timeSource", Get(t, "timeSource"), "ntpServer", Get(t, "ntpServer"), "dateFormat",
                          Get(t, "dateFormat"), "timeFormat", Get(t, "timeFormat"), "timeZone",
                          std::to_string(want.zone_value), "isDst", "0", "dst", Get(t, "dst"), "year",
                          std::to_string(want.wall.year), "mon", std::to_string(want.wall.mon), "day",
                          std::to_string(want.wall.day), "hour", std::to_string(want.wall.hour), "minute",
                          std::to_string(want.wall.minute), "sec", std::to_string(want.wall.sec)}));
  return SetClockNote(zone, now, reason);
}

Result<std::unique_ptr<Talker>> FoscamDriver::OpenTalk(const Context& ctx) {
  return OpenFoscamTalk(ctx, cgi.host, cgi.port, cgi.username, cgi.pass);
}

// ---- streams

struct FoscamDriver::Stream {
  // The part Streams gives to callers; the other fields are kept for SetStream.
  StreamVideo video;
  std::string preset;  // the camera's stream-type number "0" to "3": which parameter set the stream uses
  FlatMap params;      // the whole parameter reply, so a change can carry unchanged values back
  std::string set_cmd;
};

// Returns the sizes by stream name, or null while none are known. The map belongs to the driver.
// Sizes without a Foscam code are left out.
const std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>>* FoscamDriver::OnvifSizes(
    const Context& ctx) {
  // Foscam's CGI does not list the sizes a camera supports; its ONVIF service does.
  if (sizes_read_) return sizes_ ? &*sizes_ : nullptr;
  auto ports = cgi.Command(ctx, "getPortInfo", {});
  if (!ports) return nullptr;  // asked again at the next read
  // Set before ONVIF is tried, so a service that does not open or list its streams is not asked
  // again by this driver.
  sizes_read_ = true;
  const std::int64_t onvif_port = Int(Get(*ports, "onvifPort"));
  // Int gives 0 for a missing port, which ends here together with values no port can have.
  if (onvif_port <= 0 || onvif_port > 65535) return nullptr;
  auto onvif = OpenONVIF(ctx, cgi.host, static_cast<int>(onvif_port), cgi.username, cgi.pass);
  if (!onvif) return nullptr;
  (*onvif)->stream_paths = {"main", "sub"};
  auto streams = (*onvif)->Streams(ctx);
  (*onvif)->Close();  // on every path: the ONVIF driver is only borrowed for its sizes
  if (!streams) return nullptr;
  // From here on the result is a map, even if no size fits; ReadStreams has its own fallback for a
  // stream without an entry.
  sizes_.emplace();
  for (const StreamVideo& v : *streams)
    for (const StreamMode& m : v.Modes)
      if (CodeOf(m.Width, m.Height)) (*sizes_)[v.Stream].emplace_back(m.Width, m.Height);
  return &*sizes_;
}

// Asks for each stream which parameter set it uses, then picks the fields ending in that number:
// stream type 2 reads resolution2, frameRate2, bitRate2 and GOP2. The modes offered are then built
// from the known sizes.
Result<std::vector<FoscamDriver::Stream>> FoscamDriver::ReadStreams(const Context& ctx) {
  const auto* onvif_sizes = OnvifSizes(ctx);
  std::vector<Stream> out;
  for (const StreamRow& row : kStreamRows) {
    auto type = cgi.Command(ctx, row.type_cmd, {});
    if (!type) {
      if (std::string_view(row.name) == "main") return Fail(type.error());
      continue;  // a camera without a sub stream
    }
    // Once the stream type was answered, a failure here fails the whole read, for the sub stream
    // too.
    ORVANE_TRY_ASSIGN(FlatMap params, cgi.Command(ctx, row.param_cmd, {}));
    const std::string n = Get(*type, "streamType");
    const auto size = SizeOf(Int(Get(params, "resolution" + n)));
    if (!size) continue;
    Stream s{.preset = n, .set_cmd = row.set_cmd};
    StreamVideo& v = s.video;
    v.Stream = row.name;
    v.Codec = "h264";
    v.Width = size->width;
    v.Height = size->height;
    v.FrameRate = Int(Get(params, "frameRate" + n));
    // The camera holds bit/s: 2097152 becomes 2048.
    v.BitRate = Int(Get(params, "bitRate" + n)) / 1024;
    const std::int64_t gop = Int(Get(params, "GOP" + n));
    // The key interval is in seconds, rounded to hundredths: a GOP of 40 at 30 frames a second
    // gives 1.33. The check also prevents a division by zero.
    if (gop > 0 && v.FrameRate > 0)
      v.KeyInterval = std::round(static_cast<double>(gop) / static_cast<double>(v.FrameRate) * 100) / 100;
    // The same limits, 1 to 100, that SetStream applies to the GOP it sends.
    v.KeyFramesMin = 1;
    v.KeyFramesMax = 100;

    std::vector<std::pair<std::int64_t, std::int64_t>> sizes;
    if (onvif_sizes) {
      if (auto it = onvif_sizes->find(row.name); it != onvif_sizes->end()) sizes = it->second;
    }
    if (sizes.empty()) {
      // Without ONVIF, only the sizes the camera's own parameter sets hold
      // are known to be taken: every smaller size of the table is not (a
      // 4:3 size on a 16:9 sensor is refused), so none is offered.
      for (const auto& [code, sz] : kResolutions) {
        // The outer loop runs over the table, so a size held by several parameter sets is added
        // once, at its first match.
        for (int preset = 0; preset < 4; ++preset) {
          const std::string value = Get(params, "resolution" + std::to_string(preset));
          // A missing value has to be ruled out first, since Int would read it as 0, the code of
          // 1280 × 720.
          if (!value.empty() && Int(value) == code) {
            sizes.emplace_back(sz.width, sz.height);
            break;
          }
        }
      }
    }
    ModeList modes;
    for (const auto& [w, h] : sizes) {
      StreamMode* m = modes.Add(w, h);
      // A null from Add ends the list; the sizes added before it stay.
      if (!m) break;
      ModeList::Append(m->Codecs, "h264");
      for (std::int64_t r = 30; r >= 1; --r) ModeList::Append(m->FrameRates, r);
      // 1280 × 960 is 1,228,800 pixels and gets the first 10 rates, up to 4096. 1920 × 1080 is not
      // below the limit and gets all 12, up to 8192.
      const std::size_t rates = w * h < kFullHDArea ? 10 : 12;
      for (std::size_t i = 0; i < rates; ++i) ModeList::Append(m->BitRates, kFoscamBitrates[i]);
      for (std::int64_t k : KeyIntervalChoices()) ModeList::Append(m->KeyIntervals, k);
    }
    v.Modes = modes.Take();
    v.WithCurrent();
    // Moved only now, because the size fallback above still reads from params.
    s.params = std::move(params);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<StreamVideo>> FoscamDriver::Streams(const Context& ctx) {
  ORVANE_TRY_ASSIGN(auto streams, ReadStreams(ctx));
  std::vector<StreamVideo> out;
  for (auto& s : streams) out.push_back(std::move(s.video));
  return out;
}

// Reads the camera once, then checks and writes against that reading. The writes go out one by one
// in the order given, and when one fails, those before it stay in force.
Status FoscamDriver::SetStreams(const Context& ctx, const std::vector<StreamVideo>& wanted) {
  ORVANE_TRY_ASSIGN(const auto streams, ReadStreams(ctx));
  std::vector<StreamVideo> current;
  for (const auto& s : streams) current.push_back(s.video);
  // Every stream is checked before anything is sent.
  for (const StreamVideo& w : wanted) {
    auto named = StreamNamed(current, w);
    if (named.error) return Fail(*named.error);
  }
  for (const StreamVideo& w : wanted) ORVANE_TRY(SetStream(ctx, streams, w));
  return {};
}

Status FoscamDriver::SetStream(const Context& ctx, const std::vector<Stream>& streams, const StreamVideo& wanted) {
  auto it = std::find_if(streams.begin(), streams.end(), [&](const Stream& s) { return s.video.Stream == wanted.Stream; });
  if (it == streams.end()) return Fail(ErrUnsupported);
  const Stream& s = *it;
  auto [resolved, error] = s.video.Resolve(wanted);
  if (error) return Fail(*error);
  // The camera takes a size by its code, so one outside the table cannot be sent.
  const auto code = CodeOf(resolved.Width, resolved.Height);
  if (!code) return Fail(ErrUnsupported);
  // The interval is sent as a number of frames, worked out from the current GOP, the current frame
  // rate and the resolved stream, then held within 1 to 100.
  const std::int64_t gop =
      std::clamp<std::int64_t>(KeyFrames(Int(Get(s.params, "GOP" + s.preset)), s.video.FrameRate, resolved), 1, 100);
  // An unchanged rate goes back exactly as the camera holds it, not rounded through kbit/s.
  const std::string bitrate = resolved.BitRate == s.video.BitRate ? Get(s.params, "bitRate" + s.preset)
                                                                  : std::to_string(resolved.BitRate * 1024);
  // The write names the parameter set the stream uses now, and isVBR is carried over unchanged
  // from that same set.
  ORVANE_TRY(cgi.Command(ctx, s.set_cmd,
                         {"streamType", s.preset, "resolution", std::to_string(*code), "bitRate", bitrate, "frameRate",
                          std::to_string(resolved.FrameRate), "GOP", std::to_string(gop), "isVBR",
                          Get(s.params, "isVBR" + s.preset)}));
  return {};
}

}  // namespace orvane::control
