// The Reolink driver's settings, streams, events, talk and clock.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/control/baichuan.hpp"
#include "internal/control/clock.hpp"
#include "internal/control/reolink.hpp"
#include "internal/control/reolink_internal.hpp"
#include "internal/control/toolkit.hpp"

namespace orvane::control {

using Json = nlohmann::json;
using nlohmann::ordered_json;
using reolink::Int;
using reolink::Member;
using reolink::WholeNumber;

namespace {

// Ties a setting's id to the command that reports it and to the member of the answer that Settings
// keeps. "siren" has no row: it is an action, with no state to read.
struct SettingCommand {
  std::string_view id, read, key;  // an empty key: the whole answer
};
// Rows that share a read command must share the key too, because Settings stores one object per
// command, picked with the key of the first row it meets.
constexpr SettingCommand kSettingCommands[] = {
    {"floodlight", "GetWhiteLed", "WhiteLed"}, {"floodlightBrightness", "GetWhiteLed", "WhiteLed"},
    {"infrared", "GetIrLights", "IrLights"},   {"dayNight", "GetIsp", "Isp"},
    {"statusLight", "GetPowerLed", "PowerLed"}, {"speakerVolume", "GetAudioCfg", "AudioCfg"},
    {"recordAudio", "GetEnc", "Enc"},          {"autoTracking", "GetAiCfg", ""},
};

using Words = std::pair<std::string_view, std::string_view>;  // system word, camera word
// "on" is listed so that a camera reporting it can be shown and Change can send it, though
// Settings offers "auto" and "off" alone as options.
constexpr Words kOnOffAuto[] = {{"auto", "Auto"}, {"on", "On"}, {"off", "Off"}};
constexpr Words kDayNight[] = {{"auto", "Auto"}, {"color", "Color"}, {"blackWhite", "Black&White"}};

// Turns a camera word into a system word for Settings. A missing value, one that is not a string
// and a word outside the table all give none, and the setting is then left out.
template <std::size_t N>
std::optional<std::string> OptionFor(const Words (&table)[N], const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  for (const auto& [system, camera] : table)
    if (EqualFold(camera, value->get<std::string>())) return std::string(system);
  return std::nullopt;
}

// The way back, for Change, with an exact match on the system word: "blackWhite" gives
// "Black&White", while "night" gives none, which Change turns into ErrUnsupported before it sends
// anything.
template <std::size_t N>
std::optional<std::string> CameraWord(const Words (&table)[N], std::string_view choice) {
  for (const auto& [system, camera] : table)
    if (system == choice) return std::string(camera);
  return std::nullopt;
}

// Takes a null object so that Settings can hand over a failed read unchecked: that, a missing
// member and a wrong type all end in the same null. The pointer leads into `object` and must not
// outlive it.
const Json* NumberAt(const Json* object, std::string_view key) {
  const Json* v = object != nullptr ? Member(*object, key) : nullptr;
  return v != nullptr && v->is_number() ? v : nullptr;
}
const Json* TextAt(const Json* object, std::string_view key) {
  const Json* v = object != nullptr ? Member(*object, key) : nullptr;
  return v != nullptr && v->is_string() ? v : nullptr;
}

// One stream of GetEnc's value; none when a field has another type.
struct Enc {
  std::int64_t width = 0, height = 0, frameRate = 0, bitRate = 0, gop = 0;
  std::string vType;
};
// A type error is collected by the decoder and checked once, at Finish. A width sent as the text
// "640" therefore gives none, and Streams leaves out that stream but keeps the other.
std::optional<Enc> DecodeEnc(const Json* entry) {
  if (entry == nullptr) return std::nullopt;
  Enc e;
  json::ObjectDecoder d(*entry);
  d.Field("width", e.width).Field("height", e.height).Field("vType", e.vType).Field("frameRate", e.frameRate);
  d.Field("bitRate", e.bitRate).Field("gop", e.gop);
  if (!d.Finish()) return std::nullopt;
  return e;
}

// One allowed mode of a stream in GetEnc's range.
struct EncRange {
  std::int64_t width = 0, height = 0;
  std::vector<std::string> codecs;
  std::vector<std::int64_t> frameRates, bitRates;
  std::int64_t gop_min = 0, gop_max = 0;
};
// One field of a wrong type drops the whole mode; Streams then skips it and goes on with the next
// element of the range.
std::optional<EncRange> DecodeEncRange(const Json* entry) {
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  EncRange r;
  // Taken as raw JSON first, since its two bounds need a decoder of their own. With a null here
  // both bounds stay 0, and Streams finds no key interval in the range.
  Json gop = Json::object();
  json::ObjectDecoder d(*entry);
  d.Field("width", r.width).Field("height", r.height).Field("frameRate", r.frameRates).Field("bitRate", r.bitRates);
  d.Field("gop", gop);
  if (!d.Finish() || !(gop.is_object() || gop.is_null())) return std::nullopt;
  if (gop.is_object()) {
    json::ObjectDecoder g(gop);
    g.Field("min", r.gop_min).Field("max", r.gop_max);
    if (!g.Finish()) return std::nullopt;
  }
  // Read by hand because the codec comes either as a list or as one plain string. A name that
  // CodecName answers with an empty string is passed over without losing the mode, but a list
  // element that is not a string drops it.
  const Json* vtype = Member(*entry, "vType");
  if (vtype != nullptr && vtype->is_array()) {
    for (const Json& t : *vtype) {
      if (!t.is_string()) return std::nullopt;
      if (std::string c = CodecName(t.get<std::string>()); !c.empty()) r.codecs.push_back(std::move(c));
    }
  } else if (vtype != nullptr && vtype->is_string()) {
    if (std::string c = CodecName(vtype->get<std::string>()); !c.empty()) r.codecs.push_back(std::move(c));
  }
  return r;
}

// Whole seconds of a key interval; 0 for none or one past what a camera takes.
std::int64_t WholeSeconds(double seconds) {
  // The bounds are checked before the cast, since converting a double that does not fit an int64
  // is undefined. 3.9 gives 3 and 0.5 gives 0, on which SetStreams sends no interval.
  if (!std::isfinite(seconds) || seconds < 1 || seconds > 1e9) return 0;
  return static_cast<std::int64_t>(seconds);
}

}  // namespace

// ---- settings

Result<std::vector<Setting>> ReolinkDriver::Settings(const Context& ctx) {
  // Works in two passes: first the read commands are sent and their objects kept, then the
  // settings are built from them in the order of `ids`. Without the abilities the call fails; a
  // failed or malformed read costs just the settings it holds.
  ORVANE_TRY_ASSIGN(const ReolinkAbilities abilities, Abilities(ctx));
  const std::vector<std::string> ids = ReolinkSettingIDs(abilities);
  // Each read command once per call, however many settings it holds.
  std::map<std::string, std::optional<Json>, std::less<>> objects;
  for (const std::string& id : ids) {
    auto row = std::find_if(std::begin(kSettingCommands), std::end(kSettingCommands),
                            [&](const SettingCommand& c) { return c.id == id; });
    if (row == std::end(kSettingCommands) || objects.contains(row->read)) continue;
    // The map entry is made before the request, so a command that fails is remembered too. With
    // "floodlight" and "floodlightBrightness" both present, a refused GetWhiteLed is sent once,
    // not twice.
    std::optional<Json>& kept = objects[std::string(row->read)];
    auto raw = api.Value(ctx, std::string(row->read), {{"channel", channel}});
    if (!raw) continue;  // the settings it holds are left out
    auto value = json::Parse(raw->empty() ? "null" : *raw);
    if (!value) continue;
    // Both branches store a value that outlives this round of the loop, by move or by copy, since
    // `value` itself ends with it.
    if (row->key.empty()) {
      kept = std::move(*value);
    } else if (const Json* entry = Member(*value, row->key); entry != nullptr && entry->is_object()) {
      kept = *entry;
    }
  }
  // Null both for a command that was not asked and for one that gave nothing usable. The pointers
  // stay valid through the second pass because the map is no longer changed.
  auto object = [&](std::string_view command) -> const Json* {
    auto it = objects.find(command);
    return it == objects.end() || !it->second ? nullptr : &*it->second;
  };

  std::vector<Setting> out;
  for (const std::string& id : ids) {
    if (id == "siren") {
      out.push_back({.ID = id, .Kind = "action"});
    } else if (id == "dayNight") {
      if (auto c = OptionFor(kDayNight, TextAt(object("GetIsp"), "dayNight")))
        out.push_back({.ID = id, .Kind = "choice", .Choice = *c, .Options = {"auto", "color", "blackWhite"}});
    } else if (id == "infrared") {
      // The choice may be "on" although the options do not list it: it reports what the camera
      // said, not what can be picked.
      if (auto c = OptionFor(kOnOffAuto, TextAt(object("GetIrLights"), "state")))
        out.push_back({.ID = id, .Kind = "choice", .Choice = *c, .Options = {"auto", "off"}});
    } else if (id == "floodlight") {
      // On means exactly 1 once the fraction is dropped, so 1.7 reads as on and 2 as off. A state
      // sent as text leaves the setting out.
      if (const Json* v = NumberAt(object("GetWhiteLed"), "state"))
        out.push_back({.ID = id, .Kind = "toggle", .On = WholeNumber(*v) == 1});
    } else if (id == "recordAudio") {
      if (const Json* v = NumberAt(object("GetEnc"), "audio"))
        out.push_back({.ID = id, .Kind = "toggle", .On = WholeNumber(*v) == 1});
    } else if (id == "statusLight") {
      // Here the camera sends a word instead of a number, so a state of 1 leaves the setting out.
      if (const Json* v = TextAt(object("GetPowerLed"), "state"))
        out.push_back({.ID = id, .Kind = "toggle", .On = v->get<std::string>() == "On"});
    } else if (id == "autoTracking") {
      if (const Json* v = NumberAt(object("GetAiCfg"), "aiTrack"))
        out.push_back({.ID = id, .Kind = "toggle", .On = WholeNumber(*v) == 1});
    } else if (id == "speakerVolume") {
      if (const Json* v = NumberAt(object("GetAudioCfg"), "volume"))
        out.push_back({.ID = id, .Kind = "level", .Level = WholeNumber(*v), .Min = 0, .Max = 100});
    } else if (id == "floodlightBrightness") {
      // Comes from the same kept object as "floodlight". A brightness of 55.7 is shown as 55.
      if (const Json* v = NumberAt(object("GetWhiteLed"), "bright"))
        out.push_back({.ID = id, .Kind = "level", .Level = WholeNumber(*v), .Min = 0, .Max = 100});
    }
  }
  return out;
}

// Each branch fills in a command and its parameter, and the one send stands at the end. An unknown
// ID or choice returns before it, so a refused change leaves the camera untouched.
Status ReolinkDriver::Change(const Context& ctx, const Setting& s) {
  // Held to the range that Settings announces for both level settings: 150 is sent as 100, and -5
  // as 0.
  const auto level = std::clamp<std::int64_t>(s.Level, 0, 100);
  std::string command;
  ordered_json param;
  // Starts the object named `key` with the channel and returns it for the caller's one field, as
  // in {"Isp":{"channel":0,"dayNight":"Color"}}. Indexing the still null `param` turns it into an
  // object.
  auto object = [&](const char* key) -> ordered_json& {
    param[key]["channel"] = channel;
    return param[key];
  };
  if (s.ID == "siren") {
    command = "AudioAlarmPlay";
    param = {{"channel", channel}, {"alarm_mode", "times"}, {"times", 1}, {"manual_switch", 0}};
  } else if (s.ID == "dayNight") {
    const auto word = CameraWord(kDayNight, s.Choice);
    if (!word) return Fail(ErrUnsupported);
    command = "SetIsp";
    object("Isp")["dayNight"] = *word;
  } else if (s.ID == "infrared") {
    const auto word = CameraWord(kOnOffAuto, s.Choice);
    if (!word) return Fail(ErrUnsupported);
    command = "SetIrLights";
    object("IrLights")["state"] = *word;
  } else if (s.ID == "floodlight") {
    command = "SetWhiteLed";
    object("WhiteLed")["state"] = s.On ? 1 : 0;
  } else if (s.ID == "floodlightBrightness") {
    command = "SetWhiteLed";
    // Sent without "state", so a change of brightness does not also say whether the light is on.
    object("WhiteLed")["bright"] = level;
  } else if (s.ID == "recordAudio") {
    command = "SetEnc";
    object("Enc")["audio"] = s.On ? 1 : 0;
  } else if (s.ID == "statusLight") {
    command = "SetPowerLed";
    object("PowerLed")["state"] = s.On ? "On" : "Off";
  } else if (s.ID == "autoTracking") {
    command = "SetAiCfg";
    // SetAiCfg takes its fields at the top level, without a wrapping object, just as GetAiCfg is
    // read with an empty key.
    param = {{"channel", channel}, {"aiTrack", s.On ? 1 : 0}};
  } else if (s.ID == "speakerVolume") {
    command = "SetAudioCfg";
    object("AudioCfg")["volume"] = level;
  } else {
    return Fail(ErrUnsupported);
  }
  ORVANE_TRY(api.Value(ctx, command, param));
  return {};
}

// ---- talk and events

Result<std::unique_ptr<Talker>> ReolinkDriver::OpenTalk(const Context& ctx) {
  return OpenBaichuanTalk(ctx, api.host(), baichuan_port, api.username(), api.password(), channel);
}

Status ReolinkDriver::WatchEvents(const Context& ctx, const EmitFunc& emit) {
  auto conn = DialBaichuan(ctx, api.host(), baichuan_port, api.username(), api.password());
  // Once the dial succeeds, the Baichuan connection carries the whole watch. When it ends, its
  // result is returned and polling does not take over.
  if (conn) return WatchBaichuanEvents(ctx, std::move(*conn), channel, emit);
  // A dial can also fail because the watch was ended; then the context's error must come back
  // instead of a new round of polling.
  if (ctx.Done()) return ctx.Err();
  // No Baichuan: the HTTP API polled. A camera that refuses the AI state is
  // asked for motion alone for the rest of this watch.
  bool ai = true;
  // `ai` is captured by reference so that a refusal seen in one poll still counts in the next. It
  // belongs to this call, so a new watch asks for the AI state again.
  return PollEvents(ctx, "reolink-api", [this, &ai](const Context& c) -> Result<Detection> {
    ORVANE_TRY_ASSIGN(const std::string md_raw, api.Value(c, "GetMdState", {{"channel", channel}}));
    ORVANE_TRY_ASSIGN(const Json md, reolink::ParseValue("GetMdState", md_raw));
    std::int64_t state = 0;
    {
      const Json object = md.is_null() ? Json::object() : md;  // the decoder keeps a reference
      json::ObjectDecoder d(object);
      d.Field("state", state);
      if (auto st = d.Finish(); !st) return Fail(reolink::Undecodable("GetMdState", st.error()));
    }
    Detection det;
    // Motion is written in both cases, true or false, whereas the AI kinds below are added only
    // when they are active.
    det.kinds["motion"] = state == 1;
    if (!ai) return det;
    auto ai_raw = api.Value(c, "GetAiState", {{"channel", channel}});
    if (!ai_raw) {
      // Tells a refusal by the camera from other errors. A timeout, for one, fails this poll but
      // leaves `ai` true, while a refusal switches it off and the motion already read is still
      // delivered.
      if (!RejectedReason(ai_raw.error())) return Fail(ai_raw.error());
      ai = false;
      return det;
    }
    ORVANE_TRY_ASSIGN(const Json entries, reolink::ParseValue("GetAiState", *ai_raw));
    if (!entries.is_object() && !entries.is_null())
      return Fail(reolink::Undecodable("GetAiState", NewError("not an object")));
    if (entries.is_object()) {
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        std::int64_t alarm = 0, support = 0;
        json::ObjectDecoder d(it.value());
        d.Field("alarm_state", alarm).Field("support", support);
        // Members that are no alarm entry, such as a plain channel number, are skipped and do not
        // fail the poll. So are kinds the camera marks as unsupported, even with their alarm set.
        if (!d.Finish() || support != 1 || alarm != 1) continue;
        if (std::string kind = KindOf(it.key()); !kind.empty()) det.kinds[kind] = true;
      }
    }
    return det;
  }, emit);
}

