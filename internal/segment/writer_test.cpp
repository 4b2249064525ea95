/*
 * Runs the writer on real files in temporary folders and checks the result through the reader, a
 * file scan or the raw box bytes. The first tests cover how samples get durations, how they are
 * grouped into fragments and how the boxes are laid out. The later ones force failures: an
 * existing file, a header that cannot be built, a write stopped by a size limit, a descriptor that
 * takes no data, and a fragment that is too large. After each failure they check which state the
 * writer reports and, where it matters, what is left on disk.
 */
#include "internal/segment/writer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/mp4/box.hpp"
#include "internal/mp4/stream_testing.hpp"
#include "internal/segment/reader.hpp"
#include "internal/segment/ticks.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::segment {
namespace {

// WriteSample takes the position in this list, while the file holds the id, which is one higher:
// index 0 is id 1.
const std::vector<TrackSettings> kTracks = {{1, 90000, mp4::MJPEG{64, 48}}, {2, 48000, mp4::Opus{1}}};

// Bytes count up from seed and wrap after 255, so different seeds tell payloads apart: Payload(5,
// 1) is 1, 2, 3, 4, 5.
mp4::Bytes Payload(std::size_t n, std::uint8_t seed = 0) {
  mp4::Bytes b(n);
  for (std::size_t i = 0; i < n; i++) b[i] = static_cast<std::uint8_t>(seed + i);
  return b;
}

// ASSERT macros cannot be used in a function that returns a value, so a failure is recorded here
// and null returned. Callers must test the pointer before using it.
std::unique_ptr<Writer> MustCreate(const std::string& path, const std::vector<TrackSettings>& tracks = kTracks) {
  auto w = Writer::Create(path, tracks);
  EXPECT_TRUE(w.has_value()) << w.error().what();
  return w ? std::move(*w) : nullptr;
}

// Every fragment of a file, read back with the reader.
std::vector<Fragment> ReadAll(const std::string& path) {
  auto r = Reader::Open(path);
  EXPECT_TRUE(r.has_value()) << r.error().what();
  std::vector<Fragment> out;
  if (!r) return out;
  // Begins behind the header and steps by the size of each fragment. The loop ends only when a
  // read fails, and any failure other than the end of the file fails the test.
  for (std::int64_t off = (*r)->DataStart();;) {
    auto f = (*r)->ReadFragment(off);
    if (!f) {
      EXPECT_TRUE(Is(f.error(), ErrEndOfFile)) << f.error().what();
      return out;
    }
    off += f->size;
    out.push_back(std::move(*f));
  }
}

// Durations of one track over all fragments, with the track's base times.
std::vector<std::uint32_t> Durations(const std::vector<Fragment>& frags, std::uint32_t id) {
  // Joins the fragments in file order, so the result does not show where one ends and the next
  // begins.
  std::vector<std::uint32_t> out;
  for (const auto& f : frags)
    for (const auto& t : f.part.tracks)
      if (t.id == id)
        for (const auto& s : t.samples) out.push_back(s.duration);
  return out;
}

std::int64_t FileSize(const std::string& path) { return static_cast<std::int64_t>(std::filesystem::file_size(path)); }

TEST(Writer, SampleDurationsComeFromTheNextDecodeTime) {
  struct Case {
    const char* name;
    std::size_t track;
    std::vector<std::int64_t> times;
    std::vector<std::int64_t> end_at;  // EndTrackAt before Close, if any
    std::vector<std::uint32_t> want;
  };
  // The last duration in each want list comes from Close. In the second case 100 becomes 3001, so
  // the samples last 3000, 1 and 2999 ticks, and Close repeats 2999 for the last. In the gap case
  // 2^32 is cut to 2^31, and the last sample repeats the cut value.
  const Case cases[] = {
      {"repeated time moves on by one tick", 0, {0, 3000, 3000}, {}, {3000, 1, 1}},
      {"going back in time moves on by one tick", 0, {0, 3000, 100, 6000}, {}, {3000, 1, 2999, 2999}},
      {"a gap is cut at 2^31 ticks", 0, {0, std::int64_t(1) << 32}, {}, {2147483648u, 2147483648u}},
      {"a single video sample lasts 1/30 s", 0, {500}, {}, {3000}},
      {"a single audio sample lasts 1/30 s", 1, {0}, {}, {1600}},
      {"EndTrackAt ends the last sample there", 0, {0, 3000}, {4000}, {3000, 1000}},
      {"EndTrackAt before the pending sample changes nothing", 0, {0, 3000}, {2000}, {3000, 3000}},
      {"EndTrackAt ends even a single sample", 1, {0}, {480}, {480}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvane::testing::TempDir tmp_dir;
    const std::string path = tmp_dir.path() + "/s.mp4";
    auto w = MustCreate(path);
    ASSERT_TRUE(w);
    for (auto t : c.times) w->WriteSample(c.track, t, 0, Payload(10), true);
    // Has to follow the samples, because each further WriteSample sets the last duration anew.
    for (auto t : c.end_at) w->EndTrackAt(c.track, t);
    ASSERT_TRUE(w->Close().has_value());
    EXPECT_EQ(Durations(ReadAll(path), static_cast<std::uint32_t>(c.track + 1)), c.want);
  }
}

TEST(Writer, FragmentsHoldSamplesWhoseSuccessorArrived) {
  orvane::testing::TempDir tmp_dir;
  const std::string path = tmp_dir.path() + "/s.mp4";
  auto w = MustCreate(path);
  ASSERT_TRUE(w);
  const std::int64_t header = w->Size();
  EXPECT_EQ(header, FileSize(path));

  w->WriteSample(0, 0, 0, Payload(100, 1), true);
  ASSERT_TRUE(w->Flush().has_value());  // the only sample waits: nothing written, no number used
  EXPECT_EQ(w->Fragments(), 0u);
  EXPECT_EQ(w->Size(), header);
  EXPECT_EQ(w->Buffered(), Duration(0));

  // Gives the sample at 0 its duration and then waits itself for the one at 6000.
  w->WriteSample(0, 3000, 0, Payload(100, 2), false);
  w->WriteSample(1, 0, 0, Payload(20, 3), true);
  w->WriteSample(1, 960, 0, Payload(20, 4), true);
  w->WriteSample(0, 6000, 0, Payload(100, 5), true);
  // Two video samples of 3000 ticks are ready and the one at 6000 is still pending, so both values
  // are 6000 ticks, about 66.7 ms.
  EXPECT_EQ(w->Buffered(), TicksToDuration(6000, 90000));
  EXPECT_EQ(w->Duration(), TicksToDuration(6000, 90000));
  ASSERT_TRUE(w->Flush().has_value());
  // Finds only pending samples, so the count below stays at 1.
  ASSERT_TRUE(w->Flush().has_value());
  EXPECT_EQ(w->Fragments(), 1u);
  EXPECT_EQ(w->Buffered(), Duration(0));
  EXPECT_EQ(w->Size(), FileSize(path));

  w->WriteSample(1, 1920, 0, Payload(20, 6), true);  // audio alone makes a fragment
  ASSERT_TRUE(w->Flush().has_value());
  // Ends the pending sample of each track and writes both as the third fragment.
  ASSERT_TRUE(w->Close().has_value());

  const auto frags = ReadAll(path);
  ASSERT_EQ(frags.size(), 3u);
  for (std::size_t i = 0; i < frags.size(); i++) EXPECT_EQ(frags[i].part.sequence_number, i + 1);
  ASSERT_EQ(frags[0].part.tracks.size(), 2u);
  EXPECT_EQ(frags[0].part.tracks[0].samples.size(), 2u);
  EXPECT_EQ(frags[0].part.tracks[1].samples.size(), 1u);
  EXPECT_EQ(frags[0].part.tracks[0].samples[0].payload, Payload(100, 1));
  // The sample at 3000 was written with key set to false.
  EXPECT_TRUE(frags[0].part.tracks[0].samples[1].non_sync);
  ASSERT_EQ(frags[1].part.tracks.size(), 1u);
  EXPECT_EQ(frags[1].part.tracks[0].id, 2u);
  EXPECT_EQ(frags[1].part.tracks[0].base_time, 960u);
  // The last fragment: the video key frame at 6000 and the audio sample at 1920.
  ASSERT_EQ(frags[2].part.tracks.size(), 2u);
  EXPECT_EQ(frags[2].part.tracks[0].base_time, 6000u);
  EXPECT_EQ(frags[2].part.tracks[1].base_time, 1920u);
  // The counters can still be read after Close and include the fragment it wrote.
  EXPECT_EQ(w->Fragments(), 3u);
  EXPECT_EQ(w->Size(), FileSize(path));
}

// Looks at the bytes themselves rather than through Reader, so a mistake shared by writer and
// reader would still show.
TEST(Writer, FragmentBoxesAsSpecified) {
  struct Case {
    const char* name;
    bool non_sync;
    std::int32_t offset;
    std::uint32_t trun_flags;
  };
  // Relative to the first case, a non-sync sample adds 0x400 to the flags and a composition offset
  // adds 0x800.
  const Case cases[] = {
      {"key frames only", false, 0, 0x000301},
      {"a non-sync sample", true, 0, 0x000701},
      {"a composition offset", false, -3600, 0x000B01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvane::testing::TempDir tmp_dir;
    const std::string path = tmp_dir.path() + "/s.mp4";
    auto w = MustCreate(path);
    ASSERT_TRUE(w);
    const auto header = w->Size();
    // The tracks take turns here, yet mdat must hold all payloads of the first before those of the
    // second.
    w->WriteSample(0, 0, 0, Payload(5, 1), true);
    w->WriteSample(1, 0, 0, Payload(3, 9), true);
    w->WriteSample(0, 3600, c.offset, Payload(5, 2), !c.non_sync);
    w->WriteSample(1, 960, 0, Payload(3, 9), true);
    ASSERT_TRUE(w->Close().has_value());
    const std::string file = ReadFile(path).value();
    // Cuts off the header, so that exactly one moof and one mdat should remain; Done checks that
    // nothing follows.
    mp4::BoxReader top(std::string_view(file).substr(static_cast<std::size_t>(header)));
    auto moof = top.Next();
    ASSERT_TRUE(moof.has_value());
    ASSERT_EQ(mp4::FourCCText(moof->type), "moof");
    auto mdat = top.Next();
    ASSERT_TRUE(mdat.has_value());
    EXPECT_EQ(mp4::FourCCText(mdat->type), "mdat");
    // Track 1's payloads, then track 2's.
    EXPECT_EQ(mdat->body, std::string("\x01\x02\x03\x04\x05\x02\x03\x04\x05\x06\x09\x0a\x0b\x09\x0a\x0b", 16));
    const std::string_view m = moof->body;
    // Finds the first box of each type, which belongs to track 1, the track that the case varies.
    // Adding 4 steps over the type letters to the word with version and flags.
    const std::size_t tfhd = m.find("tfhd"), tfdt = m.find("tfdt"), trun = m.find("trun");
    EXPECT_EQ(mp4::LoadU32(m.data() + tfhd + 4), 0x00020000u);  // version 0, default-base-is-moof
    EXPECT_EQ(mp4::LoadU32(m.data() + tfdt + 4), 0x01000000u);  // version 1
    EXPECT_EQ(mp4::LoadU32(m.data() + trun + 4), 0x01000000u | c.trun_flags);
    EXPECT_TRUE(top.Done());
  }
}

TEST(Writer, CreateLeavesNoFileBehindAndRefusesExistingOnes) {
  orvane::testing::TempDir tmp_dir;
  const std::string dir = tmp_dir.path();
  const std::string path = dir + "/cam/main/2026-01-01/a.mp4";
  auto w = MustCreate(path);
  ASSERT_TRUE(w);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0640u);
  ASSERT_EQ(::stat((dir + "/cam/main").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // The exclusive open fails before the writer has anything to discard, so the existing file must
  // survive.
  auto again = Writer::Create(path, kTracks);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrExist)) << again.error().what();
  EXPECT_EQ(FileSize(path), w->Size());  // the first writer's file is untouched

  const std::string bad = dir + "/bad.mp4";
  // An image size of 0 by 0 fails when the header is built, after the file was created, so this
  // checks that the file is removed again.
  auto refused = Writer::Create(bad, {{1, 90000, mp4::MJPEG{0, 0}}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().what().starts_with("marshal init: ")) << refused.error().what();
  EXPECT_FALSE(Exists(bad));
  ASSERT_TRUE(w->Close().has_value());
}

// A write cut short by the file-size limit: the torn bytes are cut off again,
// the fragment is not counted and the file stays readable to its end.
TEST(Writer, TornWriteIsCutBackToTheLastWholeFragment) {
  orvane::testing::TempDir tmp_dir;
  const std::string path = tmp_dir.path() + "/s.mp4";
  auto w = MustCreate(path);
  ASSERT_TRUE(w);
  std::int64_t t = 0;
  // Advances the time by 3600 ticks before each sample; the first one is at 3600.
  auto frame = [&](std::size_t bytes) { w->WriteSample(0, (t += 3600), 0, Payload(bytes), true); };
  frame(1000);
  frame(1000);
  // Writes the first frame only; the second is pending and becomes part of the fragment that
  // fails.
  ASSERT_TRUE(w->Flush().has_value());
  const std::int64_t whole = w->Size();
  ASSERT_EQ(w->Fragments(), 1u);

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write return an error instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = old;
  // Leaves room for 5000 more bytes, while the next fragment carries 51000 bytes of payload, so
  // the write stops part-way.
  limited.rlim_cur = static_cast<rlim_t>(whole + 5000);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  frame(50000);
  frame(1000);  // gives the big frame its duration
  auto failed = w->Flush();
  // The limit holds for the whole process, so it is lifted before any check can leave the test
  // early.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(w->Broken());
  EXPECT_EQ(w->Fragments(), 1u);
  EXPECT_EQ(w->Size(), whole);
  EXPECT_EQ(FileSize(path), whole);

  // Gives a duration to the frame still pending from before the failure. Flush writes that one as
  // fragment 2 and Close writes this one as fragment 3.
  frame(1000);
  ASSERT_TRUE(w->Flush().has_value());
  ASSERT_TRUE(w->Close().has_value());
  auto scanned = ScanFile(path);
  ASSERT_TRUE(scanned.has_value());
  EXPECT_FALSE(scanned->second.truncated);
  EXPECT_EQ(scanned->second.fragments, 3);
  EXPECT_EQ(scanned->second.valid_size, FileSize(path));
  const auto frags = ReadAll(path);
  // The failed fragment used no number, so the sequence runs 1, 2, 3 without a gap.
  for (std::size_t i = 0; i < frags.size(); i++) EXPECT_EQ(frags[i].part.sequence_number, i + 1);
}

// Points the writer's descriptor at /dev/full: writes fail and the file
// cannot be cut, so the writer must refuse to go on.
TEST(Writer, BrokenWhenTheTearCannotBeCut) {
  orvane::testing::TempDir tmp_dir;
  const std::string path = tmp_dir.path() + "/s.mp4";
  auto w = MustCreate(path);
  ASSERT_TRUE(w);
  int fd = -1;
  // The descriptor is private to the writer, so it is found by its link in /proc, which names the
  // open file. The error code keeps an entry that cannot be read from throwing.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == path) fd = std::stoi(e.path().filename());
  }
  ASSERT_GE(fd, 0);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // The writer keeps its descriptor number, which now refers to /dev/full. The copy stays open
  // when the original is closed below.
  ASSERT_GE(::dup2(full, fd), 0);
  ::close(full);

  w->WriteSample(0, 0, 0, Payload(100), true);
  w->WriteSample(0, 3600, 0, Payload(100), true);
  auto failed = w->Flush();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(w->Broken());
  EXPECT_EQ(w->Fragments(), 0u);
  w->WriteSample(0, 7200, 0, Payload(100), true);
  // Stopped by the broken_ test before any write, hence a different error from the first failure.
  auto again = w->Flush();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrWriterBroken)) << again.error().what();
  // Close goes through Flush as well and keeps that first error, whatever sync and close report
  // after it.
  auto closed = w->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(Is(closed.error(), ErrWriterBroken));
}

}  // namespace
}  // namespace orvane::segment

namespace orvane::segment {
namespace {

// A fragment over the readers' 256 MiB box limit would make the rest of the
// file unreadable: it is refused and its samples stay for later.
TEST(Writer, RefusesAFragmentReadersCannotRead) {
  orvane::testing::TempDir tmp_dir;
  const std::string path = tmp_dir.path() + "/s.mp4";
  auto w = MustCreate(path);
  ASSERT_TRUE(w);
  const std::int64_t header = w->Size();
  w->WriteSample(0, 0, 0, mp4::Bytes((256u << 20) - 7), true);  // mdat one byte over
  // Gives the big sample its duration. Its own 10 bytes stay pending and do not count toward the
  // fragment.
  w->WriteSample(0, 3600, 0, Payload(10), true);
  auto s = w->Flush();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().what().starts_with("marshal fragment: mdat of ")) << s.error().what();
  EXPECT_EQ(w->Fragments(), 0u);
  EXPECT_EQ(FileSize(path), header);
  // The samples were moved into the part and back, so the big one still counts as buffered.
  EXPECT_GT(w->Buffered(), Duration(0));  // still waiting
}

}  // namespace
}  // namespace orvane::segment
