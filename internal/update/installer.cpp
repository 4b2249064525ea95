/*
 * Swaps a service's program file by renaming within one folder and swaps it back when the service
 * does not stay up. The state lives in three names: Binary, ".new" for the next program and
 * ".previous" for the kept one. Prepare or PrepareRollback must have left a ".new" before Activate
 * runs; Unprepare gives it up instead. Activate keeps the current file, moves the new one in,
 * restarts the unit and compares its process ID before and after a settle time.
 */
#include "internal/update/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/file.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/text.hpp"

namespace orvane::update {
namespace {

// For a unit that is active at both looks but under different process IDs.
const Error ErrNotRunning = NewError("it stopped and was restarted");

// Reads errno, so call it right after the failed call, before anything else can overwrite it.
std::string Errno(const char* what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// The new program file, written and flushed as it is copied.
class NewFile final : public ByteSink {
 public:
  // Borrows the descriptor; Prepare syncs and closes it, because it needs both results.
  explicit NewFile(int fd) : fd_(fd) {}
  orvane::Status Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      // A write that returns 0 sets no errno, so it is reported as EIO instead of looping forever.
      if (n <= 0) return Fail(fmt::format("write: {}", std::strerror(n < 0 ? errno : EIO)));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

// A rename is an entry in the folder, so the folder itself must be flushed for it to survive a
// power loss. Best effort: failures are ignored.
void SyncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

orvane::Result<std::string> PreviousVersion(const Context& ctx, const std::string& program, const OutputFunc& output) {
  ORVANE_TRY_ASSIGN(std::string out, output(ctx, program + ".previous", {"version"}));
  const std::string_view text = TrimSpace(out);
  constexpr std::string_view kPrefix = "orvane-nvr ";
  if (!text.starts_with(kPrefix) || text.size() == kPrefix.size())
    return Fail("the previous binary says " + Quote(text));
  // "orvane-nvr 2026.10.103" gives "2026.10.103".
  return std::string(text.substr(kPrefix.size()));
}

orvane::Status Installer::Prepare(const Context& ctx, BufferedReader& r, bool allow_older, Manifest* manifest) {
  ORVANE_TRY_ASSIGN(Manifest m, ReadHeader(r, Keys));
  // Filled before the checks, so a caller can name the version even when it is refused.
  if (manifest != nullptr) *manifest = m;
  ORVANE_TRY(m.Installable(Current, allow_older));

  const std::string next = Binary + ".new";
  ::unlink(next.c_str());
  // O_EXCL after the unlink guarantees a new file: nothing existing, nor a symbolic link's target,
  // is written to.
  const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return Fail(Errno("create", next));
  // Every failure from here on goes through this, so no partial or unverified ".new" stays behind.
  const auto failed = [&next](Error e) -> orvane::Status {
    ::unlink(next.c_str());
    return std::unexpected(std::move(e));
  };
  ::fchmod(fd, 0755);  // whatever the umask
  NewFile file(fd);
  auto copied = CheckBody(r, m, &file);
  const bool synced = ::fsync(fd) == 0;
  // Saved because close may overwrite it.
  const int sync_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!copied) return failed(copied.error());
  if (!synced) return failed(NewError(fmt::format("sync {}: {}", next, std::strerror(sync_errno))));
  if (!closed) return failed(NewError(Errno("close", next)));

  // Must come after close: Linux refuses to execute a file that is still open for writing.
  auto says = Output(ctx, next, {"version"});
  if (!says) return failed(Wrap(says.error(), "the new binary does not run here"));
  const std::string_view text = TrimSpace(*says);
  if (text != "orvane-nvr " + m.Version)
    return failed(NewError(fmt::format("the new binary says {}, not version {}", Quote(text), m.Version)));
  return {};
}

orvane::Result<Manifest> Installer::PrepareRollback(const Context& ctx) {
  auto version = PreviousVersion(ctx, Binary, Output);
  if (!version) return Fail(version.error(), "there is no previous version to go back to");
  // Checked before the rename, so a refusal leaves the kept file where it was.
  if (*version == Current.Version) return Fail(fmt::format("version {} is already installed", *version));
  if (::rename((Binary + ".previous").c_str(), (Binary + ".new").c_str()) != 0)
    return Fail(Errno("rename", Binary + ".previous"));
  Manifest m;
  m.Version = *version;
  return m;
}

// `rollback` must match the preparation: false after PrepareRollback would delete the only copy of
// the previous program.
void Installer::Unprepare(bool rollback) {
  if (rollback) (void)::rename((Binary + ".new").c_str(), (Binary + ".previous").c_str());
  else ::unlink((Binary + ".new").c_str());
}

// Hands `st` back unchanged, so a caller can record and return in one step; a failed write of the
// record does not alter the outcome.
orvane::Status Installer::Record(const std::string& state, const std::string& version, const orvane::Status& st) const {
  if (!ResultFile.empty()) {
    Result r{.State = state, .Version = version, .Error = st ? "" : st.error().what(), .At = Now()};
    (void)WriteFile(ResultFile, EncodeResult(r), 0644);
  }
  return st;
}

orvane::Result<std::string> Installer::MainPID(const Context& ctx) {
  ORVANE_TRY_ASSIGN(std::string out, Output(ctx, "systemctl", {"show", "-p", "ActiveState", "-p", "MainPID", Unit}));
  std::string state, pid;
  std::string_view rest = out;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (line.substr(0, eq) == "ActiveState") state = line.substr(eq + 1);
    if (line.substr(0, eq) == "MainPID") pid = line.substr(eq + 1);
  }
  // A main PID of 0 means that systemd has no main process for the unit. States such as
  // "activating" also count as not running.
  if (state != "active" || pid.empty() || pid == "0")
    return Fail(fmt::format("the service is not running (systemd: {})", state));
  return pid;
}

orvane::Status Installer::RestartAndWatch(const Context& ctx) {
  ORVANE_TRY(Output(ctx, "systemctl", {"restart", Unit}));
  ORVANE_TRY_ASSIGN(std::string first, MainPID(ctx));
  if (!Wait(ctx, Settle)) return ctx.Err();
  ORVANE_TRY_ASSIGN(std::string then, MainPID(ctx));
  // systemd may have restarted a crashed service by now, so being active again is not enough; the
  // process must be the same one.
  if (first != then) return Fail(ErrNotRunning);
  return {};
}

orvane::Status Installer::Activate(const Context& ctx, const Manifest& m) {
  const std::string& v = m.Version;
  const std::string& c = Current.Version;
  const std::string previous = Binary + ".previous";
  const std::string dir = path::Dir(Binary);
  ::unlink(previous.c_str());
  // A hard link, unlike a rename, leaves Binary in place throughout. link fails on an existing
  // name, hence the unlink before it. After a rollback from 2026.11.104 to 2026.10.103,
  // ".previous" holds 2026.11.104.
  if (::link(Binary.c_str(), previous.c_str()) != 0)
    return Record("failed", v, Fail(NewError(Errno("link", previous)), "keeping the previous binary"));
  if (::rename((Binary + ".new").c_str(), Binary.c_str()) != 0)
    return Record("failed", v, Fail(Errno("rename", Binary + ".new")));
  SyncFolder(dir);
  Log("update: installed {} (was {}); restarting {}", v, c, Unit);
  (void)Record("starting", v, {});

  const orvane::Status started = RestartAndWatch(ctx);
  if (started) return Record("installed", v, {});
  Log("update: {} did not start: {}; putting {} back", v, started.error().what(), c);
  // Replaces the failed program, so afterwards neither it nor a ".previous" remains.
  if (::rename(previous.c_str(), Binary.c_str()) != 0) {
    const std::string why = Errno("rename", previous);
    return Record("failed", v,
                  Fail(fmt::format("{}, and putting the previous binary back failed: {}", started.error().what(), why)));
  }
  SyncFolder(dir);
  if (auto again = RestartAndWatch(ctx); !again)
    Log("update: the previous version did not start either: {}", again.error().what());
  // Returns the new program's failure even though the old one is back, so callers see an error.
  return Record("rolled back", v, started);
}

}  // namespace orvane::update