// ---- streams

Result<std::vector<StreamVideo>> ReolinkDriver::Streams(const Context& ctx) {
  // Uses Call and not Value because the allowed modes come in the reply's Range, beside the
  // current values.
  ORVANE_TRY_ASSIGN(const ReolinkReply reply, api.Call(ctx, "GetEnc", 1, {{"channel", channel}}));
  ORVANE_TRY_ASSIGN(const Json value, reolink::ParseValue("GetEnc", reply.Value));
  const Json* enc = Member(value, "Enc");
  // A null answer, or one without "Enc", passes and leads to an empty list; an answer or an "Enc"
  // of another type is an error.
  if (!value.is_null() && (!value.is_object() || (enc != nullptr && !enc->is_object() && !enc->is_null())))
    return Fail(reolink::Undecodable("GetEnc", NewError("\"Enc\" is not an object")));
  Json ranges = Json::array();
  // The range is optional: if it does not parse, or one element of its list is not an object, the
  // list stays empty and the streams are still returned.
  if (auto range = json::Parse(reply.Range.empty() ? "null" : reply.Range)) {
    const Json* list = Member(*range, "Enc");
    if (list != nullptr && list->is_array() &&
        std::all_of(list->begin(), list->end(), [](const Json& e) { return e.is_object(); }))
      ranges = *list;
  }

  std::vector<StreamVideo> out;
  for (const std::string name : {"main", "sub"}) {
    const std::string key = name + "Stream";
    const auto current = DecodeEnc(enc != nullptr ? Member(*enc, key) : nullptr);
    if (!current || current->width == 0) continue;
    StreamVideo v{.Stream = name,
                  .Codec = CodecName(current->vType),
                  .Width = current->width,
                  .Height = current->height,
                  .FrameRate = current->frameRate,
                  .BitRate = current->bitRate,
                  .KeyInterval = static_cast<double>(current->gop)};
    ModeList modes;
    std::set<std::pair<std::int64_t, std::int64_t>> sizes;
    for (const Json& element : ranges) {
      const auto r = DecodeEncRange(Member(element, key));
      // The first element of a size wins and later ones are ignored. An undecodable element does
      // not claim its size, so a good one further on can still supply it.
      if (!r || r->width == 0 || !sizes.emplace(r->width, r->height).second) continue;
      StreamMode* m = modes.Add(r->width, r->height);
      if (m == nullptr) break;
      for (const std::string& c : r->codecs) ModeList::Append(m->Codecs, c);
      for (std::int64_t f : r->frameRates) ModeList::Append(m->FrameRates, f);
      for (std::int64_t b : r->bitRates) ModeList::Append(m->BitRates, b);
      // Every whole second of the range, but never more values than a list
      // holds (a "max" near 2^31 would build billions): then the low end,
      // where the intervals people choose lie, and the stream's own.
      const std::int64_t low = std::max<std::int64_t>(r->gop_min, 1);
      // The current interval goes in first so that the limit cannot crowd it out. With a range of
      // 1 to 2147483647 and a current 5000, the list holds 5000 and then 1, 2, 3 and so on until
      // it is full.
      const bool own = current->gop >= low && current->gop <= r->gop_max;
      if (own) ModeList::Append(m->KeyIntervals, current->gop);
      for (std::int64_t k = low; k <= r->gop_max && m->KeyIntervals.size() < kMaxListValues; ++k) {
        if (!own || k != current->gop) ModeList::Append(m->KeyIntervals, k);
        if (k == r->gop_max) break;  // no step past the largest number
      }
    }
    v.Modes = modes.Take();
    // Must follow the assignment of Modes, because it adds the stream's current values to them,
    // such as an interval of 2 where the range starts at 10.
    v.WithCurrent();
    out.push_back(std::move(v));
  }
  return out;
}

