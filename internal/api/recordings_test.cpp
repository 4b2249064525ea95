/*
 * Drives the recordings, events, snapshot, export and HLS endpoints through the request handler
 * and checks statuses, error texts, headers and bytes; the range and tick helpers are also called
 * directly. A fixture seeds a store and a storage folder, in two ways: rows alone, where the
 * answer depends on the store, and rows with a synthetic fragmented MP4, where bytes are served.
 * Times are offsets from one fixed instant, so expected ticks, playlist positions and file names
 * can be worked out by hand. Served MP4 is parsed again and compared by track, base time, sequence
 * number and payload.
 */
#include "internal/api/recordings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "internal/api/api_testing.hpp"
#include "internal/api/server_internal.hpp"
#include "internal/auth/authenticator.hpp"
#include "internal/auth/limiter.hpp"
#include "internal/auth/password.hpp"
#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/mp4/box.hpp"
#include "internal/mp4/part.hpp"
#include "internal/mp4/stream_testing.hpp"
#include "internal/segment/writer.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/sqlite3_testing.hpp"
#include "internal/testing/log_capture.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using Json = json::Json;

// 2026-09-21T14:13:20Z: a fixed "now" and the base of every row's time.
constexpr std::int64_t kBase = 1'790'000'000'000'000'000;
// Test times are written as offsets from kBase, so At(1500ms) is 14:13:21.5 UTC on the base day.
Time At(Duration d) { return FromUnixNanos(kBase) + d; }
// Query text in Unix seconds with the fraction padded to nine digits: At(1500ms) gives
// "1790000001.500000000". Without the padding, 5 ns would read as half a second. Times before 1970
// would print a negative remainder; the times here start at kBase.
std::string Unix(Time t) { return fmt::format("{}.{:09}", UnixNanos(t) / 1'000'000'000, UnixNanos(t) % 1'000'000'000); }

// Encodes one second of a test picture with ffmpeg and takes the codec description from the
// resulting stream. The static is initialised on first use, so ffmpeg runs once per process
// however many tests ask. The machine running the tests needs ffmpeg with libx264.
const mp4::H264& RealH264() {
  static const mp4::H264 codec = [] {
    orvane::testing::TempDir tmp;
    auto r = mp4::testing::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=5", "-t", "1",
                                "-c:v", "libx264", "-f", "h264", tmp.File("v.h264")});
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
    // this lambda returns a codec.
    EXPECT_TRUE(r.has_value()) << r.error().what();
    auto vs = mp4::testing::SplitH264(ReadFile(tmp.File("v.h264")).value_or(""));
    // After a failed encode the static holds a default H264, so tests using it go on with that
    // codec and the EXPECT above names the cause.
    return vs ? std::get<mp4::H264>(vs->codec) : mp4::H264{};
  }();
  return codec;
}

using testing::Reply;

// A file's fragments as they were served: the header, then each fragment.
struct Mp4 {
  // Comes from the bytes up to the end of "moov"; left with default contents when they do not
  // parse.
  mp4::Init init;
  std::vector<mp4::Part> parts;
};
// Splits a served file at the end of its "moov" box: what lies before goes to ParseInit, the rest
// to ParseParts. Parse failures are recorded as test failures and leave that half of the result
// empty, so callers assert sizes before indexing.
Mp4 ParseMp4(std::string_view data) {
  Mp4 out;
  mp4::BoxReader boxes(data);
  std::size_t header_end = 0;
  while (!boxes.Done()) {
    auto b = boxes.Next();
    if (!b) break;
    // Taken before the type is tested, so that the "moov" box itself falls inside the header. A
    // box that cannot be read ends the loop with the last good offset.
    header_end = boxes.Offset();
    if (b->type == mp4::FourCC("moov")) break;
  }
  auto init = mp4::ParseInit(data.substr(0, header_end));
  EXPECT_TRUE(init.has_value()) << init.error().what();
  if (init) out.init = *init;
  auto parts = mp4::ParseParts(data.substr(header_end));
  EXPECT_TRUE(parts.has_value()) << parts.error().what();
  if (parts) out.parts = *parts;
  return out;
}

// One synthetic segment file: `fragments` fragments of `per_fragment` video
// samples 1/10 s apart, each sample's payload naming its index; sound
// samples beside them on the tracks after the first.
struct FileSpec {
  // The field order matters: the tests build this with designated initialisers, which C++20
  // accepts only in declaration order (.tracks, then .fragments).
  std::vector<mp4::InitTrack> tracks;
  // Also the file's length in seconds as long as per_fragment stays 10, because samples lie 1/10 s
  // apart.
  int fragments = 3;
  int per_fragment = 10;  // one fragment is one second
};

// Fixture with two callers, an admin and a viewer limited to camera "front", and a storage root at
// "rec" under the temporary folder. Tests seed it with AddRow (a store row alone) or AddFile (a
// row and its file), then send requests with Get or Handle. The base fixture supplies the store,
// the server and the clock value now_.
class RecordingsTest : public testing::ApiFixture {
 protected:
  // The base fixture is set up first, as the steps after it use its dir_ and srv_. Storage, the
  // recording callback and the version are in place before Serve() starts the server with them.
  void SetUp() override {
    ApiFixture::SetUp();
    remote_.clear();  // requests keep NewRequest's own peer address
    storage_ = std::make_unique<storage::Storage>(dir_.File("rec"), "");
    // The server borrows the pointer; storage_ keeps ownership, so it has to stay alive while
    // requests are handled.
    srv_.Storage = storage_.get();
    // Reads recording_ through `this` at the time of the call, so a test can flip the flag between
    // two requests without serving again. Streams other than front/main count as not recording
    // whatever the flag says.
    srv_.Recording = [this](std::string_view cam, std::string_view stream) {
      return recording_ && cam == "front" && stream == "main";
    };
    srv_.Info.Version = "2026.12.1";
    Serve();
    admin_ = Token(AddUser("alice", "admin"), "device").Text;
    // Bob's account names "front" alone, which makes "back" the camera that must answer 404 to
    // him.
    viewer_ = Token(AddUserFor("bob", "viewer", {"front"}), "device").Text;
  }

  // Sends a GET with a bearer token. An empty token means the admin's, so this helper cannot send
  // a request without credentials; other methods go through Handle directly.
  Reply Get(const std::string& target, const std::string& token = "") {
    return Handle({.path = target, .headers = {Bearer(token.empty() ? admin_ : token)}});
  }

  // Adds a store row and returns it with the ID the store assigned, which tests put into
  // addresses. Without a path it makes up a distinct one and creates no file, so such a row stands
  // for a recording whose file is missing.
  store::Segment AddRow(std::string cam, std::string stream, Time start, Time end, bool complete = true,
                        std::string codec = "h264,aac", std::string path = "") {
    // Static, so the numbering runs on across the tests of one process and made-up paths do not
    // repeat.
    static int n = 0;
    if (path.empty()) path = fmt::format("{}/{}/row-{}.mp4", cam, stream, ++n);
    store::Segment row{.CameraID = cam, .Stream = stream, .Start = start, .End = end, .Path = path,
                       .Codec = codec, .Complete = complete};
    // Passes the row itself, not a copy, so that its ID is filled in before the update below and
    // the return.
    EXPECT_TRUE(store_->CreateSegment(Context(), row));
    if (!complete) {  // rows are created open; completion is an update
    } else {
      EXPECT_TRUE(store_->UpdateSegment(Context(), row));
    }
    return row;
  }

