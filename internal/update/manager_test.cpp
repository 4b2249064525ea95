/*
 * Runs the Manager against a real nginx and an s_server that serve signed update files over HTTPS,
 * with a fake backend in place of the installer. Servers, keys and files are made once for the
 * suite, while each test gets its own manager, backend and temporary folders. The tests drive
 * checks, installs, rollbacks and the daily loop, then look at the bytes the backend received, the
 * status, the log and nginx's record of requests. The end of each test also demands that no
 * temporary file is left.
 */
#include "internal/update/manager.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/testing/log_capture.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/testing/wait.hpp"
#include "internal/update/feed_testing.hpp"
#include "internal/update/update_testing.hpp"

namespace orvane::update {
namespace {

using namespace std::chrono_literals;
using orvane::testing::TempDir;

// The running build lies between the feed's files: 2026.12.900 is newer and 2026.01.5 is older.
constexpr std::string_view kRunning = "2026.12.100";

// An installation backend that keeps what it was given. Update may be held
// until the test lets it go.
class FakeBackend final : public update::Helper {
 public:
  bool Available() override { return available; }
  orvane::Result<std::string> Rollback(const Context&) override {
    ++rollbacks;
    if (fail) return Fail(*fail);
    return std::string("2026.11.7");
  }
  orvane::Result<std::string> Update(const Context&, ByteSource& file, bool allow_older) override {
    entered.count_down();
    // With `hold` set the call stays here, before the first byte is read, until the test counts
    // `release` down. The manager counts as installing for that long.
    if (hold) release.wait();
    char buf[65536];
    // Holds the last call's file only, so a test that installs several times can compare after
    // each one.
    received.clear();
    for (;;) {
      auto n = file.Read(buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      received.append(buf, *n);
    }
    ++updates;
    last_allow_older = allow_older;
    // The refusal comes after the whole file was read and counted, so `updates` also counts calls
    // that fail.
    if (fail) return Fail(*fail);
    return std::string("unused");
  }

  std::atomic<bool> available = true;
  std::optional<Error> fail;
  bool hold = false;
  std::latch entered{1};
  std::latch release{1};
  std::string received;
  int updates = 0, rollbacks = 0;
  bool last_allow_older = false;
};

// One CA, one signing key, the feed's files, nginx and s_server for the whole suite.
class ManagerTest : public ::testing::Test {
 protected:
  // The suite's servers and files are shared, so a test must not change them: the next one would
  // see it.
  static void SetUpTestSuite() {
    s_ = new Suite();
  }
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }
  struct Suite {
    // Members are initialised in this order and build on those above: ca, key and root need dir,
    // latest needs key and body. They are destroyed in reverse, so the servers go before the
    // folder that holds their files.
    TempDir dir;
    testing::TestCA ca{dir.path()};
    testing::TestKey key = testing::NewKey(dir.path());
    testing::TestKey foreign = testing::NewKey(dir.path());
    std::string root = MakeRoot();
    // 300007 bytes: far more than the 4096 a check may read, and more than the backend's
    // 65536-byte buffer, so a whole file takes at least five reads there.
    std::string body = std::string(300000, 'N') + "program";
    std::string latest = testing::SignedUpdate(key, "2026.12.900", body);
    std::map<std::string, std::string> files;
    std::unique_ptr<testing::Nginx> nginx;
    std::unique_ptr<testing::SServer> sserver;

