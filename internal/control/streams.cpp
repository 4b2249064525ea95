/*
 * Keeps the settings a camera stream can take, mode by mode, and fits a requested change to them.
 * ModeList gathers sizes and their values up to fixed limits, and WithCurrent folds the stream's
 * present settings into its modes and sorts them. StreamNamed picks the stream by name and hands
 * the request to Resolve, which fills unset fields from the mode of that size and ends in Check.
 * Resolve relies on the order WithCurrent leaves, both for its codec default and for ties between
 * frame rates. KeyFrames then turns a resolved request into a key-frame distance in frames.
 */
#include "internal/control/streams.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/control/control.hpp"

namespace orvane::control {
namespace {

template <class T>
bool Contains(const std::vector<T>& list, const T& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

template <class T, class Less>
void SortUnique(std::vector<T>& list, Less less) {
  std::sort(list.begin(), list.end(), less);
  // std::unique drops only neighbouring equals, so the sort has to come first.
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// The member nearest to `to`; on equal distance the earlier one (lower_wins:
// the lower value). 0 for an empty list.
std::int64_t Nearest(const std::vector<std::int64_t>& list, std::int64_t to, bool lower_wins) {
  std::int64_t best = 0;
  long double best_distance = std::numeric_limits<long double>::infinity();
  for (std::int64_t v : list) {
    // Floating point, because the difference of two far-apart 64-bit integers could overflow.
    const long double d = std::fabs(static_cast<long double>(v) - static_cast<long double>(to));
    if (d < best_distance || (lower_wins && d == best_distance && v < best)) {
      best = v;
      best_distance = d;
    }
  }
  return best;
}

// The bound lies below 2^53, so a value that passes is exact as a double and can be cast to int64
// without overflow. NaN and infinity fail.
bool Whole(double v) { return std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15; }

std::string Join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

// Matches both sides exactly; the pointer goes into Modes and is stale once that list grows or is
// sorted.
const StreamMode* StreamVideo::Mode(std::int64_t width, std::int64_t height) const {
  for (const auto& m : Modes)
    if (m.Width == width && m.Height == height) return &m;
  return nullptr;
}

void StreamVideo::WithCurrent() {
  // An index rather than a pointer, since the push_back below may move the elements; the size
  // itself means "not found".
  std::size_t current = Modes.size();
  for (std::size_t i = 0; i < Modes.size(); ++i) {
    if (Modes[i].Width == Width && Modes[i].Height == Height) {
      current = i;
      break;
    }
  }
  if (current == Modes.size()) Modes.push_back(StreamMode{.Width = Width, .Height = Height});
  StreamMode& cur = Modes[current];
  if (!Codec.empty() && !Contains(cur.Codecs, Codec)) cur.Codecs.push_back(Codec);
  for (std::size_t i = 0; i < Modes.size(); ++i) {
    StreamMode& m = Modes[i];
    const bool is_current = i == current;
    if (FrameRate > 0 && !Contains(m.FrameRates, FrameRate)) {
      // Another mode takes the current rate only if it already runs faster: with 25 and 15 listed,
      // 20 is added but 30 is not.
      if (is_current || (!m.FrameRates.empty() && *std::max_element(m.FrameRates.begin(), m.FrameRates.end()) > FrameRate))
        m.FrameRates.push_back(FrameRate);
    }
    // An empty interval list stays empty, so the present interval alone doesn't make intervals
    // selectable.
    if (is_current && KeyInterval > 0 && Whole(KeyInterval) && !m.KeyIntervals.empty()) {
      const auto k = static_cast<std::int64_t>(KeyInterval);
      if (!Contains(m.KeyIntervals, k)) m.KeyIntervals.push_back(k);
    }
    if (BitRate >= 1 && !Contains(m.BitRates, BitRate)) {
      if (is_current) {
        m.BitRates.push_back(BitRate);
      } else if (!m.BitRates.empty()) {
        const auto [lo, hi] = std::minmax_element(m.BitRates.begin(), m.BitRates.end());
        // For other modes the bit rate must fall strictly inside the known range: 2000 joins 512
        // and 4096, 6000 does not.
        if (*lo < BitRate && BitRate < *hi) m.BitRates.push_back(BitRate);
      }
    }
  }
  for (StreamMode& m : Modes) {
    SortUnique(m.Codecs, std::less<>());
    // Fastest first, so Nearest settles a tie upwards: for 25 between 30 and 20 it gives 30.
    SortUnique(m.FrameRates, std::greater<>());
    SortUnique(m.BitRates, std::less<>());
    SortUnique(m.KeyIntervals, std::less<>());
  }
  std::stable_sort(Modes.begin(), Modes.end(), [](const StreamMode& a, const StreamMode& b) {
    // Areas in 128 bits: a camera's sizes are not to be trusted with an overflow.
    return static_cast<__int128>(a.Width) * a.Height > static_cast<__int128>(b.Width) * b.Height;
  });
}

std::pair<StreamVideo, std::optional<Error>> StreamVideo::Resolve(const StreamVideo& wanted) const {
  StreamVideo r = wanted;
  r.Stream = Stream;
  // Only a request with both sides zero means "keep the size"; a single zero goes on to Check as
  // it is.
  if (r.Width == 0 && r.Height == 0) {
    r.Width = Width;
    r.Height = Height;
  }
  if (const StreamMode* m = Mode(r.Width, r.Height)) {
    if (r.Codec.empty()) {
      if (Contains(m->Codecs, Codec)) r.Codec = Codec;
      else if (!m->Codecs.empty()) r.Codec = m->Codecs.front();
    }
    // An empty list yields 0 here, which Check then refuses because 0 isn't listed either.
    if (r.FrameRate == 0) r.FrameRate = Nearest(m->FrameRates, FrameRate, false);
    if (r.BitRate == 0) r.BitRate = Nearest(m->BitRates, BitRate, true);
  }
  // Zero stands for "unchanged": Check skips it, and KeyFrames then scales the old distance
  // instead of computing a new one.
  if (r.KeyInterval == KeyInterval) r.KeyInterval = 0;
  auto st = Check(r);
  return {r, st ? std::nullopt : std::optional<Error>(st.error())};
}

Status StreamVideo::Check(const StreamVideo& w) const {
  const StreamMode* m = Mode(w.Width, w.Height);
  if (m == nullptr) return Fail(RejectedError(fmt::format("the camera's {} stream can't be {}×{}", Stream, w.Width, w.Height)));
  if (!Contains(m->Codecs, w.Codec))
    return Fail(RejectedError(fmt::format("at {}×{} the camera's {} stream is {}, not {}", w.Width, w.Height, Stream,
                                          Join(m->Codecs, " or "), w.Codec)));
  if (!Contains(m->FrameRates, w.FrameRate))
    return Fail(RejectedError(
        fmt::format("at {}×{} the camera's {} stream can't run at {} fps", w.Width, w.Height, Stream, w.FrameRate)));
  if (!Contains(m->BitRates, w.BitRate))
    return Fail(RejectedError(
        fmt::format("at {}×{} the camera's {} stream can't use {} kbit/s", w.Width, w.Height, Stream, w.BitRate)));
  const double h = w.KeyInterval;
  if (h != 0 && h != KeyInterval) {
    // Whole must be tested first, as it keeps the cast to an integer defined.
    if (!Whole(h) || !Contains(m->KeyIntervals, static_cast<std::int64_t>(h)))
      return Fail(RejectedError(fmt::format("at {}×{} the camera's {} stream can't have key frames {} s apart", w.Width,
                                            w.Height, Stream, FormatG(h))));
    const auto seconds = static_cast<std::int64_t>(h);
    const __int128 frames = static_cast<__int128>(seconds) * w.FrameRate;
    // A KeyFramesMax of zero or less turns off both limits. Otherwise 2 s at 25 fps counts as 50
    // frames.
    if (KeyFramesMax > 0 && (frames < KeyFramesMin || frames > KeyFramesMax))
      return Fail(RejectedError(fmt::format(
          "key frames {} s apart at {} fps are {} frames apart; the camera's {} stream allows {}–{}", seconds,
          w.FrameRate, static_cast<long long>(frames), Stream, KeyFramesMin, KeyFramesMax)));
  }
  return {};
}

// Finds a size already listed even when the list is full; null comes back only for a new size past
// kMaxModes. Use the pointer before the next Add, which may move the elements.
StreamMode* ModeList::Add(std::int64_t width, std::int64_t height) {
  for (auto& m : modes_)
    if (m.Width == width && m.Height == height) return &m;
  if (modes_.size() >= kMaxModes) return nullptr;
  modes_.push_back(StreamMode{.Width = width, .Height = height});
  return &modes_.back();
}

// Values past kMaxListValues are dropped silently, and duplicates are kept.
void ModeList::Append(std::vector<std::string>& list, std::string value) {
  if (list.size() < kMaxListValues) list.push_back(std::move(value));
}

void ModeList::Append(std::vector<std::int64_t>& list, std::int64_t value) {
  if (list.size() < kMaxListValues) list.push_back(value);
}

Named StreamNamed(const std::vector<StreamVideo>& current, const StreamVideo& wanted) {
  for (const auto& s : current) {
    if (s.Stream != wanted.Stream) continue;
    auto [resolved, err] = s.Resolve(wanted);
    return {s, std::move(resolved), std::move(err)};
  }
  // With no stream of that name, the request goes back unresolved beside the error.
  return {StreamVideo{}, wanted, ErrUnsupported};
}

// Ignores dots and case, so "H.264" gives "h264"; a name outside the four spellings gives an empty
// string.
std::string CodecName(std::string_view vendor_name) {
  std::string s;
  for (char c : vendor_name)
    if (c != '.') s += c;
  s = ToLower(s);
  if (s == "avc" || s == "h264") return "h264";
  if (s == "h265" || s == "hevc") return "h265";
  return "";
}

std::int64_t KeyFrames(std::int64_t old_distance, std::int64_t old_rate, const StreamVideo& r) {
  constexpr double kMax = 1e15;  // far beyond any camera's key-frame distance; keeps the cast defined
  if (r.KeyInterval > 0) {
    const double d = std::round(r.KeyInterval * static_cast<double>(r.FrameRate));
    // The result never drops below 1 on this path, even when the product is not finite.
    if (!std::isfinite(d) || d < 2) return 1;
    return static_cast<std::int64_t>(std::min(d, kMax));
  }
  if (old_distance >= 1 && old_rate >= 1 && r.FrameRate >= 1) {
    // Keeps the time between key frames across a rate change, adding half the divisor to round to
    // nearest: 50 frames at 30 fps become (50 * 25 + 15) / 30 = 42 at 25 fps.
    const __int128 d = (static_cast<__int128>(old_distance) * r.FrameRate + old_rate / 2) / old_rate;
    if (d < 2) return 1;
    return d > static_cast<__int128>(kMax) ? static_cast<std::int64_t>(kMax) : static_cast<std::int64_t>(d);
  }
  // Without a usable old distance or rates there is nothing to scale, so the old value is returned
  // untouched, even if it is zero.
  return old_distance;
}

}  // namespace orvane::control
