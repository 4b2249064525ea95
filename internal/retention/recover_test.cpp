/*
 * Checks the repair of segment files and their rows against a real store and a temporary
 * recordings folder. One reference segment is encoded with ffmpeg and its fragment offsets noted;
 * each test then writes prefixes of it under segment names, sometimes sets their age, runs Recover
 * or a re-index, and compares files, rows and log lines with those offsets. The reference is
 * shared by all tests in the process, while the folder, store and storage are made anew for each.
 */
#include "internal/retention/recover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/base/log.hpp"
#include "internal/mp4/box.hpp"
#include "internal/mp4/stream_testing.hpp"
#include "internal/testing/log_capture.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/segment/reader.hpp"
#include "internal/segment/rel_path.hpp"
#include "internal/segment/writer.hpp"

namespace orvane::retention {
namespace {

namespace t = mp4::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A 4 s H.264 + AAC segment written as the recorder writes it (a fragment
// before every key frame, one a second), made once per test run.
struct Reference {
  std::string bytes;
  // Size of the header, and so the offset of the first fragment: a prefix of exactly this length
  // holds no media.
  std::int64_t data_start = 0;
  std::vector<std::int64_t> ends;  // end offset of each whole fragment
  double seconds = 0;              // the latest track end (the audio runs a little longer)
};

// Builds the segment on the first call and hands out the same object afterwards. An early return
// inside the lambda still counts as done for call_once, so a failed build is reported once and not
// tried again.
const Reference& RefSegment() {
  static Reference ref;
  static std::once_flag once;
  std::call_once(once, [] {
    orvane::testing::TempDir tmp;
    const std::string dir = tmp.path();
    auto run = [&](std::vector<std::string> argv) {
      auto r = t::Run(argv);
      EXPECT_TRUE(r.has_value()) << r.error().what();
    };
    // At 25 frames a second, "-g 25" puts key frames at most one second apart. Without B-frames,
    // decode order is display order, so one running timestamp per frame is enough below.
    run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "4", "-c:v",
         "libx264", "-pix_fmt", "yuv420p", "-bf", "0", "-g", "25", "-f", "h264", dir + "/v.h264"});
    run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "4", "-c:a",
         "aac", "-ac", "1", "-f", "adts", dir + "/a.aac"});
    auto video = t::SplitH264(ReadFile(dir + "/v.h264").value_or(""));
    auto audio = t::SplitADTS(ReadFile(dir + "/a.aac").value_or(""));
    if (!video || !audio) {
      ADD_FAILURE() << "cannot split the test streams";
      return;
    }
    const std::string path = dir + "/seg.mp4";
    // Each track counts time in its own units: 90000 a second for video, 8000 for audio, the
    // latter equal to the sample rate. WriteSample below names the tracks by position, 0 and 1,
    // not by these ids.
    auto w = segment::Writer::Create(path, {{1, 90000, video->codec}, {2, 8000, audio->codec}});
    if (!w) {
      ADD_FAILURE() << w.error().what();
      return;
    }
    std::size_t v = 0, a = 0;
    while (v < video->units.size() || a < audio->packets.size()) {
      // Interleaves by time, video first on a tie. Frame v starts at v/25 s, packet a at
      // a*1024/8000 s: frame 3 (0.12 s) goes before packet 1 (0.128 s), frame 4 (0.16 s) after it.
      // Once one stream runs out, the other is drained.
      const bool take_video =
          a >= audio->packets.size() || (v < video->units.size() && double(v) / 25 <= double(a) * 1024 / 8000);
      // A frame lasts 90000/25 = 3600 units, so frame 25 is stamped 90000, one second in.
      if (take_video) {
        (*w)->WriteSample(0, static_cast<std::int64_t>(v) * 3600, 0, video->units[v], video->keys[v]);
        if (video->keys[v]) {
          EXPECT_TRUE((*w)->Flush().has_value());
        }
        v++;
      } else {
        (*w)->WriteSample(1, static_cast<std::int64_t>(a) * 1024, 0, audio->packets[a], true);
        a++;
      }
    }
    // The file is read back by path from here on, so the writer has to be closed first.
    EXPECT_TRUE((*w)->Close().has_value());
    auto scanned = segment::ScanFile(path);
    ASSERT_TRUE(scanned.has_value());
    ref.data_start = scanned->first->DataStart();
    ref.seconds = std::chrono::duration<double>(scanned->second.duration).count();
    ref.bytes = ReadFile(path).value_or("");
    // Steps through the file one moof and mdat pair at a time; an MP4 box starts with its own size
    // as a 32-bit number. With a moof of 500 bytes at offset 1000 and an mdat of 4000 behind it,
    // the fragment ends at 5500. This relies on nothing but such pairs following the header.
    for (std::int64_t off = ref.data_start; off < static_cast<std::int64_t>(ref.bytes.size());) {
      const std::int64_t moof = mp4::LoadU32(ref.bytes.data() + off);
      off += moof + mp4::LoadU32(ref.bytes.data() + off + moof);
      ref.ends.push_back(off);
    }
    fs::remove_all(dir);
  });
  return ref;
}

