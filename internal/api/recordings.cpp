// Looking back at what a camera recorded: its recorded spans, its events and
// their snapshots, and one MP4 file of up to 24 hours of a stream.
#include "internal/api/recordings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "internal/api/server_internal.hpp"
#include "internal/base/path.hpp"
#include "internal/base/scope_guard.hpp"
#include "internal/base/text.hpp"
#include "internal/control/control.hpp"
#include "internal/segment/reader.hpp"
#include "internal/storage/storage.hpp"

namespace orvane::api {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// RFC 3339 times outside these years do not fit in 64-bit nanoseconds from
// the epoch (1677-09-21 to 2262-04-11); they are refused before any
// arithmetic could overflow.
constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;

// An RFC 3339 time with at most nine fraction digits, and the offset it gave.
std::optional<std::pair<Time, int>> ReadRFC3339(std::string_view v) {
  if (v.size() < 20 || v[10] != 'T') return std::nullopt;
  int year = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    year = year * 10 + (v[i] - '0');
  }
  if (year < kFirstYear || year > kLastYear) return std::nullopt;
  if (v[19] == '.') {
    std::size_t digits = 0;
    while (20 + digits < v.size() && v[20 + digits] >= '0' && v[20 + digits] <= '9') ++digits;
    if (digits > 9) return std::nullopt;
  }
  auto t = ParseRFC3339(v);
  if (!t) return std::nullopt;
  int offset = 0;
  if (v.back() != 'Z') {
    const std::string_view z = v.substr(v.size() - 6);  // "+hh:mm", checked by the parser
    offset = ((z[1] - '0') * 10 + (z[2] - '0')) * 3600 + ((z[4] - '0') * 10 + (z[5] - '0')) * 60;
    if (z[0] == '-') offset = -offset;
  }
  return std::pair{*t, offset};
}

// Decimal seconds since the epoch, above 0 and within 64-bit nanoseconds.
// Only digits, a point and an exponent: no "inf", "nan" or hexadecimal.
std::optional<Time> ReadUnixSeconds(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return std::nullopt;
  double seconds = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds, std::chars_format::general);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  if (!std::isfinite(seconds) || !(seconds > 0)) return std::nullopt;
  const double ns = seconds * 1e9;
  // 2^63 is exactly representable; anything at or above it is not an int64.
  if (!(ns < 9223372036854775808.0)) return std::nullopt;
  return FromUnixNanos(static_cast<std::int64_t>(ns));
}

Result<std::pair<Time, std::optional<int>>> RangeValue(const Request& r, std::string_view key) {
  const std::string v = r.Query(key);
  if (v.empty()) return Fail(fmt::format("{} is required", key));
  if (auto t = ReadRFC3339(v)) return std::pair{t->first, std::optional<int>(t->second)};
  if (auto t = ReadUnixSeconds(v)) return std::pair{*t, std::optional<int>()};
  return Fail(fmt::format("{} must be RFC 3339 or Unix seconds", key));
}

// "main" for an empty or absent value; none for anything but "main" or "sub".
std::optional<std::string> StreamParam(const Request& r) {
  std::string s = r.Query("stream");
  if (s.empty()) return "main";
  if (s == "main" || s == "sub") return s;
  return std::nullopt;
}

void Audit(Server& s, Request& r, std::string_view action, std::string_view detail) {
  const auth::Identity* id = IdentityOf(r);
  if (auto st = s.Store->Audit(r.ctx, id ? id->User.Username : "", RemoteIP(r), action, detail); !st)
    Log("audit: {}", st.error().what());
}