    Suite() {
      ca.Trust();
      files["latest.bin"] = latest;
      files["older.bin"] = testing::SignedUpdate(key, "2026.01.5", body);
      // Rightly signed and newer than the running build, but for another platform: a check accepts
      // it and an installation refuses it.
      files["windows.bin"] = testing::SignedFile(
          key, testing::ManifestLine({.version = "2026.12.901", .os = "windows", .arch = "arm64"}, body), body);
      std::string tampered = latest;
      // Turns the 'r' of the closing "program" into 'R' (0x72 to 0x52). The header still carries a
      // good signature, so the fault shows only once the body is checked.
      tampered[tampered.size() - 3] ^= 0x20;
      files["tampered.bin"] = tampered;
      // Same version and body as latest.bin; the only difference is a key that is not among the
      // manager's Keys.
      files["foreign.bin"] = testing::SignedUpdate(foreign, "2026.12.900", body);
      for (const auto& [name, data] : files) EXPECT_TRUE(WriteFile(root + "/" + name, data, 0644).has_value());
      nginx = std::make_unique<testing::Nginx>(dir.File("nginx"), root, ca);
      sserver = std::make_unique<testing::SServer>(root, ca);
    }
    // Called from a member initialiser, before the constructor's body, so it may use dir but
    // nothing declared below root. It makes nginx's own folder too, which has to exist by the time
    // the server starts.
    std::string MakeRoot() {
      EXPECT_TRUE(MkdirAll(dir.File("feed"), 0755).has_value());
      EXPECT_TRUE(MkdirAll(dir.File("nginx"), 0755).has_value());
      return dir.File("feed");
    }
  };
  static Suite* s_;

  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test's body, so no test runs against a server
    // that did not start.
    ASSERT_TRUE(s_->nginx->ok() && s_->sserver->ok());
    // Every test's temporary files land here, and must be gone at its end.
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    m_.URL = s_->nginx->URL("latest.bin");
    m_.Current = Build{.Version = std::string(kRunning), .Time = *ParseRFC3339("2026-12-10T00:00:00Z")};
    m_.Keys = {s_->key.public_key};
    m_.Helper = &backend_;
    m_.ResultFile = work_.File("update-result.json");
    // Only the path matters: no program is put there, and its ".previous" is missing until a test
    // writes one.
    m_.Binary = work_.File("orvane-nvr");
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    std::error_code ec;
    // is_empty answers false on an error, so a folder that has vanished fails the test as well.
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path(), ec)) << "temporary files left behind";
  }

  TempDir tmp_, work_;
  // Declared before m_, which borrows it through Helper, so it is destroyed after the manager.
  FakeBackend backend_;
  Manager m_;
};
ManagerTest::Suite* ManagerTest::s_ = nullptr;

TEST_F(ManagerTest, CheckReadsOnlyTheHeaderOfRealFeeds) {
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"nginx answers the range with 206", s_->nginx->URL("latest.bin")},
      {"nginx redirects with 302", s_->nginx->URL("moved.bin")},
      {"s_server ignores the range and sends all with HTTP/1.0 200", s_->sserver->URL("latest.bin")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each feed, so that a manifest or check time from the case before can't
    // pass for this one's.
    Manager m;
    m.URL = c.url;
    m.Current = m_.Current;
    m.Keys = m_.Keys;
    auto s = m.Check(Background());
    ASSERT_TRUE(s.has_value()) << s.error().what();
    const update::Status st = m.Status();
    ASSERT_TRUE(st.Latest.has_value());
    EXPECT_EQ(st.Latest->Version, "2026.12.900");
    EXPECT_TRUE(st.Available);
    EXPECT_FALSE(st.Older);
    EXPECT_EQ(st.CheckError, "");
    EXPECT_FALSE(IsZero(st.CheckedAt));
  }
  // The server's own record shows what was asked for: the range ends at 4095 because both ends
  // count, which makes 4096 bytes. The redirecting address was asked with the same range.
  const std::string log = s_->nginx->AccessLog();
  EXPECT_NE(log.find("206 /latest.bin bytes=0-4095"), std::string::npos) << log;
  EXPECT_NE(log.find("302 /moved.bin bytes=0-4095"), std::string::npos) << log;
}