// Moves the modification time into the past, which is what re-indexing measures age by. Call it
// after the last write to the file, since a write sets the time to now again.
void SetAge(const std::string& file, Duration age) {
  const Time at = Now() - age;
  const std::int64_t ns = UnixNanos(at);
  const timespec ts[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
}

// Decodes the whole file and discards the output; "-xerror" makes ffmpeg give up at the first
// error instead of carrying on past damage.
Status Plays(const std::string& file) {
  auto r = t::Run({"ffmpeg", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Returns -1 if ffprobe fails, which is far enough from any real duration to fail the comparison.
double ProbedSeconds(const std::string& file) {
  auto r = t::Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file});
  if (!r) return -1;
  return std::atof(r->c_str());
}

// A recordings folder with a store: the default folder is prepared.
class Fixture : public ::testing::Test {
 protected:
  // The database lies beside the recordings folder, not in it, so a re-index walk never meets it.
  void SetUp() override {
    dir_ = tmp_.path();
    rec_ = dir_ + "/rec";
    ASSERT_TRUE(MkdirAll(rec_, 0750).has_value());
    ASSERT_TRUE(storage::Prepare(rec_).has_value());
    auto s = store::Store::Open(dir_ + "/db.sqlite");
    ASSERT_TRUE(s.has_value()) << s.error().what();
    store_ = std::move(*s);
    storage_ = std::make_unique<storage::Storage>(rec_, "");
  }
  void TearDown() override {
    // The store is let go before its database file is deleted. The clean-up itself uses the
    // error_code overloads, so a failure there neither throws nor fails the test.
    store_.reset();
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  // Writes the first `size` bytes of the reference segment at `rel` below `root_dir`.
  std::string Put(const std::string& root_dir, const std::string& rel, std::int64_t size) {
    const std::string file = root_dir + "/" + rel;
    EXPECT_TRUE(MkdirAll(fs::path(file).parent_path().string(), 0750).has_value());
    // substr stops at the end of the reference, so a size beyond it writes the whole segment.
    EXPECT_TRUE(WriteFile(file, std::string_view(RefSegment().bytes).substr(0, size), 0640).has_value());
    return file;
  }
  // Inserts a row as a recorder leaves it while the segment is open: no end and zero bytes, both
  // for Recover to fill in. The path follows from camera and start, so two rows need to differ in
  // one of them. An empty root stands for the default folder.
  store::Segment Row(const std::string& root, const std::string& camera, Time start, bool complete = false) {
    store::Segment s{.Root = root,
                     .CameraID = camera,
                     .Stream = "main",
                     .Start = start,
                     .End = complete ? start + 4s : Time{},
                     .Path = segment::RelPath(camera, "main", start),
                     .Bytes = 0,
                     .Codec = "h264,aac",
                     .Complete = complete};
    EXPECT_TRUE(store_->CreateSegment(ctx_, s).has_value());
    return s;
  }
  Result<store::Segment> Stored(std::int64_t id) { return store_->Segment(ctx_, id); }

  Context ctx_;
  orvane::testing::TempDir tmp_;
  std::string dir_, rec_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<storage::Storage> storage_;
};

using RecoverTest = Fixture;

TEST_F(RecoverTest, CutsToTheLastWholeFragmentOrRemoves) {
  const Reference& ref = RefSegment();
  // The cases below index the first three ends and count on about one fragment a second.
  ASSERT_GE(ref.ends.size(), 4u);
  const auto size = static_cast<std::int64_t>(ref.bytes.size());
  struct Case {
    const char* name;
    std::int64_t cut;
    int fragments;  // kept; 0: file and row removed
  };
  // Each cut is a file length. If the second fragment ended at 9000 and the third at 13000, the
  // two cuts in the third would be 9300 and 11000, and both must fall back to 9000.
  const Case cases[] = {
      {"inside the header", ref.data_start - 10, 0},
      {"header only", ref.data_start, 0},
      {"inside the first fragment's moof", ref.data_start + 20, 0},
      {"inside the first fragment's samples", ref.ends[0] - 1, 0},
      {"just after the first fragment", ref.ends[0], 1},
      {"inside the third fragment", ref.ends[1] + 300, 2},
      {"a mdat header of the third cut", ref.ends[2] - (ref.ends[2] - ref.ends[1]) / 2, 2},
      {"one byte short of the end", size - 1, static_cast<int>(ref.ends.size()) - 1},
      {"the whole file", size, static_cast<int>(ref.ends.size())},
  };
  // 2026-03-05 14:13:20 UTC; the hour added per case gives each row its own file name.
  Time start = FromUnixNanos(1'772'720'000'000'000'000);
  std::vector<std::pair<const Case*, store::Segment>> rows;
  for (const Case& c : cases) {
    store::Segment row = Row("", "cam1", start);
    Put(rec_, row.Path, c.cut);
    rows.emplace_back(&c, row);
    start += 1h;
  }
  orvane::testing::LogCapture log;
  ASSERT_TRUE(Recover(ctx_, *store_, *storage_).has_value());
  // Removed segments count as recovered too, so the number is that of all cases, not of the rows
  // left.
  EXPECT_FALSE(log.Matching(fmt::format("recovered {} unfinished recording segments", std::size(cases))).empty());
  for (const auto& [c, row] : rows) {
    SCOPED_TRACE(c->name);
    const std::string file = storage_->File(row);
    auto stored = Stored(row.ID);
    if (c->fragments == 0) {
      EXPECT_FALSE(Exists(file));
      ASSERT_FALSE(stored.has_value());
      EXPECT_TRUE(Is(stored.error(), store::ErrNotFound));
      continue;
    }
    ASSERT_TRUE(stored.has_value()) << stored.error().what();
    // The end of the last fragment kept: for two fragments that is ends[1].
    const std::int64_t want = ref.ends[static_cast<std::size_t>(c->fragments) - 1];
    EXPECT_TRUE(stored->Complete);
    EXPECT_EQ(stored->Bytes, want);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(file)), want);
    // One fragment a second: the end follows the fragments kept.
    const double seconds = std::chrono::duration<double>(stored->End - stored->Start).count();
    // Only the uncut file includes the audio running past the last video frame, so it is held to
    // the measured length. The tolerance is a little more than one audio packet, 0.128 s.
    EXPECT_NEAR(seconds, c->fragments == static_cast<int>(ref.ends.size()) ? ref.seconds : c->fragments, 0.15);
    // The row's length must agree with what a player sees in the cut file, not just with the scan
    // that produced it.
    EXPECT_NEAR(ProbedSeconds(file), seconds, 0.15);
    Status plays = Plays(file);
    EXPECT_TRUE(plays.has_value()) << plays.error().what();
  }
}

TEST_F(RecoverTest, KeepsWhatItCannotJudge) {
  const Time start = FromUnixNanos(1'772'720'000'000'000'000);
  // A missing file: the row goes, without a line for it.
  const store::Segment missing = Row("", "cam1", start);
  // A file that cannot be read (EISDIR on every read): kept, row incomplete.
  const store::Segment unreadable = Row("", "cam2", start);
  // A folder in the file's place fails to read even for root, whom permission bits would not stop.
  ASSERT_TRUE(MkdirAll(storage_->File(unreadable), 0750).has_value());
  // A drive that is unplugged: neither file nor row is touched.
  const std::string other = dir_ + "/usb";
  // This folder exists, but only rec_ went through storage::Prepare, so its root has to count as
  // unavailable.
  const store::Segment away = Row(other, "cam3", start);
  // Ten bytes past the first fragment: if Recover did handle this file it would cut it, so the
  // unchanged size below shows that it was skipped.
  const std::string away_file = Put(other, away.Path, RefSegment().ends[0] + 10);

  orvane::testing::LogCapture log;
  // Neither the unreadable file nor the absent drive makes Recover fail.
  ASSERT_TRUE(Recover(ctx_, *store_, *storage_).has_value());
  EXPECT_FALSE(Stored(missing.ID).has_value());
  EXPECT_TRUE(log.Matching("recover " + missing.Path).empty());
  auto kept = Stored(unreadable.ID);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->Complete);
  EXPECT_TRUE(fs::is_directory(storage_->File(unreadable)));
  EXPECT_FALSE(log.Matching("recover " + unreadable.Path + ": ").empty());
  // That word is logged only when a damaged file is deleted; a missing one loses its row silently.
  EXPECT_TRUE(log.Matching("removing").empty());
  auto untouched = Stored(away.ID);
  ASSERT_TRUE(untouched.has_value());
  EXPECT_EQ(*untouched, away);
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(away_file)), RefSegment().ends[0] + 10);
  // The missing file's row is the only one counted.
  EXPECT_FALSE(log.Matching("recovered 1 unfinished recording segments").empty());
}

