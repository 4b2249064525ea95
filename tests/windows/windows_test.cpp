// The Windows-only files of the command line, run under wine in a prefix of
// their own: the service manager (install with a -config path holding a
// space, read back, start, stop, uninstall), interactive detection, the
// quoting of command lines against CommandLineToArgvW itself, swapping the
// running program file, running programs for their output, and the restart
// command line. The same program is the service: the service manager starts
// it with "serve", and it runs `Program` over a fake NVR that records what
// happens in a file beside its configuration path.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/orvane-nvr/cmdline.hpp"
#include "cmd/orvane-nvr/program.hpp"
#include "cmd/orvane-nvr/service_windows.hpp"

namespace {

using namespace orvane;
using namespace orvane::cli;
using namespace std::chrono_literals;

// Failed checks so far in this process. A failed check only counts and prints, and the run goes
// on; main turns a count above zero into FAIL and exit code 1. Copies of the program started as a
// service or a child have a count of their own, which is not added here.
int failures = 0;
// Evaluates the condition once, so a WaitUntil inside it does not run twice. It does not leave the
// function on failure: code that goes on to use a result or an error must test it again with an
// if.
#define CHECK(cond)                                                                  \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                                    \
    }                                                                                \
  } while (0)
// Binds both sides to references first, so each expression runs once even though its value is used
// for the comparison and again for the message. Both types need operator<<, which is why wide
// strings go through Narrow before they are compared.
#define CHECK_EQ(a, b)                                                                                   \
  do {                                                                                                   \
    const auto& va = (a);                                                                                \
    const auto& vb = (b);                                                                                \
    if (!(va == vb)) {                                                                                   \
      std::ostringstream os;                                                                             \
      os << va << " != " << vb;                                                                          \
      std::fprintf(stderr, "%s:%d: CHECK_EQ failed: %s\n", __FILE__, __LINE__, os.str().c_str());      \
      ++failures;                                                                                        \
    }                                                                                                    \
  } while (0)

