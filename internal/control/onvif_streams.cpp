// Stream settings of the ONVIF driver: which encoder configuration is the
// main and which the sub stream, what each offers, and a change written back
// by editing the configuration the camera reported and sending it whole.
// Media 2 when the camera announces it, else media 1; nothing is cached.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/control/onvif.hpp"
#include "internal/control/onvif_streams.hpp"

namespace orvane::control {
namespace {

// The steps ascend, so a list cut from them ascends too. A range that falls between two steps,
// such as 100 to 120, gives no choice at all.
constexpr std::int64_t kBitrateLadder[] = {64,   128,  256,  384,  512,  768,   1024,  1536, 2048,
                                           3072, 4096, 5120, 6144, 8192, 10240, 12288, 16384};
constexpr std::int64_t kKeyIntervalChoices[] = {1, 2, 3, 4, 5, 6, 8, 10};
// Media 1 gives a frame-rate range; no camera runs faster than this, and a
// range up to 2^31 must not become billions of list entries.
constexpr std::int64_t kMaxFrameRate = 1000;

// The lambda takes an unsigned char because std::toupper is undefined for negative values, which
// bytes above 127 would be where char is signed.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Walks down one child name at a time and gives null as soon as a step is absent. A null start is
// allowed, so callers can chain lookups without testing each level.
const XmlNode* Path(const XmlNode* n, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (!n) return nullptr;
    n = n->Child(name);
  }
  return n;
}
// The same walk on a node that may be changed; SetStream edits the configuration through it.
XmlNode* Path(XmlNode* n, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (!n) return nullptr;
    n = n->Child(name);
  }
  return n;
}

// An absent element, text that is not a number and a real 0 all come back as 0, so callers treat 0
// as "not given".
std::int64_t NumberAt(const XmlNode* n, std::initializer_list<std::string_view> names) {
  const XmlNode* at = Path(n, names);
  return at ? OnvifNumber(at->Text) : 0;
}

// The first attribute of that name without a namespace.
XmlAttr* PlainAttr(XmlNode& n, std::string_view local) {
  for (auto& a : n.Attrs)
    if (a.Name.Space.empty() && a.Name.Local == local) return &a;
  return nullptr;
}

// Keeps the whole configuration element and not just the values read from it, because SetStream
// edits this very node and sends it back.
struct Encoder {
  std::string stream;   // "main", "sub" or empty
  std::string profile;  // token of the profile it was first met in
  XmlNode config;
};

// The media version travels with the list: the tokens were read through that service, and the
// later requests about them must go to the same one.
struct Encoders {
  bool media2 = false;
  std::vector<Encoder> list;
};

std::string Space(bool media2) { return std::string(media2 ? kOnvifMedia2 : kOnvifMedia); }

// Reads only the values now in force. Modes and key-frame fields are left for StreamVideoOf, which
// needs another request for them. A missing element leaves its number at 0.
StreamVideo OnvifStream(const std::string& name, const XmlNode& config) {
  const XmlNode* encoding = config.Child("Encoding");
  return StreamVideo{.Stream = name,
                     .Codec = CodecName(encoding ? encoding->TrimmedText() : ""),
                     .Width = NumberAt(&config, {"Resolution", "Width"}),
                     .Height = NumberAt(&config, {"Resolution", "Height"}),
                     .FrameRate = NumberAt(&config, {"RateControl", "FrameRateLimit"}),
                     .BitRate = NumberAt(&config, {"RateControl", "BitrateLimit"})};
}

}  // namespace

// A refused call and a reply without a Uri both give an empty string. FindEncoders takes that as
// "no match by address" and falls back to the size, so a failure here never fails the listing.
std::string OnvifStreamURI(const Context& ctx, const OnvifClient& c, bool media2, const std::string& profile) {
  const std::string space = Space(media2);
  const std::string token = "<ProfileToken>" + XmlEscape(profile) + "</ProfileToken>";
  const std::string inner =
      media2 ? "<Protocol>RtspUnicast</Protocol>" + token
             : "<StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP</tt:Protocol>"
               "</tt:Transport></StreamSetup>" + token;
  auto reply = c.Call(ctx, space, fmt::format("<GetStreamUri xmlns=\"{}\">{}</GetStreamUri>", space, inner), true);
  if (!reply) return "";
  const XmlNode* uri = Descendant(*reply, "Uri");
  return uri ? StreamPath(uri->TrimmedText()) : "";
}

