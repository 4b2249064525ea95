/*
 * Drives a Server through Serve with in-memory requests or real socket pairs, then compares the
 * answer line, the returned status and the recorded side effects. Fakes stand in for SSH,
 * hardening, firewall, automatic updates and the installer, and a stubbed runner records command
 * lines instead of running them. The fixture wires a fresh server per test and serves a request on
 * the test's own thread; Connection serves one on a second thread, so recorded calls may be read
 * only after that thread is joined. A separate test forks children to check which users may
 * connect.
 */
#include "internal/helper/server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "internal/base/json.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::helper {
namespace {

using namespace std::chrono_literals;
using orvane::testing::TempDir;

// Collects in memory what is written to it; setting fail makes later writes return an error and
// leave text as it was, which is how a test plays a client that has gone away.
class StringSink final : public ByteSink {
 public:
  Status Write(std::string_view data) override {
    if (fail) return Fail("write: broken pipe");
    text += data;
    return {};
  }
  std::string text;
  bool fail = false;
};

struct FakeSSH final : SSHControl {
  orvane::Status Apply(const Context&, const SSHConfig& want) override {
    state = want;
    return {};
  }
  Result<SSHConfig> Status(const Context&) override { return state; }
  SSHConfig state;
};

struct FakeHarden final : Hardener {
  Partial<std::vector<std::string>> Apply(const Context&) override {
    ++runs;
    return {{"sshd hardened"}, {}};
  }
  int runs = 0;
};

// A change that took effect on the host and then failed to be saved.
struct HalfDoneFirewall final : FirewallControl {
  Partial<std::optional<FirewallConfig>> Apply(const Context&, bool enabled,
                                               const std::vector<std::string>& allowed) override {
    return {FirewallConfig{.Enabled = enabled, .Allowed = allowed}, Fail("rename firewall.json: read-only file system")};
  }
  Result<FirewallConfig> Status(const Context&) override { return Fail("not asked"); }
};

struct FailingAutoUpdates final : AutoUpdatesControl {
  Partial<AutoUpdatesConfig> Apply(const Context&, bool) override {
    // Enabled is false whatever was asked for, so an answer that merely repeated the request would
    // be caught.
    return {AutoUpdatesConfig{.Enabled = false, .Installed = true}, Fail("apt-get: exit status 100: E: no space")};
  }
  Result<AutoUpdatesConfig> Status(const Context&) override { return AutoUpdatesConfig{}; }
};

// Records the installer's calls, and whether the helper lock was free while activating.
struct FakeInstaller final : ProgramInstaller {
  // Reads from the same reader that delivered the request line, because the start of the file may
  // already sit in its buffer; a new reader on the connection would miss those bytes.
  Result<update::Manifest> Prepare(const Context&, BufferedReader& r, bool allow_older) override {
    calls.push_back(allow_older ? "prepare older" : "prepare");
    StringSink body;  // the file's five bytes, waited for as the installer waits for its size
    auto n = r.CopyN(body, 5);
    // Recorded before the result is checked, so a cut upload still leaves a trace: three bytes of
    // five show up as "read BOD".
    calls.push_back("read " + body.text);
    if (!n) return std::unexpected(n.error());
    if (*n < 5) return Fail("the update file is truncated");
    return update::Manifest{.Version = "2027.1.0"};
  }
  Result<update::Manifest> PrepareRollback(const Context&) override {
    calls.push_back("prepare rollback");
    return update::Manifest{.Version = "2026.12.0"};
  }
  void Unprepare(bool rollback) override { calls.push_back(rollback ? "unprepare rollback" : "unprepare"); }
  orvane::Status Activate(const Context&, const update::Manifest& m) override {
    // flock locks belong to the open file, not to the process, so a second open of the lock file
    // conflicts with the server's own lock even inside one process. Without O_CREAT a missing lock
    // file counts as locked.
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    calls.push_back("activate " + m.Version + (free ? " unlocked" : " locked"));
    return activate_result;
  }
  std::string lock_file;
  std::vector<std::string> calls;
  orvane::Status activate_result;
};

class ServerTest : public ::testing::Test {
 protected:
  // The body may use ssh_, harden_ and installer_ although they are declared after srv_, since the
  // member initialisers have run by the time it starts.
  ServerTest() {
    srv_.LockFile = dir_.File("helper.lock");
    srv_.LockPoll = 5ms;
    srv_.Disks.MountState = dir_.File("mount");
    srv_.Disks.List = [this](const Context&) -> Result<std::vector<disks::Disk>> { return disks_; };
    srv_.Disks.Run = srv_.Run = [this](const Context&, std::string_view, const std::string& program,
                                       const std::vector<std::string>& args) -> orvane::Status {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      commands_.push_back(line);
      // Plays the service that mounts a partition: a start command with just a unit name leaves a
      // state file holding the mount path, such as /media/sda1.
      if (args.size() == 2 && args[0] == "start") {
        // Cuts 17 characters of prefix and 8 of suffix from the unit name: a name of 29 characters
        // leaves four, such as sda1. A name shorter than 17 would make substr throw.
        const std::string part = args[1].substr(17, args[1].size() - 17 - 8);
        ::mkdir(srv_.Disks.MountState.c_str(), 0755);
        std::ofstream(srv_.Disks.MountState + "/" + part) << "/media/" + part;
      }
      return {};
    };
    srv_.SSH = ssh_;
    srv_.Harden = harden_;
    installer_->lock_file = srv_.LockFile;
    srv_.Updates = installer_;
  }

