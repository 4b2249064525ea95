// Playing recordings in a browser over HTTP Live Streaming: a playlist that
// lists whole segment files, and for each file its header and its fragments,
// reduced to the tracks a browser plays and moved onto the playlist's time line.
#include <charconv>
#include <set>

#include "internal/api/recordings.hpp"
#include "internal/api/server_internal.hpp"
#include "internal/segment/reader.hpp"
#include "internal/storage/storage.hpp"

namespace orvane::api {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMaxPositionMillis = 100'000'000'000;

// The camera of `{id}` the caller may see and the `{stream}` path value.
std::optional<std::pair<std::string, std::string>> HlsAccess(ResponseWriter& w, const Request& r) {
  auto cam = CameraAccess(w, r);
  if (!cam) return std::nullopt;
  std::string stream = r.Param("stream");
  if (stream != "main" && stream != "sub") {
    WriteError(w, 404, "stream must be main or sub");
    return std::nullopt;
  }
  return std::pair{std::move(*cam), std::move(stream)};
}

// The track ids to serve: H.264 and H.265 video, AAC and Opus sound unless
// the request's "audio" is exactly "0".
std::set<std::uint32_t> BrowserTracks(const Request& r, const mp4::Init& header) {
  const bool audio = r.Query("audio") != "0";
  std::set<std::uint32_t> ids;
  for (const auto& t : header.tracks) {
    const bool video = std::holds_alternative<mp4::H264>(t.codec) || std::holds_alternative<mp4::H265>(t.codec);
    const bool sound = std::holds_alternative<mp4::AAC>(t.codec) || std::holds_alternative<mp4::Opus>(t.codec);
    if (video || (audio && sound)) ids.insert(t.id);
  }
  return ids;
}

// "2026-10-27T10:15:00.250Z": UTC with milliseconds, truncated.
std::string ProgramDateTime(Time t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// A media part's body, one fragment a piece as the player takes them:
// each reduced to the browser's tracks and moved onto the playlist's time
// line. The file is closed when the answer goes.
class MediaAnswer final : public PulledAnswer {
 public:
  MediaAnswer(storage::Storage::Opened seg, std::set<std::uint32_t> ids, std::int64_t shift_ns)
      : seg_(std::move(seg)), ids_(std::move(ids)), shift_ns_(shift_ns), offset_(seg_.reader->DataStart()) {}
  ~MediaAnswer() override { (void)seg_.reader->Close(); }

  Result<bool> Next(const Context& ctx, std::string& out) override {
    const segment::Reader& reader = *seg_.reader;
    while (!ctx.Done()) {
      auto frag = reader.ReadFragment(offset_);
      if (!frag) {
        if (Is(frag.error(), segment::ErrEndOfFile) || Is(frag.error(), segment::ErrIncompleteFragment)) return false;
        return Failed(frag.error());
      }
      offset_ += frag->size;
      mp4::Part& part = frag->part;
      std::erase_if(part.tracks, [&](const mp4::PartTrack& t) { return !ids_.contains(t.id) || t.samples.empty(); });
      if (part.tracks.empty()) continue;
      for (auto& t : part.tracks) {
        auto moved = ShiftTicks(t.base_time, shift_ns_, reader.TimeScale(t.id));
        if (!moved) return Failed(NewError(fmt::format("decode time of track {} out of range", t.id)));
        t.base_time = *moved;
      }
      if (auto st = mp4::MarshalPart(part, out); !st) return Failed(st.error());
      return true;
    }
    return false;
  }

 private:
  std::unexpected<Error> Failed(const Error& cause) const {
    InternalLog(fmt::format("hls {}: {}", seg_.row.Path, cause.what()));
    return std::unexpected(cause);
  }

  storage::Storage::Opened seg_;
  const std::set<std::uint32_t> ids_;
  const std::int64_t shift_ns_;
  std::int64_t offset_;
};

class Hls {
 public:
  explicit Hls(Server& s) : s_(s) {}

  void Playlist(ResponseWriter& w, Request& r) {
    auto access = HlsAccess(w, r);
    if (!access) return;
    const auto& [cam, stream] = *access;
    auto range = ParseRange(r, 48h);
    if (!range) return WriteError(w, 400, range.error().what());
    auto rows = s_.Store->SegmentsBetween(r.ctx, cam, stream, range->from, range->to);
    if (!rows) return InternalError(w, rows.error());
    std::vector<const store::Segment*> kept;
    for (const auto& row : *rows) {
      if (!row.Complete || row.End <= row.Start) continue;  // still being written, or empty
      if (row.Codec.starts_with("mjpeg")) return WriteError(w, 415, "MJPEG recordings can't be played in a browser");
      kept.push_back(&row);
    }
    // A gap of up to 2 s stays in the time line, covered by the earlier
    // file; a longer one is cut out.
    std::vector<Duration> listed;
    Duration longest{0};
    for (std::size_t i = 0; i < kept.size(); ++i) {
      Duration d = kept[i]->End - kept[i]->Start;
      if (i + 1 < kept.size()) {
        const Time next = kept[i + 1]->Start;
        if (next - kept[i]->End <= 2s && next > kept[i]->Start) d = next - kept[i]->Start;
      }
      listed.push_back(d);
      longest = std::max(longest, d);
    }
    const std::int64_t target = std::max<std::int64_t>(1, (longest.count() + 999'999'999) / 1'000'000'000);
    const bool no_audio = r.Query("audio") == "0";
    std::string text = fmt::format(
        "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-TARGETDURATION:{}\n#EXT-X-PLAYLIST-TYPE:VOD\n",
        target);
    std::int64_t t_ms = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(listed[i]).count();
      fmt::format_to(std::back_inserter(text),
                     "#EXT-X-MAP:URI=\"{0}/init.mp4{1}\"\n#EXT-X-PROGRAM-DATE-TIME:{2}\n#EXTINF:{3}.{4:03},\n"
                     "{0}/media.m4s?t={5}{6}\n",
                     kept[i]->ID, no_audio ? "?audio=0" : "", ProgramDateTime(kept[i]->Start), ms / 1000, ms % 1000,
                     t_ms, no_audio ? "&audio=0" : "");
      t_ms += ms;
    }
    text += "#EXT-X-ENDLIST\n";
    w.Header().Set("Content-Type", "application/vnd.apple.mpegurl");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    (void)w.Write(text);
  }

  void Init(ResponseWriter& w, Request& r) {
    auto seg = Segment(w, r);
    if (!seg) return;
    const auto ids = BrowserTracks(r, seg->reader->Init());
    mp4::Init header;
    for (const auto& t : seg->reader->Init().tracks)
      if (ids.contains(t.id)) header.tracks.push_back(t);
    std::string out;
    if (auto st = mp4::MarshalInit(header, out); !st) return InternalError(w, st.error());
    w.Header().Set("Content-Type", "video/mp4");
    w.Header().Set("Cache-Control", "private, max-age=86400");
    w.WriteHeader(200);
    (void)w.Write(out);
  }

  void Media(ResponseWriter& w, Request& r) {
    auto seg = Segment(w, r);
    if (!seg) return;
    const std::string t_text = r.Query("t");
    std::int64_t t_ms = -1;
    if (!t_text.empty() && t_text.find_first_not_of("0123456789") == std::string::npos) {
      auto [end, ec] = std::from_chars(t_text.data(), t_text.data() + t_text.size(), t_ms);
      if (ec != std::errc() || end != t_text.data() + t_text.size()) t_ms = -1;
    }
    if (t_ms < 0 || t_ms > kMaxPositionMillis)
      return WriteError(w, 400, "t must be the file's position in the playlist (ms)");
    const auto ids = BrowserTracks(r, seg->reader->Init());
    w.Header().Set("Content-Type", "video/iso.segment");
    w.Header().Set("Cache-Control", "private, max-age=86400");
    w.WriteHeader(200);
    // A player that takes nothing for this long is cut off.
    w.SetWriteLimit(s_.StreamWriteLimit);
    (void)w.Stream(r.ctx, std::make_shared<MediaAnswer>(std::move(*seg), ids, t_ms * 1'000'000));
  }

 private:
  // The complete row of `{seg}` of this camera and stream, its file opened
  // (and closed when the answer is done); or the refusal, written.
  std::optional<storage::Storage::Opened> Segment(ResponseWriter& w, Request& r) {
    auto access = HlsAccess(w, r);
    if (!access) return std::nullopt;
    const auto& [cam, stream] = *access;
    auto not_found = [&] {
      WriteError(w, 404, "recording not found");
      return std::nullopt;
    };
    auto id = ParseID(r.Param("seg"));
    if (!id) return not_found();
    auto row = s_.Store->Segment(r.ctx, *id);
    if (!row || row->CameraID != cam || row->Stream != stream || !row->Complete) return not_found();
    std::optional<storage::Storage::Opened> opened;
    if (s_.Storage != nullptr) {
      if (auto o = s_.Storage->Open(r.ctx, *s_.Store, *row)) opened = std::move(*o);
    }
    if (!opened) {
      WriteError(w, 404, "recording not available (is its drive connected?)");
      return std::nullopt;
    }
    return opened;
  }

  Server& s_;
};

}  // namespace

void RegisterHlsRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap) {
  auto h = std::make_shared<Hls>(s);
  router.Handle("GET", "cameras/{id}/hls/{stream}/index.m3u8",
                wrap(Access::kSignedIn, [h](ResponseWriter& w, Request& r) { h->Playlist(w, r); }));
  router.Handle("GET", "cameras/{id}/hls/{stream}/{seg}/init.mp4",
                wrap(Access::kSignedIn, [h](ResponseWriter& w, Request& r) { h->Init(w, r); }));
  router.Handle("GET", "cameras/{id}/hls/{stream}/{seg}/media.m4s",
                wrap(Access::kSignedIn, [h](ResponseWriter& w, Request& r) { h->Media(w, r); }));
}

}  // namespace orvane::api
