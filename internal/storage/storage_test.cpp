/*
 * Checks the folder functions against real temporary folders, and Storage's choice of a folder on
 * top of them. The Storage fixture replaces the clock and the free-space query, so cache ages and
 * volume sizes are set by hand while the marker files stay real. The last test uses a drive that
 * can be made to hang and runs on real time with a shortened patience. Error texts are compared
 * literally in many places, so rewording a message means changing it here too.
 */
#include "internal/storage/storage.hpp"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/base/path.hpp"
#include "internal/testing/hung_drive.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/testing/wait.hpp"

namespace orvane::storage {
namespace {

using namespace std::chrono_literals;

// A temporary folder that makes sub-folders, prepared as recording folders when asked.
class Folders : public orvane::testing::TempDir {
 public:
  // Creates missing parents as well, so a name such as "a/b" works. The folder has to exist before
  // Prepare, which refuses a missing one. A failure is recorded but the path is still returned, so
  // the test runs on.
  std::string Make(std::string_view name, bool prepared) const {
    std::string dir = path::Join({path(), name});
    EXPECT_TRUE(MkdirAll(dir, 0750));
    if (prepared) {
      EXPECT_TRUE(Prepare(dir)) << dir;
    }
    return dir;
  }
};

// Hidden files are listed too, which is what lets a leftover check file or marker show up. The
// iteration order is unspecified, so comparing the result with a fixed list suits at most one
// entry.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

// The marker tells a mounted drive from its bare mount point, which is an ordinary folder too. A
// plain file gets the same "does not exist" message as a missing path, while an existing folder
// without the marker gets the "not a prepared" one.
TEST(Folders, AvailableNeedsAFolderWithTheMarker) {
  Folders tmp;
  const std::string file = path::Join({tmp.path(), "plain"});
  ASSERT_TRUE(WriteFile(file, "x", 0600));
  const std::string bare = tmp.Make("bare", false);
  const std::string ready = tmp.Make("ready", true);
  struct Case {
    std::string folder;
    std::string want;  // "" = available
  } cases[] = {
      {path::Join({tmp.path(), "missing"}),
       "recordings folder is not available: " + tmp.path() + "/missing does not exist (is the drive connected?)"},
      {file, "recordings folder is not available: " + file + " does not exist (is the drive connected?)"},
      {bare, "recordings folder is not available: " + bare +
                 " is not a prepared recordings folder (is the drive mounted?)"},
      {ready, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Status s = Available(c.folder);
    // An empty `want` has no error to compare, so the case ends here; calling error() on a success
    // below would be invalid.
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().what();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().what(), c.want);
    EXPECT_TRUE(Is(s.error(), ErrFolderUnavailable));
  }
}

// Each refusal has its own text, so a case also shows which of the checks stopped the folder.
TEST(Folders, ValidateRefusesWhatCannotHoldRecordings) {
  Folders tmp;
  const std::string file = path::Join({tmp.path(), "plain"});
  ASSERT_TRUE(WriteFile(file, "x", 0600));
  struct Case {
    std::string folder;
    std::string want;
  } cases[] = {
      {"relative/dir", "the folder must be an absolute path"},
      {tmp.path() + "/missing", tmp.path() + "/missing does not exist; connect the drive or create the folder first"},
      {file, file + " is not a folder"},
      // Even root cannot create files in /proc.
      {"/proc", "cannot write to /proc: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Status s = Validate(c.folder);
    ASSERT_FALSE(s);
    // Only the start is compared, because the /proc message goes on after the colon with a reason
    // that is not fixed here.
    EXPECT_TRUE(s.error().what().starts_with(c.want)) << s.error().what();
  }
  EXPECT_TRUE(Validate(tmp.path()));
  // The folder held just "plain" before Validate ran, so one more entry would be the temporary
  // file of its write check.
  EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"plain"}) << "the check file is left behind";
}

TEST(Folders, PrepareWritesTheMarker) {
  Folders tmp;
  ASSERT_TRUE(Prepare(tmp.path()));
  // The name and the text are spelled out instead of using kMarkerName and kMarkerText. Changing
  // either constant then fails here, as it should: folders prepared under the old name would no
  // longer count as available.
  const std::string marker = tmp.path() + "/.orvane-nvr-storage";
  auto text = ReadFile(marker);
  ASSERT_TRUE(text);
  // 79 characters and the final newline.
  EXPECT_EQ(text->size(), 80u);
  EXPECT_EQ(*text, "Orvane-NVR recordings folder. Do not delete: recording stops without this file.\n");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permission, set-id and sticky
  // bits, so a stray special bit would fail as well.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(Available(tmp.path()));
  EXPECT_FALSE(Prepare("/proc"));
}

TEST(Folders, VolumeQueriesSeeOtherFileSystems) {
  Folders tmp;
  const std::string sub = tmp.Make("a/b", false);
  auto usage = DiskUsage(tmp.path());
  ASSERT_TRUE(usage) << usage.error().what();
  EXPECT_GT(usage->total_bytes, 0u);
  EXPECT_LE(usage->free_bytes, usage->total_bytes);
  EXPECT_TRUE(SameDevice(tmp.path(), sub));
  // The missing folder goes first, as the promise of false covers a first argument that cannot be
  // examined.
  EXPECT_FALSE(SameDevice(tmp.path() + "/missing", sub));
  if (::access("/dev/shm", W_OK) == 0) {  // a tmpfs: another file system than the temp folder's
    EXPECT_FALSE(SameDevice(tmp.path(), "/dev/shm"));
    auto shm = DiskUsage("/dev/shm");
    ASSERT_TRUE(shm);
    EXPECT_GT(shm->total_bytes, 0u);
  }
  auto missing = DiskUsage(tmp.path() + "/missing");
  ASSERT_FALSE(missing);
  // The cause stays recognisable through the wrapping: a missing folder can be told from a drive
  // that does not answer.
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  // The list depends on the machine and may be empty, so this checks the entries that are there
  // and does not ask for one. The bound 1 << 30 is 1 GiB.
  for (const Volume& v : Volumes()) {
    EXPECT_GE(v.TotalBytes, std::uint64_t{1} << 30) << v.Path;
    EXPECT_TRUE(path::IsAbs(v.Path)) << v.Path;
  }
}

// A storage over real folders whose clock and free space the test sets.
class StorageTest : public ::testing::Test {
 protected:
  // The hooks capture `this` and read now_, free_ and queries_ when called. Those members are
  // declared after storage_ and do not exist yet at its construction, which is fine as long as the
  // Storage constructor calls neither hook. tmp_ has to stay declared before storage_, whose
  // initialiser uses its path.
  StorageTest() : storage_(tmp_.path() + "/default", "") {
    storage_.SetClock([this] { return now_; });
    storage_.SetDiskUsage([this](const std::string& folder) -> Result<Usage> {
      // Counted before the lookup, so failed queries count too. A cached answer does not get here,
      // which is how the tests see the cache at work.
      ++queries_[folder];
      auto it = free_.find(folder);
      // A folder without an entry in free_ stands for a volume whose query fails.
      if (it == free_.end()) return Fail("no such volume");
      return Usage{.total_bytes = 1 << 30, .free_bytes = it->second};
    });
  }
  Folders tmp_;
  Storage storage_;
  // Moves only when a test adds to it, so cached answers do not age by themselves between two
  // calls.
  Time now_ = FromUnixNanos(1'700'000'000'000'000'000);
  std::map<std::string, std::uint64_t> free_;
  std::map<std::string, int> queries_;
};

// None of these folders is created: mapping between folders and roots works on the path text
// alone.
TEST_F(StorageTest, RootsAndPrimaryFolder) {
  const std::string def = tmp_.path() + "/default";
  EXPECT_EQ(storage_.DefaultDir(), def);
  EXPECT_EQ(storage_.Dir(), def) << "an empty primary folder is the default folder";
  EXPECT_EQ(storage_.RootFor(def + "/"), "");
  // "." and "x/.." cancel out, which leaves the default folder and so the empty root.
  EXPECT_EQ(storage_.RootFor(def + "/./x/.."), "");
  EXPECT_EQ(storage_.RootFor("/srv/rec/"), "/srv/rec");
  EXPECT_EQ(storage_.RootDir(""), def);
  EXPECT_EQ(storage_.RootDir("/srv/rec"), "/srv/rec");
  storage_.Set("/srv/rec//");
  EXPECT_EQ(storage_.Dir(), "/srv/rec");
  storage_.Clear();
  EXPECT_EQ(storage_.Dir(), "");
  // The entry with ID 0 exists only while a primary folder is set, so clearing it empties the list
  // and the lookup finds nothing.
  EXPECT_TRUE(storage_.Locations().empty());
  EXPECT_FALSE(storage_.LocationByID(0));
}

TEST_F(StorageTest, LocationsListThePrimaryFolderFirst) {
  storage_.Set("/srv/a");
  storage_.SetLocations({{.ID = 3, .Path = "/srv/a/", .Role = "record", .Enabled = true},
                         {.ID = 1, .Path = "/srv/b", .Role = "record", .Enabled = false},
                         {.ID = 2, .Path = "/srv/c", .Role = "archive", .Enabled = false},
                         {.ID = 4, .Path = "/srv/d", .Role = "mirror", .Enabled = true}});
  // /srv/a is both the primary folder and location 3 and is listed under each ID; duplicates are
  // not merged. The trailing slash given for location 3 is gone.
  const std::vector<Location> want = {{.ID = 0, .Path = "/srv/a", .Role = "record", .Enabled = true},
                                      {.ID = 3, .Path = "/srv/a", .Role = "record", .Enabled = true},
                                      {.ID = 1, .Path = "/srv/b", .Role = "record", .Enabled = false},
                                      {.ID = 2, .Path = "/srv/c", .Role = "archive", .Enabled = false},
                                      {.ID = 4, .Path = "/srv/d", .Role = "mirror", .Enabled = true}};
  EXPECT_EQ(storage_.Locations(), want);
  EXPECT_EQ(storage_.RecordDirs(), (std::vector<std::string>{"/srv/a", "/srv/a"}));
  // The disabled record folder /srv/b drops out, but the archive /srv/c stays although it is
  // disabled too.
  EXPECT_EQ(storage_.KeptRoots(), (std::vector<std::string>{"/srv/a", "/srv/a", "/srv/c", "/srv/d"}));
  ASSERT_TRUE(storage_.LocationByID(2));
  EXPECT_EQ(storage_.LocationByID(2)->Path, "/srv/c");
}

TEST_F(StorageTest, DirForChoosesTheMostFreeSpace) {
  // Otherwise the default folder, which is never created, would be a candidate, and the "nothing
  // at all" case below would report it as unavailable instead of ErrNoRecordingsFolder.
  storage_.Clear();
  const std::string a = tmp_.Make("a", true), b = tmp_.Make("b", true), off = tmp_.Make("off", true);
  const std::string bare = tmp_.Make("bare", false);
  // Locations 1 and 2 can be chosen. 3 is disabled, 4 lacks the marker, and 5 is an archive, which
  // does not count even though its folder is usable.
  storage_.SetLocations({{.ID = 1, .Path = a, .Role = "record", .Enabled = true},
                         {.ID = 2, .Path = b, .Role = "record", .Enabled = true},
                         {.ID = 3, .Path = off, .Role = "record", .Enabled = false},
                         {.ID = 4, .Path = bare, .Role = "record", .Enabled = true},
                         {.ID = 5, .Path = a, .Role = "archive", .Enabled = true}});
  free_[a] = 1000;
  free_[b] = 1000;
  auto dir = storage_.DirFor({});
  ASSERT_TRUE(dir) << dir.error().what();
  EXPECT_EQ(*dir, a) << "equal space keeps the earlier folder";

  now_ += 10s;  // the free-space cache has aged out
  free_[b] = 1001;
  // 1001 beats 1000 although b comes later. value_or turns a failure into "", which equals no
  // folder, so it fails the comparison instead of throwing.
  EXPECT_EQ(storage_.DirFor({}).value_or(""), b);
  // b has more space but is not among the ids, and 3 is disabled, so a is left.
  EXPECT_EQ(storage_.DirFor({1, 3}).value_or(""), a);

  // A failed volume query counts as no free space but the folder still serves.
  storage_.SetLocations({{.ID = 7, .Path = tmp_.path() + "/a", .Role = "record", .Enabled = true}});
  // The query now fails and counts as 0 bytes. The clock step is needed too, or the cached 1000
  // would still answer.
  free_.erase(a);
  now_ += 10s;
  EXPECT_EQ(storage_.DirFor({}).value_or(""), a);

  // The three ways to end without a folder. In the first, `off` is prepared and would be usable,
  // but a disabled location is dropped before its availability is asked, so the error speaks of
  // the choice and not of the folder.
  struct Case {
    const char* name;
    std::vector<Location> locations;
    std::vector<std::int64_t> ids;
    std::string want;
    bool no_folder;  // the error is ErrNoRecordingsFolder itself
  } cases[] = {
      {"only a disabled location named",
       {{.ID = 3, .Path = off, .Role = "record", .Enabled = false}},
       {3},
       "recordings folder is not available: no recordings folder is chosen for this stream",
       false},
      {"nothing at all", {}, {}, "recordings folder is not available: no folder for recordings; add one under Settings → Storage",
       true},
      {"an unavailable folder is named in the error",
       {{.ID = 4, .Path = bare, .Role = "record", .Enabled = true},
        {.ID = 3, .Path = off, .Role = "record", .Enabled = false}},
       {4, 3},
       "recordings folder is not available: " + bare + " is not a prepared recordings folder (is the drive mounted?)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage_.SetLocations(c.locations);
    auto r = storage_.DirFor(c.ids);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), c.want);
    EXPECT_TRUE(Is(r.error(), ErrFolderUnavailable));
    // Every case wraps ErrFolderUnavailable; this separates the setup without any record folder
    // from the others.
    EXPECT_EQ(Is(r.error(), ErrNoRecordingsFolder), c.no_folder);
  }
}