  // One request through Serve; the answer line without its newline.
  std::string Serve(std::string_view input, std::size_t buffer = 4096) {
    StringSource source(input, 7);  // short reads, as a socket gives
    BufferedReader in(source, buffer);
    StringSink out;
    // The status is kept apart from the text because the two can disagree: a refused request is
    // answered with an error, yet Serve succeeds.
    last_ = srv_.Serve(Context(), in, out);
    if (!out.text.empty() && out.text.back() == '\n') out.text.pop_back();
    return out.text;
  }

  // Declared first, so it is destroyed after the server that keeps paths inside it.
  TempDir dir_;
  Server srv_;
  std::vector<disks::Disk> disks_;
  std::vector<std::string> commands_;
  std::shared_ptr<FakeSSH> ssh_ = std::make_shared<FakeSSH>();
  std::shared_ptr<FakeHarden> harden_ = std::make_shared<FakeHarden>();
  std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
  orvane::Status last_;
};

TEST_F(ServerTest, RequestLines) {
  const std::string status = R"({"op":"ssh-status")";
  // The total includes the closing brace: status is 18 bytes, so padded(4095) adds 4076 spaces and
  // one brace, 18 + 4076 + 1 = 4095. With the newline that fills the 4096-byte buffer exactly; one
  // byte more no longer fits.
  const auto padded = [&](std::size_t total) {  // a line of `total` bytes before its newline
    return status + std::string(total - status.size() - 1, ' ') + "}";
  };
  const std::string ok = R"({"ssh":{"enabled":false,"keys":[],"running":false}})";
  const struct {
    const char* name;
    std::string input;
    std::string answer;
  } cases[] = {
      {"4095 bytes and the newline", padded(4095) + "\n", ok},
      {"one more", padded(4096) + "\n", R"({"error":"bad request: line too long"})"},
      {"no newline at the end", status + "}", ok},
      {"empty connection", "", R"({"error":"bad request: EOF"})"},
      {"not JSON", "hello\n", ""},  // the parser's text follows "bad request: "
      {"not an object", "[1]\n", R"({"error":"bad request: want object, got array"})"},
      {"unknown operation", R"({"op":"dance"})" "\n", R"({"error":"unknown operation \"dance\""})"},
      {"ssh without its setting", R"({"op":"ssh"})" "\n", R"({"error":"no SSH setting"})"},
      {"firewall not in this build", R"({"op":"firewall-status"})" "\n",
       R"({"error":"the firewall is not available in this build"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Serve(c.input);
    if (c.answer.empty()) EXPECT_TRUE(got.starts_with(R"({"error":"bad request: )")) << got;
    else EXPECT_EQ(got, c.answer);
    // Holds for the refused requests too: a mistake by the client goes into the answer and is no
    // failure of Serve.
    EXPECT_TRUE(last_);
  }
}

TEST_F(ServerTest, DriveOperations) {
  disks_ = {{.Name = "sda", .Serial = "S1", .SizeBytes = 64, .Transport = "usb",
             .Partitions = {{.Name = "sda1", .FSType = "ext4"}, {.Name = "sda2", .FSType = "xfs"}}}};
  // No "op", or an empty one: format.
  for (const char* line : {R"({"name":"sda","serial":"S1","size_bytes":64,"label":"NVR"})",
                           R"({"op":"","name":"sda","serial":"S1","size_bytes":64,"label":"NVR"})"}) {
    commands_.clear();
    EXPECT_EQ(Serve(std::string(line) + "\n"), R"({"path":"/media/sda1/orvane-nvr"})");
    EXPECT_EQ(commands_.front(), "wipefs --all --force /dev/sda");
  }
  EXPECT_EQ(Serve(R"({"op":"mount","name":"","serial":"","size_bytes":0,"label":""})" "\n"),
            R"({"paths":["/media/sda1","/media/sda2"]})");
  // Set by hand because the fixture's runner does not update disks_; the partition now counts as
  // mounted before it is asked for again.
  disks_[0].Partitions[1].Mountpoint = "/media/sda2";
  EXPECT_EQ(Serve(R"({"op":"mount","name":"sda2","serial":"S1"})" "\n"), R"({"paths":["/media/sda2"]})");
  EXPECT_EQ(Serve(R"({"op":"format"})" "\n"), R"({"error":"unknown operation \"format\""})");
}

TEST_F(ServerTest, PowerAndHostFeatures) {
  EXPECT_EQ(Serve(R"({"op":"restart"})" "\n"), "{}");
  EXPECT_EQ(Serve(R"({"op":"poweroff"})" "\n"), "{}");
  // With --no-block systemctl queues the job and returns, so the answer does not have to wait for
  // a service or host that is going down.
  EXPECT_EQ(commands_, (std::vector<std::string>{"systemctl restart --no-block orvane-nvr.service",
                                                 "systemctl poweroff --no-block"}));
  EXPECT_EQ(Serve(R"({"op":"ssh","ssh":{"enabled":true,"keys":["ssh-ed25519 AAAA"]}})" "\n"),
            R"({"ssh":{"enabled":true,"keys":["ssh-ed25519 AAAA"],"running":false}})");
  EXPECT_EQ(Serve(R"({"op":"harden"})" "\n"), R"({"changes":["sshd hardened"]})");
}

// Status answers while a change holds the lock; a change waits, and one whose
// client left meanwhile is dropped unanswered and never runs.
TEST_F(ServerTest, TheLockSerialisesChangesOnly) {
  // This descriptor plays another helper: its lock conflicts with the one Serve tries to take,
  // although both live in this process.
  const int held = ::open(srv_.LockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Nothing releases the lock during this call, so a status request that needed it would be stuck
  // here.
  EXPECT_EQ(Serve(R"({"op":"ssh-status"})" "\n"), R"({"ssh":{"enabled":false,"keys":[],"running":false}})");

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  srv_.PeerFd = pair[0];
  std::jthread leaver([&] {
    std::this_thread::sleep_for(50ms);  // the change is waiting for the lock by now or soon
    ::close(pair[1]);
  });
  // The lock is still held when this returns, so the request ended without getting it.
  EXPECT_EQ(Serve(R"({"op":"harden"})" "\n"), "");
  EXPECT_FALSE(last_);
  EXPECT_EQ(harden_->runs, 0);
  leaver.join();
  ::close(pair[0]);
  // Back to no descriptor: pair[0] is closed, and its number could be reused for an unrelated
  // file.
  srv_.PeerFd = -1;

  // Unlocking from another thread works because the lock hangs on the open file behind held. The
  // change can run only after that unlock, so closing held at the end does not come too early.
  std::jthread releaser([&] {
    std::this_thread::sleep_for(50ms);
    ::flock(held, LOCK_UN);
  });
  EXPECT_EQ(Serve(R"({"op":"harden"})" "\n"), R"({"changes":["sshd hardened"]})");
  EXPECT_EQ(harden_->runs, 1);
  ::close(held);
}

// Prepare, answer, unlock, activate; a client gone before the answer undoes it.
TEST_F(ServerTest, UpdatesAnswerBeforeTheyActivate) {
  EXPECT_EQ(Serve(std::string(R"({"op":"update","allow_older":true})") + "\nBODY!rest"), R"({"version":"2027.1.0"})");
  EXPECT_EQ(installer_->calls,
            (std::vector<std::string>{"prepare older", "read BODY!", "activate 2027.1.0 unlocked"}));

  installer_->calls.clear();
  installer_->activate_result = Fail("the service did not settle; went back to 2026.12.0");
  EXPECT_EQ(Serve(R"({"op":"rollback"})" "\n"), R"({"version":"2026.12.0"})");
  EXPECT_FALSE(last_);  // the activation's failure is the process's, not the answer's

  installer_->calls.clear();
  StringSource source(R"({"op":"rollback"})" "\n");
  BufferedReader in(source);
  StringSink gone;
  gone.fail = true;
  EXPECT_FALSE(srv_.Serve(Context(), in, gone));
  // No activation follows: a client that could not be told about the change must not have it made.
  EXPECT_EQ(installer_->calls, (std::vector<std::string>{"prepare rollback", "unprepare rollback"}));
}

// The client's end of a connection served by the helper on another thread.
class Connection {
 public:
  // The thread uses this object and srv by address, so srv must outlive the Connection.
  explicit Connection(Server& srv) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    srv.PeerFd = fds_[0];
    server_ = std::jthread([this, &srv] {
      FdSource source(fds_[0]);
      BufferedReader in(source);
      FdSink out(fds_[0]);
      served_ = srv.Serve(Context(), in, out);
    });
  }
  ~Connection() {
    ::close(fds_[1]);  // ends a helper still reading
    // Joined before fds_[0] is closed, because the helper thread uses that descriptor until Serve
    // returns. Served may have joined it already.
    if (server_.joinable()) server_.join();
    ::close(fds_[0]);
  }
  void Send(std::string_view text) { EXPECT_EQ(::write(fds_[1], text.data(), text.size()), ssize_t(text.size())); }
  void HalfClose() { ::shutdown(fds_[1], SHUT_WR); }
  // The answer line, or what arrived before `limit` passed.
  std::string Answer(std::chrono::milliseconds limit) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find('\n') == std::string::npos) {
      // The wait shrinks with each round, so slow pieces cannot stretch the limit; less than a
      // millisecond left rounds down to 0 and stops the loop.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{.fd = fds_[1], .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[512];
      const ssize_t n = ::read(fds_[1], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }
  // What Serve returned, once it has (a helper still reading sees the end of the request).
  orvane::Status Served() {
    ::shutdown(fds_[1], SHUT_WR);
    // The join also guarantees that what runs after the answer, such as an activation, has
    // finished when the caller looks at the recorded calls.
    server_.join();
    return served_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::jthread server_;
  orvane::Status served_;
};

// Tries the lock through a descriptor of its own, without waiting, and gives it back by closing. A
// missing file gives false.
bool LockFree(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) ::close(fd);
  return free;
}

// A client may shut its sending side once its request (and file) is out:
// that is no departure, and every operation is answered.
TEST_F(ServerTest, AHalfClosedConnectionIsAnswered) {
  const struct {
    const char* request;
    const char* answer;
    std::vector<std::string> ran;  // commands, then installer calls
  } cases[] = {
      {R"({"op":"restart"})" "\n", "{}\n", {"systemctl restart --no-block orvane-nvr.service"}},
      {R"({"op":"update"})" "\nBODY!", R"({"version":"2027.1.0"})" "\n",
       {"prepare", "read BODY!", "activate 2027.1.0 unlocked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    commands_.clear();
    installer_->calls.clear();
    Connection conn(srv_);
    conn.Send(c.request);
    conn.HalfClose();
    EXPECT_EQ(conn.Answer(30s), c.answer);
    EXPECT_TRUE(conn.Served());
    std::vector<std::string> ran = commands_;
    ran.insert(ran.end(), installer_->calls.begin(), installer_->calls.end());
    EXPECT_EQ(ran, c.ran);
  }
}

// An upload that stops arriving is cut at the preparation's limit: the
// client hears why, and the lock is free for the next change.
TEST_F(ServerTest, AStalledUploadIsCutAtItsLimit) {
  srv_.PrepareLimit = 200ms;
  Connection conn(srv_);
  conn.Send(R"({"op":"update"})" "\nBOD");  // and nothing more, the connection left open
  EXPECT_EQ(conn.Answer(30s), R"({"error":"receiving the update: context deadline exceeded"})" "\n");
  EXPECT_TRUE(conn.Served());
  // The three bytes that arrived are recorded, and neither an activation nor an unprepare follows
  // a preparation that failed.
  EXPECT_EQ(installer_->calls, (std::vector<std::string>{"prepare", "read BOD"}));
  EXPECT_TRUE(LockFree(srv_.LockFile));
}

// Only root and the socket file's owner or group are served.
TEST(CheckPeer, RefusesOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  TempDir dir;
  const std::string path = dir.File("helper.sock");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::chmod(path.c_str(), 0666);
  ::chmod(dir.path().c_str(), 0755);
  // Connects from a forked child running as uid and returns what CheckPeer says about it. The
  // socket file and its folder were opened to everyone above, so a refusal comes from CheckPeer
  // and not from the kernel's file permissions.
  const auto connect_as = [&](uid_t uid) {
    const pid_t pid = ::fork();
    // The child leaves through _exit, which skips the destructors and exit handlers it inherited
    // from the parent's test.
    if (pid == 0) {
      // The group goes first, since after setuid the child would no longer have the right to
      // change it.
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
      const int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
      char b;
      (void)::read(c, &b, 1);  // until the test closes its side
      ::_exit(0);
    }
    const int conn = ::accept(listener, nullptr, nullptr);
    const Status st = CheckPeer(conn, path);
    ::close(conn);
    ::waitpid(pid, nullptr, 0);
    return st;
  };
  EXPECT_TRUE(connect_as(0));
  const Status nobody = connect_as(65534);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().what(), std::string("permission denied: user 65534 may not use the system helper"));
  ::chown(path.c_str(), 65534, 0);
  EXPECT_TRUE(connect_as(65534));  // the owner of the socket file
  ::close(listener);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_TRUE(CheckPeer(p[0], path));  // not a socket: nothing to check
  ::close(p[0]);
  ::close(p[1]);
}


// What a failed change left in force travels beside its error: the service
// shows the firewall that is really loaded.
TEST_F(ServerTest, AFailedChangeAnswersWhatIsInForce) {
  // The fixture sets neither control, and without one the server answers that the feature is not
  // available, as RequestLines shows for the firewall.
  srv_.Firewall = std::make_shared<HalfDoneFirewall>();
  srv_.AutoUpdates = std::make_shared<FailingAutoUpdates>();
  EXPECT_EQ(Serve(R"({"op":"firewall","firewall":{"enabled":true,"allowed":["10.0.0.1/32"]}})" "\n"),
            R"({"firewall":{"enabled":true,"allowed":["10.0.0.1/32"]},"error":"rename firewall.json: read-only file system"})");
  EXPECT_EQ(Serve(R"({"op":"auto-updates","auto_updates":true})" "\n"),
            R"({"auto_updates":{"enabled":false,"installed":true},"error":"apt-get: exit status 100: E: no space"})");
}

}  // namespace
}  // namespace orvane::helper
