/*
 * Starts a program with its standard streams redirected, feeds and drains its pipes from one poll
 * loop, and reaps it before returning. The loop runs until both outputs close or the context ends;
 * a context callback signals the program meanwhile, so the first stop signal does not wait for the
 * loop. Output builds on this runner and turns spawn errors, context errors and bad exits into an
 * Error.
 */
#include "internal/base/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"

extern char** environ;

namespace orvane {
namespace {

// Only a bare name under kSystemDirs is searched, and the first executable match wins. With no
// match the name comes back unchanged for the spawn to try.
std::string Located(const std::string& program, RunOptions::Find find) {
  if (find != RunOptions::Find::kSystemDirs || program.find('/') != std::string::npos) return program;
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
    const std::string path = dir + program;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return program;
}

// The pipes of one run; whatever is still open is closed on the way out.
struct Fds {
  int in_r = -1, in_w = -1, out_r = -1, out_w = -1, err_r = -1, err_w = -1;
  ~Fds() {
    for (int fd : {in_r, in_w, out_r, out_w, err_r, err_w})
      if (fd >= 0) ::close(fd);
  }
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    // Marks the end as closed, so the destructor cannot close a number the process has since
    // reused.
    fd = -1;
  }
};

}  // namespace

Exited RunProgram(const Context& ctx, const std::vector<std::string>& argv, const RunOptions& options) {
  Exited result;
  if (argv.empty()) {
    result.spawn_errno = EINVAL;
    return result;
  }
  Fds fds;
  int p[2];
  if (!options.input.empty()) {
    // Close-on-exec keeps these descriptors out of the program; only the dup2 copies survive. A
    // child holding its own write end of the input would never read end of file.
    if (::pipe2(p, O_CLOEXEC) != 0) return result.spawn_errno = errno, result;
    fds.in_r = p[0], fds.in_w = p[1];
  }
  if (::pipe2(p, O_CLOEXEC) != 0) return result.spawn_errno = errno, result;
  fds.out_r = p[0], fds.out_w = p[1];
  if (!options.merge_stderr) {
    if (::pipe2(p, O_CLOEXEC) != 0) return result.spawn_errno = errno, result;
    fds.err_r = p[0], fds.err_w = p[1];
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (fds.in_r >= 0) posix_spawn_file_actions_adddup2(&actions, fds.in_r, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds.out_w, 1);
  posix_spawn_file_actions_adddup2(&actions, options.merge_stderr ? fds.out_w : fds.err_w, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's pid, which is why -pid reaches the whole
    // group below.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  const std::string program = Located(argv[0], options.find);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = options.find == RunOptions::Find::kPath
                          ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), environ)
                          : ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While this process held a write end of an output pipe, reading it would never reach end of
  // file.
  Fds::Close(fds.in_r), Fds::Close(fds.out_w), Fds::Close(fds.err_w);
  if (spawned != 0) return result.spawn_errno = spawned, result;

  // The child is reaped only after the registration is gone, so the pid (or
  // group) the callback signals is still this child's.
  const pid_t target = options.own_group ? -pid : pid;
  const bool graceful = options.grace > std::chrono::nanoseconds(0);
  auto stopper = ctx.OnCancel([target, graceful] { ::kill(target, graceful ? SIGTERM : SIGKILL); });

  std::string_view to_write = options.input;
  // A blocking write could stall on a full pipe while the program stalls on its own full output,
  // and neither would move.
  if (fds.in_w >= 0) ::fcntl(fds.in_w, F_SETFL, O_NONBLOCK);
  char buf[16384];
  // Reads what one stream has; false once it is closed.
  const auto drain = [&](int& fd, std::string& into) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      Fds::Close(fd);
      return;
    }
    // The read happens even at the cap, so the program is not blocked. With a cap of 10 and 8
    // bytes held, a read of 5 appends 2.
    if (into.size() < options.max_output)
      into.append(buf, std::min(static_cast<std::size_t>(n), options.max_output - into.size()));
  };
  const auto step = [&](int timeout_ms) {
    pollfd pf[3];
    int n = 0;
    // Open descriptors are packed from slot 0: with the error pipe closed, output takes 0 and
    // input takes 1, so n is 2.
    const int out_i = fds.out_r >= 0 ? n++ : -1;
    if (out_i >= 0) pf[out_i] = {fds.out_r, POLLIN, 0};
    const int err_i = fds.err_r >= 0 ? n++ : -1;
    if (err_i >= 0) pf[err_i] = {fds.err_r, POLLIN, 0};
    const int in_i = fds.in_w >= 0 ? n++ : -1;
    if (in_i >= 0) pf[in_i] = {fds.in_w, POLLOUT, 0};
    if (n == 0) return;
    if (::poll(pf, static_cast<nfds_t>(n), timeout_ms) <= 0) return;
    // Errors and hang-ups count as events too, since only the write or read that follows notices
    // them and closes the end.
    if (in_i >= 0 && pf[in_i].revents != 0) {
      const ssize_t w = ::write(fds.in_w, to_write.data(), to_write.size());
      if (w > 0) to_write.remove_prefix(static_cast<std::size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) Fds::Close(fds.in_w);
    }
    if (out_i >= 0 && pf[out_i].revents != 0) drain(fds.out_r, result.out);
    if (err_i >= 0 && pf[err_i].revents != 0) drain(fds.err_r, result.err);
  };
  // A grandchild may keep the pipes open after the child is stopped: a
  // cancelled run stops waiting for them to close.
  while ((fds.out_r >= 0 || fds.err_r >= 0) && !ctx.Done()) step(200);
  // Closed before waiting, since a program still reading its input might otherwise never exit.
  Fds::Close(fds.in_w);

  int status = 0;
  bool reaped = false;
  if (ctx.Done() && graceful) {
    // Time to finish cleanly (apt and dpkg leave their locks and state
    // consistent on SIGTERM), then the hard stop below.
    ::kill(target, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + options.grace;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        reaped = true;
        break;
      }
      // With both outputs closed step would return at once and this loop would spin, hence the
      // sleep.
      if (fds.out_r >= 0 || fds.err_r >= 0) step(20);
      else ::usleep(20'000);
    }
  }
  if (ctx.Done()) ::kill(target, SIGKILL);  // also when the group outlived the output
  stopper.Release();
  while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  else result.code = WEXITSTATUS(status);
  return result;
}

Result<std::string> Output(const Context& ctx, const std::vector<std::string>& argv, RunOptions::Find find) {
  if (argv.empty()) return Fail("run: no program");
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  Exited e = RunProgram(ctx, argv, {.find = find});
  if (e.spawn_errno != 0) return Fail(ErrnoError("fork/exec", argv[0], e.spawn_errno));
  // Checked before the exit status, so a stopped run reports the context's error and not "signal:
  // 9".
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  if (e.ok()) return std::move(e.out);
  std::string text = e.signal == 0 ? fmt::format("exit status {}", e.code) : fmt::format("signal: {}", e.signal);
  if (auto err = TrimSpace(e.err); !err.empty()) text += fmt::format(": {}", err);
  return Fail(std::move(text));
}

}  // namespace orvane