  // A row with its file under the default folder.
  store::Segment AddFile(std::string cam, Time start, const FileSpec& spec, std::string stream = "main") {
    // A counter of its own, apart from AddRow's; the prefixes "file-" and "row-" keep the two sets
    // of paths from meeting.
    static int n = 0;
    // Relative to the storage root. The writer gets it with "rec/" in front, the row gets it bare,
    // and both must name the same file for the server to find it.
    const std::string rel = fmt::format("{}/{}/file-{}.mp4", cam, stream, ++n);
    auto w = segment::Writer::Create(dir_.File("rec/" + rel), spec.tracks);
    EXPECT_TRUE(w) << w.error().what();
    // With the defaults 3 × 10 = 30 samples per track, which is 3 s.
    const int total = spec.fragments * spec.per_fragment;
    for (int k = 0; k < total; ++k) {
      for (std::size_t t = 0; t < spec.tracks.size(); ++t) {
        // Multiplied before it is divided, and in 64 bits, so the ticks stay exact and the product
        // does not wrap at 32 bits. Sample 15 lies at 1.5 s: 90000 × 15 / 10 = 135000 on a 90 kHz
        // track, 72000 on a 48 kHz one.
        const std::int64_t ticks = static_cast<std::int64_t>(spec.tracks[t].time_scale) * k / 10;
        // Track position, then the sample index as high and low byte: sample 10 of the first track
        // is {0, 0, 10}, sample 300 would be {0, 1, 44}. The export test relies on this to tell
        // which sample comes out first.
        mp4::Bytes payload = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(k >> 8),
                              static_cast<std::uint8_t>(k)};
        (*w)->WriteSample(t, ticks, 0, std::move(payload), k % spec.per_fragment == 0);
      }
      // A sample's duration is known once the next one is written: the
      // fragment before this key sample can go now.
      if (k > 0 && k % spec.per_fragment == 0) {
        // With ten samples per fragment this runs at samples 10 and 20, when the key sample
        // opening the next fragment has been handed over. The last fragment has no such successor
        // and is left to Close().
        EXPECT_TRUE((*w)->Flush());
      }
    }
    // The last sample has no next one to give its duration, so the end of the track is stated:
    // 90000 × 30 / 10 = 270000 ticks for 3 s. This has to come before Close().
    for (std::size_t t = 0; t < spec.tracks.size(); ++t)
      (*w)->EndTrackAt(t, static_cast<std::int64_t>(spec.tracks[t].time_scale) * total / 10);
    EXPECT_TRUE((*w)->Close());
    // Matches the end given to the tracks, so the row's time span and the file's content agree: 30
    // samples make 3 s.
    const Duration length = std::chrono::milliseconds(100) * total;
    std::string codec;
    // Builds the row's codec list from the tracks in their order, comma separated, such as
    // "mjpeg,opus".
    for (const auto& t : spec.tracks) codec += (codec.empty() ? "" : ",") + std::string(mp4::CodecKind(t.codec));
    // The row is added once the file is closed, and as complete. A test that needs a file still
    // being written reopens the row itself.
    return AddRow(cam, stream, start, start + length, true, codec, rel);
  }

  // Whether front/main counts as being recorded at this moment; decides how far a row that is not
  // complete reaches.
  bool recording_ = false;
  // Owns the storage that srv_.Storage points to.
  std::unique_ptr<storage::Storage> storage_;
  // Token texts for the Authorization header, made anew for each test in SetUp.
  std::string admin_, viewer_;
};

// The usual pair of tracks for files whose pictures are not looked at; it needs no encoder. At
// 90000 and 48000 ticks per second a millisecond is 90 and 48 whole ticks, so the expected base
// times below are exact.
const std::vector<mp4::InitTrack> kMjpegOpus = {{1, 90000, mp4::MJPEG{320, 240}}, {2, 48000, mp4::Opus{1}}};

// ---- the time range