TEST_F(ManagerTest, AFailedCheckKeepsTheLastGoodManifestBesideItsError) {
  // A good check comes first, so that there is a manifest for the failures below to leave alone.
  ASSERT_TRUE(m_.Check(Background()).has_value());
  struct Case {
    const char* name;
    std::string url;
    std::string error_part;
  };
  // The failures come from different stages: the HTTP status, the TLS handshake, the signature in
  // a header that did arrive, and the connection itself.
  const Case cases[] = {
      {"404", s_->nginx->URL("missing.bin"), s_->nginx->URL("missing.bin") + " answered 404 Not Found"},
      {"another host's certificate", fmt::format("https://127.0.0.1:{}/latest.bin", s_->nginx->other_port()),
       "certificate verify failed"},
      {"not signed by a release key", s_->nginx->URL("foreign.bin"), ErrNotSigned.what()},
      {"nothing listens", "https://127.0.0.1:1/latest.bin", "connection refused"},
  };
  // The cases share m_ on purpose: each new error replaces the last one, while the manifest from
  // the first check has to outlive them all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_.URL = c.url;
    auto s = m_.Check(Background());
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().what().find(c.error_part), std::string::npos) << s.error().what();
    const update::Status st = m_.Status();
    EXPECT_EQ(st.CheckError, s.error().what());
    ASSERT_TRUE(st.Latest.has_value()) << "the earlier manifest stays";
    EXPECT_EQ(st.Latest->Version, "2026.12.900");
  }
  m_.URL = s_->nginx->URL("windows.bin");
  // A success replaces the manifest and clears the error left by the last failing case.
  ASSERT_TRUE(m_.Check(Background()).has_value());
  const update::Status st = m_.Status();
  EXPECT_EQ(st.CheckError, "");
  EXPECT_EQ(st.Latest->OS, "windows") << "another platform's update is shown, compared by version only";
  EXPECT_TRUE(st.Available);
  Manifest got;
  // Check took this manifest, but Install asks whether it fits the running build. `got` is filled
  // before that question, so the caller can still name the version that was refused.
  auto refused = m_.InstallLatest(Background(), false, &got);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().what().starts_with("the update is for windows/arm64")) << refused.error().what();
  EXPECT_EQ(got.Version, "2026.12.901");
  EXPECT_EQ(backend_.updates, 0);
}

TEST_F(ManagerTest, InstallLatestHandsTheWholeCheckedFileToTheBackend) {
  // The same file directly, through a redirect, and from a server that speaks HTTP/1.0: the
  // backend must get identical bytes each time.
  for (const std::string& url : {s_->nginx->URL("latest.bin"), s_->nginx->URL("moved.bin"), s_->sserver->URL("latest.bin")}) {
    SCOPED_TRACE(url);
    m_.URL = url;
    Manifest got;
    // The file is newer, so `true` is not needed to install it; it is passed to see the flag
    // arrive at the backend.
    auto s = m_.InstallLatest(Background(), true, &got);
    ASSERT_TRUE(s.has_value()) << s.error().what();
    EXPECT_EQ(got.Version, "2026.12.900");
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 300 KB texts on a failure.
    EXPECT_TRUE(backend_.received == s_->latest) << "the file, byte for byte, from its first byte";
    EXPECT_TRUE(backend_.last_allow_older);
    EXPECT_FALSE(m_.Status().Installing);
  }
  EXPECT_EQ(backend_.updates, 3);
  EXPECT_NE(s_->nginx->AccessLog().find("200 /latest.bin -"), std::string::npos) << "the download asks for no range";
}

