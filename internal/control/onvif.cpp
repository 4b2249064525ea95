/*
 * Turns camera-neutral actions into ONVIF SOAP requests and the XML replies into presets, settings
 * and feature flags. OpenONVIF comes first: it starts the client, picks a media profile, a PTZ
 * profile and a video source, and records which abilities the answers show. Later methods consult
 * those fields before sending, and build PTZ and imaging requests through two helpers that put the
 * stored token in front. Snapshots take the media service instead, then fetch the picture over
 * HTTP. If a read during opening got no answer, the incomplete flag makes several methods report
 * that rather than call an ability unsupported.
 */
#include "internal/control/onvif.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "internal/base/address.hpp"
#include "internal/base/text.hpp"
#include "internal/control/toolkit.hpp"

namespace orvane::control {
namespace {

// A direction as unit steps: x grows to the right and y grows upwards. The default of zero on both
// axes means no movement.
struct Vector {
  int x = 0, y = 0;
};
// Built once and shared. The transparent comparator lets a lookup use other string types without
// building a std::string key.
const std::map<std::string, Vector, std::less<>>& OnvifDirections() {
  static const std::map<std::string, Vector, std::less<>> table = {
      {"up", {0, 1}},       {"down", {0, -1}},     {"left", {-1, 0}},     {"right", {1, 0}},
      {"upLeft", {-1, 1}},  {"upRight", {1, 1}},   {"downLeft", {-1, -1}}, {"downRight", {1, -1}},
  };
  return table;
}

// Day/night choice → IrCutFilter value.
constexpr std::pair<std::string_view, std::string_view> kOnvifIrCut[] = {
    {"auto", "AUTO"}, {"color", "ON"}, {"blackWhite", "OFF"}};

// A missing child and an empty one both give "", so callers need only one test.
std::string ChildText(const XmlNode& n, std::string_view name) {
  const XmlNode* c = n.Child(name);
  return c ? c->TrimmedText() : "";
}

// The whole text must be a number: "16" gives 16, while "16 presets", an empty text or a value
// past 64 bits gives 0.
std::int64_t Decimal(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// The namespace is declared as the default one, so unprefixed elements in inner belong to it too.
// Inner is inserted as it stands: callers must escape any text they put there.
std::string Op(std::string_view name, std::string_view space, std::string_view inner) {
  return fmt::format("<{0} xmlns=\"{1}\">{2}</{0}>", name, space, inner);
}

}  // namespace

std::optional<std::string> IrCutOption(const XmlNode& reply) {
  const XmlNode* n = Descendant(reply, "IrCutFilter");
  if (!n) return std::nullopt;
  std::string v = n->TrimmedText();
  // Upper-casing lets "Auto" match "AUTO". The unsigned char parameter matters because toupper is
  // undefined for negative values.
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  for (const auto& [choice, value] : kOnvifIrCut)
    if (v == value) return std::string(choice);
  return std::nullopt;
}

Result<std::unique_ptr<OnvifDriver>> OpenONVIF(const Context& ctx, const std::string& host, int port,
                                               const std::string& username, const std::string& password,
                                               Clock clock) {
  auto d = std::make_unique<OnvifDriver>(std::make_unique<OnvifClient>(host, port, username, password, clock));
  OnvifClient& c = *d->c_;
  // Must come before the other calls: it learns the service addresses that requests go to and the
  // clock offset that the login digest needs.
  ORVANE_TRY(c.Start(ctx, false));
  // A read that fails turns its ability off; one that got no answer (the
  // camera slow, our time up) says nothing about the camera.
  const auto unanswered = [&](const Result<XmlNode>& r) {
    if (!r && (ctx.Done() || IsConnectionError(r.error()))) d->incomplete = true;
  };
  if (auto info = c.Call(ctx, kOnvifDevice, Op("GetDeviceInformation", kOnvifDevice, ""), true)) {
    // The trim removes the joining space when the manufacturer or the model is missing.
    d->model = std::string(TrimSpace(ChildText(*info, "Manufacturer") + " " + ChildText(*info, "Model")));
    d->firmware = ChildText(*info, "FirmwareVersion");
  } else {
    unanswered(info);
  }
  ORVANE_TRY_ASSIGN(XmlNode profiles, c.Call(ctx, kOnvifMedia, Op("GetProfiles", kOnvifMedia, ""), true));
  std::string fallback_source;
  // Kept for cameras whose chosen PTZ profile names no video source, or which have no PTZ profile
  // at all.
  if (const XmlNode* vsc = Descendant(profiles, "VideoSourceConfiguration")) fallback_source = ChildText(*vsc, "SourceToken");
  const auto list = profiles.ChildrenNamed("Profiles");
  // Snapshots need no PTZ, so the first profile serves them even when the loop below settles on
  // another one.
  if (!list.empty()) d->media_profile = list.front()->Attr("token");
  // The first profile with both a PTZ configuration and a token wins. Profile, node and source are
  // taken from that same profile so that they belong together.
  for (const XmlNode* p : list) {
    const XmlNode* ptz = p->Child("PTZConfiguration");
    if (!ptz || p->Attr("token").empty()) continue;
    d->profile = p->Attr("token");
    d->node_token = ChildText(*ptz, "NodeToken");
    if (d->node_token.empty()) d->node_token = ptz->Attr("token");
    if (const XmlNode* vsc = p->Child("VideoSourceConfiguration")) d->source = ChildText(*vsc, "SourceToken");
    break;
  }
  if (d->source.empty()) d->source = fallback_source;
  // Without a profile and a node there is nothing to ask, and pan_tilt, zoom and max_presets keep
  // their defaults of false and 0.
  if (!d->profile.empty() && !d->node_token.empty()) {
    auto node = c.Call(ctx, kOnvifPTZ,
                       Op("GetNode", kOnvifPTZ, "<NodeToken>" + XmlEscape(d->node_token) + "</NodeToken>"), true);
    unanswered(node);
    if (node) {
      // Only the continuous velocity spaces count, because Start moves the camera with
      // ContinuousMove alone.
      if (const XmlNode* spaces = Descendant(*node, "SupportedPTZSpaces")) {
        d->pan_tilt = spaces->Child("ContinuousPanTiltVelocitySpace") != nullptr;
        if (const XmlNode* z = spaces->Child("ContinuousZoomVelocitySpace"))
          d->zoom = ChildText(*z, "URI").find("/ZoomSpaces/") != std::string::npos;
      }
      // A missing or unreadable maximum ends as 0, which Features and Presets take as no presets.
      if (const XmlNode* max = Descendant(*node, "MaximumNumberOfPresets")) d->max_presets = Decimal(max->TrimmedText());
    }
  }
  if (c.Has(kOnvifImaging) && !d->source.empty()) {
    const std::string token = "<VideoSourceToken>" + XmlEscape(d->source) + "</VideoSourceToken>";
    // Focus is asked about only when a PTZ profile was found; otherwise it stays off.
    if (!d->profile.empty()) {
      auto opts = c.Call(ctx, kOnvifImaging, Op("GetMoveOptions", kOnvifImaging, token), true);
      unanswered(opts);
      if (opts) d->focus = Descendant(*opts, "Continuous") != nullptr;
    }
    auto settings = c.Call(ctx, kOnvifImaging, Op("GetImagingSettings", kOnvifImaging, token), true);
    unanswered(settings);
    // The current value has to be one the table knows. A reply without IrCutFilter, or with
    // another value, leaves the day/night setting off.
    if (settings) d->day_night = IrCutOption(*settings).has_value();
  }
  return d;
}

// Answers from the fields filled while opening, without a request.
DeviceInfo OnvifDriver::Info() {
  return DeviceInfo{.Vendor = "onvif", .Port = c_->port(), .Model = model, .Firmware = firmware};
}

// Fails as a whole when incomplete, so a caller never takes half-read flags for the camera's real
// abilities. Speed follows pan_tilt because Start sends zoom and focus moves at a fixed 0.50.
Result<control::Features> OnvifDriver::Features(const Context&) {
  // Every ability comes from what the camera answered while opening.
  if (incomplete) return Fail(PartlyAnswered());
  return control::Features{.Protocol = "onvif",
                           .PanTilt = pan_tilt,
                           .Zoom = zoom,
                           .Focus = focus,
                           .Presets = !profile.empty() && max_presets >= 1,
                           .Speed = pan_tilt,
                           .Settings = day_night,
                           .Talk = false,
                           .PresetNaming = "onvif"};
}

// Refuses before sending when no PTZ profile was found. The profile token goes first and inner,
// already escaped by the caller, follows it.
Result<XmlNode> OnvifDriver::Ptz(const Context& ctx, std::string_view operation, std::string_view inner) {
  if (profile.empty()) return Fail(ErrUnsupported);
  return c_->Call(ctx, kOnvifPTZ,
                  Op(operation, kOnvifPTZ, "<ProfileToken>" + XmlEscape(profile) + "</ProfileToken>" + std::string(inner)),
                  true);
}

// Does not check the source itself. Callers test focus or day_night first, and opening sets those
// only when the source is not empty; a new caller must keep to that.
Result<XmlNode> OnvifDriver::Imaging(const Context& ctx, std::string_view operation, std::string_view inner) {
  return c_->Call(
      ctx, kOnvifImaging,
      Op(operation, kOnvifImaging, "<VideoSourceToken>" + XmlEscape(source) + "</VideoSourceToken>" + std::string(inner)),
      true);
}

// Begins a continuous move and returns without waiting for it to end. No timeout is sent, so
// ending the move is left to Stop or to the camera's own limit.
Status OnvifDriver::Start(const Context& ctx, const Action& action, double speed) {
  // The sign alone tells in from out; the speed argument plays no part here or for focus.
  if (action.Kind == "zoomIn" || action.Kind == "zoomOut") {
    const auto st = Ptz(ctx, "ContinuousMove",
                        fmt::format("<Velocity><tt:Zoom x=\"{}\"/></Velocity>", action.Kind == "zoomIn" ? "0.50" : "-0.50"));
    if (!st) return Fail(st.error());
    return {};
  }
  if (action.Kind == "focusFar" || action.Kind == "focusNear") {
    if (!focus) return Fail(incomplete ? PartlyAnswered() : ErrUnsupported);
    const auto st = Imaging(ctx, "Move",
                            fmt::format("<Focus><tt:Continuous><tt:Speed>{}</tt:Speed></tt:Continuous></Focus>",
                                        action.Kind == "focusFar" ? "0.50" : "-0.50"));
    if (!st) return Fail(st.error());
    return {};
  }
  // The range becomes 0.1 to 1. The lower bound also keeps a slow move from being rounded to 0.00
  // by the two-decimal format below.
  if (!(speed >= 0.1)) speed = 0.1;  // NaN moves slowly too
  if (speed > 1) speed = 1;
  Vector v;
  // At speed 0.5, "upLeft" is {-1, 1} and is sent as x="-0.50" y="0.50". A direction not in the
  // table leaves both components at 0.00.
  if (auto it = OnvifDirections().find(action.Direction); it != OnvifDirections().end()) v = it->second;
  // "-0.00" would be a negative zero on the wire: keep it plain.
  const auto component = [&](int unit) { return unit == 0 ? std::string("0.00") : fmt::format("{:.2f}", unit * speed); };
  const auto st = Ptz(ctx, "ContinuousMove",
                      fmt::format("<Velocity><tt:PanTilt x=\"{}\" y=\"{}\"/></Velocity>", component(v.x), component(v.y)));
  if (!st) return Fail(st.error());
  return {};
}

// Focus runs through the imaging service and has its own Stop. Every other kind ends both pan/tilt
// and zoom, so the caller's action need not tell them apart.
Status OnvifDriver::Stop(const Context& ctx, const Action& action) {
  if (action.Kind == "focusFar" || action.Kind == "focusNear") {
    // Start refuses focus moves in this case, so there is nothing to stop and success is returned.
    if (!focus) return {};
    const auto st = Imaging(ctx, "Stop", "");
    if (!st) return Fail(st.error());
    return {};
  }
  const auto st = Ptz(ctx, "Stop", "<PanTilt>true</PanTilt><Zoom>true</Zoom>");
  if (!st) return Fail(st.error());
  return {};
}

// An empty list means the camera offers no presets, whereas an error means that this could not be
// learned.
Result<std::vector<Preset>> OnvifDriver::Presets(const Context& ctx) {
  std::vector<Preset> out;
  if (profile.empty() || max_presets == 0) {
    if (incomplete) return Fail(PartlyAnswered());  // the PTZ node may have gone unread
    return out;
  }
  ORVANE_TRY_ASSIGN(XmlNode reply, Ptz(ctx, "GetPresets", ""));
  for (const XmlNode* p : reply.ChildrenNamed("Preset")) {
    const std::string token = p->Attr("token");
    // GoTo and DeletePreset address a preset by its token, so an entry without one would be of no
    // use.
    if (token.empty()) continue;
    std::string name = ChildText(*p, "Name");
    if (name.empty()) name = "Preset " + token;
    // Worked out before the initializer below, which moves name away ahead of setting BuiltIn. An
    // unnamed preset with token 7 is tested as "Preset 7".
    const bool built_in = BuiltInPresetName(name);
    out.push_back(Preset{.ID = token, .Name = std::move(name), .BuiltIn = built_in});
  }
  return out;
}

// The preset's ID is the camera's token as Presets returned it; the name is not sent.
Status OnvifDriver::GoTo(const Context& ctx, const Preset& preset) {
  const auto st = Ptz(ctx, "GotoPreset", "<PresetToken>" + XmlEscape(preset.ID) + "</PresetToken>");
  if (!st) return Fail(st.error());
  return {};
}

Status OnvifDriver::DeletePreset(const Context& ctx, const Preset& preset) {
  const auto st = Ptz(ctx, "RemovePreset", "<PresetToken>" + XmlEscape(preset.ID) + "</PresetToken>");
  if (!st) return Fail(st.error());
  return {};
}

// Passing an existing preset sends its token, which asks the camera to overwrite that preset;
// without it the camera is asked for a new one.
Result<Preset> OnvifDriver::SavePreset(const Context& ctx, const std::string& name,
                                       const std::optional<Preset>& existing) {
  // Counts bytes before XML escaping, not characters: a letter that takes two bytes in UTF-8
  // counts twice.
  if (name.empty() || name.size() > 31) return Fail(RejectedError("a preset name has 1–31 bytes"));
  std::string inner = "<PresetName>" + XmlEscape(name) + "</PresetName>";
  if (existing) inner += "<PresetToken>" + XmlEscape(existing->ID) + "</PresetToken>";
  ORVANE_TRY_ASSIGN(XmlNode reply, Ptz(ctx, "SetPreset", inner));
  std::string id = ChildText(reply, "PresetToken");
  // The ID comes from the reply, else from the preset being overwritten, else from the name, so it
  // is never empty.
  if (id.empty() && existing) id = existing->ID;
  if (id.empty()) id = name;
  return Preset{.ID = id, .Name = name, .BuiltIn = false};
}

// Reads the value anew on each call, as it may have changed since opening; day_night only tells
// whether asking makes sense.
Result<std::vector<Setting>> OnvifDriver::Settings(const Context& ctx) {
  std::vector<Setting> out;
  if (!day_night) {
    if (incomplete) return Fail(PartlyAnswered());  // the imaging settings may have gone unread
    return out;
  }
  ORVANE_TRY_ASSIGN(XmlNode reply, Imaging(ctx, "GetImagingSettings", ""));
  if (auto choice = IrCutOption(reply))
    out.push_back(Setting{.ID = "dayNight", .Kind = "choice", .Choice = *choice, .Options = {"auto", "color", "blackWhite"}});
  return out;
}

Status OnvifDriver::Change(const Context& ctx, const Setting& setting) {
  if (setting.ID != "dayNight" || !day_night) return Fail(incomplete ? PartlyAnswered() : ErrUnsupported);
  // Goes through the table the other way round from IrCutOption: "blackWhite" is sent as OFF. A
  // choice not listed ends as unsupported with nothing sent.
  for (const auto& [choice, value] : kOnvifIrCut) {
    if (choice != setting.Choice) continue;
    const auto st = Imaging(ctx, "SetImagingSettings",
                            fmt::format("<ImagingSettings><tt:IrCutFilter>{}</tt:IrCutFilter></ImagingSettings>"
                                        "<ForcePersistence>true</ForcePersistence>",
                                        value));
    if (!st) return Fail(st.error());
    return {};
  }
  return Fail(ErrUnsupported);
}

Result<control::Lens> OnvifDriver::Lens(const Context&) { return control::Lens{}; }
Status OnvifDriver::SetLens(const Context&, const std::string&, std::int64_t) { return Fail(ErrUnsupported); }
Result<std::unique_ptr<Talker>> OnvifDriver::OpenTalk(const Context&) { return Fail(ErrUnsupported); }

// Works in two steps: the media service names the picture's address, then the picture is fetched
// with the same login from the host the client was opened with.
Result<std::string> OnvifDriver::Snapshot(const Context& ctx) {
  if (media_profile.empty()) return Fail(ErrUnsupported);
  ORVANE_TRY_ASSIGN(XmlNode reply,
                    c_->Call(ctx, kOnvifMedia,
                             Op("GetSnapshotUri", kOnvifMedia,
                                "<ProfileToken>" + XmlEscape(media_profile) + "</ProfileToken>"),
                             true));
  const XmlNode* uri = Descendant(reply, "Uri");
  auto u = net::ParseURL(uri ? uri->TrimmedText() : "");
  if (!u || u->host.empty()) return Fail(ErrUnsupported);
  // The announced host is never contacted: only its port, scheme, path and query are kept.
  const int port = u->port != 0 ? u->port : u->scheme == "https" ? 443 : 80;
  // The port is the announced one, or else the scheme's default: https without a port gives 443,
  // and an explicit 8080 stays 8080.
  std::string url = u->scheme + "://" + JoinHostPort(c_->host(), std::to_string(port)) + u->path;
  if (u->has_query) url += "?" + u->raw_query;
  return GetJPEGWithLogin(ctx, c_->http(), url, c_->username(), c_->password());
}

}  // namespace orvane::control
