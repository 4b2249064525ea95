/*
 * Runs child programs in two ways. Run spawns a command with its streams in temporary files, waits
 * for its end and reads the files back. PeerProcess::Start forks a peer whose output goes through
 * a pipe to a reader thread; that thread appends to a shared string under a mutex and signals the
 * condition variable on which WaitForLine and WaitForText wait. The exit status is kept once a
 * wait has reaped the peer, and signals and later waits check it first, because the process id may
 * then belong to another process.
 */
#include "internal/testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>
#include <stdlib.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "internal/base/file.hpp"
#include "internal/testing/temp_dir.hpp"

extern char** environ;

namespace orvane::testing {
namespace {

// SIGKILL, signal 9, gives 137; an exit with 3 gives 3. Fits only statuses of ended processes,
// which is what waitpid reports without WUNTRACED.
int StatusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult r;
  if (argv.empty()) {
    r.err = "nothing to run";
    return r;
  }
  // Files rather than pipes: no reader has to keep up with two outputs at once.
  TempDir dir;
  const std::string in_path = dir.File("stdin"), out_path = dir.File("stdout"), err_path = dir.File("stderr");
  if (auto s = WriteFile(in_path, options.input, 0600); !s) {
    r.err = s.error().what();
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added: the folder changes first, so a relative argv[0]
  // with a slash is looked up from `cwd`.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (options.merge_stderr) {
    // Has to come after descriptor 1 is open. Both then share one open file and its offset, so
    // neither stream overwrites the other; `err` stays empty.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    r.err = "start " + argv[0] + ": " + std::strerror(rc) + " (is it installed and on PATH?)";
    return r;
  }
  int status = 0;
  bool reaped = false;
  if (options.timeout.count() > 0) {
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    for (;;) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        reaped = true;
        break;
      }
      // The kill leaves `reaped` false, so the blocking wait below collects the child. Its status
      // comes out as 137, unless it had ended by itself just before.
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polls for the end; the deadline decides
    }
  }
  // Skipped when the polling loop has reaped the child, as a second waitpid on it would fail. With
  // no timeout this is the only wait.
  while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exit_code = StatusOf(status);
  r.out = ReadFile(out_path).value_or("");
  if (!options.merge_stderr) r.err = ReadFile(err_path).value_or("");
  return r;
}

std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string p = dir + "/" + program;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Kept on the heap so that its address, which the reader thread holds, stays the same when the
// PeerProcess is moved.
struct PeerProcess::State {
  pid_t pid = -1;
  std::optional<int> status;
  int in_fd = -1;   // the write end of the peer's standard input (Stdin::kPipe)
  int out_fd = -1;  // the read end of what is collected
  int wake[2] = {-1, -1};  // a byte here stops the reader
  mutable std::mutex mu;
  std::condition_variable changed;
  std::string output;        // guarded by mu
  std::size_t line_pos = 0;  // WaitForLine has read up to here; guarded by mu
  bool eof = false;          // guarded by mu
  std::thread reader;