TEST_F(RecoverTest, ReindexFindsFilesAgain) {
  const Reference& ref = RefSegment();
  const std::string rel = "cam1/main/2026-03-05/20260305T140709.123Z.mp4";
  Put(rec_, rel, static_cast<std::int64_t>(ref.bytes.size()));
  Put(rec_, "cam1/sub/2026-03-05/20260305T140809.000Z.mp4", static_cast<std::int64_t>(ref.bytes.size()));
  // Passed over: no segment name, an id this system never writes, another
  // stream, a symbolic link.
  Put(rec_, "notes.mp4", static_cast<std::int64_t>(ref.bytes.size()));
  // The capital letters and the space are both outside what a camera id may contain.
  Put(rec_, "Bad Cam/main/2026-03-05/20260305T140709.123Z.mp4", static_cast<std::int64_t>(ref.bytes.size()));
  Put(rec_, "cam1/third/2026-03-05/20260305T140709.123Z.mp4", static_cast<std::int64_t>(ref.bytes.size()));
  Put(dir_, "outside/cam9/main/2026-03-05/20260305T140709.123Z.mp4", static_cast<std::int64_t>(ref.bytes.size()));
  // The linked file has a valid name and contents, so only the walk's refusal to follow links
  // keeps cam9 out.
  ASSERT_EQ(::symlink((dir_ + "/outside/cam9").c_str(), (rec_ + "/cam9").c_str()), 0);

  ReindexResult r = Reindex(ctx_, *store_, *storage_, rec_);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().what();
  // The main and the sub file of cam1. Both were written just now, which does not hold back a
  // whole file in Reindex.
  EXPECT_EQ(r.added, 2);
  auto rows = store_->SegmentsBetween(ctx_, "cam1", "main", Time{}, FromUnixNanos(4'000'000'000'000'000'000));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const store::Segment& s = rows->front();
  EXPECT_EQ(s.Root, "");
  EXPECT_EQ(s.Path, rel);
  EXPECT_EQ(s.Codec, "h264,aac");
  EXPECT_TRUE(s.Complete);
  EXPECT_EQ(s.Bytes, static_cast<std::int64_t>(ref.bytes.size()));
  // The start comes from the file name, 14:07:09.123 UTC, and not from the modification time.
  EXPECT_EQ(UnixNanos(s.Start), 1'772'719'629'123'000'000);
  // Tighter than elsewhere, since both lengths come from scanning the same bytes.
  EXPECT_NEAR(std::chrono::duration<double>(s.End - s.Start).count(), ref.seconds, 0.001);
  auto all = store_->SegmentCameraIDs(ctx_);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, std::vector<std::string>{"cam1"});

  // A second run finds both paths in the store and adds nothing.
  r = Reindex(ctx_, *store_, *storage_, rec_);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.added, 0);
}

