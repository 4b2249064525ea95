/*
 * Starts a shell in fresh namespaces, lets it mount the overlays and tmpfs folders, and keeps it
 * alive so that the mounts last as long as the test needs them. The probe and the real holder use
 * the same command and setup script, so a passing probe has tried the same kinds of mounts.
 * Everything else hangs on the holder's pid: files are reached through /proc and programs enter
 * with nsenter. HelperHost installs its programs that way, starts a socket activator inside, and
 * finds running helpers as the activator's children; the namespace must outlive it.
 */
#include "tests/e2e/host_ns.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "internal/base/file.hpp"
#include "internal/testing/wait.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStubState = "/run/orvane-test-systemctl";

std::string Quoted(const std::string& s) { return "'" + s + "'"; }  // our own paths: no quotes in them

// Private propagation keeps the mounts made inside from reaching the host. unshare runs its
// command without forking here, so the started process's pid is also the pid of the shell that
// follows.
std::vector<std::string> Unshare(const HostOptions& options) {
  std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private"};
  if (options.network) argv.push_back("-n");
  argv.push_back("--");
  return argv;
}

// Mounts the namespace's view; `scratch` first becomes a tmpfs, because an
// overlay's upper folder may not itself live on an overlay (a container's /).
std::string SetupScript(const std::string& scratch, const HostOptions& options) {
  // With "set -e" the first failed mount ends the script, so later lines, such as the
  // constructor's "echo ready", are never reached.
  std::string s = "set -e\nmount -t tmpfs orvane-scratch " + Quoted(scratch) + "\n";
  // Each overlay is mounted over its own lower folder and needs its own upper and work folders on
  // one file system. For "/etc" at index 0 these are up0 and work0 in the scratch tmpfs.
  for (std::size_t i = 0; i < options.overlays.size(); ++i) {
    const std::string up = Quoted(fmt::format("{}/up{}", scratch, i));
    const std::string work = Quoted(fmt::format("{}/work{}", scratch, i));
    s += fmt::format("mkdir {} {}\n", up, work);
    s += fmt::format("mount -t overlay orvane-overlay -o lowerdir={},upperdir={},workdir={} {}\n",
                     Quoted(options.overlays[i]), up, work, Quoted(options.overlays[i]));
  }
  for (const auto& d : options.tmpfs) s += "mount -t tmpfs -o mode=0755 orvane-tmpfs " + Quoted(d) + "\n";
  // Loopback starts down in a new network namespace.
  if (options.network) s += "ip link set lo up\n";
  return s + options.setup + "\n";
}

