#include "internal/helper/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/exec.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/helper/autoupdates.hpp"
#include "internal/helper/firewall.hpp"
#include "internal/helper/harden.hpp"
#include "internal/helper/reboot.hpp"
#include "internal/helper/ssh.hpp"
#include "internal/update/installer.hpp"

namespace orvane::helper {
namespace {

using namespace std::chrono_literals;

constexpr auto kDriveLimit = 300s;
constexpr auto kActivateLimit = 300s;
constexpr auto kAutoUpdatesLimit = 540s;

bool StatusOnly(const std::string& op) {
  return op == "ssh-status" || op == "firewall-status" || op == "auto-updates-status" || op == "reboot-status";
}

// The peer is gone: its socket closed both ways (POLLHUP) or failed. A
// client that only shut its sending side after a whole request (POLLRDHUP)
// still waits for the answer. A pipe never says so.
bool PeerLeft(int fd) {
  if (fd < 0) return false;
  pollfd p{.fd = fd, .events = 0, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

class Lock {
 public:
  ~Lock() { Release(); }
  // Takes the exclusive lock, polling until `wait` has passed; gives up when
  // the peer leaves meanwhile.
  Status Take(const std::string& path, int peer_fd, std::chrono::milliseconds poll_every) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return Fail(fmt::format("lock {}: {}", path, std::strerror(errno)));
      if (PeerLeft(peer_fd)) return Fail("the client left while waiting for the helper lock");
      if (std::chrono::steady_clock::now() >= deadline) return Fail("the helper lock stayed busy");
      ::usleep(static_cast<useconds_t>(std::chrono::microseconds(poll_every).count()));
    }
    return {};
  }
  void Release() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Error Missing(std::string_view feature) { return NewError(std::string(feature) + " is not available in this build"); }

// The Linux installer behind the helper's update and rollback operations.
class LinuxInstaller final : public ProgramInstaller {
 public:
  explicit LinuxInstaller(update::Installer in) : in_(std::move(in)) {}
  Result<update::Manifest> Prepare(const Context& ctx, BufferedReader& r, bool allow_older) override {
    update::Manifest m;
    ORVANE_TRY(in_.Prepare(ctx, r, allow_older, &m));
    return m;
  }
  Result<update::Manifest> PrepareRollback(const Context& ctx) override { return in_.PrepareRollback(ctx); }
  void Unprepare(bool rollback) override { in_.Unprepare(rollback); }
  orvane::Status Activate(const Context& ctx, const update::Manifest& m) override { return in_.Activate(ctx, m); }

 private:
  update::Installer in_;
};

// Standard output of a program; its standard error in the failure.
Result<std::string> ProgramOutput(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = orvane::Output(ctx, argv, RunOptions::Find::kSystemDirs);
  if (!out) return Fail(out.error(), program);
  return out;
}

}  // namespace

Status Server::Serve(const Context& ctx, BufferedReader& in, ByteSink& out) {
  const auto answer = [&out](const Response& r) { return out.Write(Line(r)); };
  const auto refuse = [&](std::string text) {
    Response r;
    r.Error = std::move(text);
    return answer(r);
  };

  std::string line;
  if (auto read = in.ReadLine(); read) {
    line = *read;
  } else if (Is(read.error(), ErrUnexpectedEOF)) {
    line.resize(in.Buffered());  // the last line may end with the input instead of a newline
    auto n = in.Read(line);
    if (!n) return refuse("bad request: " + std::string(n.error().what()));
    line.resize(*n);
  } else {
    return refuse("bad request: " + std::string(read.error().what()));
  }
  Request req;
  if (auto parsed = json::Parse(line); !parsed) {
    return refuse("bad request: " + std::string(parsed.error().what()));
  } else if (auto decoded = RequestFromJSON(*parsed); !decoded) {
    return refuse("bad request: " + std::string(decoded.error().what()));
  } else {
    req = std::move(*decoded);
  }

  Lock lock;
  if (!StatusOnly(req.Op) && !LockFile.empty()) {
    // Waiting out the lock ends the connection unanswered: the client reports
    // the helper as busy, and a change nobody waits for any more never runs.
    ORVANE_TRY(lock.Take(LockFile, PeerFd, LockPoll));
    if (PeerLeft(PeerFd)) return Fail("the client left while waiting for the helper lock");
  }

  const auto limited = [&ctx](std::chrono::seconds d) { return WithTimeout(ctx, d); };
  Response r;
  const auto fail_with = [&r](const Error& e) { r.Error = e.what(); };
  const std::string& op = req.Op;

  if (op.empty()) {
    auto [c, cancel] = limited(kDriveLimit);
    if (auto p = Disks.Format(c, req.Drive); p) r.Path = *p;
    else fail_with(p.error());
  } else if (op == "mount") {
    auto [c, cancel] = limited(kDriveLimit);
    if (!req.Drive.Name.empty()) {
      if (auto p = Disks.MountOne(c, req.Drive); p) r.Paths = {*p};
      else fail_with(p.error());
    } else {
      auto [points, st] = Disks.Mount(c);
      r.Paths = std::move(points);
      if (!st) fail_with(st.error());
    }
  } else if (op == "unmount") {
    if (auto st = Disks.Unmount(ctx, req.Drive); !st) fail_with(st.error());
  } else if (op == "trim") {
    auto [c, cancel] = limited(kDriveLimit);
    auto [changes, st] = Disks.Trim(c);
    for (const auto& change : changes) Log("trim: {}", change);
    r.Changes = std::move(changes);
    if (!st) fail_with(st.error());
  } else if (op == "harden") {
    if (!Harden) {
      fail_with(Missing("hardening"));
    } else {
      auto applied = Harden->Apply(ctx);
      for (const auto& change : applied.value) Log("harden: {}", change);
      r.Changes = std::move(applied.value);
      if (!applied.status) fail_with(applied.status.error());
    }
  } else if (op == "ssh" || op == "ssh-status") {
    if (!SSH) {
      fail_with(Missing("SSH access"));
    } else if (op == "ssh" && !req.SSH) {
      r.Error = "no SSH setting";
    } else {
      orvane::Status applied;
      if (op == "ssh") applied = SSH->Apply(ctx, *req.SSH);
      if (!applied) fail_with(applied.error());
      else if (auto s = SSH->Status(ctx); s) r.SSH = *s;
      else fail_with(s.error());
    }
  } else if (op == "firewall" || op == "firewall-status") {
    if (!Firewall) {
      fail_with(Missing("the firewall"));
    } else if (op == "firewall" && !req.Firewall) {
      r.Error = "no firewall setting";
    } else {
      if (op == "firewall") {
        auto f = Firewall->Apply(ctx, req.Firewall->Enabled, req.Firewall->Allowed);
        r.Firewall = std::move(f.value);
        if (!f.status) fail_with(f.status.error());
      } else if (auto f = Firewall->Status(ctx); f) {
        r.Firewall = *f;
      } else {
        fail_with(f.error());
      }
    }
  } else if (op == "auto-updates" || op == "auto-updates-status") {
    if (!AutoUpdates) {
      fail_with(Missing("automatic updates"));
    } else if (op == "auto-updates" && !req.AutoUpdates) {
      r.Error = "no setting";
    } else {
      auto [c, cancel] = limited(kAutoUpdatesLimit);
      if (op == "auto-updates") {
        auto a = AutoUpdates->Apply(c, *req.AutoUpdates);
        r.AutoUpdates = std::move(a.value);
        if (!a.status) fail_with(a.status.error());
      } else if (auto a = AutoUpdates->Status(ctx); a) {
        r.AutoUpdates = *a;
      } else {
        fail_with(a.error());
      }
    }
  } else if (op == "reboot-status") {
    if (Reboot) r.Reboot = Reboot->Status();
    else fail_with(Missing("the reboot status"));
  } else if (op == "restart" || op == "reboot" || op == "poweroff") {
    std::vector<std::string> args = {op, "--no-block"};
    if (op == "restart") args.push_back("orvane-nvr.service");
    if (auto st = Run(ctx, "", "systemctl", args); !st) fail_with(st.error());
  } else if (op == "update" || op == "rollback") {
    if (!Updates) return refuse(Missing("installing updates").what());
    const bool rollback = op == "rollback";
    Result<update::Manifest> prepared = Fail("not prepared");
    {
      auto [c, cancel] = WithTimeout(ctx, PrepareLimit);
      // A read of the upload blocks on the connection, whatever the context
      // says: when the limit passes, shutting the receiving side ends it, so
      // a client that stalls mid-file cannot keep the lock.
      const int peer = PeerFd;
      auto cut = c.OnCancel([peer] {
        if (peer >= 0) ::shutdown(peer, SHUT_RD);
      });
      prepared = rollback ? Updates->PrepareRollback(c) : Updates->Prepare(c, in, req.AllowOlder);
      if (!prepared && !rollback && !c.Err()) prepared = Fail(c.Err().error(), "receiving the update");
      cut.Release();
      cancel();  // the limit ends with the preparation
    }
    if (!prepared) return refuse(prepared.error().what());
    r.Version = prepared->Version;
    if (auto st = answer(r); !st) {
      Updates->Unprepare(rollback);
      return st;
    }
    lock.Release();  // the activation restarts the service and waits; other changes may go on
    auto [c, cancel] = limited(kActivateLimit);
    return Updates->Activate(c, *prepared);
  } else {
    r.Error = "unknown operation " + Quote(op);
  }
  return answer(r);
}

Status CheckPeer(int fd, const std::string& socket_path) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    if (errno == ENOTSOCK) return {};
    return Fail(fmt::format("peer credentials: {}", std::strerror(errno)));
  }
  if (cred.uid == 0) return {};
  struct stat st {};
  if (::stat(socket_path.c_str(), &st) == 0 && (cred.uid == st.st_uid || cred.gid == st.st_gid)) return {};
  return Fail(fmt::format("permission denied: user {} may not use the system helper", cred.uid));
}