// Reads the current streams first, because a wanted stream may name just the fields to change; the
// rest is filled in from the camera's own values. The streams then go out together in one SetEnc.
Status ReolinkDriver::SetStreams(const Context& ctx, const std::vector<StreamVideo>& wanted) {
  ORVANE_TRY_ASSIGN(const auto current, Streams(ctx));
  ordered_json enc;
  enc["channel"] = channel;
  // Every stream is checked before anything is sent.
  for (const StreamVideo& w : wanted) {
    const Named named = StreamNamed(current, w);
    if (named.error) return Fail(*named.error);
    const StreamVideo& r = named.resolved;
    ordered_json stream;
    stream["size"] = fmt::format("{}*{}", r.Width, r.Height);
    stream["frameRate"] = r.FrameRate;
    stream["bitRate"] = r.BitRate;
    // A mode of one codec takes no codec: some cameras refuse the key then.
    if (const StreamMode* m = named.current.Mode(r.Width, r.Height); m != nullptr && m->Codecs.size() > 1)
      stream["vType"] = r.Codec;
    // No whole second means no "gop" key, so the command does not mention the interval at all.
    if (const std::int64_t gop = WholeSeconds(r.KeyInterval); gop > 0) stream["gop"] = gop;
    enc[r.Stream + "Stream"] = std::move(stream);
  }
  ORVANE_TRY(api.Value(ctx, "SetEnc", {{"Enc", enc}}));
  return {};
}