// The parent process id in /proc/<pid>/stat; -1 when gone.
pid_t ParentOf(const std::string& pid) {
  // A process that ends while its file is read fails the read with ESRCH: read
  // through getline, which turns that into a failed stream, not an exception.
  std::ifstream f("/proc/" + pid + "/stat");
  std::string text;
  std::getline(f, text);
  // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last one. "42 (a) b) S 7 ..." leaves " S 7 ...", which gives parent 7.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  int ppid = -1;
  if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

// Finds direct children only. A child that has exited still counts until its parent reaps it,
// because its /proc entry stays until then.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ParentOf(name) == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace

std::string PrivilegeGap(const HostOptions& options) {
  if (::geteuid() != 0) return "needs root for mount namespaces, overlays and the socket-activated system helper";
  for (const char* tool : {"unshare", "nsenter", "mount", "systemd-socket-activate", "setpriv", "flock"})
    if (testing::FindOnPath(tool).empty()) return fmt::format("{} is not installed", tool);
  if (options.network && testing::FindOnPath("ip").empty()) return "ip (iproute2) is not installed";
  // Everything the holder does, once, in a namespace of its own that ends at once.
  auto argv = Unshare(options);
  const std::string scratch = "/tmp";  // hidden under the probe's own tmpfs
  argv.insert(argv.end(), {"sh", "-c", SetupScript(scratch, options)});
  auto probe = testing::Run(argv, {.merge_stderr = true, .timeout = 20s});
  if (probe.exit_code != 0)
    return "cannot make a private mount namespace with overlays here: " + probe.out + probe.err;
  return "";
}

HostNamespace::HostNamespace(const std::string& scratch, HostOptions options) : options_(std::move(options)) {
  auto argv = Unshare(options_);
  // cat blocks on the pipe the test holds open, which keeps the namespaces alive, and exec keeps
  // the shell's pid. "ready" comes after the setup, so seeing it means that all mounts are in
  // place.
  argv.insert(argv.end(), {"sh", "-c", SetupScript(scratch, options_) + "echo ready\nexec cat\n"});
  auto started = testing::PeerProcess::Start(
      argv, {.collect = testing::PeerOptions::Collect::kBoth, .input = testing::PeerOptions::Stdin::kPipe});
  if (!started) {
    error_ = started.error().what();
    return;
  }
  holder_.emplace(std::move(*started));
  if (!holder_->WaitForText("ready", 20s)) error_ = "the namespace did not come up: " + holder_->Output();
}

HostNamespace::~HostNamespace() = default;  // the holder is killed; the namespaces end with their last process

pid_t HostNamespace::pid() const { return holder_ ? holder_->pid() : -1; }

std::string HostNamespace::Outside(const std::string& inside) const {
  // `inside` must begin with a slash: "/run/x" with holder 42 gives "/proc/42/root/run/x". An
  // absolute symlink on the way is resolved from the test's own root, not the namespace's.
  return fmt::format("/proc/{}/root{}", pid(), inside);
}

std::vector<std::string> HostNamespace::Inside(const std::vector<std::string>& argv, const std::string& cwd) const {
  std::vector<std::string> out = {"nsenter", "-t", std::to_string(pid()), "-m", "--wd=" + cwd};
  // Joined only when the holder has its own network; otherwise the program already shares the
  // holder's.
  if (options_.network) out.push_back("-n");
  out.push_back("--");
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

testing::RunResult HostNamespace::Run(const std::vector<std::string>& argv, const testing::RunOptions& options) const {
  return testing::Run(Inside(argv), options);
}

Status HostNamespace::Install(const std::string& from, const std::string& to, mode_t mode) const {
  std::error_code ec;
  std::filesystem::copy_file(from, Outside(to), std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return Fail(fmt::format("copy {} to {}: {}", from, to, ec.message()));
  // Set separately because copy_file carries over the source's permissions, and chmod is not
  // narrowed by the umask.
  if (::chmod(Outside(to).c_str(), mode) != 0) return Fail("chmod " + to);
  return {};
}

HelperHost::HelperHost(HostNamespace& ns, const std::string& program, const std::string& systemctl) : ns_(ns) {
  // Both installs run before either result is looked at; the first failure in list order is the
  // one reported.
  for (auto st : {ns.Install(program, "/usr/bin/orvane-nvr", 0755), ns.Install(systemctl, "/usr/bin/systemctl", 0755)})
    if (!st) {
      error_ = st.error().what();
      return;
    }
  // A fixed PATH: the helper must find the namespace's stub, whatever the test's PATH holds first.
  auto started = testing::PeerProcess::Start(
      ns.Inside({"env", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "systemd-socket-activate", "--inetd", "-a", "-l",
                 helper::kSocket, "/usr/bin/orvane-nvr", "disk-helper"}),
      {.collect = testing::PeerOptions::Collect::kStderr, .input = testing::PeerOptions::Stdin::kNull});
  if (!started) {
    error_ = started.error().what();
    return;
  }
  activator_.emplace(std::move(*started));
  // Waiting for this line keeps a client from connecting before the socket exists.
  if (!activator_->WaitForText("Listening on", 20s)) error_ = "socket activation did not start: " + activator_->Output();
}

// The children must be dealt with while the activator still lives: once it is gone they get
// another parent and ChildrenOf can no longer find them. The activator itself goes afterwards,
// with its member.
HelperHost::~HelperHost() {
  if (!activator_) return;
  // A helper still watching an update's restart is ours to end.
  if (!WaitIdle(10s))
    for (pid_t child : ChildrenOf(activator_->pid())) ::kill(child, SIGKILL);
}

helper::Client HelperHost::Client() const {
  helper::Client c;
  // A Unix socket with a path is found through the file system, so the test can connect from
  // outside the network namespace.
  c.Socket = ns_.Outside(helper::kSocket);
  return c;
}

std::string HelperHost::Log() const { return activator_ ? activator_->Output() : ""; }

std::string HelperHost::SystemctlCalls() const {
  // No calls yet means no file, which reads as an empty string.
  return ReadFile(ns_.Outside(std::string(kStubState) + "/calls")).value_or("");
}

void HelperHost::SetSystemctl(const std::string& name, const std::string& text, mode_t mode) const {
  const std::string dir = ns_.Outside(kStubState);
  (void)MkdirAll(dir, 0755);
  // Empty text means removal, so an empty file cannot be made here. Failures are ignored and show
  // only in how the stub then behaves.
  if (text.empty()) ::unlink((dir + "/" + name).c_str());
  else (void)WriteFile(dir + "/" + name, text, mode);
}

bool HelperHost::WaitIdle(std::chrono::milliseconds limit) const {
  if (!activator_) return true;
  const pid_t parent = activator_->pid();
  // Polls, as the activator starts one child per connection; having no children means that no
  // connection is being served.
  return testing::WaitUntil([&] { return ChildrenOf(parent).empty(); }, limit);
}

}  // namespace orvane::e2e