TEST_F(ManagerTest, NothingButAWholeValidFileReachesTheBackend) {
  struct Case {
    const char* name;
    std::string url;
    std::string error;  // the whole text, or a part after "~"
    std::string version = "";  // the manifest the caller learns
  };
  // A tampered body and an older version still tell the caller the version, because their headers
  // were read and their signatures hold. The other cases fail before there is a manifest, and
  // `got` stays empty.
  const Case cases[] = {
      {"a tampered body", s_->nginx->URL("tampered.bin"), ErrChecksum.what(), "2026.12.900"},
      {"an older version", s_->nginx->URL("older.bin"),
       "version 2026.01.5: it is older than the installed version 2026.12.100", "2026.01.5"},
      {"a foreign signature", s_->nginx->URL("foreign.bin"), ErrNotSigned.what()},
      {"206 to a download", s_->nginx->URL("partial.bin"),
       s_->nginx->URL("partial.bin") + " answered 206 Partial Content"},
      {"404", s_->nginx->URL("missing.bin"), s_->nginx->URL("missing.bin") + " answered 404 Not Found"},
      {"another host's certificate", fmt::format("https://127.0.0.1:{}/latest.bin", s_->nginx->other_port()),
       "~downloading the update: Get "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_.URL = c.url;
    Manifest got;
    auto s = m_.InstallLatest(Background(), false, &got);
    ASSERT_FALSE(s.has_value());
    if (c.error.starts_with("~")) {
      EXPECT_NE(s.error().what().find(c.error.substr(1)), std::string::npos) << s.error().what();
    } else {
      EXPECT_EQ(s.error().what(), c.error);
    }
    EXPECT_EQ(got.Version, c.version);
    EXPECT_FALSE(m_.Status().Installing);
  }
  // Checked after the loop, so it covers all the cases together.
  EXPECT_EQ(backend_.updates, 0);
  EXPECT_EQ(backend_.entered.try_wait(), false);
}

TEST_F(ManagerTest, UploadsAreCheckedLikeDownloads) {
  const std::string body = "a program";
  struct Case {
    const char* name;
    std::string file;
    bool allow_older;
    const Error* err;  // nullptr: installed
  };
  std::string short_file = testing::SignedUpdate(s_->key, "2026.12.901", body);
  // Takes the last byte of the body and leaves the header alone, so the manifest promises one byte
  // more than the file has.
  short_file.pop_back();
  const Case cases[] = {
      {"a valid file", testing::SignedUpdate(s_->key, "2026.12.901", body), false, nullptr},
      {"an older one", testing::SignedUpdate(s_->key, "2026.11.1", body), false, &ErrOlder},
      {"an older one allowed", testing::SignedUpdate(s_->key, "2026.11.1", body), true, nullptr},
      {"a body one byte short", short_file, false, &ErrTruncated},
      {"not an update file", "MZ\x90\0 a Windows program", false, &ErrNotUpdateFile},
      {"an empty upload", "", false, &ErrNotUpdateFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on through the cases, so each one compares with its own starting value.
    const int before = backend_.updates;
    StringSource upload(c.file, 1000);
    auto s = m_.InstallFrom(Background(), upload, c.allow_older);
    if (c.err == nullptr) {
      ASSERT_TRUE(s.has_value()) << s.error().what();
      EXPECT_TRUE(backend_.received == c.file);
      EXPECT_EQ(backend_.updates, before + 1);
    } else {
      ASSERT_FALSE(s.has_value());
      // Compares the kind of error, not its text, which may carry more: ErrOlder can arrive as
      // "version 2026.01.5: it is older than the installed version 2026.12.100".
      EXPECT_TRUE(Is(s.error(), *c.err)) << s.error().what();
      EXPECT_EQ(backend_.updates, before);
    }
  }
  // A backend's own refusal is the result.
  backend_.fail = NewError("the helper said no");
  // The file that installed in the first case, so that only the backend can be the one to refuse
  // it.
  StringSource upload(cases[0].file);
  auto s = m_.InstallFrom(Background(), upload, false);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().what(), "the helper said no");
}

// Header, then as many body bytes as anyone reads, counted.
class EndlessUpload final : public ByteSource {
 public:
  explicit EndlessUpload(std::string header) : header_(std::move(header)) {}
  // One read never mixes header and body: what is left of the header is returned short, and the
  // next read starts the filler. The source has no end of its own, so the reader has to stop.
  orvane::Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = 0;
    if (sent_ < header_.size()) {
      n = std::min(buf.size(), header_.size() - sent_);
      std::memcpy(buf.data(), header_.data() + sent_, n);
    } else {
      n = buf.size();
      std::memset(buf.data(), 'x', n);
    }
    sent_ += n;
    return n;
  }
  // Both the position within the header and the total handed out.
  std::uint64_t sent_ = 0;

 private:
  std::string header_;
};

TEST_F(ManagerTest, AnUploadIsCutAtTheLargestFileAndTheSizeCheckDecides) {
  // Claims 256 MiB + 1 byte, one more than the largest body. The size is set by hand, as the body
  // given to the helper is empty.
  const std::string line = testing::ManifestLine({.size = 268435457, .sha256 = std::string(64, '0')}, "");
  EndlessUpload upload(testing::SignedFile(s_->key, line, ""));
  auto s = m_.InstallFrom(Background(), upload, false);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().what(), "the update's size 268435457 is out of range");
  // 268435456 + 4096 = 268439552. Install stores before it checks, so this much is read although
  // the header alone is enough to refuse the file.
  EXPECT_EQ(upload.sent_, 268439552u) << "read up to 256 MiB + 4096 bytes and no further";
}