// ---- clock

Result<std::string> ReolinkDriver::SyncClock(const Context& ctx, const tz::Zone& zone, Time now) {
  ORVANE_TRY_ASSIGN(const std::string raw, api.Value(ctx, "GetTime", ordered_json::object()));
  // Ordered, and edited in place: members this code does not know go back as the camera sent them.
  auto parsed = json::ParseOrdered(raw.empty() ? "null" : raw);
  // The order of the tests matters: indexing a missing "Time" on this mutable object would insert
  // it. An answer without the object is unsupported, since there is nothing to edit and send back.
  if (!parsed || !parsed->is_object() || !parsed->contains("Time") || !(*parsed)["Time"].is_object())
    return Fail(ErrUnsupported);
  ordered_json time = (*parsed)["Time"];
  // A missing member, or one that is not a number, counts as 0 in the comparison below.
  auto number = [](const ordered_json& object, const char* key) -> std::int64_t {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return 0;
    return WholeNumber(Json(*it));
  };
  const bool has_dst = parsed->contains("Dst");
  const bool camera_dst = has_dst && (*parsed)["Dst"].is_object() && number((*parsed)["Dst"], "enable") == 1;
  const WallTime camera{number(time, "year"), number(time, "mon"), number(time, "day"),
                        number(time, "hour"), number(time, "min"), number(time, "sec")};
  const std::string reason = Differs(number(time, "timeZone"), camera_dst, camera, zone, now);
  // An empty reason means the clock is right: nothing is written and the note is empty.
  if (reason.empty()) return std::string();
  const WantedClock want = WantedClockFor(zone, now);
  // The zone is in seconds with the sign turned round, and it already includes summer time: UTC+2
  // is -7200. That is why the camera's own summer time is switched off below; otherwise it could
  // be applied twice.
  time["timeZone"] = want.zone_value;
  time["year"] = want.wall.year;
  time["mon"] = want.wall.mon;
  time["day"] = want.wall.day;
  time["hour"] = want.wall.hour;
  time["min"] = want.wall.minute;
  time["sec"] = want.wall.sec;
  if (time.contains("isDst")) time["isDst"] = 0;
  ordered_json param;
  param["Time"] = std::move(time);
  // "Dst" goes back only if the camera sent one, with its months and offset as they were and just
  // "enable" changed.
  if (has_dst) {
    ordered_json dst = (*parsed)["Dst"];
    if (dst.is_object()) dst["enable"] = 0;
    param["Dst"] = std::move(dst);
  }
  ORVANE_TRY(api.Value(ctx, "SetTime", param));
  return SetClockNote(zone, now, reason);
}

}  // namespace orvane::control