// "20261027T101500Z": the time in UTC, whole seconds, no separators.
std::string CompactUTC(Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{secs - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// A snapshot path read from the database, under its root: relative, and
// without ".." (a row written by another program must not reach elsewhere).
std::optional<std::string> SnapshotFile(const std::string& root, std::string_view rel) {
  if (rel.empty() || path::IsAbs(rel)) return std::nullopt;
  for (std::string_view rest = rel; !rest.empty();) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  std::string full = path::Join({root, rel});
  if (!path::IsWithin(root, full)) return std::nullopt;
  return full;
}

// A fragment's wall-clock start: the row's start plus the earliest decode time
// of its tracks; the row's end for a fragment without tracks.
Time FragmentStart(const segment::Reader& reader, const store::Segment& row,
                   const std::vector<segment::TrackStart>& tracks) {
  Time start = row.End;
  bool any = false;
  for (const auto& t : tracks) {
    const Duration d = TicksToNanos(t.base_time, reader.TimeScale(static_cast<std::uint32_t>(t.id)));
    // Past the largest time the start clamps rather than wraps.
    const Time at = d > Time::max() - row.Start ? Time::max() : row.Start + d;
    if (!any || at < start) start = at;
    any = true;
  }
  return any ? start : row.End;
}

// The ticks of a move back by `ns` (at least 0) at `time_scale`, rounded up:
// a sample at the origin lands on 0, never before it.
std::uint64_t TicksBack(std::int64_t ns, std::uint32_t time_scale) {
  const unsigned __int128 scale = time_scale;
  const unsigned __int128 ticks = scale * static_cast<std::uint64_t>(ns / kNanosPerSecond) +
                                  (scale * static_cast<std::uint64_t>(ns % kNanosPerSecond) + kNanosPerSecond - 1) /
                                      kNanosPerSecond;
  return ticks > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(ticks);
}

// One export being written: the header of the first file fixes the layout,
// later files add their fragments with decode times moved onto the export's
// time line and sequence numbers that run on.
class Export {
 public:
  Export(Time from, Time to) : from_(from), to_(to) {}

  // The header of the first file, appended to `out`.
  Status Begin(const segment::Reader& first, std::string& out) {
    layout_ = first.Init();
    return mp4::MarshalInit(layout_, out);
  }
  const mp4::Init& Layout() const { return layout_; }

  // Where the file's part of the range begins (`exportSegment` step 1): the
  // whole fragment that holds `from` comes first, or the file's first.
  std::int64_t StartOffset(const segment::Reader& reader, const store::Segment& row) const {
    std::int64_t offset = reader.DataStart();
    std::int64_t start_at = offset;
    for (;;) {
      auto head = reader.ReadFragmentHead(offset);
      if (!head) break;
      if (FragmentStart(reader, row, head->tracks) > from_) break;
      start_at = offset;
      offset += head->size;
    }
    return start_at;
  }

  // Appends the fragment at `offset` to `out` with its times moved; its size
  // in the file, or none where the file's part of the range ends.
  Result<std::optional<std::int64_t>> Fragment(const segment::Reader& reader, const store::Segment& row,
                                               std::int64_t offset, std::string& out) {
    auto frag = reader.ReadFragment(offset);
    if (!frag) {
      if (Is(frag.error(), segment::ErrEndOfFile) || Is(frag.error(), segment::ErrIncompleteFragment))
        return std::nullopt;
      return Fail(frag.error());
    }
    std::vector<segment::TrackStart> starts;
    for (const auto& t : frag->part.tracks) starts.push_back({.id = static_cast<int>(t.id), .base_time = t.base_time});
    const Time start = FragmentStart(reader, row, starts);
    if (start >= to_) return std::nullopt;
    // The download's time line begins with its first sample, so that a
    // player shows it from 0 and for as long as was asked, not from where
    // that sample lay in its file.
    if (!origin_) origin_ = start;
    const std::int64_t shift_ns = UnixNanos(row.Start) - UnixNanos(*origin_);
    for (auto& t : frag->part.tracks) {
      std::uint32_t scale = 90000;
      for (const auto& l : layout_.tracks)
        if (l.id == t.id) scale = l.time_scale;
      if (shift_ns < 0) {
        // Rows that overlap the first one can hold samples before the
        // origin: those begin at 0 rather than fail the download.
        const std::uint64_t back = TicksBack(-shift_ns, scale);
        t.base_time = t.base_time > back ? t.base_time - back : 0;
        continue;
      }
      auto moved = ShiftTicks(t.base_time, shift_ns, scale);
      if (!moved) return Fail(fmt::format("decode time of track {} out of range", t.id));
      t.base_time = *moved;
    }
    frag->part.sequence_number = ++sequence_;
    ORVANE_TRY(mp4::MarshalPartHeader(frag->part, out));
    for (const auto& t : frag->part.tracks)
      for (const auto& smp : t.samples) out.append(reinterpret_cast<const char*>(smp.payload.data()), smp.payload.size());
    return frag->size;
  }

 private:
  const Time from_, to_;
  mp4::Init layout_;
  std::optional<Time> origin_;  // the first copied fragment's start
  std::uint32_t sequence_ = 0;
};

// The export's body after its header (`writeExport` from the first file
// on), a piece at a time as the client takes them: the download holds a
// worker only while a piece is read, never while the client is slow.
class ExportAnswer final : public PulledAnswer {
 public:
  ExportAnswer(Server& s, std::string name, Export exp, std::vector<store::Segment> rows, std::size_t next,
               storage::Storage::Opened first)
      : s_(s), name_(std::move(name)), exp_(std::move(exp)), rows_(std::move(rows)), next_(next) {
    Enter(std::move(first), next - 1);
  }
  ~ExportAnswer() override { Leave(); }

  Result<bool> Next(const Context& ctx, std::string& out) override {
    const std::size_t start = out.size();
    while (out.size() - start < kPieceBytes) {
      if (!file_) {
        if (next_ >= rows_.size() || ctx.Done()) return false;
        const std::size_t i = next_++;
        auto opened = s_.Storage->Open(ctx, *s_.Store, rows_[i]);
        if (!opened) continue;  // a file that is gone leaves a gap, not an error
        if (!SameLayout(opened->reader->Init(), exp_.Layout())) {
          (void)opened->reader->Close();
          return false;
        }
        Enter(std::move(*opened), i);
      }
      auto size = exp_.Fragment(*file_->reader, rows_[row_], offset_, out);
      if (!size) {
        InternalLog(fmt::format("export {}: {}", name_, size.error().what()));
        return std::unexpected(size.error());
      }
      if (!*size) {
        Leave();
        continue;
      }
      offset_ += **size;
    }
    return true;
  }

 private:
  // Fragments gathered into one piece: a few hand-offs per second of a
  // fast download, and one fragment of any camera fits.
  static constexpr std::size_t kPieceBytes = 256 * 1024;

  void Enter(storage::Storage::Opened opened, std::size_t row) {
    file_ = std::move(opened);
    row_ = row;
    offset_ = exp_.StartOffset(*file_->reader, rows_[row_]);
  }
  void Leave() {
    if (file_) (void)file_->reader->Close();
    file_.reset();
  }

  Server& s_;
  const std::string name_;
  Export exp_;
  const std::vector<store::Segment> rows_;
  std::size_t next_;                              // the row to open after the current file
  std::optional<storage::Storage::Opened> file_;  // the file being copied
  std::size_t row_ = 0;                           // its row
  std::int64_t offset_ = 0;                       // its next fragment
};

class Recordings {
 public:
  explicit Recordings(Server& s) : s_(s) {}

  void Spans(ResponseWriter& w, Request& r) {
    auto cam = CameraAccess(w, r);
    if (!cam) return;
    auto stream = StreamParam(r);
    if (!stream) return WriteError(w, 400, "stream must be main or sub");
    auto range = ParseRange(r, 768h);
    if (!range) return WriteError(w, 400, range.error().what());
    auto rows = s_.Store->SegmentsBetween(r.ctx, *cam, *stream, range->from, range->to);
    if (!rows) return InternalError(w, rows.error());
    std::optional<bool> recording;  // asked once, at the first open row
    const Time now = s_.Now();
    std::vector<std::pair<Time, Time>> spans;
    for (const auto& row : *rows) {
      Time start = row.Start, end = row.End;
      if (!row.Complete) {
        if (!recording) recording = s_.Recording && s_.Recording(*cam, *stream);
        if (*recording) end = now;
      }
      start = std::max(start, range->from);
      end = std::min(end, range->to);
      if (end <= start) continue;
      if (!spans.empty() && start - spans.back().second < 2s) {
        spans.back().second = std::max(spans.back().second, end);
      } else {
        spans.emplace_back(start, end);
      }
    }
    json::OrderedJson out;
    out["camera"] = *cam;
    out["stream"] = *stream;
    out["from"] = RangeTimeJSON(range->from, range->from_offset);
    out["to"] = RangeTimeJSON(range->to, range->to_offset);
    out["spans"] = json::OrderedJson::array();
    for (const auto& [start, end] : spans) {
      json::OrderedJson j;
      j["start"] = TimeJSON(start);
      j["end"] = TimeJSON(end);
      out["spans"].push_back(std::move(j));
    }
    WriteJSON(w, 200, out);
  }

  void Events(ResponseWriter& w, Request& r) {
    auto cam = CameraAccess(w, r);
    if (!cam) return;
    auto range = ParseRange(r, 768h);
    if (!range) return WriteError(w, 400, range.error().what());
    std::vector<std::string> kinds;
    if (const std::string list = r.Query("kinds"); !list.empty()) {
      for (std::string_view rest = list;;) {
        const auto comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        if (!control::IsEventKind(item)) return WriteError(w, 400, "kinds must be among " + control::EventKindList());
        kinds.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
    }
    auto events = s_.Store->EventsBetween(r.ctx, *cam, range->from, range->to);
    if (!events) return InternalError(w, events.error());
    json::OrderedJson out;
    out["camera"] = *cam;
    out["from"] = RangeTimeJSON(range->from, range->from_offset);
    out["to"] = RangeTimeJSON(range->to, range->to_offset);
    out["events"] = json::OrderedJson::array();
    for (const auto& e : *events) {
      if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), e.Kind) == kinds.end()) continue;
      json::OrderedJson j;
      j["id"] = e.ID;
      j["kind"] = e.Kind;
      j["start"] = TimeJSON(e.Start);
      j["end"] = IsZero(e.End) ? json::OrderedJson(nullptr) : json::OrderedJson(TimeJSON(e.End));
      j["snapshot"] = !e.SnapshotPath.empty();
      out["events"].push_back(std::move(j));
    }
    WriteJSON(w, 200, out);
  }

  void Snapshot(ResponseWriter& w, Request& r) {
    auto cam = CameraAccess(w, r);
    if (!cam) return;
    auto id = ParseID(r.Param("event"));
    if (!id) return WriteError(w, 404, "event not found");
    auto none = [&] { WriteError(w, 404, "no snapshot for this event"); };
    auto ev = s_.Store->Event(r.ctx, *id);
    if (!ev || ev->CameraID != *cam || ev->SnapshotPath.empty() || s_.Storage == nullptr) return none();
    auto file = SnapshotFile(s_.Storage->RootDir(ev->SnapshotRoot), ev->SnapshotPath);
    if (!file) return none();
    const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return none();
    ScopeGuard close_fd([fd] { ::close(fd); });
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return none();
    w.Header().Set("Content-Type", "image/jpeg");
    w.Header().Set("Cache-Control", "private, max-age=86400");
    w.WriteHeader(200);
    std::string buf(64 * 1024, '\0');
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a read error after the headers can only cut the answer short
      if (!w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return;
    }
  }

  void Download(ResponseWriter& w, Request& r) {
    auto cam = CameraAccess(w, r);
    if (!cam) return;
    auto stream = StreamParam(r);
    if (!stream) return WriteError(w, 400, "stream must be main or sub");
    auto range = ParseRange(r, 24h);
    if (!range) return WriteError(w, 400, range.error().what());
    // The id goes into a header below: one that no camera could have has
    // no recordings either.
    if (!ValidCameraID(*cam)) return WriteError(w, 404, "no recordings in that range");
    auto rows = s_.Store->SegmentsBetween(r.ctx, *cam, *stream, range->from, range->to);
    if (!rows) return InternalError(w, rows.error());
    if (rows->empty()) return WriteError(w, 404, "no recordings in that range");

    // The first file that opens is found before anything is answered, so
    // that an export of nothing is a refusal rather than an empty 200.
    std::size_t next = 0;
    std::optional<storage::Storage::Opened> first;
    for (; next < rows->size() && !first; ++next) {
      if (s_.Storage == nullptr) break;
      if (auto opened = s_.Storage->Open(r.ctx, *s_.Store, (*rows)[next])) first = std::move(*opened);
    }
    if (!first) return WriteError(w, 404, "recording not available (is its drive connected?)");
    Export exp(range->from, range->to);
    std::string header;
    if (auto st = exp.Begin(*first->reader, header); !st) return InternalError(w, st.error());

    const std::string name = fmt::format("{}-{}-{}.mp4", *cam, *stream, CompactUTC(range->from));
    w.Header().Set("Content-Type", "video/mp4");
    w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
    if (r.method == "HEAD") {
      // The headers a download would get; nothing is read and nothing audited.
      (void)first->reader->Close();
      w.WriteHeader(200);
      (void)w.Flush();
      return;
    }
    Audit(s_, r, "export",
          fmt::format("{}/{} {} \u2013 {}", *cam, *stream, FormatRFC3339(range->from, 0), FormatRFC3339(range->to, 0)));
    w.WriteHeader(200);
    if (!w.Write(header)) return;
    // A client that takes nothing for this long is cut off.
    w.SetWriteLimit(s_.StreamWriteLimit);
    (void)w.Stream(r.ctx, std::make_shared<ExportAnswer>(s_, name, std::move(exp), std::move(*rows), next,
                                                         std::move(*first)));
  }

 private:
  Server& s_;
};

}  // namespace

