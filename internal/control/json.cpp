/*
 * Converts the control records to ordered JSON for the API and decodes four of them, and a list of
 * streams, back from JSON. Encoding writes keys in the order they are added, and leaves some out
 * when the record has no value for them. Decoding hands the scalar fields to a strict object
 * decoder that returns the first failure as a Status. StreamVideo nests StreamMode in both
 * directions, and the list decoder builds on the StreamVideo one.
 */
#include "internal/control/json.hpp"

#include <nlohmann/json.hpp>

#include "internal/base/json.hpp"

namespace orvane::control {
namespace {

json::OrderedJson Position(const LensPosition& p) {
  return json::OrderedJson{{"value", p.Value}, {"min", p.Min}, {"max", p.Max}};
}

}  // namespace

json::OrderedJson ToJSON(const Features& f) {
  return json::OrderedJson{{"protocol", f.Protocol}, {"pan_tilt", f.PanTilt},   {"zoom", f.Zoom},
                           {"focus", f.Focus},       {"presets", f.Presets},    {"speed", f.Speed},
                           {"settings", f.Settings}, {"talk", f.Talk},          {"preset_naming", f.PresetNaming}};
}

json::OrderedJson ToJSON(const Preset& p) {
  json::OrderedJson j{{"id", p.ID}, {"name", p.Name}};
  // The key appears only when true, so a reader has to take a missing "built_in" as false.
  if (p.BuiltIn) j["built_in"] = true;
  return j;
}

json::OrderedJson ToJSON(const Lens& l) {
  // Starting from an explicit object makes a lens with neither position serialize as {} and not as
  // null, which is what a default-constructed value would give.
  json::OrderedJson j = json::OrderedJson::object();
  if (l.Zoom) j["zoom"] = Position(*l.Zoom);
  if (l.Focus) j["focus"] = Position(*l.Focus);
  return j;
}

json::OrderedJson ToJSON(const Setting& s) {
  json::OrderedJson j{{"id", s.ID}, {"kind", s.Kind}, {"on", s.On}};
  // An empty choice or option list drops its key, while "level", "min" and "max" are written even
  // when zero. They are added afterwards to keep their place behind these two.
  if (!s.Choice.empty()) j["choice"] = s.Choice;
  if (!s.Options.empty()) j["options"] = s.Options;
  j["level"] = s.Level;
  j["min"] = s.Min;
  j["max"] = s.Max;
  return j;
}

json::OrderedJson ToJSON(const StreamMode& m) {
  return json::OrderedJson{{"width", m.Width},
                           {"height", m.Height},
                           {"codecs", m.Codecs.empty() ? json::OrderedJson::array() : json::OrderedJson(m.Codecs)},
                           {"frame_rates", m.FrameRates.empty() ? json::OrderedJson::array() : json::OrderedJson(m.FrameRates)},
                           {"bit_rates", m.BitRates.empty() ? json::OrderedJson::array() : json::OrderedJson(m.BitRates)},
                           {"key_intervals",
                            m.KeyIntervals.empty() ? json::OrderedJson::array() : json::OrderedJson(m.KeyIntervals)}};
}

json::OrderedJson ToJSON(const StreamVideo& s) {
  json::OrderedJson j{{"stream", s.Stream},       {"codec", s.Codec},       {"width", s.Width},
                      {"height", s.Height},       {"frame_rate", s.FrameRate}, {"bit_rate", s.BitRate}};
  // Zero stands for not set in these three. A stream with KeyInterval 0 and KeyFramesMin 25 gets
  // "key_frames_min" but no "key_interval".
  if (s.KeyInterval != 0) j["key_interval"] = s.KeyInterval;
  if (s.KeyFramesMin != 0) j["key_frames_min"] = s.KeyFramesMin;
  if (s.KeyFramesMax != 0) j["key_frames_max"] = s.KeyFramesMax;
  // Created as an array up front, because a stream without modes would otherwise serve null here.
  json::OrderedJson modes = json::OrderedJson::array();
  for (const auto& m : s.Modes) modes.push_back(ToJSON(m));
  j["modes"] = std::move(modes);
  return j;
}

Status FromJSON(const json::Json& j, Preset& out) {
  return json::ObjectDecoder(j, true).Field("id", out.ID).Field("name", out.Name).Field("built_in", out.BuiltIn).Finish();
}

Status FromJSON(const json::Json& j, Setting& out) {
  return json::ObjectDecoder(j, true)
      .Field("id", out.ID)
      .Field("kind", out.Kind)
      .Field("on", out.On)
      .Field("choice", out.Choice)
      .Field("options", out.Options)
      .Field("level", out.Level)
      .Field("min", out.Min)
      .Field("max", out.Max)
      .Finish();
}

Status FromJSON(const json::Json& j, StreamMode& out) {
  return json::ObjectDecoder(j, true)
      .Field("width", out.Width)
      .Field("height", out.Height)
      .Field("codecs", out.Codecs)
      .Field("frame_rates", out.FrameRates)
      .Field("bit_rates", out.BitRates)
      .Field("key_intervals", out.KeyIntervals)
      .Finish();
}

Status FromJSON(const json::Json& j, StreamVideo& out) {
  // A working copy, since "modes" is decoded by hand and has to be taken out before the strict
  // decoder sees the object.
  json::Json rest = j;
  // The contains check must come first: operator[] on a const object requires that the key exists.
  if (j.is_object() && j.contains("modes")) {
    const json::Json& modes = j["modes"];
    // A null "modes" is accepted and adds nothing, the same as an empty array.
    if (!modes.is_null()) {
      if (!modes.is_array()) return Fail("json: cannot unmarshal " + json::TypeName(modes) + " into field \"modes\"");
      for (const auto& m : modes) {
        StreamMode mode;
        // The first bad mode ends the decoding, with the modes before it already appended to out.
        ORVANE_TRY(FromJSON(m, mode));
        out.Modes.push_back(std::move(mode));
      }
    }
    // The decoder below has no field for "modes" and would refuse it as an unknown key.
    rest.erase("modes");
  }
  return json::ObjectDecoder(rest, true)
      .Field("stream", out.Stream)
      .Field("codec", out.Codec)
      .Field("width", out.Width)
      .Field("height", out.Height)
      .Field("frame_rate", out.FrameRate)
      .Field("bit_rate", out.BitRate)
      .Field("key_interval", out.KeyInterval)
      .Field("key_frames_min", out.KeyFramesMin)
      .Field("key_frames_max", out.KeyFramesMax)
      .Finish();
}

Status FromJSON(const json::Json& j, std::vector<StreamVideo>& out) {
  // Null counts as an empty list and leaves out as it was. Items are appended, not assigned, so a
  // caller wanting only the decoded streams passes an empty vector.
  if (j.is_null()) return {};
  if (!j.is_array()) return Fail("json: cannot unmarshal " + json::TypeName(j) + " into a list of streams");
  for (const auto& item : j) {
    StreamVideo s;
    ORVANE_TRY(FromJSON(item, s));
    out.push_back(std::move(s));
  }
  return {};
}

}  // namespace orvane::control