namespace {

// Collects the distinct encoders, names them in two passes and drops those left without a usable
// name. Only a failed GetProfiles is an error. Each encoder costs one more request, for its
// address.
Result<Encoders> FindEncoders(const Context& ctx, const OnvifDriver& d) {
  const OnvifClient& c = d.client();
  Encoders out{.media2 = c.Has(kOnvifMedia2)};
  const std::string space = Space(out.media2);
  ORVANE_TRY_ASSIGN(XmlNode reply,
                    c.Call(ctx, space,
                           fmt::format("<GetProfiles xmlns=\"{}\">{}</GetProfiles>", space,
                                       out.media2 ? "<Type>VideoEncoder</Type>" : ""),
                           true));
  for (XmlNode& p : reply.Children) {
    if (p.Name.Local != "Profiles") continue;
    // Media 1 has the configuration as a direct child of the profile, while in media 2 it sits
    // deeper, so the whole subtree is searched.
    XmlNode* config = out.media2 ? Descendant(p, "VideoEncoder") : p.Child("VideoEncoderConfiguration");
    if (!config) continue;
    const std::string token = config->Attr("token");
    if (token.empty()) continue;
    // Profiles may share an encoder, and the first one met stands for it. With pA on encX, pB on
    // encY and pC on encX the list holds encX with profile pA and encY with profile pB.
    if (std::any_of(out.list.begin(), out.list.end(), [&](const Encoder& e) { return e.config.Attr("token") == token; }))
      continue;
    out.list.push_back(Encoder{.profile = p.Attr("token"), .config = std::move(*config)});
  }
  // By address first: the recorded URLs name their encoders exactly.
  bool taken[2] = {false, false};
  for (Encoder& e : out.list) {
    const std::string path = OnvifStreamURI(ctx, c, out.media2, e.profile);
    for (int i = 0; i < 2; ++i) {
      // An empty recorded path is passed over, or it would match an encoder whose address could
      // not be read. The `taken` test lets two equal paths work: with "/same" recorded twice, the
      // first encoder becomes main and the second sub.
      if (taken[i] || d.stream_paths[i].empty() || d.stream_paths[i] != path) continue;
      e.stream = i == 0 ? "main" : "sub";
      taken[i] = true;
      break;
    }
  }
  // Then by size, largest first; equal sizes keep profile order.
  std::vector<Encoder*> unnamed;
  // These pointers lead into out.list, so the list must not grow or be reordered until the last
  // name is written.
  for (Encoder& e : out.list)
    if (e.stream.empty()) unnamed.push_back(&e);
  std::stable_sort(unnamed.begin(), unnamed.end(), [](const Encoder* a, const Encoder* b) {
    const StreamVideo sa = OnvifStream("", a->config), sb = OnvifStream("", b->config);
    // Both sides fit 32 bits, as OnvifNumber sees to, so the product can't overflow 64 bits.
    return sa.Width * sa.Height > sb.Width * sb.Height;
  });
  // Each encoder takes the lowest name still free. If the address pass gave away "sub", the
  // largest one left becomes main; once both names are gone the rest stay unnamed.
  for (Encoder* e : unnamed) {
    for (int i = 0; i < 2; ++i) {
      if (taken[i]) continue;
      e->stream = i == 0 ? "main" : "sub";
      taken[i] = true;
      break;
    }
  }
  // A "sub" given by size is dropped here when no sub URL is recorded. The survivors keep profile
  // order, so sub can stand before main in the result.
  std::vector<Encoder> kept;
  for (Encoder& e : out.list)
    if (e.stream == "main" || (e.stream == "sub" && !d.stream_paths[1].empty())) kept.push_back(std::move(e));
  out.list = std::move(kept);
  return out;
}

// Both bounds stay 0 when the camera gives no range, and StreamVideoOf then offers no key
// intervals.
struct Options {
  std::vector<StreamMode> modes;
  std::int64_t min = 0, max = 0;  // key-frame distance range
};

// Appends to `out`. A range of 100 to 1000 gives 128, 256, 384, 512 and 768; a missing range reads
// as 0 to 0 and adds nothing.
void LadderWithin(std::vector<std::int64_t>& out, std::int64_t min, std::int64_t max) {
  for (std::int64_t v : kBitrateLadder)
    if (v >= min && v <= max) out.push_back(v);
}

}  // namespace