Result<TimeRange> ParseRange(const Request& r, Duration max_span) {
  TimeRange out;
  ORVANE_TRY_ASSIGN(auto from, RangeValue(r, "from"));
  ORVANE_TRY_ASSIGN(auto to, RangeValue(r, "to"));
  std::tie(out.from, out.from_offset) = from;
  std::tie(out.to, out.to_offset) = to;
  if (out.to <= out.from) return Fail("to must be after from");
  // Both ends may lie centuries apart: the difference is taken in 128 bits.
  const __int128 span = static_cast<__int128>(UnixNanos(out.to)) - UnixNanos(out.from);
  if (span > max_span.count()) return Fail(fmt::format("the range may be at most {}", FormatDuration(max_span)));
  return out;
}

std::string RangeTimeJSON(Time t, std::optional<int> offset) {
  return offset ? FormatRFC3339Nano(t, *offset) : FormatRFC3339NanoLocal(t);
}

std::optional<std::string> CameraAccess(ResponseWriter& w, const Request& r) {
  std::string cam = r.Param("id");
  const auth::Identity* id = IdentityOf(r);
  if (id == nullptr || !id->User.CanView(cam)) {
    WriteError(w, 404, "camera not found");
    return std::nullopt;
  }
  return cam;
}

std::optional<std::uint64_t> NanosToTicks(std::int64_t ns, std::uint32_t time_scale) {
  if (ns < 0) return std::nullopt;
  const unsigned __int128 scale = time_scale;
  const unsigned __int128 ticks = scale * static_cast<std::uint64_t>(ns / kNanosPerSecond) +
                                  (scale * static_cast<std::uint64_t>(ns % kNanosPerSecond)) / kNanosPerSecond;
  if (ticks > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(ticks);
}

std::optional<std::uint64_t> ShiftTicks(std::uint64_t base, std::int64_t ns, std::uint32_t time_scale) {
  auto add = NanosToTicks(ns, time_scale);
  if (!add || *add > std::numeric_limits<std::uint64_t>::max() - base) return std::nullopt;
  return base + *add;
}

Duration TicksToNanos(std::uint64_t ticks, std::uint32_t time_scale) {
  const std::uint64_t scale = time_scale == 0 ? 90000 : time_scale;
  const unsigned __int128 ns =
      static_cast<unsigned __int128>(ticks / scale) * kNanosPerSecond +
      static_cast<unsigned __int128>(ticks % scale) * kNanosPerSecond / scale;
  if (ns > static_cast<unsigned __int128>(Duration::max().count())) return Duration::max();
  return Duration(static_cast<std::int64_t>(ns));
}

bool SameLayout(const mp4::Init& a, const mp4::Init& b) {
  if (a.tracks.size() != b.tracks.size()) return false;
  for (std::size_t i = 0; i < a.tracks.size(); ++i) {
    const auto &x = a.tracks[i], &y = b.tracks[i];
    if (x.id != y.id || x.time_scale != y.time_scale || x.codec.index() != y.codec.index()) return false;
  }
  return true;
}

void RegisterRecordingRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap) {
  auto h = std::make_shared<Recordings>(s);
  router.Handle("GET", "cameras/{id}/recordings",
                wrap(Access::kSignedIn, [h](ResponseWriter& w, Request& r) { h->Spans(w, r); }));
  router.Handle("GET", "cameras/{id}/events",
                wrap(Access::kSignedIn, [h](ResponseWriter& w, Request& r) { h->Events(w, r); }));
  router.Handle("GET", "cameras/{id}/events/{event}/snapshot",
                wrap(Access::kSignedIn, [h](ResponseWriter& w, Request& r) { h->Snapshot(w, r); }));
  router.Handle("GET", "cameras/{id}/export",
                wrap(Access::kSignedIn, [h](ResponseWriter& w, Request& r) { h->Download(w, r); }));
}

}  // namespace orvane::api