TEST_F(ManagerTest, OneInstallationOrRollbackAtATime) {
  // Set before the thread starts, so that the backend is sure to see it.
  backend_.hold = true;
  const std::string file = testing::SignedUpdate(s_->key, "2026.12.901", "body");
  orvane::Status first;
  std::jthread installing([&] {
    StringSource upload(file);
    first = m_.InstallFrom(Background(), upload, false);
  });
  // From here on the first installation is inside the backend and the busy flag is set. Without
  // this wait the second upload could win the flag.
  backend_.entered.wait();
  EXPECT_TRUE(m_.Status().Installing);
  StringSource second(file);
  auto s = m_.InstallFrom(Background(), second, false);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrBusy));
  EXPECT_EQ(s.error().what(), "an update is already being installed");
  auto r = m_.Rollback(Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrBusy));
  auto l = m_.InstallLatest(Background(), false);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(Is(l.error(), ErrBusy));
  backend_.release.count_down();
  // `first` is written by the thread and may be read only after the join. The flag has been given
  // back by then too, as InstallFrom clears it before it returns.
  installing.join();
  EXPECT_TRUE(first.has_value()) << first.error().what();
  EXPECT_FALSE(m_.Status().Installing);
  // The refused attempts above must not have left the flag set or cleared the holder's, and a
  // rollback now goes through.
  auto again = m_.Rollback(Background());
  ASSERT_TRUE(again.has_value()) << again.error().what();
  EXPECT_EQ(*again, "2026.11.7");
}

TEST_F(ManagerTest, WithoutAnAvailableBackendNothingIsDownloaded) {
  // The order matters: once Helper is null it stays so for the rest of the test.
  for (bool no_backend : {false, true}) {
    SCOPED_TRACE(no_backend ? "no backend" : "backend unavailable");
    backend_.available = false;
    if (no_backend) m_.Helper = nullptr;
    // The access log is shared by the suite, so the name is one that no other test here asks for;
    // finding it would mean a request was sent.
    m_.URL = s_->nginx->URL("never-asked.bin");
    EXPECT_FALSE(m_.Status().Enabled);
    auto s = m_.InstallLatest(Background(), false);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), ErrCannotInstall));
    EXPECT_EQ(s.error().what(), "updates can't be installed here: the service can't replace its own binary");
    auto r = m_.Rollback(Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrCannotInstall));
  }
  EXPECT_EQ(s_->nginx->AccessLog().find("never-asked"), std::string::npos);
  EXPECT_EQ(backend_.rollbacks, 0);
}

TEST_F(ManagerTest, WithoutAFeedOnlyUploadsInstall) {
  // An empty URL turns off the feed's side alone. InstallFrom does not look at it, so the upload
  // at the end still installs.
  m_.URL.clear();
  auto [ctx, cancel] = WithCancel(Background());
  m_.Run(ctx);  // returns at once, uncancelled
  auto c = m_.Check(Background());
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrNoURL));
  EXPECT_TRUE(IsZero(m_.Status().CheckedAt)) << "nothing recorded";
  auto l = m_.InstallLatest(Background(), false);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().what(), "no update URL is configured");
  StringSource upload(s_->latest);
  EXPECT_TRUE(m_.InstallFrom(Background(), upload, false).has_value());
}