TEST_F(RecoverTest, ReindexCutsRemovesOrWaits) {
  const Reference& ref = RefSegment();
  struct Case {
    const char* name;
    std::int64_t size;
    Duration age;
    bool file_kept;
    std::int64_t indexed_bytes;  // 0: no row
  };
  // Two minutes is beyond the one-minute limit for a settled file, zero is within it. Age matters
  // only for header-only and truncated files; the last case ends exactly on a fragment and is
  // indexed at once.
  const Case cases[] = {
      {"header only, settled: a crash before its row", ref.data_start, 2min, false, 0},
      {"header only, just created", ref.data_start, 0s, true, 0},
      {"truncated, settled: cut", ref.ends[1] + 300, 2min, true, ref.ends[1]},
      {"truncated, still written: left alone", ref.ends[1] + 300, 0s, true, 0},
      {"whole, just written", ref.ends[2], 0s, true, ref.ends[2]},
  };
  std::vector<std::string> files;
  for (std::size_t i = 0; i < std::size(cases); i++) {
    const std::string rel = segment::RelPath("cam1", "main", FromUnixNanos(1'772'720'000'000'000'000) + i * 1h);
    files.push_back(Put(rec_, rel, cases[i].size));
    SetAge(files.back(), cases[i].age);
  }
  ReindexResult r = Reindex(ctx_, *store_, *storage_, rec_);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().what();
  for (std::size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exists(files[i]), c.file_kept);
    // Drops the folder and the slash after it, leaving the path as the store holds it.
    const std::string rel = files[i].substr(rec_.size() + 1);
    auto exists = store_->SegmentPathExists(ctx_, rel);
    ASSERT_TRUE(exists.has_value());
    EXPECT_EQ(*exists, c.indexed_bytes > 0);
    if (c.file_kept) {
      // An indexed file must have exactly the size in its row; one left for a later run keeps
      // every byte.
      EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(files[i])), c.indexed_bytes > 0 ? c.indexed_bytes : c.size);
    }
  }
}