TEST(ParseRange, ReadsTimesAndRefusesWithTheUsersText) {
  struct Case {
    const char* name;
    std::string query;
    // The longest span this case allows; the endpoints differ in it: 24 h for export, 48 h for
    // playlists, 768 h for recordings and events.
    Duration max;
    std::string error;  // empty: accepted
    std::int64_t from_ns = 0, to_ns = 0;
  };
  const std::int64_t t0 = 1'793'096'100'000'000'000;  // 2026-10-27T10:15:00Z
  // "%2B" stands for the plus sign, which a query would read as a space. 9223372037 s is just
  // above the 9223372036.85 s that signed 64-bit nanoseconds hold. In "centuries apart" both times
  // fit but their difference, some 583 years, does not fit 64 bits; it must still be refused as
  // too long, not wrap to a negative span and read as reversed. 87400 − 1000 = 86400 s is exactly
  // 24 h and accepted, so the limit is inclusive.
  const Case cases[] = {
      {"RFC 3339 with an offset", "from=2026-10-27T12:15:00%2B02:00&to=2026-10-27T10:16:00Z", 24h, "", t0,
       t0 + 60'000'000'000},
      {"nine fraction digits", "from=2026-10-27T10:15:00.000000001Z&to=2026-10-27T10:16:00Z", 24h, "", t0 + 1,
       t0 + 60'000'000'000},
      {"ten fraction digits", "from=2026-10-27T10:15:00.0000000001Z&to=2026-10-27T10:16:00Z", 24h,
       "from must be RFC 3339 or Unix seconds"},
      {"Unix seconds with a fraction", "from=0.25&to=1", 24h, "", 250'000'000, 1'000'000'000},
      {"Unix seconds with an exponent", "from=1.5e9&to=1500000060", 24h, "", 1'500'000'000'000'000'000,
       1'500'000'060'000'000'000},
      {"from missing", "to=1", 24h, "from is required"},
      {"from empty", "from=&to=1", 24h, "from is required"},
      {"to missing", "from=1", 24h, "to is required"},
      {"from is checked first", "from=x&to=", 24h, "from must be RFC 3339 or Unix seconds"},
      {"zero", "from=0&to=1", 24h, "from must be RFC 3339 or Unix seconds"},
      {"negative", "from=-5&to=1", 24h, "from must be RFC 3339 or Unix seconds"},
      {"NaN", "from=NaN&to=1", 24h, "from must be RFC 3339 or Unix seconds"},
      {"infinity", "from=1&to=inf", 24h, "to must be RFC 3339 or Unix seconds"},
      {"past 64-bit nanoseconds", "from=1&to=1e300", 24h, "to must be RFC 3339 or Unix seconds"},
      {"just past 64-bit nanoseconds", "from=1&to=9223372037", 24h, "to must be RFC 3339 or Unix seconds"},
      {"hexadecimal", "from=0x10&to=100", 24h, "from must be RFC 3339 or Unix seconds"},
      {"year 9999", "from=9999-01-01T00:00:00Z&to=9999-01-01T00:00:01Z", 24h, "from must be RFC 3339 or Unix seconds"},
      {"no zone", "from=2026-10-27T10:15:00&to=1", 24h, "from must be RFC 3339 or Unix seconds"},
      {"equal", "from=100&to=100", 24h, "to must be after from"},
      {"reversed", "from=100&to=99", 24h, "to must be after from"},
      {"centuries apart", "from=1678-01-01T00:00:00Z&to=2261-01-01T00:00:00Z", 24h, "the range may be at most 24h0m0s"},
      {"exactly 24 hours", "from=1000&to=87400", 24h, "", 1'000'000'000'000, 87'400'000'000'000},
      {"24 hours and 1 ns", "from=2026-10-01T00:00:00Z&to=2026-10-02T00:00:00.000000001Z", 24h,
       "the range may be at most 24h0m0s"},
      {"exactly 32 days", "from=2026-10-01T00:00:00Z&to=2026-11-02T00:00:00Z", 768h, "", 1'790'812'800'000'000'000,
       1'793'577'600'000'000'000},
      {"32 days and 1 ns", "from=2026-10-01T00:00:00Z&to=2026-11-02T00:00:00.000000001Z", 768h,
       "the range may be at most 768h0m0s"},
      {"48 hours and 1 ns", "from=2026-10-01T00:00:00Z&to=2026-10-03T00:00:00.000000001Z", 48h,
       "the range may be at most 48h0m0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is a filler; the query after it is what the case is about.
    const Request r = NewRequest("GET", "/x?" + c.query);
    auto got = ParseRange(r, c.max);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      // Compared in full, since this text goes to the user as it stands.
      EXPECT_EQ(got.error().what(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(UnixNanos(got->from), c.from_ns);
    EXPECT_EQ(UnixNanos(got->to), c.to_ns);
  }
  // The echo keeps the offset given; Unix seconds carry none (the host's zone).
  auto r = ParseRange(NewRequest("GET", "/x?from=2026-10-27T12:15:00.5%2B02:00&to=1893456000"), 768h * 100);
  // The span runs from October 2026 to January 2030, about 1162 days, so this call passes a limit
  // of 76800 h (3200 days) in place of an endpoint's own.
  ASSERT_TRUE(r.has_value()) << r.error().what();
  // The fraction comes back as short as it was given, ".5" and not nine digits, and the hour stays
  // 12 rather than turning into 10 UTC.
  EXPECT_EQ(RangeTimeJSON(r->from, r->from_offset), "2026-10-27T12:15:00.5+02:00");
  EXPECT_FALSE(r->to_offset.has_value());
}

// Covers both directions of the conversion and the shift of a base time, with values at which a
// plain 64-bit product would wrap.
TEST(TimeScales, ConvertWithoutOverflowOrDivisionByZero) {
  struct Case {
    const char* name;
    std::int64_t ns;
    std::uint32_t scale;
    std::optional<std::uint64_t> ticks;
  };
  // 1.5 s gives 90000 + 90000 × 500000000 / 10^9 = 135000. For 48001 the remainder counts: 48000 ×
  // 20834 / 10^9 is 1.00003, cut to 1. The long offset is 10^8 s, where ns × scale would be 9 ×
  // 10^21 and pass 64 bits, while the split form gives 9 × 10^12. Beyond 64 bits, 9 × 10^9 s × 4 ×
  // 10^9 is 3.6 × 10^19, above the limit of about 1.8 × 10^19.
  const Case cases[] = {
      {"one and a half seconds at 90 kHz", 1'500'000'000, 90000, 135000},
      {"truncated", 1, 90000, 0},
      {"48 kHz remainder", 1'000'020'834, 48000, 48001},
      {"long offsets stay exact", 100'000'000'000'000'001, 90000, 9'000'000'000'000},
      {"beyond 64 bits", 9'000'000'000'000'000'000, 4'000'000'000u, std::nullopt},
      {"negative", -1, 90000, std::nullopt},
      {"scale 0", 5'000'000'000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NanosToTicks(c.ns, c.scale), c.ticks);
  }
  // The shift itself is a modest 90000 ticks; it is the sum with a base 5 below the maximum that
  // overflows and must give none instead of a small wrapped time.
  EXPECT_EQ(ShiftTicks(~std::uint64_t(0) - 5, 1'000'000'000, 90000), std::nullopt);
  EXPECT_EQ(ShiftTicks(10, 1'000'000'000, 90000), 90010u);
  // One second plus 45001 × 10^9 / 90000 = 500011111.1 ns, cut to whole nanoseconds.
  EXPECT_EQ(TicksToNanos(135001, 90000), Duration(1'500'011'111));
  EXPECT_EQ(TicksToNanos(90000, 0), 1s);  // a scale of 0 counts as 90 kHz
  // So many seconds do not fit a Duration; the result stops at the largest one rather than
  // wrapping.
  EXPECT_EQ(TicksToNanos(~std::uint64_t(0), 1), Duration::max());
}

// The comparison decides whether an export may run on from one file into the next, so its cases
// match what may and may not change between two files.
TEST(SameLayout, ComparesIdsScalesAndCodecKindsOnly) {
  const mp4::Init base{{{1, 90000, mp4::MJPEG{320, 240}}, {2, 48000, mp4::Opus{1}}}};
  struct Case {
    const char* name;
    mp4::Init other;
    bool same;
  };
  // The differing cases change one thing against the base, so a failure names the comparison that
  // went wrong. Picture size and channel count may differ. With the order swapped both files hold
  // the same tracks, yet the answer is no, because tracks are compared by position.
  const Case cases[] = {
      {"same", base, true},
      {"other picture size and channels", {{{1, 90000, mp4::MJPEG{640, 480}}, {2, 48000, mp4::Opus{2}}}}, true},
      {"audio dropped", {{{1, 90000, mp4::MJPEG{320, 240}}}}, false},
      {"other codec", {{{1, 90000, mp4::MJPEG{320, 240}}, {2, 48000, mp4::AAC{{0x11, 0x90}}}}}, false},
      {"other time scale", {{{1, 90000, mp4::MJPEG{320, 240}}, {2, 8000, mp4::Opus{1}}}}, false},
      {"other id", {{{1, 90000, mp4::MJPEG{320, 240}}, {3, 48000, mp4::Opus{1}}}}, false},
      {"order swapped", {{{2, 48000, mp4::Opus{1}}, {1, 90000, mp4::MJPEG{320, 240}}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameLayout(base, c.other), c.same);
  }
}

// ---- recorded spans

TEST_F(RecordingsTest, SpansMergeShortGapsAndClipToTheRange) {
  // The gap limit is tried from both sides: 1.9 s is bridged, exactly 2.0 s is not.
  AddRow("front", "main", At(0s), At(60s));
  AddRow("front", "main", At(61900ms), At(120s));  // 1.9 s later: the same span
  AddRow("front", "main", At(122s), At(180s));     // 2.0 s later: a new one
  // Ends before the row it lies in, so merging must keep the later end, 180 s, and not pull the
  // span back to 175 s.
  AddRow("front", "main", At(170s), At(175s));     // inside the last: no change
  AddRow("front", "sub", At(0s), At(500s));        // another stream
  // Its stored end, 310 s, lies past both the range's end and the clock set below, so the two ways
  // of ending an open row give different answers.
  AddRow("front", "main", At(300s), At(310s), /*complete=*/false);
  // Starts inside the first row and ends inside the open one, so both ends of the answer have to
  // be clipped.
  const std::string range = "from=" + Unix(At(30s)) + "&to=" + Unix(At(305s));

  // Turns the answer's spans into milliseconds after kBase. Comparing instants keeps the test
  // independent of the zone the server writes them in.
  auto spans = [&](const Reply& r) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    // Holds the parsed body in a local for the whole loop, which walks a reference into it.
    const Json j = r.json();
    for (const auto& s : j["spans"]) {
      out.emplace_back((UnixNanos(*ParseRFC3339(s["start"].get<std::string>())) - kBase) / 1'000'000,
                       (UnixNanos(*ParseRFC3339(s["end"].get<std::string>())) - kBase) / 1'000'000);
    }
    return out;
  };
  // Before the range's end at 305 s: while recording, the open row reaches 303 s, the current
  // time, and neither 305 s nor its stored 310 s.
  now_ = At(303s);
  Reply r = Get("/api/v1/cameras/front/recordings?" + range);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["camera"], "front");
  EXPECT_EQ(r.json()["stream"], "main");
  using V = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // Not recording: the open row ends at its stored end, clipped to "to".
  EXPECT_EQ(spans(r), (V{{30'000, 120'000}, {122'000, 180'000}, {300'000, 305'000}}));
  recording_ = true;  // now it reaches the current time
  EXPECT_EQ(spans(Get("/api/v1/cameras/front/recordings?" + range)),
            (V{{30'000, 120'000}, {122'000, 180'000}, {300'000, 303'000}}));
  // One row from 0 to 500 s covers the whole range, so the span is the range itself.
  EXPECT_EQ(spans(Get("/api/v1/cameras/front/recordings?stream=sub&" + range)), (V{{30'000, 305'000}}));

  // A camera id that names nothing finds nothing.
  r = Get("/api/v1/cameras/nobody/recordings?" + range);
  // The admin may see whatever id is asked for, so an unknown camera is an empty result; a viewer
  // is answered 404 for a camera not granted, as the next test shows.
  ASSERT_EQ(r.status, 200);
  // An empty array, not null or a missing key, so a client can loop over it unchecked.
  EXPECT_EQ(r.json()["spans"], Json::array());
}

TEST_F(RecordingsTest, SpansRefusals) {
  struct Case {
    const char* name;
    std::string target;
    bool viewer;
    int status;
    std::string error;
  };
  // The first two cases fix the order of the checks: access comes before the stream name, so a
  // viewer learns nothing about "back" but "camera not found", even with a bad stream. The range
  // from 1 to 2764802 is one second over 32 days. A trailing comma leaves an empty last kind,
  // which is refused like an unknown one, and kinds are matched case-sensitively.
  const Case cases[] = {
      {"viewer, other camera, bad stream", "/api/v1/cameras/back/recordings?stream=x&from=1&to=2", true, 404,
       "camera not found"},
      {"viewer, own camera, bad stream", "/api/v1/cameras/front/recordings?stream=Main&from=1&to=2", true, 400,
       "stream must be main or sub"},
      {"range too long", "/api/v1/cameras/front/recordings?from=1&to=2764802", false, 400,
       "the range may be at most 768h0m0s"},
      {"events: viewer, other camera", "/api/v1/cameras/back/events?from=1&to=2", true, 404, "camera not found"},
      {"events: capital kind", "/api/v1/cameras/front/events?from=1&to=2&kinds=Motion", false, 400,
       "kinds must be among motion, person, vehicle, animal, face, package, doorbell"},
      {"events: trailing comma", "/api/v1/cameras/front/events?from=1&to=2&kinds=motion,", false, 400,
       "kinds must be among motion, person, vehicle, animal, face, package, doorbell"},
      {"events: 32 days and 1 ns", "/api/v1/cameras/front/events?from=2026-10-01T00:00:00Z&to=2026-11-02T00:00:00.000000001Z", false, 400,
       "the range may be at most 768h0m0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Get(c.target, c.viewer ? viewer_ : admin_);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error(), c.error);
  }
  // 2764800 s after 1 is exactly 32 days.
  EXPECT_EQ(Get("/api/v1/cameras/front/recordings?from=1&to=2764801", viewer_).status, 200);
}

// ---- events and snapshots

TEST_F(RecordingsTest, EventsFilterByKindAndShowOpenOnes) {
  store::Event motion{.CameraID = "front", .Kind = "motion", .Start = At(10s), .End = At(20s)};
  // Given no end, so it is still going on; the answer must show that as null.
  store::Event person{.CameraID = "front", .Kind = "person", .Start = At(30s)};
  store::Event vehicle{.CameraID = "front", .Kind = "vehicle", .Start = At(40s), .End = At(41s)};
  store::Event other{.CameraID = "back", .Kind = "motion", .Start = At(10s), .End = At(20s)};
  // Goes by pointer so that the IDs the store assigns land in the variables used below.
  for (auto* e : {&motion, &person, &vehicle, &other}) ASSERT_TRUE(store_->CreateEvent(Context(), *e));
  // Must follow CreateEvent, which assigns person.ID.
  ASSERT_TRUE(store_->SetEventSnapshot(Context(), person.ID, "", "front/snap.jpg"));
  const std::string range = "from=" + Unix(At(0s)) + "&to=" + Unix(At(60s));

  Reply r = Get("/api/v1/cameras/front/events?kinds=motion,person&" + range, viewer_);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json events = r.json()["events"];
  // Two of front's three events match the kinds, in order of their start: motion at 10 s, person
  // at 30 s.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["id"], motion.ID);
  EXPECT_EQ(events[0]["kind"], "motion");
  EXPECT_EQ(UnixNanos(*ParseRFC3339(events[0]["end"].get<std::string>())), UnixNanos(At(20s)));
  EXPECT_EQ(events[0]["snapshot"], false);
  EXPECT_EQ(events[1]["kind"], "person");
  EXPECT_TRUE(events[1]["end"].is_null());
  // A yes or no; the picture itself is fetched from the event's own snapshot address.
  EXPECT_EQ(events[1]["snapshot"], true);
  // Key order as documented.
  EXPECT_TRUE(r.body.find(R"({"id":)") != std::string::npos) << r.body;
  // Without "kinds" no kind is left out; the fourth event stays away because it belongs to "back".
  EXPECT_EQ(Get("/api/v1/cameras/front/events?" + range).json()["events"].size(), 3u);
}

TEST_F(RecordingsTest, SnapshotsStayUnderTheirRoot) {
  // This folder also serves as the target of the "a folder" case below.
  ASSERT_TRUE(MkdirAll(dir_.File("rec/front"), 0750));
  ASSERT_TRUE(WriteFile(dir_.File("rec/front/snap.jpg"), "\xff\xd8jpeg\xff\xd9", 0600));
  // Lies beside "rec", not in it: a real file one level above the storage root, so a path that
  // climbs out would find something to serve.
  ASSERT_TRUE(WriteFile(dir_.File("secret.jpg"), "secret", 0600));
  // Creates an event and returns its ID as text for the address; an empty path leaves it without a
  // snapshot.
  auto event = [&](std::string cam, std::string path) {
    store::Event e{.CameraID = cam, .Kind = "motion", .Start = At(1s)};
    EXPECT_TRUE(store_->CreateEvent(Context(), e));
    if (!path.empty()) {
      EXPECT_TRUE(store_->SetEventSnapshot(Context(), e.ID, "", path));
    }
    return std::to_string(e.ID);
  };
  const std::string good = event("front", "front/snap.jpg");
  Reply r = Get("/api/v1/cameras/front/events/" + good + "/snapshot", viewer_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "\xff\xd8jpeg\xff\xd9");
  EXPECT_EQ(r.headers.Get("Content-Type"), "image/jpeg");
  // "private" keeps shared caches from storing a picture that needs a login; 86400 s is one day.
  EXPECT_EQ(r.headers.Get("Cache-Control"), "private, max-age=86400");

  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string error;
  };
  // Asked as admin, so these refusals come from the event, its camera or its path and not from
  // access. An ID that is no integer has its own text; the others share one.
  // "front/../../secret.jpg" begins inside the root and still ends at the file above it, so
  // checking how a path starts would not be enough. "front" exists but is a folder, so existence
  // is not enough either.
  const Case cases[] = {
      {"not an integer", "/api/v1/cameras/front/events/x1/snapshot", 404, "event not found"},
      {"no such event", "/api/v1/cameras/front/events/999/snapshot", 404, "no snapshot for this event"},
      {"another camera's event", "/api/v1/cameras/back/events/" + event("front", "front/snap.jpg") + "/snapshot",
       404, "no snapshot for this event"},
      {"no snapshot", "/api/v1/cameras/front/events/" + event("front", "") + "/snapshot", 404,
       "no snapshot for this event"},
      {"file gone", "/api/v1/cameras/front/events/" + event("front", "front/gone.jpg") + "/snapshot", 404,
       "no snapshot for this event"},
      {"a folder", "/api/v1/cameras/front/events/" + event("front", "front") + "/snapshot", 404,
       "no snapshot for this event"},
      {"climbs out of the root", "/api/v1/cameras/front/events/" + event("front", "../secret.jpg") + "/snapshot", 404,
       "no snapshot for this event"},
      {"climbs out later", "/api/v1/cameras/front/events/" + event("front", "front/../../secret.jpg") + "/snapshot",
       404, "no snapshot for this event"},
      {"absolute", "/api/v1/cameras/front/events/" + event("front", dir_.File("secret.jpg")) + "/snapshot", 404,
       "no snapshot for this event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error(), c.error);
  }
  // The event and its picture exist, and the viewer may see them through "front"; through "back"
  // access is refused before the event is looked up.
  EXPECT_EQ(Get("/api/v1/cameras/back/events/" + good + "/snapshot", viewer_).error(), "camera not found");
}

// ---- export

TEST_F(RecordingsTest, ExportRunsOnAcrossFilesFromTheFragmentHoldingFrom) {
  // Three files of 3 s, 1 s apart, each of three fragments of one second.
  AddFile("front", At(0s), {.tracks = kMjpegOpus});
  // Begins one second after the first file ends, at 3 s. That gap has to survive in the exported
  // time line.
  AddFile("front", At(4s), {.tracks = kMjpegOpus});
  AddFile("front", At(8s), {.tracks = kMjpegOpus});
  // From 1.5 s (inside the second fragment of the first file) to 9.5 s
  // (inside the second fragment of the third).
  Reply r = Get("/api/v1/cameras/front/export?from=" + Unix(At(1500ms)) + "&to=" + Unix(At(9500ms)), viewer_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "video/mp4");
  // Camera, stream and start in UTC, to the whole second.
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=\"front-main-20260921T141321Z.mp4\"");
  const Mp4 out = ParseMp4(r.body);
  ASSERT_EQ(out.init.tracks.size(), 2u);
  // File 1: fragments 2 and 3; file 2: all three; file 3: fragments 1 and 2.
  // The time line starts at the first exported sample (1 s into file 1),
  // so the download plays from 0 for what was asked.
  ASSERT_EQ(out.parts.size(), 7u);
  // Recorded positions less the 1 s at which the first exported fragment begins: 1 and 2 s become
  // 0 and 1000, then 4, 5, 6 become 3000 to 5000, and 8, 9 become 7000 and 8000. The steps from
  // 1000 to 3000 and from 5000 to 7000 hold the second missing between files.
  const std::int64_t starts_ms[] = {0, 1000, 3000, 4000, 5000, 7000, 8000};
  for (std::size_t i = 0; i < out.parts.size(); ++i) {
    SCOPED_TRACE(i);
    // Numbered from 1 through the whole download; the numbers inside the source files start over
    // with each file and would repeat.
    EXPECT_EQ(out.parts[i].sequence_number, i + 1);
    ASSERT_EQ(out.parts[i].tracks.size(), 2u);
    // Milliseconds to ticks at 90000 per second: 3000 ms is 270000. The sound track below does the
    // same with 48 ticks per millisecond, so both tracks must have moved by the same time.
    EXPECT_EQ(out.parts[i].tracks[0].base_time, static_cast<std::uint64_t>(starts_ms[i] * 90));
    EXPECT_EQ(out.parts[i].tracks[1].base_time, static_cast<std::uint64_t>(starts_ms[i] * 48));
    // Fragments are copied whole: although the request starts halfway through one, its ten samples
    // all come.
    EXPECT_EQ(out.parts[i].tracks[0].samples.size(), 10u);
  }
  // The payloads come through unchanged: the first is sample 10 of file 1.
  EXPECT_EQ(out.parts[0].tracks[0].samples[0].payload, (mp4::Bytes{0, 0, 10}));

  auto audit = store_->AuditLog(Context(), 0, 10);
  ASSERT_TRUE(audit);
  // One record for the whole download, not one per file.
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ(audit->front().Action, "export");
  EXPECT_EQ(audit->front().Username, "bob");
  // The range asked for, cut to whole seconds: 1.5 s and 9.5 s after 14:13:20 read as :21 and :29.
  // The last exported fragment runs on to :30, which is not what is recorded here.
  EXPECT_EQ(audit->front().Detail, "front/main 2026-09-21T14:13:21Z \u2013 2026-09-21T14:13:29Z");
}

// HEAD goes through the same checks and header building as GET but sends no bytes, so it must not
// count as an export in the audit log.
TEST_F(RecordingsTest, ExportHeadAnswersHeadersOnlyAndAuditsNothing) {
  AddFile("front", At(0s), {.tracks = kMjpegOpus});
  const std::string target = "/api/v1/cameras/front/export?from=" + Unix(At(0s)) + "&to=" + Unix(At(3s));
  // Sent through Handle because Get issues GET requests only.
  Reply r = Handle({.method = "HEAD", .path = target, .headers = {Bearer(admin_)}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "video/mp4");
  EXPECT_TRUE(r.headers.Get("Content-Disposition").starts_with("attachment; filename=\"front-main-"));
  EXPECT_EQ(r.body, "");
  auto audit = store_->AuditLog(Context(), 0, 10);
  ASSERT_TRUE(audit);
  EXPECT_TRUE(audit->empty()) << audit->front().Action;
  // What a HEAD is refused with, a GET is too.
  EXPECT_EQ(Handle({.method = "HEAD", .path = "/api/v1/cameras/front/export?stream=sub&from=1&to=2",
                    .headers = {Bearer(admin_)}})
                .status,
            404);
}

TEST_F(RecordingsTest, ExportEndsCleanlyAtALayoutChange) {
  AddFile("front", At(0s), {.tracks = kMjpegOpus, .fragments = 1});
  // Differs from the first file in picture size and channel count, which SameLayout passes over,
  // so the export runs on into it.
  AddFile("front", At(1s), {.tracks = {{1, 90000, mp4::MJPEG{640, 480}}, {2, 48000, mp4::Opus{2}}}, .fragments = 1});
  AddFile("front", At(2s), {.tracks = {{1, 90000, mp4::MJPEG{320, 240}}}, .fragments = 1});  // audio gone
  // Has the first file's layout again, and still must not appear: once a file does not fit, the
  // export is over instead of skipping ahead.
  AddFile("front", At(3s), {.tracks = kMjpegOpus, .fragments = 1});
  Reply r = Get("/api/v1/cameras/front/export?from=" + Unix(At(0s)) + "&to=" + Unix(At(10s)));
  ASSERT_EQ(r.status, 200) << r.body;
  const Mp4 out = ParseMp4(r.body);
  // A new picture size is the same layout; the file without sound ends it.
  ASSERT_EQ(out.parts.size(), 2u);
  // The second file begins 1 s after the first: 90000 ticks.
  EXPECT_EQ(out.parts[1].tracks[0].base_time, 90000u);
}

TEST_F(RecordingsTest, ExportPassesOverMissingFilesAndStopsAtATornTail) {
  AddFile("front", At(0s), {.tracks = kMjpegOpus, .fragments = 1});
  // The row is complete and in the range, so the export meets it and has to pass over it.
  AddRow("front", "main", At(1s), At(2s), true, "mjpeg,opus");  // its file is nowhere: a gap
  const auto last = AddFile("front", At(2s), {.tracks = kMjpegOpus, .fragments = 3});
  // The recorder is still writing the last file: its third fragment is cut short.
  const std::string path = dir_.File("rec/" + last.Path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Five bytes are enough: the third fragment no longer has its full length, while the two before
  // it are untouched.
  ASSERT_EQ(::truncate(path.c_str(), st.st_size - 5), 0);
  store::Segment open = last;
  open.Complete = false;
  // AddFile leaves the row complete; reopening it makes it look as it would during a recording.
  ASSERT_TRUE(store_->UpdateSegment(Context(), open));

  Reply r = Get("/api/v1/cameras/front/export?from=" + Unix(At(0s)) + "&to=" + Unix(At(10s)));
  ASSERT_EQ(r.status, 200) << r.body;
  const Mp4 out = ParseMp4(r.body);
  // One fragment from the first file and the two whole ones of the last.
  ASSERT_EQ(out.parts.size(), 3u);
  EXPECT_EQ(out.parts[0].tracks[0].base_time, 0u);
  // The missing file's second stays empty: the last file begins at 2 s, where it was recorded, and
  // is not moved up to 1 s.
  EXPECT_EQ(out.parts[1].tracks[0].base_time, 2u * 90000);
  EXPECT_EQ(out.parts[2].tracks[0].base_time, 3u * 90000);
  // Numbers follow the fragments sent, so the missing file leaves no hole in them.
  EXPECT_EQ(out.parts[2].sequence_number, 3u);
}

TEST_F(RecordingsTest, ExportsAndHlsPartsBreakOffAtADamagedFragment) {
  // The middle fragment of the first file unreadable, as after a bad sector.
  const auto damaged = AddFile("front", At(0s), {.tracks = kMjpegOpus, .fragments = 3});
  const auto whole = AddFile("front", At(3s), {.tracks = kMjpegOpus, .fragments = 1});
  const std::string path = dir_.File("rec/" + damaged.Path);
  std::string bytes = ReadFile(path).value_or("");
  // The inner find gives the first "moof"; searching on from 4 bytes later skips that match and
  // yields the second fragment's.
  const auto second = bytes.find("moof", bytes.find("moof") + 4);
  ASSERT_NE(second, std::string::npos);
  // Replaces the box's type by one of the same length, so sizes and offsets in the file stay right
  // and the reader stops at the type.
  bytes.replace(second, 4, "junk");
  ASSERT_TRUE(WriteFile(path, bytes, 0644));

  // Created before the requests, so that it sees what they log.
  orvane::testing::LogCapture log;
  struct Case {
    const char* name;
    std::string target;
    bool broken;
    std::string logged;
  };
  // The export and the HLS part of the damaged file log under different names: the export by its
  // download name, the part by the file's path. The third case shows that a file without damage is
  // served to its end and logs nothing.
  const Case cases[] = {
      {"export across it", "/api/v1/cameras/front/export?from=" + Unix(At(0s)) + "&to=" + Unix(At(4s)), true,
       "api: export front-main-20260921T141320Z.mp4: unexpected box"},
      {"its HLS part", fmt::format("/api/v1/cameras/front/hls/main/{}/media.m4s?t=0", damaged.ID), true,
       "api: hls " + damaged.Path + ": unexpected box"},
      {"a whole file's part", fmt::format("/api/v1/cameras/front/hls/main/{}/media.m4s?t=0", whole.ID), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Get(c.target);
    // Also 200 for the broken ones: the status goes out before the damaged second fragment is
    // reached, so the failure can show only as a body that breaks off.
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.broken, c.broken);
    if (!c.logged.empty()) {
      // Exactly one entry: a failed transfer is reported once.
      EXPECT_EQ(log.Matching(c.logged).size(), 1u);
    }
  }
}

TEST_F(RecordingsTest, ExportRefusals) {
  AddRow("front", "main", At(0s), At(60s));  // its file is nowhere
  AddRow("back", "main", At(0s), At(60s));
  // The quote would end the quoted file name in Content-Disposition early. The row exists and lies
  // in the range, so the refusal comes from the id and not from a lack of rows.
  AddRow("Bad\"Id", "main", At(0s), At(60s));
  const std::string range = "from=" + Unix(At(0s)) + "&to=" + Unix(At(30s));
  struct Case {
    const char* name;
    std::string target;
    bool viewer;
    int status;
    std::string error;
  };
  // Two different 404 texts: no row in the range, and rows whose files cannot be opened. The
  // over-long range is one nanosecond past 24 h.
  const Case cases[] = {
      {"nothing recorded", "/api/v1/cameras/front/export?stream=sub&" + range, false, 404,
       "no recordings in that range"},
      {"no file opens", "/api/v1/cameras/front/export?" + range, false, 404,
       "recording not available (is its drive connected?)"},
      {"viewer, other camera", "/api/v1/cameras/back/export?" + range, true, 404, "camera not found"},
      {"bad stream", "/api/v1/cameras/front/export?stream=x&" + range, false, 400, "stream must be main or sub"},
      {"more than 24 hours", "/api/v1/cameras/front/export?from=2026-10-01T00:00:00Z&to=2026-10-02T00:00:00.000000001Z", false, 400,
       "the range may be at most 24h0m0s"},
      {"an id no camera can have", "/api/v1/cameras/Bad%22Id/export?" + range, false, 404,
       "no recordings in that range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Get(c.target, c.viewer ? viewer_ : admin_);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error(), c.error);
    // An error must not carry the download header, or a browser would save the error text as a
    // video file.
    EXPECT_FALSE(r.headers.Has("Content-Disposition"));
  }
  // Refusals write no audit record.
  EXPECT_TRUE(store_->AuditLog(Context(), 0, 10)->empty());
}

// ---- HLS

TEST_F(RecordingsTest, PlaylistsFromRowsAlone) {
  // 10:00:00 to 10:01:00, then one 1.5 s later: listed 61.500 with t=61500.
  const Time ten = FromUnixNanos(1'793'095'200'000'000'000);  // 2026-10-27T10:00:00Z
  const auto a = AddRow("front", "main", ten, ten + 60s);
  // Starts 1.5 s after A ends. The short gap is added to A's listed length, 60 + 1.5 = 61.5 s, so
  // this file's position follows on at t=61500.
  const auto b = AddRow("front", "main", ten + 61500ms, ten + 120s);
  // The gap before it is 2.5 s, so B keeps its own 58.5 s and this file sits at 61500 + 58500 =
  // 120000 ms, although it was recorded 122.5 s after the start. Its length is cut to the
  // millisecond, not rounded: 59.9996 becomes 59.999.
  const auto c = AddRow("front", "main", ten + 122500ms, ten + 182499600us);  // after 2.5 s: cut out; 59.9996 s
  AddRow("front", "main", ten + 183s, ten + 190s, /*complete=*/false);      // still being written
  AddRow("front", "main", ten + 200s, ten + 200s);                          // empty
  const std::string range = "from=2026-10-27T09:00:00Z&to=2026-10-27T11:00:00Z";
  Reply r = Get("/api/v1/cameras/front/hls/main/index.m3u8?" + range, viewer_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  // Addresses are relative to the playlist's own and begin with the row's ID. The three files
  // carry their own map line and wall-clock time, since their headers may differ and cut-out gaps
  // make the clock jump. The target, 62, is the longest entry, 61.5 s, rounded up.
  EXPECT_EQ(r.body, fmt::format("#EXTM3U\n"
                                "#EXT-X-VERSION:7\n"
                                "#EXT-X-INDEPENDENT-SEGMENTS\n"
                                "#EXT-X-TARGETDURATION:62\n"
                                "#EXT-X-PLAYLIST-TYPE:VOD\n"
                                "#EXT-X-MAP:URI=\"{0}/init.mp4\"\n"
                                "#EXT-X-PROGRAM-DATE-TIME:2026-10-27T10:00:00.000Z\n"
                                "#EXTINF:61.500,\n"
                                "{0}/media.m4s?t=0\n"
                                "#EXT-X-MAP:URI=\"{1}/init.mp4\"\n"
                                "#EXT-X-PROGRAM-DATE-TIME:2026-10-27T10:01:01.500Z\n"
                                "#EXTINF:58.500,\n"
                                "{1}/media.m4s?t=61500\n"
                                "#EXT-X-MAP:URI=\"{2}/init.mp4\"\n"
                                "#EXT-X-PROGRAM-DATE-TIME:2026-10-27T10:02:02.500Z\n"
                                "#EXTINF:59.999,\n"
                                "{2}/media.m4s?t=120000\n"
                                "#EXT-X-ENDLIST\n",
                                a.ID, b.ID, c.ID));

  // With the gap after A over 2 s, A keeps its own 60 s; audio=0 reaches the addresses.
  const auto d = AddRow("front", "sub", ten, ten + 60s);
  // Begins 2.5 s after the row before it, so that row is listed with 60 s and this one sits at
  // t=60000.
  const auto e = AddRow("front", "sub", ten + 62500ms, ten + 63500ms);
  r = Get("/api/v1/cameras/front/hls/sub/index.m3u8?audio=0&" + range);
  // The header is asked for without sound as well; a header listing a track that the media parts
  // lack would not match them.
  EXPECT_NE(r.body.find(fmt::format("#EXT-X-MAP:URI=\"{}/init.mp4?audio=0\"\n", d.ID)), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("#EXTINF:60.000,\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(fmt::format("{}/media.m4s?t=60000&audio=0\n", e.ID)), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("#EXTINF:1.000,\n"), std::string::npos) << r.body;  // the last lists its own

  // 59.9996 s alone: listed 59.999, target 60.
  r = Get("/api/v1/cameras/front/hls/main/index.m3u8?from=2026-10-27T10:02:30Z&to=2026-10-27T10:02:40Z");
  // The ten seconds asked for lie inside this file, yet it is listed whole, from its own start:
  // playlists pick files and do not cut them. Positions count from the first listed file, so the
  // same row that had t=120000 above now has t=0.
  EXPECT_EQ(r.body, fmt::format("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-TARGETDURATION:60\n"
                                "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MAP:URI=\"{0}/init.mp4\"\n"
                                "#EXT-X-PROGRAM-DATE-TIME:2026-10-27T10:02:02.500Z\n#EXTINF:59.999,\n"
                                "{0}/media.m4s?t=0\n#EXT-X-ENDLIST\n",
                                c.ID));
  // Nothing complete in the range (only the row still being written): the
  // header lines, target 1, the end line.
  r = Get("/api/v1/cameras/front/hls/main/index.m3u8?from=2026-10-27T10:03:05Z&to=2026-10-27T10:03:10Z");
  EXPECT_EQ(r.body,
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-TARGETDURATION:1\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-ENDLIST\n");

  // One MJPEG row among playable ones refuses the whole playlist with 415; it is not left out
  // silently.
  AddRow("front", "main", ten + 300s, ten + 360s, true, "mjpeg,aac");
  r = Get("/api/v1/cameras/front/hls/main/index.m3u8?" + range);
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.error(), "MJPEG recordings can't be played in a browser");
  // 172801.5 − 1 is 172800.5 s, half a second over 48 h.
  r = Get("/api/v1/cameras/front/hls/main/index.m3u8?from=1&to=172801.5");
  EXPECT_EQ(r.error(), "the range may be at most 48h0m0s");
}

TEST_F(RecordingsTest, HlsPartsServeOnlyCompleteRowsOfTheVisibleCamera) {
  const auto front = AddFile("front", At(0s), {.tracks = kMjpegOpus, .fragments = 1});
  const auto back = AddFile("back", At(0s), {.tracks = kMjpegOpus, .fragments = 1});
  const auto open = AddRow("front", "main", At(10s), At(20s), /*complete=*/false);
  // Complete, but no file stands behind it, unlike the open row above, which is refused for its
  // state.
  const auto gone = AddRow("front", "main", At(30s), At(40s));
  struct Case {
    const char* name;
    std::string target;
    bool viewer;
    int status;
    std::string error;
  };
  // The id is `auto` so that row IDs, a plain number and the text "1x" can all be put into the
  // address.
  const auto media = [](std::string cam, std::string stream, auto id) {
    return fmt::format("/api/v1/cameras/{}/hls/{}/{}/media.m4s?t=0", cam, stream, id);
  };
  // Knowing an ID is not enough: the row must also belong to the camera and stream in the address,
  // or a viewer could reach "back" through "front". A bad stream name is 404 here and not the 400
  // of the other endpoints, as it is part of the path.
  const Case cases[] = {
      {"viewer, another camera's segment through it", media("back", "main", back.ID), true, 404, "camera not found"},
      {"viewer, another camera's segment through their own", media("front", "main", back.ID), true, 404,
       "recording not found"},
      {"another stream", media("front", "sub", front.ID), false, 404, "recording not found"},
      {"stream in capitals", media("front", "Main", front.ID), false, 404, "stream must be main or sub"},
      {"still being written", media("front", "main", open.ID), false, 404, "recording not found"},
      {"not an integer", media("front", "main", "1x"), false, 404, "recording not found"},
      {"no such row", media("front", "main", 9999), false, 404, "recording not found"},
      {"file gone", media("front", "main", gone.ID), false, 404, "recording not available (is its drive connected?)"},
      {"init of a file gone", fmt::format("/api/v1/cameras/front/hls/main/{}/init.mp4", gone.ID), false, 404,
       "recording not available (is its drive connected?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Get(c.target, c.viewer ? viewer_ : admin_);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error(), c.error);
  }
  // The position in the playlist: 0 to 10^11 ms.
  const struct {
    // Raw query text. 10^11 is the last value accepted. "%2B5" arrives as "+5" and is refused for
    // its sign, and the twenty nines, which pass 64 bits, must be refused instead of wrapping to
    // some valid position.
    std::string t;
    int status;
  } positions[] = {{"0", 200},  {"100000000000", 200}, {"100000000001", 400}, {"-1", 400},
                   {"", 400},   {"1.5", 400},          {"%2B5", 400},         {"99999999999999999999", 400}};
  for (const auto& p : positions) {
    SCOPED_TRACE(p.t);
    const Reply r = Get(fmt::format("/api/v1/cameras/front/hls/main/{}/media.m4s?t={}", front.ID, p.t));
    EXPECT_EQ(r.status, p.status) << r.body;
    if (p.status == 400) {
      EXPECT_EQ(r.error(), "t must be the file's position in the playlist (ms)");
    }
  }
}

TEST_F(RecordingsTest, HlsPartsCarryBrowserTracksOnTheirPlaylistPosition) {
  // H.264 with AAC and with G.711-like LPCM: the PCM track is never served.
  const std::vector<mp4::InitTrack> tracks = {
      {1, 90000, RealH264()}, {2, 8000, mp4::AAC{{0x15, 0x88}}}, {3, 8000, mp4::LPCM{8000, 1}}};
  // Two fragments, so that the shift is checked on a later fragment and not just on the first.
  const auto row = AddFile("front", At(0s), {.tracks = tracks, .fragments = 2});
  const std::string base = fmt::format("/api/v1/cameras/front/hls/main/{}/", row.ID);

  struct Case {
    const char* audio;
    // Track ids expected in the header and in every fragment alike; id 3, the PCM track, appears
    // in no case.
    std::vector<std::uint32_t> ids;
  };
  // Sound is dropped for exactly "0"; "false" and "00" leave it in.
  const Case cases[] = {{"", {1, 2}}, {"&audio=0", {1}}, {"&audio=false", {1, 2}}, {"&audio=00", {1, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio);
    // The filler x=1 lets the audio text be appended with its "&" here just as after t=61500
    // below.
    Reply r = Get(base + "init.mp4?x=1" + c.audio);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "video/mp4");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "private, max-age=86400");
    auto init = mp4::ParseInit(r.body);
    ASSERT_TRUE(init.has_value()) << init.error().what();
    std::vector<std::uint32_t> ids;
    for (const auto& t : init->tracks) ids.push_back(t.id);
    EXPECT_EQ(ids, c.ids);

    r = Get(base + "media.m4s?t=61500" + c.audio);
    ASSERT_EQ(r.status, 200) << r.body;
    // The media part has no header of its own, hence a type other than the "video/mp4" of
    // init.mp4.
    EXPECT_EQ(r.headers.Get("Content-Type"), "video/iso.segment");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "private, max-age=86400");
    auto parts = mp4::ParseParts(r.body);
    ASSERT_TRUE(parts.has_value()) << parts.error().what();
    ASSERT_EQ(parts->size(), 2u);
    for (std::size_t i = 0; i < parts->size(); ++i) {
      const auto& p = (*parts)[i];
      EXPECT_EQ(p.sequence_number, i + 1);  // the file's own numbers
      ids.clear();
      for (const auto& t : p.tracks) ids.push_back(t.id);
      EXPECT_EQ(ids, c.ids);
      // 61.5 s later on both time scales.
      EXPECT_EQ(p.tracks[0].base_time, 90000 * i + 61500 * 90);
      // With audio=0 the video track is the only one left, and there is no second to look at.
      if (p.tracks.size() > 1) {
        // 61500 × 8 = 492000 ticks at 8000 per second, the same 61.5 s as on the video track.
        EXPECT_EQ(p.tracks[1].base_time, 8000 * i + 61500 * 8);
      }
    }
  }
}

// Filtering can leave a fragment without tracks; such a fragment must be dropped whole, not sent
// as an empty one.
TEST_F(RecordingsTest, HlsMediaSkipsFragmentsWithNothingToPlay) {
  // Video the browser cannot play and PCM sound: every fragment is left empty.
  const auto row = AddFile("front", At(0s), {.tracks = {{1, 8000, mp4::LPCM{8000, 1}}}, .fragments = 2});
  const Reply r = Get(fmt::format("/api/v1/cameras/front/hls/main/{}/media.m4s?t=0", row.ID));
  // The row and its file are in order, so having nothing playable gives an empty success, not an
  // error.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

}  // namespace
}  // namespace orvane::api