// The steps run at 0, 4.999, 5, 9 and 10 s. The check made at 5 s fails and is kept until 10 s,
// although the marker is back at once. No free space is asked at 5 s, since an unavailable folder
// is skipped before that, so the second query comes at 10 s, when the first answer has aged out.
TEST_F(StorageTest, CachesAgeOutAfterFiveAndTenSeconds) {
  const std::string a = tmp_.Make("a", true);
  storage_.Set(a);
  free_[a] = 5;
  ASSERT_TRUE(storage_.DirFor({}));
  ASSERT_EQ(::unlink((a + "/.orvane-nvr-storage").c_str()), 0);
  now_ += 4999ms;
  EXPECT_EQ(storage_.DirFor({}).value_or(""), a) << "the marker's absence is not seen for 5 s";
  EXPECT_EQ(queries_[a], 1);
  now_ += 1ms;
  auto r = storage_.DirFor({});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("is not a prepared recordings folder (is the drive mounted?)"), std::string::npos);
  ASSERT_TRUE(Prepare(a));
  now_ += 4s;
  EXPECT_FALSE(storage_.DirFor({})) << "a cached failure also answers for 5 s";
  now_ += 1s;
  EXPECT_TRUE(storage_.DirFor({}));
  EXPECT_EQ(queries_[a], 2) << "free space is asked again only after 10 s";

  // RecordDir with a primary folder asks the folder itself, uncached.
  ASSERT_EQ(::unlink((a + "/.orvane-nvr-storage").c_str()), 0);
  // The success cached a moment ago is still fresh, so DirFor would return the folder here.
  // RecordDir sees the missing marker at once and still names the folder along with the failure.
  auto [dir, status] = storage_.RecordDir();
  EXPECT_EQ(dir, a);
  EXPECT_FALSE(status);
}

}  // namespace
}  // namespace orvane::storage