TEST_F(RecoverTest, ReindexLiveWaitsForSettledFilesAndNeverCuts) {
  const Reference& ref = RefSegment();
  const std::string file = Put(rec_, "cam1/main/2026-03-05/20260305T140709.123Z.mp4", ref.ends[1] + 300);
  // Settled by the one-minute rule, but still under the ten minutes that the live walk asks for.
  SetAge(file, 5min);
  ReindexResult r = ReindexLive(ctx_, *store_, *storage_, rec_);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.added, 0);

  SetAge(file, 11min);
  r = ReindexLive(ctx_, *store_, *storage_, rec_);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.added, 1);
  // The torn tail stays in the file, while the row counts only the bytes up to the last whole
  // fragment.
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(file)), ref.ends[1] + 300);
  auto rows = store_->SegmentsBetween(ctx_, "cam1", "main", Time{}, FromUnixNanos(4'000'000'000'000'000'000));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Bytes, ref.ends[1]);
}

TEST_F(RecoverTest, ReindexStopsWhenCancelled) {
  const Reference& ref = RefSegment();
  // The walk looks at the context only on reaching an .mp4 file, so one has to be there for the
  // cancellation to show. Old and whole, it would otherwise be indexed.
  const std::string file = Put(rec_, "cam1/main/2026-03-05/20260305T140709.123Z.mp4", ref.ends[0]);
  SetAge(file, 11min);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  ReindexResult r = ReindexLive(ctx, *store_, *storage_, rec_);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_TRUE(Is(r.status.error(), ErrCanceled));
  EXPECT_EQ(r.added, 0);

  // The job's owner stops and joins it; its result is handed over either way.
  std::optional<ReindexResult> got;
  {
    // The callback writes `got` on the job's thread. Stop joins that thread, so reading it
    // afterwards is no race; the destructor's second Stop finds nothing left to join.
    ReindexJob job(*store_, *storage_, rec_, [&](const ReindexResult& res) { got = res; });
    job.Stop();
  }
  ASSERT_TRUE(got.has_value());
  // Stop races with the walk: either the cancellation is seen first and the status is an error, or
  // the file was already indexed and one row was added.
  EXPECT_TRUE(!got->status || got->added == 1);
}

}  // namespace
}  // namespace orvane::retention