std::vector<std::int64_t> BitrateLadder(std::int64_t min, std::int64_t max) {
  std::vector<std::int64_t> out;
  LadderWithin(out, min, max);
  return out;
}

std::vector<std::int64_t> KeyIntervalChoices() {
  return {std::begin(kKeyIntervalChoices), std::end(kKeyIntervalChoices)};
}

namespace {

// Returns empty options instead of an error when the camera refuses, so a stream is still listed
// with its current values.
Options EncoderOptions(const Context& ctx, const OnvifClient& c, bool media2, const Encoder& e) {
  Options out;
  const std::string space = Space(media2);
  auto reply = c.Call(ctx, space,
                      fmt::format("<GetVideoEncoderConfigurationOptions xmlns=\"{}\"><ConfigurationToken>{}"
                                  "</ConfigurationToken><ProfileToken>{}</ProfileToken>"
                                  "</GetVideoEncoderConfigurationOptions>",
                                  space, XmlEscape(e.config.Attr("token")), XmlEscape(e.profile)),
                      true);
  if (!reply) return out;
  ModeList modes;
  // Adds one codec with its rates to every resolution under `parent`. Media 2 calls it once per
  // encoding, so a size that both H264 and H265 offer ends as one mode with two codecs. A null
  // from Add ends the merge.
  const auto merge = [&](const XmlNode& parent, const std::string& codec, const std::vector<std::int64_t>& rates,
                         const std::vector<std::int64_t>& bitrates) {
    for (const XmlNode* r : parent.ChildrenNamed("ResolutionsAvailable")) {
      const std::int64_t w = NumberAt(r, {"Width"}), h = NumberAt(r, {"Height"});
      if (w == 0 || h == 0) continue;
      StreamMode* m = modes.Add(w, h);
      if (!m) return;
      ModeList::Append(m->Codecs, codec);
      for (auto v : rates) ModeList::Append(m->FrameRates, v);
      for (auto v : bitrates) ModeList::Append(m->BitRates, v);
    }
  };
  if (media2) {
    for (const XmlNode* o : reply->ChildrenNamed("Options")) {
      const XmlNode* encoding = o->Child("Encoding");
      const std::string codec = CodecName(encoding ? encoding->TrimmedText() : "");
      if (codec.empty()) continue;
      std::vector<std::int64_t> bitrates;
      const XmlNode* range = o->Child("BitrateRange");
      // `range` may be null here; both bounds are then 0 and no step of the ladder fits.
      LadderWithin(bitrates, NumberAt(range, {"Min"}), NumberAt(range, {"Max"}));
      // The range counts only if exactly two numbers above 0 were read: "1 400" sets 1 to 400.
      if (const auto gov = OnvifNumbers(o->Attr("GovLengthRange")); gov.size() == 2) {
        out.min = gov[0];
        out.max = gov[1];
      }
      merge(*o, codec, OnvifNumbers(o->Attr("FrameRatesSupported")), bitrates);
    }
  } else {
    const XmlNode* h264 = Path(&*reply, {"Options", "H264"});
    // Without an H264 element media 1 yields no modes, as this branch reads no other codec.
    if (!h264) return out;
    std::vector<std::int64_t> rates;
    const std::int64_t top = std::min(NumberAt(h264, {"FrameRateRange", "Max"}), kMaxFrameRate);
    const std::int64_t bottom = std::max<std::int64_t>(NumberAt(h264, {"FrameRateRange", "Min"}), 1);
    // Counts down, so the highest rate comes first. A range of -5 to 2147483647 becomes 1000 down
    // to 1; a missing one gives a top of 0 below the bottom of 1, and the loop adds nothing.
    for (std::int64_t r = top; r >= bottom; --r) rates.push_back(r);
    std::vector<std::int64_t> bitrates;
    // The bit-rate range is read from the Extension element alone; where that is absent the modes
    // carry no bit rates.
    if (const XmlNode* range = Path(&*reply, {"Options", "Extension", "H264", "BitrateRange"}))
      LadderWithin(bitrates, NumberAt(range, {"Min"}), NumberAt(range, {"Max"}));
    out.min = NumberAt(h264, {"GovLengthRange", "Min"});
    out.max = NumberAt(h264, {"GovLengthRange", "Max"});
    merge(*h264, "h264", rates, bitrates);
  }
  out.modes = modes.Take();
  return out;
}

// The key-frame distance in frames: an element below H264 in media 1, an attribute in media 2. 0
// means the configuration has none.
std::int64_t GovLength(const XmlNode& config, bool media2) {
  if (!media2) {
    if (const XmlNode* h264 = config.Child("H264")) return NumberAt(h264, {"GovLength"});
  }
  for (const auto& a : config.Attrs)
    if (a.Name.Local == "GovLength") return OnvifNumber(a.Value);
  return 0;
}

// Carries the announced range beside the video, since KeyFramesMin and KeyFramesMax are filled
// only when the current distance lies inside it.
struct Current {
  StreamVideo video;
  std::int64_t min = 0, max = 0;
};

Current StreamVideoOf(const Context& ctx, const OnvifClient& c, bool media2, const Encoder& e) {
  Current out{.video = OnvifStream(e.stream, e.config)};
  Options options = EncoderOptions(ctx, c, media2, e);
  out.video.Modes = std::move(options.modes);
  out.min = options.min;
  out.max = options.max;
  const std::int64_t distance = GovLength(e.config, media2);
  // Seconds with two decimals: 50 frames at 25 fps are 2, and 50 at 15 fps are 3.33. The
  // frame-rate test also keeps out a division by zero.
  if (distance > 0 && out.video.FrameRate > 0)
    out.video.KeyInterval = std::round(static_cast<double>(distance) / static_cast<double>(out.video.FrameRate) * 100) / 100;
  // A distance of 50 within 1 to 400 opens the choice of key intervals for every mode; one outside
  // the range leaves the modes without them.
  if (distance > 0 && out.max > 0 && distance >= out.min && distance <= out.max) {
    out.video.KeyFramesMin = out.min;
    out.video.KeyFramesMax = out.max;
    for (auto& m : out.video.Modes) m.KeyIntervals.assign(std::begin(kKeyIntervalChoices), std::end(kKeyIntervalChoices));
  }
  out.video.WithCurrent();
  return out;
}

// Reads the configuration afresh and compares codec and size only, not the rates. `wanted` must be
// the resolved stream, because a 0 or an empty codec meaning "unchanged" would count as a
// difference.
Status Applied(const Context& ctx, const OnvifDriver& d, const StreamVideo& wanted) {
  auto encoders = FindEncoders(ctx, d);
  if (!encoders) return {};  // the write was answered; a failed read-back proves nothing
  for (const Encoder& e : encoders->list) {
    if (e.stream != wanted.Stream) continue;
    const StreamVideo now = OnvifStream(e.stream, e.config);
    if (now.Codec != wanted.Codec || now.Width != wanted.Width || now.Height != wanted.Height)
      return Fail(RejectedError(fmt::format("the camera answered the change but its {} stream stayed {} {}×{}",
                                            wanted.Stream, Upper(now.Codec), now.Width, now.Height)));
  }
  return {};
}

// Reads, edits and writes one stream. It looks the encoder up again itself, so each call works on
// the configuration in force after any earlier write.
Status SetStream(const Context& ctx, const OnvifDriver& d, const StreamVideo& wanted) {
  ORVANE_TRY_ASSIGN(Encoders encoders, FindEncoders(ctx, d));
  auto it = std::find_if(encoders.list.begin(), encoders.list.end(),
                         [&](const Encoder& e) { return e.stream == wanted.Stream; });
  if (it == encoders.list.end()) return Fail(ErrUnsupported);
  const bool media2 = encoders.media2;
  const Current current = StreamVideoOf(ctx, d.client(), media2, *it);
  // Fills the gaps of the request from the current values: a request with only 15 fps keeps codec,
  // size and bit rate. What the camera can't do ends here, before anything is sent.
  auto [resolved, err] = current.video.Resolve(wanted);
  if (err) return Fail(*err);

  // Only what the camera reported is edited; nothing is added.
  XmlNode& config = it->config;
  // A path the camera did not report is skipped without a word, which keeps the configuration in
  // the shape it came in.
  const auto set = [&](std::initializer_list<std::string_view> path, std::string value) {
    if (XmlNode* n = Path(&config, path)) n->SetText(std::move(value));
  };
  if (!resolved.Codec.empty()) set({"Encoding"}, Upper(resolved.Codec));
  set({"Resolution", "Width"}, std::to_string(resolved.Width));
  set({"Resolution", "Height"}, std::to_string(resolved.Height));
  set({"RateControl", "FrameRateLimit"}, std::to_string(resolved.FrameRate));
  set({"RateControl", "BitrateLimit"}, std::to_string(resolved.BitRate));
  if (const std::int64_t distance = GovLength(config, media2); distance > 0) {
    // Keeps the time between key frames when the frame rate changes: 50 frames at 25 fps are 2 s,
    // so 15 fps needs 30.
    std::int64_t next = KeyFrames(distance, current.video.FrameRate, resolved);
    // Clamps only if the old distance already obeyed the range. The test also proves min <= max,
    // without which std::clamp is undefined.
    if (current.max >= 1 && distance >= current.min && distance <= current.max)
      next = std::clamp(next, current.min, current.max);
    if (media2) {
      if (XmlAttr* a = PlainAttr(config, "GovLength")) a->Value = std::to_string(next);
    } else {
      set({"H264", "GovLength"}, std::to_string(next));
    }
  }
  // The old codec's profile name may not exist in the new codec; Main exists in both H.264 and
  // H.265.
  if (media2 && resolved.Codec != current.video.Codec) {
    if (XmlAttr* a = PlainAttr(config, "Profile")) a->Value = "Main";
  }
  const std::string space = Space(media2);
  // The element arrived under its name from the profile, but the request expects it as
  // Configuration in the media namespace. Attributes and children stay as they are.
  config.Name = XmlName{.Space = space, .Local = "Configuration"};
  const std::string body =
      fmt::format("<SetVideoEncoderConfiguration xmlns=\"{}\">{}{}</SetVideoEncoderConfiguration>", space,
                  Marshal(config, space), media2 ? "" : "<ForcePersistence>true</ForcePersistence>");
  ORVANE_TRY(d.client().Call(ctx, space, body, true));
  // An answer without a fault does not prove the change took hold, so it is read back.
  return Applied(ctx, d, resolved);
}

}  // namespace