// UTF-8 never needs more UTF-16 units than it has bytes, so the buffer cannot be too small. The
// length is passed explicitly, so no terminator is converted or counted in n. For an empty string
// the call returns 0 and the result is empty.
std::wstring Wide(const std::string& s) {
  std::wstring out(s.size() * 2 + 1, L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), out.data(),
                                    static_cast<int>(out.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}
// The reverse of Wide. One UTF-16 unit becomes at most 3 bytes, and a surrogate pair 4 bytes for
// its two units, so 4 bytes per unit suffice.
std::string Narrow(const std::wstring& s) {
  std::string out(s.size() * 4 + 1, '\0');
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), out.data(),
                                    static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Self() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return Narrow(std::wstring(buf, n));
}
// Cuts at the last separator of either kind: "C:\data dir\orvane-nvr.json" gives "C:\data dir". A
// path without a separator comes back whole.
std::string Dir(const std::string& path) { return path.substr(0, path.find_last_of("\\/")); }
// A missing file reads as an empty string, so callers can poll for text before the service has
// created the file. Text mode turns "\r\n" back into "\n", which the searches for line ends depend
// on.
std::string ReadAll(const std::string& path) {
  std::ifstream f(Wide(path).c_str());
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
// The stream is a temporary that closes at the end of the statement, so each line is in the file
// before the next step runs and the test process can read it while the service is still up. Lines
// of earlier runs stay, and the restart check needs them.
void Append(const std::string& path, const std::string& line) {
  std::ofstream(Wide(path).c_str(), std::ios::app) << line << "\n";
}
// Polls every 50 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts. The predicate runs on each poll, so one that records what it saw,
// as in the stop check, gathers every polled state.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// ---- the service side: "serve -config PATH" as the service manager starts it
int ServeAsService(const std::vector<std::string>& args) {
  // args[0] is "serve" itself, so the path is taken only when "-config" comes directly after it.
  std::string config = args.size() >= 3 && args[1] == "-config" ? args[2] : "";
  const std::string events = Dir(config) + "\\events.txt";
  Append(events, std::string("interactive=") + (windows::Interactive() ? "true" : "false"));
  std::string joined;
  for (const auto& a : args) joined += "[" + a + "]";
  Append(events, "args=" + joined);
  Program program({.open = [&]() -> Result<std::function<Status(const Context&)>> {
                     Append(events, "open");
                     return [&](const Context& ctx) -> Status {
                       Append(events, "running");
                       ctx.WaitDone();
                       std::this_thread::sleep_for(2s);  // a slow stop: the manager hears STOP_PENDING
                       Append(events, "stopped");
                       return {};
                     };
                   }},
                  nullptr);
  windows::ServiceConfig svc;
  auto s = windows::RunService(svc, program);
  // Written only once RunService has come back. An error adds its text on the same line, so a
  // search for "stopped\nreturned\n" matches only a run that ended without one.
  Append(events, s ? "returned" : "returned " + s.error().what());
  return s ? 0 : 1;
}

// ---- the checks, run directly
void QuotingRoundTrips() {
  // An empty argument has to be quoted or it vanishes from the line. Backslashes matter only
  // before a quote: "sp ace\" is quoted for its space, so its last backslash must be doubled or it
  // would escape the closing quote.
  const std::vector<std::vector<std::string>> cases = {
      {"serve"},
      {"serve", "-config", "C:\\Program Files\\Orvane NVR\\orvane-nvr.json"},
      {""},
      {"a\"b", "c\\\"d", "trailing\\", "two\\\\", "sp ace\\", "tab\there", "\"", "\\\\server\\share dir\\"},
      {"-Command", "Restart-Service -Name orvane-nvr -Force"},
  };
  for (const auto& args : cases) {
    const std::string program = "C:\\Program Files\\Orvane NVR\\orvane-nvr.exe";
    const std::wstring line = Wide(WindowsCommandLine(program, args));
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
    CHECK(argv != nullptr);
    if (argv == nullptr) continue;
    CHECK_EQ(argc, static_cast<int>(args.size() + 1));
    // The count is checked before indexing, since a wrongly split line can give fewer entries than
    // args has.
    if (argc == static_cast<int>(args.size() + 1)) {
      CHECK_EQ(Narrow(argv[0]), program);
      for (std::size_t i = 0; i < args.size(); ++i) CHECK_EQ(Narrow(argv[i + 1]), args[i]);
    }
    LocalFree(argv);
  }
}

// Takes one service through its whole life, and each step starts from the state the step before
// left: not installed, stopped, running, restarted, stopped, removed. It expects a fresh work
// folder, because "running" or "returned" in an old events.txt would satisfy the waits too early.
void ServiceLifecycle(const std::string& work) {
  // The program in a folder whose name holds a space, the configuration too.
  const std::string program_dir = work + "\\Program Files\\Orvane NVR";
  const std::string config_dir = work + "\\data dir";
  // CreateDirectoryW makes one level at a time, so the parent has to come first. The results are
  // not checked; a folder that already exists makes the call fail without harm.
  CreateDirectoryW(Wide(work + "\\Program Files").c_str(), nullptr);
  CreateDirectoryW(Wide(program_dir).c_str(), nullptr);
  CreateDirectoryW(Wide(config_dir).c_str(), nullptr);
  const std::string program = program_dir + "\\orvane-nvr.exe";
  CHECK(CopyFileW(Wide(Self()).c_str(), Wide(program).c_str(), FALSE));
  const std::string config = config_dir + "\\orvane-nvr.json";
  const std::string events = config_dir + "\\events.txt";

  windows::ServiceConfig svc;
  svc.program = program;
  svc.arguments = {"serve", "-config", config};
  auto before = windows::QueryStatus(svc);
  CHECK(!before);
  if (!before) CHECK_EQ(before.error().what(), std::string("the service is not installed"));

  CHECK(windows::Control(svc, "install"));
  auto again = windows::Control(svc, "install");
  CHECK(!again);
  if (!again) CHECK(again.error().what().rfind("Failed to install Orvane-NVR: ", 0) == 0);
  auto line = windows::RegisteredCommandLine(svc);
  CHECK(line.has_value());
  if (line) CHECK_EQ(*line, "\"" + program + "\" serve -config \"" + config + "\"");
  CHECK_EQ(windows::QueryStatus(svc).value_or("?"), std::string("stopped"));

  auto started = windows::Control(svc, "start");
  CHECK(started);
  if (!started) std::fprintf(stderr, "start: %s\n", started.error().what().c_str());
  // The event line comes from the service process and the state from the service manager, so
  // neither implies the other and both are awaited.
  CHECK(WaitUntil([&] { return ReadAll(events).find("running") != std::string::npos; }));
  CHECK(WaitUntil([&] { return windows::QueryStatus(svc).value_or("") == "running"; }));
  const std::string seen = ReadAll(events);
  CHECK(seen.find("interactive=false") != std::string::npos);
  // The brackets show where the arguments were split: a path broken at its space would read
  // "[...data][dir...]". The line end shows that no further argument follows.
  CHECK(seen.find("args=[serve][-config][" + config + "]\n") != std::string::npos);

  // A restart stops (waiting until stopped) and starts again.
  auto restarted = windows::Control(svc, "restart");
  CHECK(restarted);
  if (!restarted) std::fprintf(stderr, "restart: %s\n", restarted.error().what().c_str());
  CHECK(WaitUntil([&] { return windows::QueryStatus(svc).value_or("") == "running"; }));
  // The last "running" must stand after the first "returned", which holds only when a second run
  // began after the first had ended. After a single run the order is the other way round.
  CHECK(WaitUntil([&] {
    const std::string e = ReadAll(events);
    return e.find("returned") != std::string::npos && e.rfind("running") > e.find("returned");
  }));

  // The fake NVR takes 2 s to stop: meanwhile the manager hears that it is
  // stopping (stop-pending, shown as "unknown"). Sent by hand, so that this
  // thread can watch the states one after the other.
  {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = OpenServiceW(scm, L"orvane-nvr", SERVICE_ALL_ACCESS);
    SERVICE_STATUS st{};
    CHECK(ControlService(s, SERVICE_CONTROL_STOP, &st));
    bool pending_seen = false;
    CHECK(WaitUntil([&] {
      const std::string state = windows::QueryStatus(svc).value_or("");
      // Latches the passing state. The 2 s stop leaves room for dozens of polls at 50 ms to catch
      // it.
      pending_seen = pending_seen || state == "unknown";
      return state == "stopped";
    }));
    CHECK(pending_seen);
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
  }
  CHECK_EQ(windows::QueryStatus(svc).value_or("?"), std::string("stopped"));
  CHECK(WaitUntil([&] { return ReadAll(events).find("returned") != std::string::npos; }));
  CHECK(ReadAll(events).find("stopped\nreturned\n") != std::string::npos);
  CHECK(windows::Control(svc, "stop"));  // already stopped: done

  auto unknown = windows::Control(svc, "reload");
  CHECK(!unknown);
  if (!unknown) CHECK_EQ(unknown.error().what(), std::string("Unknown action reload"));
  CHECK(windows::Control(svc, "uninstall"));
  auto gone = windows::QueryStatus(svc);
  CHECK(!gone);
  if (!gone) {
    CHECK(Is(gone.error(), windows::ErrNotInstalled));
    CHECK_EQ(gone.error().what(), std::string("the service is not installed"));
  }
  auto stop_gone = windows::Control(svc, "stop");
  CHECK(!stop_gone);
  if (!stop_gone) CHECK_EQ(stop_gone.error().what(), std::string("Failed to stop Orvane-NVR: the service is not installed"));
}

void OutputAndOwnFile(const std::string& work) {
  const std::string self = Self();
  auto fails = windows::Output(Background(), self, {"fail-with", "oops", "3"});
  CHECK(!fails);
  if (!fails) CHECK_EQ(fails.error().what(), std::string("exit status 3: oops"));
  auto ok = windows::Output(Background(), self, {"print", "orvane-nvr 2026.12.5"});
  CHECK_EQ(ok.value_or("?"), std::string("orvane-nvr 2026.12.5\r\n"));  // the C runtime's text mode

  // A program file that does not end in ".exe" still runs as named.
  const std::string next = work + "\\orvane-nvr.exe.new";
  CHECK(CopyFileW(Wide(self).c_str(), Wide(next).c_str(), FALSE));
  auto from_new = windows::Output(Background(), next, {"print", "from .new"});
  CHECK_EQ(from_new.value_or("?"), std::string("from .new\r\n"));

  // The running program's file can be moved aside and replaced, as the
  // self-updater does; the running process goes on.
  const std::string previous = self + ".previous";
  CHECK(MoveFileExW(Wide(self).c_str(), Wide(previous).c_str(), MOVEFILE_REPLACE_EXISTING));
  // Without the replace flag this move fails if the name is still taken, so it also proves that
  // the move before it freed the name. With no copy flag either, the work folder must be on the
  // same volume as the program.
  CHECK(MoveFileExW(Wide(next).c_str(), Wide(self).c_str(), 0));
  auto swapped = windows::Output(Background(), self, {"print", "swapped"});
  CHECK_EQ(swapped.value_or("?"), std::string("swapped\r\n"));
}

void RestartCommand() {
  struct Seen {
    std::string line;
    unsigned long flags = 0;
    bool hidden = false;
    bool flag_was_set = false;
  } seen;
  // The manager must exist before the restarter, yet its callback asks the restarter. The pointer
  // closes that circle and is set before Restart runs; the callback thus records whether the
  // request flag was already up when the command was launched.
  Restarter* restarter_ptr = nullptr;
  windows::Manager manager([&](const std::string& line, unsigned long flags, bool hidden) {
    seen = {line, flags, hidden, restarter_ptr != nullptr && restarter_ptr->Requested()};
    return false;  // a failed start is ignored
  });
  Restarter restarter(manager);
  restarter_ptr = &restarter;
  restarter.Restart();
  CHECK_EQ(seen.line,
           std::string("\"powershell.exe\" -NoProfile -NonInteractive -Command \"Restart-Service -Name orvane-nvr -Force\""));
  CHECK_EQ(seen.flags, 0x208ul);
  CHECK(seen.hidden);
  CHECK(seen.flag_was_set);
  CHECK(restarter.Requested());
}

}  // namespace