Status ServeStdio(const std::string& version) {
  // A client that hung up must make the answer's write fail, not end the
  // process before an update's preparation is undone.
  ::signal(SIGPIPE, SIG_IGN);
  FdSource source(0);
  FdSink sink(1);
  // Large enough for an SSH setting with several long keys on one line.
  BufferedReader in(source, kMaxRequestBytes);
  if (auto st = CheckPeer(0, kSocket); !st) {
    Response refused;
    refused.Error = st.error().what();
    (void)sink.Write(Line(refused));
    return st;
  }
  ORVANE_TRY_ASSIGN(std::vector<update::PublicKey> keys, update::ParseKeys(update::ReleaseKeys()));
  Server server;
  server.PeerFd = 0;
  update::Installer installer;
  installer.Current = update::Current(version);
  installer.Keys = std::move(keys);
  installer.Output = ProgramOutput;
  server.Updates = std::make_shared<LinuxInstaller>(std::move(installer));
  auto firewall = std::make_shared<Firewall>();
  server.Firewall = firewall;
  server.SSH = std::make_shared<SSH>();
  auto harden = std::make_shared<Harden>();
  harden->Firewall = firewall;
  server.Harden = harden;
  server.AutoUpdates = std::make_shared<AutoUpdates>();  // its own runner: apt-get gets SIGTERM before SIGKILL
  server.Reboot = std::make_shared<Reboot>();
  return server.Serve(Context(), in, sink);
}

}  // namespace orvane::helper