std::int64_t OnvifNumber(std::string_view text) {
  text = TrimSpace(text);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars reads "NaN" and "Inf" without an error, hence the test for a finite value. "12fps"
  // stops after the 12 and is refused because text is left over.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return 0;
  v = std::round(v);  // halves away from zero
  // Outside 32 bits counts as not parsed, like text: no camera means it.
  if (v > 2147483647.0 || v < -2147483648.0) return 0;
  return static_cast<std::int64_t>(v);
}

// Words that are not numbers, zeros and negatives are dropped and do not count towards
// kMaxListValues.
std::vector<std::int64_t> OnvifNumbers(std::string_view text) {
  std::vector<std::int64_t> out;
  std::size_t i = 0;
  while (i < text.size() && out.size() < kMaxListValues) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i)
      if (const std::int64_t v = OnvifNumber(text.substr(i, j - i)); v > 0) out.push_back(v);
    // Goes on from the end of the word, so every round moves forward or ends the text.
    i = j;
  }
  return out;
}

Result<std::vector<StreamVideo>> OnvifDriver::Streams(const Context& ctx) {
  ORVANE_TRY_ASSIGN(Encoders encoders, FindEncoders(ctx, *this));
  std::vector<StreamVideo> out;
  for (const Encoder& e : encoders.list) {
    // An encoder without a readable width is left out before the request for its options is made.
    if (OnvifStream(e.stream, e.config).Width == 0) continue;
    out.push_back(StreamVideoOf(ctx, *c_, encoders.media2, e).video);
  }
  return out;
}

// The check runs against one reading of all streams. The writes then go out one by one, and the
// first failure ends them; streams already written keep their new settings.
Status OnvifDriver::SetStreams(const Context& ctx, const std::vector<StreamVideo>& streams) {
  ORVANE_TRY_ASSIGN(auto current, Streams(ctx));
  // Every stream is checked before anything is written.
  for (const StreamVideo& wanted : streams) {
    auto named = StreamNamed(current, wanted);
    if (named.error) return Fail(*named.error);
  }
  for (const StreamVideo& wanted : streams) ORVANE_TRY(SetStream(ctx, *this, wanted));
  return {};
}

}  // namespace orvane::control
