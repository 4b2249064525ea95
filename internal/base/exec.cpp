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
#include "internal/base/scope_guard.hpp"
#include "internal/base/text.hpp"

extern char** environ;

namespace orvane {
namespace {

constexpr std::size_t kMaxCapture = 1 << 20;

}  // namespace

Result<std::string> Output(const Context& ctx, const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("run: no program");
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", argv[0], errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]), ::close(out[1]);
    return Fail(ErrnoError("pipe", argv[0], e));
  }
  ScopeGuard close_reads([&] { ::close(out[0]), ::close(err[0]); });
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]), ::close(err[1]);
  if (spawned != 0) return Fail(ErrnoError("fork/exec", argv[0], spawned));

  // The child is reaped only after the registration is gone, so the pid the
  // callback kills is still this child's.
  auto killer = ctx.OnCancel([pid] { ::kill(pid, SIGKILL); });
  std::string stdout_text, stderr_text;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&stdout_text, &stderr_text};
  int open_count = 2;
  char buf[16384];
  while (open_count > 0) {
    // A grandchild may keep the pipes open after the child is killed: a
    // cancelled run stops reading then.
    if (ctx.Done()) break;
    if (::poll(fds, 2, 200) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      if (sinks[i]->size() < kMaxCapture)
        sinks[i]->append(buf, std::min(static_cast<std::size_t>(n), kMaxCapture - sinks[i]->size()));
    }
  }
  killer.Release();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return stdout_text;
  std::string text = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                       : fmt::format("signal: {}", WTERMSIG(status));
  if (auto e = TrimSpace(stderr_text); !e.empty()) text += fmt::format(": {}", e);
  return Fail(std::move(text));
}

}  // namespace orvane
