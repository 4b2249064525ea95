#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/disks/disk.hpp"

extern char** environ;

namespace orvane::disks {
namespace {

// Enough of a failing tool's words for the error; the rest is read and dropped.
constexpr std::size_t kMaxOutput = 64 * 1024;

}  // namespace

Status RunCommand(const Context& ctx, std::string_view input, const std::string& program,
                  const std::vector<std::string>& args) {
  return RunCommandGraceful(ctx, std::chrono::nanoseconds(0), input, program, args);
}

Status RunCommandGraceful(const Context& ctx, std::chrono::nanoseconds grace, std::string_view input,
                          const std::string& program, const std::vector<std::string>& args) {
  const auto failed = [&program](std::string_view why, std::string_view output) {
    return Fail(fmt::format("{}: {}: {}", program, why, TrimSpace(output)));
  };
  if (!ctx.Err()) return failed(ctx.Err().error().what(), "");
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return failed(std::strerror(errno), "");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in[0]), ::close(in[1]);
    return failed(std::strerror(e), "");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, so a stop reaches its children
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]), ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]), ::close(out[0]);
    return failed(std::strerror(spawned), "");
  }

  // Reaped only after the registration is gone, so the group killed is still this one.
  const int stop_signal = grace > std::chrono::nanoseconds(0) ? SIGTERM : SIGKILL;
  auto killer = ctx.OnCancel([pid, stop_signal] { ::kill(-pid, stop_signal); });
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::string_view to_write = input;
  if (to_write.empty()) ::close(in[1]), in[1] = -1;
  std::string output;
  char buf[16384];
  bool open = true;
  while (open && !ctx.Done()) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    if (::poll(fds, in[1] >= 0 ? 2 : 1, 200) < 0 && errno != EINTR) break;
    if (in[1] >= 0 && fds[1].revents != 0) {
      const ssize_t n = ::write(in[1], to_write.data(), to_write.size());
      if (n > 0) to_write.remove_prefix(static_cast<std::size_t>(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) ::close(in[1]), in[1] = -1;
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) open = false;
      if (n > 0 && output.size() < kMaxOutput)
        output.append(buf, std::min(static_cast<std::size_t>(n), kMaxOutput - output.size()));
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  int status = 0;
  bool reaped = false;
  if (ctx.Done() && stop_signal == SIGTERM) {
    // Time to finish cleanly (apt and dpkg leave their locks and state
    // consistent on SIGTERM), then the hard stop below. Its output is still
    // read meanwhile: a closed pipe would kill it with SIGPIPE mid-cleanup.
    ::kill(-pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < until) {
      pollfd fd = {out[0], POLLIN, 0};
      const bool readable = open && ::poll(&fd, 1, 20) > 0;
      if (readable) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) open = false;
        if (n > 0 && output.size() < kMaxOutput)
          output.append(buf, std::min(static_cast<std::size_t>(n), kMaxOutput - output.size()));
        continue;
      }
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        reaped = true;
        break;
      }
      if (!open) ::usleep(20'000);
    }
  }
  ::close(out[0]);
  if (ctx.Done()) ::kill(-pid, SIGKILL);  // also when the group outlived the output
  killer.Release();
  while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !ctx.Done()) return {};
  if (WIFSIGNALED(status)) {
    const char* name = WTERMSIG(status) == SIGKILL ? "killed" : ::strsignal(WTERMSIG(status));
    return failed(fmt::format("signal: {}", name), output);
  }
  if (ctx.Done()) return failed(ctx.Err().error().what(), output);
  return failed(fmt::format("exit status {}", WEXITSTATUS(status)), output);
}

}  // namespace orvane::disks