int main() {
  int argc = 0;
  // Parses the wide command line itself rather than using argv, so that characters outside the
  // ANSI code page survive. The program name at index 0 is dropped.
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Narrow(wargv[i]));
  LocalFree(wargv);
  if (!args.empty() && args[0] == "serve") return ServeAsService(args);
  if (args.size() == 3 && args[0] == "fail-with") {
    // The blanks and line end around the word are deliberate: OutputAndOwnFile expects "exit
    // status 3: oops", so Output has to trim them from the error text.
    std::fprintf(stderr, "  %s \r\n", args[1].c_str());
    return std::stoi(args[2]);
  }
  if (args.size() == 2 && args[0] == "print") {
    std::printf("%s\n", args[1].c_str());
    return 0;
  }
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: windows_test WORK-FOLDER\n");
    return 2;
  }
  const std::string work = args[0];
  CHECK(windows::Interactive());
  {
    // What `serve` and `service` run on here: the service manager, this
    // very program file, and the runner the self-updater checks a new
    // program with.
    const Host host = SystemHost();
    CHECK(host.services != nullptr && host.services->Interactive());
    const auto file = host.program_file();
    // Holds only while the test program is built and started under this file name.
    CHECK(file.has_value() && file->ends_with("\\windows_test.exe"));
    if (file) CHECK_EQ(host.output(Background(), *file, {"print", "orvane-nvr 2026.12.900"}).value_or("?"),
                       std::string("orvane-nvr 2026.12.900\r\n"));
  }
  QuotingRoundTrips();
  RestartCommand();
  ServiceLifecycle(work);
  // Runs last, because it moves aside the program file that ServiceLifecycle copies.
  OutputAndOwnFile(work);
  std::printf("%s: %d failed checks\n", failures == 0 ? "PASS" : "FAIL", failures);
  return failures == 0 ? 0 : 1;
}