TEST_F(ManagerTest, RunChecksAfterTheFirstWaitAndLogsWhatItFound) {
  orvane::testing::LogCapture log;
  // Only the first wait is shortened. The next one keeps its 24 hours, so each loop in this test
  // makes a single check.
  m_.FirstCheckAfter = 10ms;
  auto [ctx, cancel] = WithCancel(Background());
  // The thread gets its own copy of the context, and cancelling still reaches it.
  std::jthread run([&, ctx = ctx] { m_.Run(ctx); });
  EXPECT_TRUE(log.WaitFor("update: version 2026.12.900 is available (this is 2026.12.100)"));
  // Ends the 24-hour wait the loop is in by now; without it the join would not return.
  cancel();
  run.join();

  // Needs no keys and no backend, because a 404 ends the check before a signature is looked at.
  Manager failing;
  failing.URL = s_->nginx->URL("missing.bin");
  failing.FirstCheckAfter = 10ms;
  auto [ctx2, cancel2] = WithCancel(Background());
  std::jthread run2([&, ctx2 = ctx2] { failing.Run(ctx2); });
  EXPECT_TRUE(log.WaitFor("update check: " + s_->nginx->URL("missing.bin") + " answered 404 Not Found"));
  cancel2();
  run2.join();
}

TEST_F(ManagerTest, StatusShowsThePreviousVersionReadOncePerChange) {
  const std::string previous = m_.Binary + ".previous";
  const std::string runs = work_.File("runs");
  // Each start appends a line to `runs`, so the file counts how often the program was executed.
  // The output goes through '%s' with no newline added, which leaves the white space to each case.
  auto script = [&](std::string_view output) {
    return fmt::format("#!/bin/sh\necho run >> '{}'\n[ \"$1\" = version ] && printf '%s' '{}'\n", runs, output);
  };
  EXPECT_EQ(m_.Status().Previous, "") << "no previous program";
  ASSERT_TRUE(WriteFile(previous, script("orvane-nvr 2026.11.5\n"), 0755).has_value());
  EXPECT_EQ(m_.Status().Previous, "2026.11.5");
  EXPECT_EQ(m_.Status().Previous, "2026.11.5");
  // Two status calls with the program in place, but one line: the second was answered from the
  // cache.
  EXPECT_EQ(ReadFile(runs).value_or(""), "run\n") << "cached by modification time";

  struct Case {
    std::string output;
    std::string want;
  };
  // A bare name loses its space to trimming and then lacks the prefix; a different program is not
  // recognised; surrounding spaces go, while a suffix such as "-dirty" stays part of the version.
  const Case cases[] = {{"orvane-nvr ", ""}, {"something else 1.0", ""}, {"  orvane-nvr 2026.10.1-dirty  \n", "2026.10.1-dirty"}};
  // Seconds since 1970, giving 1000, 1010 and 1020. Each differs from the one before, which is
  // what makes the manager run the script again.
  int stamp = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    ASSERT_TRUE(WriteFile(previous, script(c.output), 0755).has_value());
    const utimbuf t{stamp, stamp};
    stamp += 10;
    ::utime(previous.c_str(), &t);  // a new modification time whatever the clock's resolution
    EXPECT_EQ(m_.Status().Previous, c.want);
  }
}

TEST_F(ManagerTest, StatusJSON) {
  ASSERT_TRUE(WriteFile(m_.ResultFile, R"({"state":"installed","version":"2026.12.100","at":"2026-12-10T00:00:01Z"})",
                        0644)
                  .has_value());
  // No check is made before the dump, so this address is never contacted, "latest" is left out and
  // "checked_at" shows the zero time.
  m_.URL = "https://feed.example/latest.bin";
  update::Status st = m_.Status();
  // Compares the whole text, so the order of the keys counts as well. The doubled braces are fmt's
  // way to write one.
  EXPECT_EQ(json::Dump(ToJSON(st)),
            fmt::format(R"({{"enabled":true,"current":{{"version":"2026.12.100","time":"2026-12-10T00:00:00Z"}},)"
                        R"("platform":"{}","url":"https://feed.example/latest.bin","available":false,"older":false,)"
                        R"("checked_at":"0001-01-01T00:00:00Z","installing":false,)"
                        R"("last":{{"state":"installed","version":"2026.12.100","at":"2026-12-10T00:00:01Z"}}}})",
                        Platform()));
  // The feed now offers 2026.01.5 against the running 2026.12.100, so the comparison comes out the
  // other way.
  m_.URL = s_->nginx->URL("older.bin");
  ASSERT_TRUE(m_.Check(Background()).has_value());
  st = m_.Status();
  EXPECT_TRUE(st.Older);
  EXPECT_FALSE(st.Available);
}

}  // namespace
}  // namespace orvane::update