namespace orvane::storage {
namespace {

// A drive whose calls hang: every check and query on it gives up after the
// patience with "the drive is not answering", the others go on as before,
// and once it answers again so does the storage.
TEST(Folders, ADriveThatStopsAnsweringCostsOnlyItsOwnFolders) {
  Folders tmp;
  const std::string healthy = tmp.Make("healthy", true);
  auto drive = orvane::testing::HungDrive::Mount(tmp.path() + "/backing", tmp.path() + "/mount");
  // Where such a drive cannot be mounted, the test is skipped and not failed.
  if (!drive) GTEST_SKIP() << drive.error().what();
  const std::string hung = path::Join({(*drive)->path(), "rec"});
  ASSERT_TRUE(MkdirAll(hung, 0750));
  ASSERT_TRUE(Prepare(hung));
  // Applies to the whole process, so it is set back to 2 s at the end. Without it each call on the
  // hung drive would wait the full 2 s.
  SetDrivePatience(300ms);
  Storage storage(healthy, "");
  storage.SetLocations({{.ID = 1, .Path = hung, .Role = "record", .Enabled = true}});
  // The hung folder reports its real free space and the healthy one a single byte, so the later
  // entry wins over the primary folder while both are available.
  storage.SetDiskUsage([&](const std::string& folder) -> Result<Usage> {
    if (folder == hung) return DiskUsage(folder);
    return Usage{.total_bytes = 1 << 30, .free_bytes = 1};  // the hung drive is the roomier
  });
  ASSERT_TRUE(Available(hung));
  ASSERT_EQ(storage.DirFor({}), hung);

  (*drive)->Hang();
  // The kernel answers from its caches for about a second.
  ASSERT_TRUE(orvane::testing::WaitUntil([&] { return !Available(hung).has_value(); }, 20s));
  // The lambda around DiskUsage reduces its result to a Status, so that all four calls fit one
  // table and must fail with the same text.
  struct Case {
    const char* name;
    std::function<Status()> call;
  } cases[] = {
      {"Available", [&] { return Available(hung); }},
      {"DiskUsage",
       [&]() -> Status {
         auto u = DiskUsage(hung);
         if (!u) return Fail(u.error());
         return {};
       }},
      {"Validate", [&] { return Validate(hung); }},
      {"Prepare", [&] { return Prepare(hung); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.call();
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrNotAnswering)) << s.error().what();
    EXPECT_TRUE(Is(s.error(), ErrFolderUnavailable));
    EXPECT_EQ(s.error().what(), "recordings folder is not available: " + hung + ": the drive is not answering");
  }
  // The hung folder cannot be examined, so the answer is false without a claim about the devices.
  EXPECT_FALSE(SameDevice(hung, healthy));
  for (const Volume& v : Volumes()) EXPECT_NE(v.Path, (*drive)->path());
  // The primary folder is chosen once the cached answers for the hung one age out.
  Storage fresh(healthy, "");
  // A new Storage starts with empty caches, so it meets the hung drive at once, whereas `storage`
  // may still hold an earlier good answer for it.
  fresh.SetLocations({{.ID = 1, .Path = hung, .Role = "record", .Enabled = true}});
  EXPECT_EQ(fresh.DirFor({}), healthy);
  // The primary folder has ID 0 and is left out by the ids, so the hung one is the sole candidate
  // and its own error comes back.
  auto only_hung = fresh.DirFor({1});
  ASSERT_FALSE(only_hung);
  EXPECT_TRUE(Is(only_hung.error(), ErrNotAnswering)) << only_hung.error().what();

  (*drive)->Resume();
  // Polled, because the drive need not be usable the moment it is resumed.
  EXPECT_TRUE(orvane::testing::WaitUntil([&] { return Available(hung).has_value(); }, 20s));
  EXPECT_TRUE(DiskUsage(hung));
  SetDrivePatience(2s);
}

}  // namespace
}  // namespace orvane::storage
