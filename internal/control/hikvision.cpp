/*
 * Drives a network camera through XML documents sent over HTTP, for movement, presets and video
 * settings. OpenHikvision first asks for the device information, then fills in the channel and
 * stream ids that later request paths are built from. The requests after that go through Isapi,
 * which turns a reply into a document, no document or an error. Stream changes are a cycle of
 * read, edit and write: ReadStream keeps the whole settings document, SetStreams alters a few of
 * its children, sends it back and reads the stream again to see whether the change took.
 */
#include "internal/control/hikvision.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "internal/base/address.hpp"
#include "internal/base/text.hpp"
#include "internal/control/onvif_streams.hpp"
#include "internal/control/toolkit.hpp"

namespace orvane::control {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// A missing child reads as empty text, so callers can't tell it from an empty one.
std::string ChildText(const XmlNode& n, std::string_view name) {
  const XmlNode* c = n.Child(name);
  return c ? c->TrimmedText() : "";
}

std::int64_t ChildNumber(const XmlNode& n, std::string_view name) { return OnvifNumber(ChildText(n, name)); }

// A decimal integer as the cameras' ids are written ("+" or "-" allowed), else nothing.
std::optional<std::int64_t> Integer(std::string_view text) {
  // from_chars takes a leading minus but not a plus, so the plus has to go first.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up: "1/../2" parses as 1 but stops at the slash, so it gives
  // nothing.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Parsing into an int makes anything larger come out as 0, and it leaves room for StreamIDOfPath
// to multiply the result by 100 in 64 bits.
std::int64_t SmallNumber(const std::string& digits) {
  int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() ? v : 0;
}

// Whether `s` begins with `prefix`, ASCII letters in any case.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

std::size_t Digits(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return n;
}

// The first "/channels/<digits>" (any case) at 100 or above, else the first
// "/ch<digits>/main" or "/ch<digits>/sub": their streaming id; else 0.
std::int64_t StreamIDOfPath(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::string_view rest = path.substr(i);
    if (!HasPrefixFold(rest, "/channels/")) continue;
    const std::size_t n = Digits(rest.substr(10));
    if (n == 0) continue;
    // "/channels/401" gives 401. A number below 100, or one too long for an int and so read as 0,
    // ends this search and leaves the "/ch" form to be tried.
    if (const std::int64_t id = SmallNumber(std::string(rest.substr(10, n))); id >= 100) return id;
    break;  // only the first match counts
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::string_view rest = path.substr(i);
    if (!HasPrefixFold(rest, "/ch")) continue;
    const std::size_t n = Digits(rest.substr(3));
    // The digits must be followed by a slash. This also passes over "/channels/", where "/ch"
    // matches but no digit comes next.
    if (n == 0 || rest.size() <= 3 + n || rest[3 + n] != '/') continue;
    const std::string_view kind = rest.substr(4 + n);
    const bool sub = HasPrefixFold(kind, "sub");
    if (!sub && !HasPrefixFold(kind, "main")) continue;
    // Builds the id as channel times 100 plus 1 for main or 2 for sub: "/ch2/main" gives 201 and
    // "/CH3/Sub/av_stream" gives 302.
    return SmallNumber(std::string(rest.substr(3, n))) * 100 + (sub ? 2 : 1);
  }
  return 0;
}

// The "opt" list of the first direct child of that name.
std::vector<std::string> OptList(const XmlNode& element, std::string_view child) {
  std::vector<std::string> out;
  const XmlNode* c = element.Child(child);
  if (!c) return out;
  const std::string opt = c->Attr("opt");
  std::size_t start = 0;
  while (start <= opt.size()) {
    // Without a further comma find returns npos, which min turns into the end of the text; start
    // then passes the size and the loop ends after the last item.
    const std::size_t comma = std::min(opt.find(',', start), opt.size());
    const std::string_view item = TrimSpace(std::string_view(opt).substr(start, comma - start));
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

std::string Upper(std::string s) {
  // The parameter is an unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Anything but "CBR", a missing element included, counts as variable rate, so reading and writing
// then use vbrUpperCap.
bool IsCBR(const XmlNode& video) { return EqualFold(ChildText(video, "videoQualityControlType"), "CBR"); }

// The id goes into the path as it stands. GoTo and DeletePreset check it with Integer first, and
// SavePreset passes a number it has formatted itself.
std::string PresetPath(std::int64_t channel, std::string_view id) {
  return fmt::format("/ISAPI/PTZCtrl/channels/{}/presets/{}", channel, id);
}
std::string StreamPathOf(std::int64_t id) { return fmt::format("/ISAPI/Streaming/channels/{}", id); }

}  // namespace

// Ties the parsed values to the document they came from. SetStreams edits xml in place and needs
// the id and the key-frame range of that same read.
struct HikvisionDriver::Stream {
  std::int64_t id = 0;
  XmlNode xml;  // the settings document as the camera sent it
  StreamVideo video;
  std::int64_t gov_min = 0, gov_max = 0;  // key-frame distance range; 0, 0 when unknown
};

std::string ProbeBase(std::string_view host, int port) {
  // The scheme hangs on the port number alone, and the port is written out even for 443.
  return fmt::format("{}://{}", port == 443 ? "https" : "http", JoinHostPort(host, std::to_string(port)));
}

// The main id is rebuilt from the channel, so a main path naming 102 still gives 101. A sub id
// found in the URL is kept as it is, such as 403; otherwise it is the channel times 100 plus 2.
HikvisionStreamIDs HikvisionStreamIDsOf(std::string_view main_path, std::string_view sub_url) {
  HikvisionStreamIDs ids;
  const std::int64_t main_id = StreamIDOfPath(main_path);
  ids.channel = main_id < 1 ? 1 : main_id / 100;
  ids.main = ids.channel * 100 + 1;
  const std::int64_t sub_id = StreamIDOfPath(StreamPath(sub_url));
  ids.sub = sub_id >= 1 ? sub_id : ids.channel * 100 + 2;
  return ids;
}

// Leaves channel, streams, model and firmware at their defaults; OpenHikvision sets them once the
// camera has answered.
HikvisionDriver::HikvisionDriver(std::string host, int port, std::string username, std::string password)
    : client_(CameraHTTPClient()),
      username_(std::move(username)),
      password_(std::move(password)),
      base_(ProbeBase(host, port)),
      port_(port) {}

// Defined here because the header only declares HttpClient, and unique_ptr needs the complete type
// to delete it.
HikvisionDriver::~HikvisionDriver() = default;

Result<std::unique_ptr<HikvisionDriver>> OpenHikvision(const Context& ctx, const std::string& host, int port,
                                                       const std::string& main_path, const std::string& sub_url,
                                                       const std::string& username, const std::string& password) {
  auto d = std::make_unique<HikvisionDriver>(host, port, username, password);
  HttpReply reply;
  {
    // The five seconds cover this first request; later operations run under the context their
    // caller passes.
    auto [limited, cancel] = WithTimeout(ctx, 5s);
    const LoginClient login{d->client_.get(), d->username_, d->password_};
    // Calls the login client directly instead of Isapi, since an odd answer here must become
    // ErrNotThisProtocol. A refused login leaves at this line with its own error, before the reply
    // is looked at.
    ORVANE_TRY(login.Do(limited, "GET", d->base_ + "/ISAPI/System/deviceInfo", "", "", reply));
  }
  auto doc = ReadXml(reply.body);
  if (reply.status != 200 || !doc || doc->Name.Local != "DeviceInfo") return Fail(ErrNotThisProtocol);
  d->model = ChildText(*doc, "model");
  d->firmware = ChildText(*doc, "firmwareVersion");
  const HikvisionStreamIDs ids = HikvisionStreamIDsOf(main_path, sub_url);
  d->channel = ids.channel;
  // A zero id marks the sub stream as absent, and AllStreams then skips it.
  d->streams = {ids.main, sub_url.empty() ? 0 : ids.sub};
  return d;
}

Result<std::optional<XmlNode>> HikvisionDriver::Isapi(const Context& ctx, std::string_view method,
                                                       std::string_view path, std::string_view body) {
  // An empty body stays empty, without the XML declaration; reads, deletes and preset recalls are
  // sent that way.
  const std::string payload = body.empty() ? std::string() : std::string(kXmlDeclaration) + std::string(body);
  HttpReply reply;
  const LoginClient login{client_.get(), username_, password_};
  ORVANE_TRY(login.Do(ctx, method, base_ + std::string(path), "application/xml", payload, reply));
  auto doc = ReadXml(reply.body);
  // A ResponseStatus document is judged before the HTTP status, because a camera can refuse inside
  // a 200 reply.
  if (doc && doc->Name.Local == "ResponseStatus") {
    const std::string status = ChildText(*doc, "statusCode"), sub = ChildText(*doc, "subStatusCode");
    // Codes 1 and 7 both count as success, whatever the HTTP status.
    if (status == "1" || status == "7") return std::optional<XmlNode>(std::move(*doc));
    if (EqualFold(sub, "notSupport") || reply.status == 404) return Fail(ErrUnsupported);
    std::string reason = "the camera refused: " + ChildText(*doc, "statusString");
    if (!sub.empty()) reason += " (" + sub + ")";
    return Fail(RejectedError(std::move(reason)));
  }
  if (reply.status == 404) return Fail(ErrUnsupported);
  if (reply.status >= 200 && reply.status < 300) {
    // Success without a document is an empty optional inside a good Result, so callers that read
    // the document must check both levels.
    if (!doc) return std::optional<XmlNode>();
    return std::optional<XmlNode>(std::move(*doc));
  }
  return Fail(RejectedError(fmt::format("the camera answered HTTP {}", reply.status)));
}

DeviceInfo HikvisionDriver::Info() { return {.Vendor = "hikvision", .Port = port_, .Model = model, .Firmware = firmware}; }

// A camera that reports its PTZ capabilities as unsupported still gets a valid answer, with pan,
// tilt, zoom and presets left off. Other failures are passed on as errors.
Result<control::Features> HikvisionDriver::Features(const Context& ctx) {
  control::Features f{.Protocol = "hikvision", .Speed = true, .PresetNaming = "onvif"};
  auto caps = Isapi(ctx, "GET", fmt::format("/ISAPI/PTZCtrl/channels/{}/capabilities", channel), "");
  if (!caps && Is(caps.error(), ErrUnsupported)) return f;
  if (!caps) return Fail(caps.error());
  if (!*caps) return f;
  const XmlNode& doc = **caps;
  f.PanTilt = Descendant(doc, "ContinuousPanTiltSpace") != nullptr;
  f.Zoom = Descendant(doc, "ContinuousZoomSpace") != nullptr;
  const XmlNode* max = Descendant(doc, "maxPresetNum");
  // The element alone isn't enough: a maximum of 0 means no presets.
  f.Presets = max && OnvifNumber(max->TrimmedText()) > 0;
  return f;
}

// Sends all three axes in one command, so an axis given as 0 is told to stand still. Start keeps
// the values within -100 to 100, and Stop sends three zeros.
Status HikvisionDriver::Move(const Context& ctx, int pan, int tilt, int zoom) {
  const std::string body = fmt::format(
      "<PTZData version=\"2.0\" xmlns=\"{}\"><pan>{}</pan><tilt>{}</tilt><zoom>{}</zoom></PTZData>",
      kHikvisionNamespace, pan, tilt, zoom);
  ORVANE_TRY(Isapi(ctx, "PUT", fmt::format("/ISAPI/PTZCtrl/channels/{}/continuous", channel), body));
  return {};
}

// Turns a speed from 0 to 1 into a percentage: 0.25 becomes 25 and 7 is cut to 100. Zero or a
// negative speed stands for half speed, 50.
Status HikvisionDriver::Start(const Context& ctx, const Action& action, double speed) {
  // NaN falls to the lower bound with the comparisons below.
  double scaled = std::round((speed > 0 ? speed : 0.5) * 100);
  // A tiny speed such as 0.004 rounds to 0, which would mean stop, so it is raised to 1.
  if (!(scaled >= 1)) scaled = 1;
  if (scaled > 100) scaled = 100;
  const int v = static_cast<int>(scaled);
  if (action.Kind == "move") {
    const std::string dir = ToLower(action.Direction);
    // The direction is searched for words, so "downRight" at full speed gives pan 100 and tilt
    // -100. Right and up are positive.
    const int pan = dir.find("right") != std::string::npos ? v : dir.find("left") != std::string::npos ? -v : 0;
    const int tilt = dir.find("down") != std::string::npos ? -v : dir.find("up") != std::string::npos ? v : 0;
    return Move(ctx, pan, tilt, 0);
  }
  if (action.Kind == "zoomIn") return Move(ctx, 0, 0, v);
  if (action.Kind == "zoomOut") return Move(ctx, 0, 0, -v);
  return Fail(ErrUnsupported);
}

// Accepts the same kinds as Start and halts all axes, whichever of them was moving.
Status HikvisionDriver::Stop(const Context& ctx, const Action& action) {
  if (action.Kind == "move" || action.Kind == "zoomIn" || action.Kind == "zoomOut") return Move(ctx, 0, 0, 0);
  return Fail(ErrUnsupported);
}

Result<std::vector<Preset>> HikvisionDriver::Presets(const Context& ctx) {
  ORVANE_TRY_ASSIGN(auto doc, Isapi(ctx, "GET", fmt::format("/ISAPI/PTZCtrl/channels/{}/presets", channel), ""));
  std::vector<Preset> out;
  if (!doc) return out;
  for (const XmlNode* p : doc->ChildrenNamed("PTZPreset")) {
    // A preset without an enabled element is taken to be in use; one that has it must say "true".
    if (const XmlNode* enabled = p->Child("enabled"); enabled && enabled->TrimmedText() != "true") continue;
    out.push_back({.ID = ChildText(*p, "id"), .Name = ChildText(*p, "presetName")});
  }
  return out;
}

Status HikvisionDriver::GoTo(const Context& ctx, const Preset& preset) {
  // The id becomes part of the request path, so text that isn't a plain integer is refused before
  // anything is sent.
  if (!Integer(preset.ID)) return Fail(RejectedError("no such preset"));
  ORVANE_TRY(Isapi(ctx, "PUT", PresetPath(channel, preset.ID) + "/goto", ""));
  return {};
}

// Overwrites the slot of an existing preset, or else takes the lowest free one from 1 to 32.
// Presets leaves out disabled entries, so their slots count as free: with 1, 2 and 4 listed, the
// new preset gets 3.
Result<Preset> HikvisionDriver::SavePreset(const Context& ctx, const std::string& name,
                                           const std::optional<Preset>& existing) {
  std::int64_t id = 0;
  if (existing) {
    // An unreadable id becomes 0 and ends in the same refusal as a full list.
    id = Integer(existing->ID).value_or(0);
  } else {
    ORVANE_TRY_ASSIGN(const auto listed, Presets(ctx));
    for (std::int64_t candidate = 1; candidate <= 32 && id == 0; ++candidate) {
      const std::string text = std::to_string(candidate);
      if (std::none_of(listed.begin(), listed.end(), [&](const Preset& p) { return p.ID == text; })) id = candidate;
    }
  }
  if (id < 1) return Fail(RejectedError("no free preset slot"));
  // The name is escaped for the XML body, while the returned preset carries it unescaped.
  const std::string body =
      fmt::format("<PTZPreset version=\"2.0\" xmlns=\"{}\"><id>{}</id><presetName>{}</presetName></PTZPreset>",
                  kHikvisionNamespace, id, XmlEscape(name));
  ORVANE_TRY(Isapi(ctx, "PUT", PresetPath(channel, std::to_string(id)), body));
  return Preset{.ID = std::to_string(id), .Name = name};
}

Status HikvisionDriver::DeletePreset(const Context& ctx, const Preset& preset) {
  if (!Integer(preset.ID)) return Fail(RejectedError("no such preset"));
  ORVANE_TRY(Isapi(ctx, "DELETE", PresetPath(channel, preset.ID), ""));
  return {};
}

// Reading these features succeeds with empty results, whereas changing or opening them fails with
// ErrUnsupported.
Result<control::Lens> HikvisionDriver::Lens(const Context&) { return control::Lens{}; }
Result<std::vector<Setting>> HikvisionDriver::Settings(const Context&) { return std::vector<Setting>{}; }
Status HikvisionDriver::SetLens(const Context&, const std::string&, std::int64_t) { return Fail(ErrUnsupported); }
Status HikvisionDriver::Change(const Context&, const Setting&) { return Fail(ErrUnsupported); }
Result<std::unique_ptr<Talker>> HikvisionDriver::OpenTalk(const Context&) { return Fail(ErrUnsupported); }

// Makes two requests. The settings document is required; the capabilities that follow only add
// choices and limits, so their failure is ignored.
Result<HikvisionDriver::Stream> HikvisionDriver::ReadStream(const Context& ctx, const std::string& name,
                                                            std::int64_t id) {
  ORVANE_TRY_ASSIGN(auto doc, Isapi(ctx, "GET", StreamPathOf(id), ""));
  // Later code here and in SetStreams dereferences the Video child without a check and relies on
  // this one.
  if (!doc || !doc->Child("Video")) return Fail(ErrUnsupported);
  Stream s{.id = id, .xml = std::move(*doc)};
  const XmlNode& video = *s.xml.Child("Video");
  StreamVideo& v = s.video;
  const bool cbr = IsCBR(video);
  v.Stream = name;
  v.Codec = CodecName(ChildText(video, "videoCodecType"));
  v.Width = ChildNumber(video, "videoResolutionWidth");
  v.Height = ChildNumber(video, "videoResolutionHeight");
  // The camera counts frame rates in hundredths of a frame per second.
  v.FrameRate = ChildNumber(video, "maxFrameRate") / 100;
  // Reads the bit rate from the element that belongs to the control mode in force; the choices
  // below and the write in SetStreams pick it the same way.
  v.BitRate = ChildNumber(video, cbr ? "constantBitRate" : "vbrUpperCap");
  const std::int64_t g = ChildNumber(video, "GovLength");
  // Key-frame distance over frame rate, in seconds rounded to hundredths: 33 frames at 25 per
  // second give 1.32. Without a whole frame rate of at least 1 the interval stays unset, which
  // also avoids a division by zero.
  if (g >= 1 && v.FrameRate >= 1)
    v.KeyInterval = std::round(static_cast<double>(g) * 100 / static_cast<double>(v.FrameRate)) / 100;

  auto caps_doc = Isapi(ctx, "GET", StreamPathOf(id) + "/capabilities", "");
  const XmlNode* caps = caps_doc && *caps_doc ? (**caps_doc).Child("Video") : nullptr;
  if (caps) {
    std::vector<std::string> codecs;
    for (const auto& item : OptList(*caps, "videoCodecType")) {
      std::string c = CodecName(item);
      if (!c.empty() && std::find(codecs.begin(), codecs.end(), c) == codecs.end()) ModeList::Append(codecs, c);
    }
    std::vector<std::int64_t> rates;
    for (const auto& item : OptList(*caps, "maxFrameRate")) {
      const std::int64_t n = OnvifNumber(item);
      // Keeps whole rates: 2500 becomes 25, while 1250 and 50 are dropped.
      if (n >= 100 && n % 100 == 0) ModeList::Append(rates, n / 100);
    }
    std::vector<std::int64_t> bitrates;
    if (const XmlNode* b = caps->Child(cbr ? "constantBitRate" : "vbrUpperCap"))
      bitrates = BitrateLadder(OnvifNumber(b->Attr("min")), OnvifNumber(b->Attr("max")));
    if (const XmlNode* gov = caps->Child("GovLength")) {
      s.gov_min = OnvifNumber(gov->Attr("min"));
      s.gov_max = OnvifNumber(gov->Attr("max"));
    }
    std::vector<std::int64_t> intervals;
    // The range is offered only if the current distance lies inside it. SetStreams makes the same
    // test before it clamps a new distance.
    if (g >= 1 && s.gov_max >= 1 && g >= s.gov_min && g <= s.gov_max) {
      v.KeyFramesMin = s.gov_min;
      v.KeyFramesMax = s.gov_max;
      intervals = KeyIntervalChoices();
    }
    const auto widths = OptList(*caps, "videoResolutionWidth"), heights = OptList(*caps, "videoResolutionHeight");
    // Widths and heights belong together by position, so lists of different length can't be paired
    // and yield no modes.
    if (widths.size() == heights.size()) {
      ModeList modes;
      std::set<std::pair<std::int64_t, std::int64_t>> seen;
      for (std::size_t i = 0; i < widths.size(); ++i) {
        const std::int64_t w = OnvifNumber(widths[i]), h = OnvifNumber(heights[i]);
        // insert reports false for a size already seen, so a repeated pair is listed once.
        if (w < 1 || h < 1 || !seen.insert({w, h}).second) continue;
        StreamMode* m = modes.Add(w, h);
        if (!m) break;
        // The capabilities describe the stream as a whole, so each size gets the same codecs,
        // rates and intervals.
        m->Codecs = codecs;
        m->FrameRates = rates;
        m->BitRates = bitrates;
        m->KeyIntervals = intervals;
      }
      v.Modes = modes.Take();
    }
  }
  v.WithCurrent();
  return s;
}

// The main stream comes first, and failing to read it fails the whole call.
Result<std::vector<HikvisionDriver::Stream>> HikvisionDriver::AllStreams(const Context& ctx) {
  std::vector<Stream> out;
  if (streams[0] != 0) {
    ORVANE_TRY_ASSIGN(auto main, ReadStream(ctx, "main", streams[0]));
    out.push_back(std::move(main));
  }
  // A sub stream the camera will not describe is left out rather than
  // hiding the main stream's settings.
  if (streams[1] != 0) {
    if (auto sub = ReadStream(ctx, "sub", streams[1])) out.push_back(std::move(*sub));
  }
  return out;
}

Result<std::vector<StreamVideo>> HikvisionDriver::Streams(const Context& ctx) {
  ORVANE_TRY_ASSIGN(auto all, AllStreams(ctx));
  std::vector<StreamVideo> out;
  for (auto& s : all) out.push_back(std::move(s.video));
  return out;
}

// Reads the streams afresh, resolves the wanted values against them, then writes and checks one
// stream at a time. An error ends the loop, so the streams after it aren't written.
Status HikvisionDriver::SetStreams(const Context& ctx, const std::vector<StreamVideo>& wanted) {
  ORVANE_TRY_ASSIGN(auto all, AllStreams(ctx));
  std::vector<StreamVideo> current;
  for (const auto& s : all) current.push_back(s.video);
  // Every stream is checked before anything is written.
  std::vector<StreamVideo> resolved;
  for (const StreamVideo& w : wanted) {
    auto named = StreamNamed(current, w);
    if (named.error) return Fail(*named.error);
    resolved.push_back(std::move(named.resolved));
  }
  for (const StreamVideo& r : resolved) {
    auto it = std::find_if(all.begin(), all.end(), [&](const Stream& s) { return s.video.Stream == r.Stream; });
    if (it == all.end()) return Fail(ErrUnsupported);
    Stream& s = *it;
    // Refers into s.xml, so the edits below land in the document that is marshalled.
    XmlNode& video = *s.xml.Child("Video");
    // Only children the camera sent are changed: the document goes back whole.
    auto set = [&](std::string_view child, std::string value) {
      if (XmlNode* c = video.Child(child)) c->SetText(std::move(value));
    };
    // Any other codec value leaves the camera's own text in place.
    if (r.Codec == "h264") set("videoCodecType", "H.264");
    if (r.Codec == "h265") set("videoCodecType", "H.265");
    set("videoResolutionWidth", std::to_string(r.Width));
    set("videoResolutionHeight", std::to_string(r.Height));
    set("maxFrameRate", std::to_string(r.FrameRate * 100));
    set(IsCBR(video) ? "constantBitRate" : "vbrUpperCap", std::to_string(r.BitRate));
    // A missing or zero GovLength is left alone, as there is no distance to convert from.
    if (const std::int64_t n = ChildNumber(video, "GovLength"); n >= 1) {
      std::int64_t distance = KeyFrames(n, s.video.FrameRate, r);
      // Clamps only if the camera's own value fits its stated range; with 1 to 400, a computed 500
      // would be sent as 400.
      if (s.gov_max >= 1 && n >= s.gov_min && n <= s.gov_max) distance = std::clamp(distance, s.gov_min, s.gov_max);
      set("GovLength", std::to_string(distance));
    }
    ORVANE_TRY(Isapi(ctx, "PUT", StreamPathOf(s.id), Marshal(s.xml, "")));
    // A camera can accept the request and still keep its old settings, so codec and size are
    // compared with a fresh read. If that read itself fails, the change still counts as done.
    if (auto back = ReadStream(ctx, r.Stream, s.id)) {
      const StreamVideo& b = back->video;
      if (b.Codec != r.Codec || b.Width != r.Width || b.Height != r.Height)
        return Fail(RejectedError(fmt::format("the camera answered the change but its {} stream stayed {} {}×{}",
                                              r.Stream, Upper(b.Codec), b.Width, b.Height)));
    }
  }
  return {};
}

}  // namespace orvane::control