  void Read() {
    for (;;) {
      pollfd fds[2] = {{out_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
      char buf[4096];
      // A wake byte wins over pending output and is treated like an end of file. The lock is taken
      // only after the read, so a silent peer does not keep Output or the waiting calls from the
      // mutex.
      const ssize_t n = fds[1].revents != 0 ? 0 : ::read(out_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu);
      if (n <= 0) {
        eof = true;
        changed.notify_all();
        return;
      }
      output.append(buf, static_cast<std::size_t>(n));
      changed.notify_all();
    }
  }

  // The order matters: the peer is killed and reaped, the reader woken and joined, and only then
  // are the descriptors closed, since the reader uses two of them. After a Start that failed, pid
  // is -1 and there is no thread, so those steps are skipped.
  ~State() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      int raw = 0;
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
    }
    // The peer's own children may still hold its output open: wake the
    // reader rather than wait for an end of file.
    if (wake[1] >= 0) [[maybe_unused]] auto n = ::write(wake[1], "x", 1);
    if (reader.joinable()) reader.join();
    for (int fd : {in_fd, out_fd, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }
};

Result<PeerProcess> PeerProcess::Start(const std::vector<std::string>& argv, PeerOptions options) {
  if (argv.empty()) return Fail("nothing to run");
  auto st = std::make_unique<State>();
  int out[2], in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(st->wake, O_CLOEXEC) != 0 ||
      (options.input == PeerOptions::Stdin::kPipe && ::pipe2(in, O_CLOEXEC) != 0))
    return Fail(std::string("pipe: ") + std::strerror(errno));
  int exec_error[2];  // carries a failed exec's errno back; closed by a successful one
  if (::pipe2(exec_error, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  // Built before the fork, because the child must not allocate memory.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const bool to_stdout = options.collect != PeerOptions::Collect::kStderr;
  const bool to_stderr = options.collect != PeerOptions::Collect::kStdout;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls here. The peer dies with the test, even
    // when the test itself is killed, so nothing holds CTest's pipes open.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the signal would never come; a changed parent
    // id shows that.
    if (::getppid() != parent) ::_exit(127);
    if (options.input == PeerOptions::Stdin::kPipe) {
      ::dup2(in[0], STDIN_FILENO);
    } else if (options.input == PeerOptions::Stdin::kNull) {
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) ::dup2(null, STDIN_FILENO);
    }
    if (to_stdout) ::dup2(out[1], STDOUT_FILENO);
    if (to_stderr) ::dup2(out[1], STDERR_FILENO);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
      const int err = errno;
      [[maybe_unused]] auto n = ::write(exec_error[1], &err, sizeof err);
      ::_exit(127);
    }
    ::execvp(args[0], args.data());
    const int err = errno;
    [[maybe_unused]] auto n = ::write(exec_error[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(out[1]);
  if (in[0] >= 0) ::close(in[0]);
  st->out_fd = out[0];
  st->in_fd = in[1];
  ::close(exec_error[1]);
  int err = 0;
  // Waits for the exec to settle: success closes the last write end and the read gives 0, failure
  // delivers one whole int. The parent's own write end has to be closed before this, or the read
  // would never end.
  const bool exec_failed = pid > 0 && ::read(exec_error[0], &err, sizeof err) == sizeof err;
  ::close(exec_error[0]);
  if (pid < 0 || exec_failed) {
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return Fail("start " + argv[0] + ": " + std::strerror(pid < 0 ? errno : err) + " (is it installed and on PATH?)");
  }
  // Stored only now: in the failure branch above the child is already reaped, and ~State would
  // otherwise signal its old id.
  st->pid = pid;
  st->reader = std::thread([s = st.get()] { s->Read(); });
  return PeerProcess(std::move(st));
}

PeerProcess::PeerProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
PeerProcess::PeerProcess(PeerProcess&& other) noexcept = default;
PeerProcess::~PeerProcess() = default;

pid_t PeerProcess::pid() const { return state_ ? state_->pid : -1; }

int PeerProcess::Wait() {
  if (!state_ || state_->pid <= 0) return -1;
  if (!state_->status) {
    int raw = 0;
    while (::waitpid(state_->pid, &raw, 0) < 0 && errno == EINTR) {
    }
    state_->status = StatusOf(raw);
  }
  return *state_->status;
}

std::optional<int> PeerProcess::Wait(std::chrono::milliseconds timeout) {
  if (!state_ || state_->pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Tries waitpid before looking at the clock, so a timeout of 0 is a single check without a
  // sleep.
  while (!state_->status) {
    int raw = 0;
    const pid_t r = ::waitpid(state_->pid, &raw, WNOHANG);
    if (r == state_->pid) {
      state_->status = StatusOf(raw);
      break;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polls for the end; the deadline decides
  }
  return state_->status;
}

void PeerProcess::Signal(int sig) {
  if (state_ && state_->pid > 0 && !state_->status) ::kill(state_->pid, sig);
}

std::string PeerProcess::Output() const {
  if (!state_) return "";
  std::lock_guard lock(state_->mu);
  return state_->output;
}

// Each line looked at is consumed, matching or not, so a later call goes on after it. With the
// output "a\nport 5\n" and the prefix "port " it returns "5" and leaves line_pos at 9. A last line
// still without its newline is left for later.
Result<std::string> PeerProcess::WaitForLine(std::string_view prefix, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(state_->mu);
  for (;;) {
    const std::string& out = state_->output;
    for (auto nl = out.find('\n', state_->line_pos); nl != std::string::npos; nl = out.find('\n', state_->line_pos)) {
      std::string_view line(out.data() + state_->line_pos, nl - state_->line_pos);
      state_->line_pos = nl + 1;
      if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    }
    // Checked after the scan, so lines printed just before the end are still found.
    if (state_->eof) return Fail("the peer closed its output before printing \"" + std::string(prefix) + "\"");
    if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout)
      return Fail("no line starting with \"" + std::string(prefix) + "\" from the peer in time");
  }
}

// Scans from the start of the output each time and leaves line_pos alone, so it takes no lines
// away from WaitForLine, and asking twice for the same text gives the same line.
Result<std::string> PeerProcess::WaitForText(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(state_->mu);
  for (;;) {
    const std::string& out = state_->output;
    for (std::size_t start = 0, nl = out.find('\n'); nl != std::string::npos; start = nl + 1, nl = out.find('\n', start)) {
      std::string_view line(out.data() + start, nl - start);
      if (line.find(text) != std::string_view::npos) return std::string(line);
    }
    if (state_->eof) return Fail("the peer closed its output before printing \"" + std::string(text) + "\"");
    if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout)
      return Fail("no line with \"" + std::string(text) + "\" from the peer in time");
  }
}

Result<int> ParsePort(std::string_view text) {
  // The last colon is taken, so "[::]:4433" gives 4433; text without a colon is read whole.
  const auto colon = text.rfind(':');
  if (colon != std::string_view::npos) text = text.substr(colon + 1);
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The number has to fill the rest of the text: "4433x", an empty text, 0 and a value too big for
  // int all fail.
  if (ec != std::errc() || end != text.data() + text.size() || port <= 0) return Fail("no port in the peer's output");
  return port;
}

}  // namespace orvane::testing
