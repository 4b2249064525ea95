/*
 * Tests the segment Reader against files built on disk, checking that ReadFragment,
 * ReadFragmentHead and ScanFile agree on where a recording's whole fragments end. WriteThree makes
 * a valid recording with the real Writer; tests then cut it or patch single box fields and compare
 * the results with the offsets it recorded. Other tests append handmade boxes to a marshalled
 * header, or pass a moof built in memory straight to ParseMoofHead. Expected error texts are
 * compared in full, so wording and path prefix are part of what is checked. Files from CutCopy and
 * WriteFile stay on disk until the program ends, while a TempDir inside a test goes away with that
 * test.
 */
#include "internal/segment/reader.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/mp4/box.hpp"
#include "internal/mp4/stream_testing.hpp"
#include "internal/segment/ticks.hpp"
#include "internal/segment/writer.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::segment {
namespace {

using mp4::BoxWriter;
using mp4::FourCC;

// Both tracks advance 40 ms per sample in WriteThree: 3600 / 90000 for video and 1920 / 48000 for
// audio. The differing scales show whether times are converted per track. Samples are written by
// index into this list (0 and 1), whereas the readers report the ids 1 and 2.
const std::vector<TrackSettings> kTracks = {{1, 90000, mp4::MJPEG{64, 48}}, {2, 48000, mp4::Opus{1}}};

// A segment of three fragments (the last one written by Close), and where
// each fragment and its mdat begin.
struct Sample3 {
  std::string path;
  std::int64_t data_start = 0;
  // Parallel lists: fragment i begins at starts[i] and its mdat at starts[i] + moof_sizes[i].
  // Offsets count from the start of the file, not from data_start.
  std::vector<std::int64_t> starts, moof_sizes;
  std::int64_t size = 0;
  Duration duration{0};
};

// Writes 15 samples per track in three rounds of five. The Writer keeps the newest sample of a
// track back at Flush, so a fragment does not match its round: the first holds 4 video samples, as
// the 64-bit size test below expects. Tests that patch bytes rely on the layout recorded here.
Sample3 WriteThree(const std::string& dir) {
  Sample3 s;
  s.path = dir + "/three.mp4";
  auto w = Writer::Create(s.path, kTracks);
  EXPECT_TRUE(w.has_value());
  // Taken before any sample is written, when the file holds the header alone, so this size is also
  // the offset of the first fragment.
  s.data_start = (*w)->Size();
  std::int64_t t = 0, a = 0;
  for (int f = 0; f < 3; f++) {
    for (int i = 0; i < 5; i++) {
      (*w)->WriteSample(0, t, 0, mp4::Bytes(300 + i, std::uint8_t(i)), i == 0);
      (*w)->WriteSample(1, a, 0, mp4::Bytes(40, 7), true);
      t += 3600;
      a += 1920;
    }
    // The last round is left unflushed so that Close has to write the third fragment, including
    // the samples held back so far.
    if (f < 2) {
      EXPECT_TRUE((*w)->Flush().has_value());
    }
  }
  EXPECT_TRUE((*w)->Close().has_value());
  // Read after Close, so that it covers the samples which only Close puts on disk.
  s.duration = (*w)->Duration();
  const std::string file = ReadFile(s.path).value();
  s.size = static_cast<std::int64_t>(file.size());
  // Finds the fragments from the raw size fields instead of through Reader, which keeps the
  // expected offsets independent of the code under test. It relies on each fragment being one moof
  // directly followed by one mdat, both with 32-bit sizes.
  for (std::int64_t off = s.data_start; off < s.size;) {
    s.starts.push_back(off);
    const std::int64_t moof = mp4::LoadU32(file.data() + off);
    s.moof_sizes.push_back(moof);
    off += moof + mp4::LoadU32(file.data() + off + moof);
  }
  EXPECT_EQ(s.starts.size(), 3u);
  return s;
}

// A fresh folder for a helper that hands out a path; it lives until the test
// program ends.
std::string KeptDir() {
  // Every call adds a new folder, so the fixed file names used by CutCopy and WriteFile cannot
  // collide within a test or between tests. The static list owns the folders; without it they
  // would be removed before the caller opened the returned path.
  static std::vector<std::unique_ptr<orvane::testing::TempDir>> dirs;
  dirs.push_back(std::make_unique<orvane::testing::TempDir>());
  return dirs.back()->path();
}

// Leaves the source untouched, so one recording can be cut at many offsets. The copy goes to a
// fresh folder because copy_file refuses to overwrite an existing file by default.
std::string CutCopy(const std::string& from, std::int64_t size) {
  const std::string to = KeptDir() + "/cut.mp4";
  std::filesystem::copy_file(from, to);
  auto r = mp4::testing::Run({"truncate", "-s", std::to_string(size), to});
  EXPECT_TRUE(r.has_value()) << r.error().what();
  return to;
}

// The Writer is still open here, so this is also the state of a recording that has only just
// begun. Ending exactly after the header counts as a clean end, not as truncation, and valid_size
// then equals DataStart.
TEST(Reader, HeaderOnlyFileHasNoFragments) {
  orvane::testing::TempDir tmp_dir;
  const std::string path = tmp_dir.path() + "/h.mp4";
  auto w = Writer::Create(path, kTracks);
  ASSERT_TRUE(w.has_value());
  auto scanned = ScanFile(path);
  ASSERT_TRUE(scanned.has_value()) << scanned.error().what();
  const auto& [reader, scan] = *scanned;
  EXPECT_EQ(scan.fragments, 0);
  EXPECT_FALSE(scan.truncated);
  EXPECT_EQ(scan.valid_size, reader->DataStart());
  EXPECT_EQ(reader->DataStart(), (*w)->Size());
  EXPECT_TRUE(Is(reader->ReadFragment(reader->DataStart()).error(), ErrEndOfFile));
  EXPECT_TRUE(Is(reader->ReadFragmentHead(reader->DataStart()).error(), ErrEndOfFile));
  EXPECT_EQ(reader->TimeScale(1), 90000u);
  EXPECT_EQ(reader->TimeScale(2), 48000u);
  // No track has id 9, so this checks the fallback of 90000. Track 2 above has a different scale,
  // which shows that the lookup itself works.
  EXPECT_EQ(reader->TimeScale(9), 90000u);
  ASSERT_EQ(reader->Init().tracks.size(), 2u);
  EXPECT_EQ(mp4::CodecKind(reader->Init().tracks[1].codec), "opus");
}

TEST(Reader, ScansAWholeFile) {
  orvane::testing::TempDir tmp_dir;
  const Sample3 s = WriteThree(tmp_dir.path());
  auto scanned = ScanFile(s.path);
  ASSERT_TRUE(scanned.has_value());
  const auto& scan = scanned->second;
  EXPECT_EQ(scan.fragments, 3);
  EXPECT_FALSE(scan.truncated);
  EXPECT_EQ(scan.valid_size, s.size);
  EXPECT_EQ(scan.duration, s.duration);
  // The expected end is worked out by hand as well: 15 samples of 3600 ticks at 90000 per second
  // make 0.6 s. Comparing with the Writer's own figure alone would miss an error shared by both
  // sides.
  EXPECT_EQ(scan.duration, TicksToDuration(15 * 3600, 90000));
}

// Files cut at a table of offsets, as a crash leaves them, read by the full
// reader, the seeking reader and the scan.
TEST(Reader, CutFilesEndAtTheLastWholeFragment) {
  orvane::testing::TempDir tmp_dir;
  const Sample3 s = WriteThree(tmp_dir.path());
  const std::int64_t third = s.starts[2], moof3 = s.moof_sizes[2];
  struct Case {
    const char* name;
    std::int64_t cut;
    int fragments;
    bool truncated;
    std::int64_t valid;
    const Error* at_third;  // what both readers give at the third fragment
  };
  // The cuts move forward through the file and stop in each part of a fragment once. Only a cut on
  // a boundary leaves truncated false; one byte more or less and the scan reports truncation, with
  // valid_size staying at the last boundary before the cut.
  const Case cases[] = {
      {"header only", s.data_start, 0, false, s.data_start, &ErrEndOfFile},
      {"inside the first moof header", s.data_start + 5, 0, true, s.data_start, &ErrIncompleteFragment},
      {"at a fragment boundary", third, 2, false, third, &ErrEndOfFile},
      {"inside the moof header", third + 4, 2, true, third, &ErrIncompleteFragment},
      {"inside the moof", third + moof3 / 2, 2, true, third, &ErrIncompleteFragment},
      {"inside the mdat header", third + moof3 + 3, 2, true, third, &ErrIncompleteFragment},
      {"inside the mdat", third + moof3 + 8 + 100, 2, true, third, &ErrIncompleteFragment},
      {"one byte short", s.size - 1, 2, true, third, &ErrIncompleteFragment},
      {"whole", s.size, 3, false, s.size, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = CutCopy(s.path, c.cut);
    auto scanned = ScanFile(path);
    ASSERT_TRUE(scanned.has_value()) << scanned.error().what();
    const auto& [reader, scan] = *scanned;
    EXPECT_EQ(scan.fragments, c.fragments);
    EXPECT_EQ(scan.truncated, c.truncated);
    EXPECT_EQ(scan.valid_size, c.valid);
    // With no whole fragment left, the third one lies far past the end of the cut file, so the
    // first is probed instead. In the other cases the probe is the offset where the third fragment
    // begins.
    const std::int64_t at = c.fragments == 0 ? s.data_start : third;
    auto full = reader->ReadFragment(at);
    auto head = reader->ReadFragmentHead(at);
    if (c.at_third == nullptr) {
      EXPECT_TRUE(full.has_value());
      EXPECT_TRUE(head.has_value());
      continue;
    }
    ASSERT_FALSE(full.has_value());
    ASSERT_FALSE(head.has_value());
    EXPECT_TRUE(Is(full.error(), *c.at_third)) << full.error().what();
    EXPECT_TRUE(Is(head.error(), *c.at_third)) << head.error().what();
  }
  // Cut inside the header: the file cannot be opened at all.
  auto open = Reader::Open(CutCopy(s.path, s.data_start - 10));
  ASSERT_FALSE(open.has_value());
  // The cut takes the last 10 bytes of the header. Open puts the path in front of the cause, so
  // the match has to go through Is, which still finds the wrapped error.
  EXPECT_TRUE(Is(open.error(), ErrIncompleteFragment));
}

// One Reader, opened before any fragment exists, must see each one as it arrives. This fails if
// the file size is remembered from Open instead of being asked for again on each read.
TEST(Reader, ReadsWhileTheWriterAppends) {
  orvane::testing::TempDir tmp_dir;
  const std::string path = tmp_dir.path() + "/live.mp4";
  auto w = Writer::Create(path, kTracks);
  ASSERT_TRUE(w.has_value());
  auto r = Reader::Open(path);
  ASSERT_TRUE(r.has_value());
  const std::int64_t start = (*r)->DataStart();
  EXPECT_TRUE(Is((*r)->ReadFragment(start).error(), ErrEndOfFile));
  (*w)->WriteSample(0, 0, 0, mp4::Bytes(100, 1), true);
  (*w)->WriteSample(0, 3600, 0, mp4::Bytes(100, 2), false);
  ASSERT_TRUE((*w)->Flush().has_value());
  auto head = (*r)->ReadFragmentHead(start);
  ASSERT_TRUE(head.has_value()) << head.error().what();
  // Track 2 received no samples, so the fragment has a single traf. Two video samples were
  // written, but only the first is in it; the second stays with the Writer until Close.
  ASSERT_EQ(head->tracks.size(), 1u);
  EXPECT_EQ(head->tracks[0].id, 1);
  EXPECT_EQ(head->tracks[0].samples, 1);
  EXPECT_TRUE(head->tracks[0].first_sync);
  auto frag = (*r)->ReadFragment(start);
  ASSERT_TRUE(frag.has_value());
  EXPECT_EQ(frag->size, head->size);
  EXPECT_TRUE(Is((*r)->ReadFragment(start + frag->size).error(), ErrEndOfFile));
  ASSERT_TRUE((*w)->Close().has_value());
  auto next = (*r)->ReadFragmentHead(start + frag->size);
  ASSERT_TRUE(next.has_value());
  // The held-back sample becomes a fragment of its own, starting at its own decode time of 3600,
  // and it keeps the non-sync mark it was written with.
  EXPECT_EQ(next->tracks[0].base_time, 3600u);
  EXPECT_FALSE(next->tracks[0].first_sync);
  EXPECT_TRUE((*r)->Close().has_value());
}

// Takes the type as an array of five characters, four letters and the terminator, so a literal of
// another length does not compile. The size field covers the 8 header bytes too: a body of 2 bytes
// gives a box of size 10.
std::string Box(const char (&type)[5], std::string_view body) {
  std::string out;
  BoxWriter w(out);
  w.Begin(FourCC(type));
  w.Bytes(body);
  w.End();
  return out;
}

std::string Header() {
  std::string h;
  EXPECT_TRUE(mp4::MarshalInit(mp4::Init{kTracks}, h).has_value());
  return h;
}

// The inner call must name orvane:: because this helper hides the outer function of the same name.
// Each call writes to a new folder, so files from earlier cases stay intact.
std::string WriteFile(const std::string& data) {
  const std::string path = KeptDir() + "/f.mp4";
  EXPECT_TRUE(orvane::WriteFile(path, data, 0644).has_value());
  return path;
}

// Gives four bytes in the byte order of MP4 fields, most significant first. Tests use it to forge
// size fields that BoxWriter would not produce from Begin and End.
std::string U32(std::uint32_t v) {
  std::string s;
  BoxWriter(s).U32(v);
  return s;
}

TEST(Reader, OpenChecksTheBoxesBeforeMoov) {
  const std::string header = Header();
  // The first four bytes of the header are the size of its ftyp box, so the split falls exactly
  // between ftyp and moov and the two can be rearranged.
  const std::string ftyp = header.substr(0, mp4::LoadU32(header.data()));
  const std::string moov = header.substr(ftyp.size());
  struct Case {
    const char* name;
    std::string data;
    const char* error;  // after "<path>: "; nullptr when it opens
  };
  // A size of 1 means that a 64-bit size follows the type; seven zero bytes and 0x0f make it 15,
  // less than the 16 bytes such a header takes. The oversized moov is only a header of 8 bytes, so
  // its size must be judged before the file length, or the result would be an incomplete fragment.
  // Size 0 is refused here, although child boxes inside a moof may use it.
  const Case cases[] = {
      {"two ftyp boxes", ftyp + ftyp + moov, nullptr},
      {"free first", Box("free", "") + header, "unexpected box \"free\" before moov"},
      {"mdat before moov", ftyp + Box("mdat", "xx") + moov, "unexpected box \"mdat\" before moov"},
      {"size 0", U32(0) + "ftyp" + header, "box \"ftyp\" without size"},
      {"size 7", U32(7) + "ftyp" + header, "box \"ftyp\" has invalid size 7"},
      {"64-bit size below 16", U32(1) + "ftyp" + std::string(7, '\0') + "\x0f" + header,
       "box \"ftyp\" has invalid size 15"},
      {"moov over 256 MiB", ftyp + U32(268435457) + "moov", "box \"moov\" has invalid size 268435457"},
      {"only ftyp", ftyp, "incomplete fragment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteFile(c.data);
    auto r = Reader::Open(path);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error().what();
      // Nothing follows the moov in the case that opens, so the data starts at the end of the
      // file, and the second ftyp box is counted in.
      EXPECT_EQ((*r)->DataStart(), static_cast<std::int64_t>(c.data.size()));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what(), path + ": " + c.error);
  }
}

TEST(Reader, RefusesATrackWithTimeScaleZero) {
  std::string header = Header();
  const std::size_t mdhd = header.find("mdhd");
  // Counted from the type: 4 bytes of type, 4 of version and flags, then two 32-bit times of a
  // version 0 box, which puts the time scale at 16. The search stops at the first mdhd, so track 1
  // is the one named in the error.
  header.replace(mdhd + 4 + 4 + 8, 4, U32(0));
  const std::string path = WriteFile(header);
  auto r = Reader::Open(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), path + ": track 1 has time scale 0");
}

TEST(Reader, FragmentBoxErrors) {
  const std::string header = Header();
  const auto at = static_cast<std::int64_t>(header.size());
  struct Case {
    const char* name;
    std::string tail;
    std::string error;  // empty: ErrIncompleteFragment
  };
  // Every tail begins right after a valid header, so Open succeeds and the error comes from the
  // fragment. The large 64-bit size has 1 in its upper half and 0 in its lower, which is 2^32;
  // reading only 32 bits of it would miss the limit.
  const Case cases[] = {
      {"another box where a moof belongs", Box("free", "abc"), fmt::format("unexpected box \"free\" at {}", at)},
      {"a moof followed by something else", Box("moof", "") + Box("free", ""), "unexpected box \"free\" after moof"},
      {"moof of size 7", U32(7) + "moof", "box \"moof\" has invalid size 7"},
      {"moof over 256 MiB", U32(268435457) + "moof", "box \"moof\" has invalid size 268435457"},
      {"64-bit moof size over 256 MiB", U32(1) + "moof" + U32(1) + U32(0), "box \"moof\" has invalid size 4294967296"},
      // 256 MiB exactly is allowed: the next box header lies past the end.
      {"moof of 256 MiB", U32(268435456) + "moof", ""},
      {"64-bit size cut short", U32(1) + "moof" + U32(0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Reader::Open(WriteFile(header + c.tail));
    ASSERT_TRUE(r.has_value()) << r.error().what();
    for (const bool head_only : {false, true}) {
      // A default Status means success, so a reader that wrongly accepts the tail leaves it
      // unchanged and the assertion below fails.
      Status s;
      if (head_only) {
        if (auto f = (*r)->ReadFragmentHead(at); !f) s = std::unexpected(f.error());
      } else {
        if (auto f = (*r)->ReadFragment(at); !f) s = std::unexpected(f.error());
      }
      ASSERT_FALSE(s.has_value());
      if (c.error.empty()) {
        EXPECT_TRUE(Is(s.error(), ErrIncompleteFragment)) << s.error().what();
      } else {
        EXPECT_EQ(s.error().what(), c.error);
      }
    }
    // The same damage that the readers report as an error is no error for the scan: it stops with
    // truncated set and valid_size at the end of the header.
    auto scanned = ScanFile(WriteFile(header + c.tail));
    ASSERT_TRUE(scanned.has_value());
    EXPECT_TRUE(scanned->second.truncated);
    EXPECT_EQ(scanned->second.valid_size, at);
  }
}

// A moof with a 64-bit size field: both readers must start its children
// after the 16-byte header.
TEST(Reader, ReadsAMoofWithA64BitSize) {
  orvane::testing::TempDir tmp_dir;
  const Sample3 s = WriteThree(tmp_dir.path());
  std::string file = ReadFile(s.path).value();
  const auto first = static_cast<std::size_t>(s.starts[0]);
  const std::uint32_t moof_size = mp4::LoadU32(file.data() + first);
  // In a trun the data offset stands 12 bytes after the start of the type: type, version with
  // flags, and sample count come first, 4 bytes each.
  std::string moof = file.substr(first, moof_size);
  // Every trun data offset counts from the moof start and grows by the 8 bytes.
  for (std::size_t p = moof.find("trun"); p != std::string::npos; p = moof.find("trun", p + 4))
    moof.replace(p + 12, 4, U32(mp4::LoadU32(moof.data() + p + 12) + 8));
  std::string big;
  BoxWriter w(big);
  // A 32-bit size of 1 announces the 64-bit size after the type. That size grows by 8 for the
  // longer header, and the children are copied from byte 8 on, behind the old header.
  w.U32(1);
  w.U32(FourCC("moof"));
  w.U64(moof_size + 8);
  big += moof.substr(8);
  file.replace(first, moof_size, big);
  const std::string path = WriteFile(file);

  auto r = Reader::Open(path);
  ASSERT_TRUE(r.has_value());
  auto head = (*r)->ReadFragmentHead(s.starts[0]);
  ASSERT_TRUE(head.has_value()) << head.error().what();
  ASSERT_EQ(head->tracks.size(), 2u);
  EXPECT_EQ(head->tracks[0].id, 1);
  EXPECT_EQ(head->tracks[0].samples, 4);
  EXPECT_TRUE(head->tracks[0].first_sync);
  EXPECT_EQ(head->tracks[1].id, 2);
  auto frag = (*r)->ReadFragment(s.starts[0]);
  ASSERT_TRUE(frag.has_value()) << frag.error().what();
  // The payload identifies the sample: the second one has 301 bytes of value 1. A data offset
  // taken from the wrong place would shift these bytes even if the head parsed correctly.
  EXPECT_EQ(frag->part.tracks[0].samples[1].payload, mp4::Bytes(301, 1));
  auto scanned = ScanFile(path);
  ASSERT_TRUE(scanned.has_value());
  // The later fragments now lie 8 bytes further on, but they are still found, since the scan steps
  // by box sizes and their data offsets count from their own moof.
  EXPECT_EQ(scanned->second.fragments, 3);
  EXPECT_FALSE(scanned->second.truncated);
}

// A child box of size 0 runs to the end of its parent, for the fragment parser
// and the seeking parser alike: a fragment that ScanFile counts must also be
// found by ReadFragmentHead, or seeking fails inside an indexed recording.
TEST(Reader, EveryScannedFragmentCanBeSought) {
  orvane::testing::TempDir tmp;
  const Sample3 s = WriteThree(tmp.path());
  const std::string whole = ReadFile(s.path).value();
  struct Case {
    const char* name;
    const char* box;  // the last one of this type in the second fragment gets size 0
  };
  const Case cases[] = {{"trun, the last child of the traf", "trun"}, {"tfdt, swallowing the trun after it", "tfdt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = whole;
    // The end of the second moof. Searching backwards from it finds the last box of the type,
    // which belongs to the last traf; the check against starts[1] makes sure the match is not in
    // the first fragment.
    const auto end = static_cast<std::size_t>(s.starts[1] + s.moof_sizes[1]);
    const auto at = file.rfind(c.box, end);
    ASSERT_NE(at, std::string::npos);
    ASSERT_GT(at, static_cast<std::size_t>(s.starts[1]));
    // The size field stands in the 4 bytes before the type. The moof keeps its length, so the mdat
    // and the later fragments stay where they were.
    file.replace(at - 4, 4, U32(0));
    auto scanned = ScanFile(WriteFile(file));
    ASSERT_TRUE(scanned.has_value());
    auto& [reader, scan] = *scanned;
    std::int64_t offset = reader->DataStart();
    // The number of fragments is not fixed here, because only agreement matters: whatever the scan
    // counts, both readers must open at the same offset and with the same size.
    for (int i = 0; i < scan.fragments; ++i) {
      auto frag = reader->ReadFragment(offset);
      ASSERT_TRUE(frag.has_value()) << frag.error().what();
      auto head = reader->ReadFragmentHead(offset);
      ASSERT_TRUE(head.has_value()) << "fragment " << i << ": " << head.error().what();
      EXPECT_EQ(head->size, frag->size);
      offset += frag->size;
    }
  }
}

// A fragment whose decode time lies past what a Duration holds ends the scan as
// damage (found by fuzzing: the duration overflowed); one just inside is read.
TEST(Reader, ScanEndsAtDecodeTimesPastTheDurationRange) {
  orvane::testing::TempDir tmp;
  const Sample3 s = WriteThree(tmp.path());
  const std::string whole = ReadFile(s.path).value();
  struct Case {
    const char* name;
    std::uint64_t base_time;  // of the video track (90 kHz) in the second fragment
    int fragments;
  };
  // A signed 64-bit count of nanoseconds ends near 9,223,372,036.85 s, between the first two
  // cases. The fragment adds 5 samples of 40 ms, so the first case ends at about 9,223,372,035.2 s
  // and still fits. The last value would turn negative if it were taken as a signed number.
  const Case cases[] = {
      {"just inside", 9'223'372'035ull * 90000, 3},
      {"one second past", 9'223'372'037ull * 90000, 1},
      {"top bit set", 1ull << 63, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = whole;
    const auto at = file.find("tfdt", static_cast<std::size_t>(s.starts[1]));
    ASSERT_LT(at, static_cast<std::size_t>(s.starts[1] + s.moof_sizes[1]));
    ASSERT_EQ(file[at + 4], 1) << "a version 1 tfdt";
    // In a version 1 tfdt the time is 64 bits wide and starts 8 bytes after the start of the type,
    // upper half first. The version is asserted above because a version 0 box has only 32 bits
    // there, and the second write would hit the next box.
    file.replace(at + 8, 4, U32(static_cast<std::uint32_t>(c.base_time >> 32)));
    file.replace(at + 12, 4, U32(static_cast<std::uint32_t>(c.base_time)));
    auto scanned = ScanFile(WriteFile(file));
    ASSERT_TRUE(scanned.has_value());
    EXPECT_EQ(scanned->second.fragments, c.fragments);
    EXPECT_EQ(scanned->second.truncated, c.fragments < 3);
    if (c.fragments == 1) {
      // The third fragment is intact, but the scan does not skip ahead to it: all that counts as
      // valid ends where the damaged fragment begins.
      EXPECT_EQ(scanned->second.valid_size, s.starts[1]);
    }
  }
}

// Builds a moof: each traf is a list of (type, version+flags, body) children.
struct ChildBox {
  const char* type;
  std::string body;  // version and flags included
};
// Children are written with Begin instead of BeginFull because their bodies bring their own
// version and flags. This allows bodies too short to hold them, which the tests need.
std::string Moof(const std::vector<std::vector<ChildBox>>& trafs) {
  std::string out;
  BoxWriter w(out);
  w.Begin(FourCC("moof"));
  w.BeginFull(FourCC("mfhd"), 0, 0);
  w.U32(1);
  w.End();
  for (const auto& traf : trafs) {
    w.Begin(FourCC("traf"));
    for (const auto& c : traf) {
      char type[5] = {c.type[0], c.type[1], c.type[2], c.type[3], 0};
      w.Begin(FourCC(type));
      w.Bytes(c.body);
      w.End();
    }
    w.End();
  }
  w.End();
  return out;
}

// The first value is usually the version and flags word: 0x01000000 is version 1 without flags,
// and 0x00020020 is version 0 with two flag bits set.
std::string Fields(std::initializer_list<std::uint32_t> values) {
  std::string s;
  for (auto v : values) s += U32(v);
  return s;
}

TEST(MoofHead, FirstSyncAndCounts) {
  struct Case {
    const char* name;
    std::vector<ChildBox> traf;
    TrackStart want;
  };
  const ChildBox tfhd = {"tfhd", Fields({0x00020000, 1})};
  // Bit 0x00010000 in sample flags marks a non-sync sample, so 0x02000000 counts as sync. Flags in
  // the trun win over the tfhd default, and with neither the sample is sync. With tfhd flags 0x3B,
  // 20 bytes of optional fields lie between the track id and the default flags; skipping too few
  // would read 40 or 3000 as flags. In the case with three runs the empty one says non-sync but is
  // ignored, and 0 + 2 + 5 gives 7 samples.
  const Case cases[] = {
      {"first sample flags say non-sync", {tfhd, {"trun", Fields({0x00000005, 2, 100, 0x00010000})}}, {1, 0, 2, false}},
      {"no flags anywhere: sync", {tfhd, {"trun", Fields({0, 3})}}, {1, 0, 3, true}},
      {"default flags non-sync", {{"tfhd", Fields({0x00020020, 1, 0x01010000})}, {"trun", Fields({0, 3})}},
       {1, 0, 3, false}},
      {"default flags after every optional field",
       {{"tfhd", Fields({0x0002003B, 1, 0, 0, 1, 3000, 40, 0x00010000})}, {"trun", Fields({0, 1})}},
       {1, 0, 1, false}},
      {"per-sample flags win over defaults",
       {{"tfhd", Fields({0x00020020, 1, 0x01010000})}, {"trun", Fields({0x00000701, 1, 0, 3000, 10, 0x02000000})}},
       {1, 0, 1, true}},
      {"tfdt version 1", {tfhd, {"tfdt", Fields({0x01000000, 1, 5})}, {"trun", Fields({0, 1})}}, {1, (1ull << 32) + 5, 1, true}},
      {"tfdt version 0", {tfhd, {"tfdt", Fields({0, 77})}, {"trun", Fields({0, 1})}}, {1, 77, 1, true}},
      {"runs add up; the first non-empty run decides",
       {tfhd, {"trun", Fields({0x00000004, 0, 0x00010000})}, {"trun", Fields({0x00000004, 2, 0})},
        {"trun", Fields({0, 5})}},
       {1, 0, 7, true}},
      {"no samples", {tfhd}, {1, 0, 0, false}},
      {"other children are passed over", {tfhd, {"sdtp", Fields({0, 0})}, {"trun", Fields({0, 1})}}, {1, 0, 1, true}},
      // Found by fuzzing: the fragment parser passes over a child with no
      // room for a version, so the scan counted a fragment seeking refused.
      {"other children with short bodies are passed over",
       {tfhd, {"abcd", std::string("\0\0", 2)}, {"free", ""}, {"trun", Fields({0, 1})}},
       {1, 0, 1, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tracks = ParseMoofHead(Moof({c.traf}));
    ASSERT_TRUE(tracks.has_value()) << tracks.error().what();
    ASSERT_EQ(tracks->size(), 1u);
    const TrackStart& got = (*tracks)[0];
    EXPECT_EQ(got.id, c.want.id);
    EXPECT_EQ(got.base_time, c.want.base_time);
    EXPECT_EQ(got.samples, c.want.samples);
    EXPECT_EQ(got.first_sync, c.want.first_sync);
  }
}

TEST(MoofHead, Errors) {
  struct Case {
    const char* name;
    std::string moof;
    const char* error;
  };
  const ChildBox tfhd = {"tfhd", Fields({0, 1})};
  std::string cut_header = Moof({{tfhd}});
  cut_header.insert(cut_header.size(), "\0\0\0", 3);  // 3 stray bytes in the moof
  // The moof size is raised to take in the stray bytes. Otherwise they would lie behind the box
  // instead of being a child header of 3 bytes where 8 are needed.
  cut_header.replace(0, 4, U32(static_cast<std::uint32_t>(cut_header.size())));
  std::string oversized = Moof({{tfhd}});
  oversized.replace(oversized.find("traf") - 4, 4, U32(4000));
  // Each short box ends just before a field that its flags or version call for. Flags 0x28 promise
  // a default duration and default flags, but only 3000, the duration, is present. The version 1
  // tfdt has 2 of its 8 time bytes.
  const Case cases[] = {
      {"short tfhd", Moof({{{"tfhd", Fields({0})}}}), "short tfhd"},
      {"tfhd without room for its default flags", Moof({{{"tfhd", Fields({0x28, 1, 3000})}}}), "short tfhd"},
      {"short tfdt", Moof({{tfhd, {"tfdt", std::string("\x01\0\0\0\0\0", 6)}}}), "short tfdt"},
      {"short trun", Moof({{tfhd, {"trun", Fields({0})}}}), "short trun"},
      {"trun without its first sample flags", Moof({{tfhd, {"trun", Fields({0x5, 1, 0})}}}), "short trun"},
      {"truncated box header", cut_header, "truncated box header"},
      {"child larger than its parent", oversized, "box \"traf\" has invalid size 4000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tracks = ParseMoofHead(c.moof);
    ASSERT_FALSE(tracks.has_value());
    EXPECT_EQ(tracks.error().what(), c.error);
  }
}

}  // namespace
}  // namespace orvane::segment

namespace orvane::segment {
namespace {

// Passes if no mangled input crashes the parser; what it returns is of no interest, since a
// changed byte may still leave a valid moof. The two trafs use many optional fields, so that
// changes reach many branches.
TEST(MoofHead, SurvivesMangledInput) {
  const std::string moof = Moof({{{"tfhd", Fields({0x0002003B, 1, 0, 0, 1, 3000, 40, 0x00010000})},
                                  {"tfdt", Fields({0x01000000, 1, 5})},
                                  {"trun", Fields({0x00000F05, 2, 100, 0x02000000, 3000, 10, 0, 0, 3000, 10, 1, 5})}},
                                 {{"tfhd", Fields({0x00020000, 2})}, {"trun", Fields({0x00000301, 1, 8, 1024, 20})}}});
  // The unchanged moof must parse, or the rounds below would all stop at the same early error and
  // test little.
  ASSERT_TRUE(ParseMoofHead(moof).has_value());
  // A fixed seed with unsigned 32-bit wraparound gives the same inputs on every run, so a failing
  // round can be repeated.
  std::uint32_t seed = 99;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 20000; round++) {
    std::string bad = moof;
    const int flips = 1 + static_cast<int>(next() % 4);
    for (int i = 0; i < flips; i++) bad[next() % bad.size()] = static_cast<char>(next() >> 16);
    // Cuts to between 0 and size - 1 bytes, so the parser also meets empty input and boxes that
    // claim more than is there.
    if (next() % 4 == 0) bad.resize(next() % bad.size());
    (void)ParseMoofHead(bad);
  }
}

}  // namespace
}  // namespace orvane::segment

namespace orvane::segment {
namespace {

// Two large ftyp boxes (a sparse file): the header read stays bounded.
TEST(Reader, HeaderIsBoundedEvenInFtypBoxes) {
  // Each box alone is below the limit of 268435456 bytes, but together they take 314572800. Only a
  // limit on the running total can refuse them.
  const std::uint32_t first = 200u << 20, second = 100u << 20;
  std::string data = U32(first) + "ftyp";
  const std::string path = WriteFile(data);
  std::filesystem::resize_file(path, first);
  {
    // The inner block closes the stream, so the 8 header bytes reach the file before it is resized
    // below. Append mode places them at offset 200 MiB, where the first box ends.
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f << U32(second) << "ftyp";
  }
  // Extends the file 16 bytes past the second box, so the boxes are whole and the error must come
  // from the limit, not from the end of the file.
  std::filesystem::resize_file(path, std::uintmax_t(first) + second + 16);
  auto r = Reader::Open(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), path + ": header of over 268435456 bytes");
}

}  // namespace
}  // namespace orvane::segment

namespace orvane::segment {
namespace {

// Recovery removes damaged files but keeps those it could not read: the two
// must be told apart.
TEST(Reader, TellsUnreadableFromDamaged) {
  orvane::testing::TempDir tmp;
  const std::string dir = tmp.path();
  const Sample3 s = WriteThree(dir);
  auto missing = ScanFile(dir + "/missing.mp4");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_FALSE(Is(missing.error(), ErrUnreadable));
  // A folder opens, but every read fails (EISDIR).
  auto folder = ScanFile(dir);
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(Is(folder.error(), ErrUnreadable)) << folder.error().what();
  // One cut falls inside the moov and one inside the very first box header, so even a file too
  // short to name its first box counts as damaged, not as unreadable.
  for (const std::int64_t cut : {s.data_start - 10, std::int64_t{4}}) {
    auto damaged = ScanFile(CutCopy(s.path, cut));
    ASSERT_FALSE(damaged.has_value());
    EXPECT_FALSE(Is(damaged.error(), ErrUnreadable)) << damaged.error().what();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::segment
