/*
 * Connects a Program to the Windows service control manager and runs helper processes. Control and
 * the queries open the manager and the named service afresh on each call and hold them in Handle.
 * RunService fills g_running and then blocks in the dispatcher, which calls ServiceMain; Handler
 * only sets the stop event, and ServiceMain wakes on it, stops the program and leaves the result
 * for RunService to return. Text is UTF-8 outside the system calls and UTF-16 in them, converted
 * by Wide and Narrow.
 */
#include "cmd/orvane-nvr/service_windows.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cmd/orvane-nvr/cmdline.hpp"

namespace orvane::cli::windows {
namespace {

using namespace std::chrono_literals;

// Converts in two calls: the first, without a buffer, gives the length in UTF-16 units, the second
// fills it. A two-byte "é" becomes one unit. Empty input returns early because the system call
// rejects a length of 0.
std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

// The system's text for a Windows error code.
std::string ErrorText(DWORD code) {
  // With ALLOCATE_BUFFER the system allocates the text and stores its address here, hence the cast
  // of a pointer to the pointer; LocalFree must release it.
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // System messages end in a line break, which Trim removes so that the text can stand inside a
  // longer error.
  std::string text = n > 0 ? Trim(Narrow(std::wstring_view(buf, n))) : "";
  if (buf != nullptr) LocalFree(buf);
  return text.empty() ? "Windows error " + std::to_string(code) : text;
}

// Owns one service manager handle and closes it on every return path. Copying is deleted because
// two owners would close the same handle twice.
class Handle {
 public:
  explicit Handle(SC_HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// GetModuleFileNameW returns the buffer size when the path does not fit, so only a smaller count
// is a complete path. Otherwise the buffer doubles, 260 to 520 to 1040 characters, and the call is
// repeated.
std::string OwnProgram() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

// A configuration that names no program registers the running program's own file.
std::string CommandLineOf(const ServiceConfig& config) {
  return WindowsCommandLine(config.program.empty() ? OwnProgram() : config.program, config.arguments);
}

// Pending and paused states also come out as "unknown"; only running and stopped have a word of
// their own.
Result<std::string> StateOf(SC_HANDLE service) {
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(service, &st)) return Fail(ErrorText(GetLastError()));
  switch (st.dwCurrentState) {
    case SERVICE_RUNNING: return std::string("running");
    case SERVICE_STOPPED: return std::string("stopped");
    default: return std::string("unknown");
  }
}

// Opens the service; ErrNotInstalled when it is not registered.
Result<SC_HANDLE> OpenNamed(SC_HANDLE scm, const ServiceConfig& config, DWORD access) {
  SC_HANDLE s = OpenServiceW(scm, Wide(config.name).c_str(), access);
  if (s != nullptr) return s;
  const DWORD err = GetLastError();
  if (err == ERROR_SERVICE_DOES_NOT_EXIST) return Fail(ErrNotInstalled);
  return Fail(ErrorText(err));
}

// Polls every 100 ms. The state is tested before the deadline, so a service already in the wanted
// state succeeds at once.
Status WaitFor(SC_HANDLE service, DWORD state, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(service, &st)) return Fail(ErrorText(GetLastError()));
    if (st.dwCurrentState == state) return {};
    if (std::chrono::steady_clock::now() > deadline) return Fail("timed out waiting for the service");
    std::this_thread::sleep_for(100ms);
  }
}

Status DoControl(const ServiceConfig& config, std::string_view action) {
  Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return Fail(ErrorText(GetLastError()));
  // Install comes before OpenNamed, since the service it creates cannot be opened yet.
  if (action == "install") {
    const std::wstring line = Wide(CommandLineOf(config));
    Handle s(CreateServiceW(scm.get(), Wide(config.name).c_str(), Wide(config.display_name).c_str(),
                            SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                            line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!s) return Fail(ErrorText(GetLastError()));
    // The description structure takes a pointer to writable text, so the string must be a named
    // variable that lives through the call.
    std::wstring text = Wide(config.description);
    SERVICE_DESCRIPTIONW d{text.data()};
    if (!ChangeServiceConfig2W(s.get(), SERVICE_CONFIG_DESCRIPTION, &d)) return Fail(ErrorText(GetLastError()));
    return {};
  }
  ORVANE_TRY_ASSIGN(SC_HANDLE raw, OpenNamed(scm.get(), config, SERVICE_ALL_ACCESS));
  Handle s(raw);
  if (action == "uninstall") {
    if (!DeleteService(s.get())) return Fail(ErrorText(GetLastError()));
    return {};
  }
  // A service that is not running counts as stopped: ERROR_SERVICE_NOT_ACTIVE is let through and
  // WaitFor then sees SERVICE_STOPPED. This lets restart work on a stopped service.
  auto stop = [&]() -> Status {
    SERVICE_STATUS st{};
    if (!ControlService(s.get(), SERVICE_CONTROL_STOP, &st) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
      return Fail(ErrorText(GetLastError()));
    return WaitFor(s.get(), SERVICE_STOPPED, 60s);
  };
  // Returns once the start request is accepted, without waiting for the running state.
  auto start = [&]() -> Status {
    if (!StartServiceW(s.get(), 0, nullptr)) return Fail(ErrorText(GetLastError()));
    return {};
  };
  if (action == "start") return start();
  if (action == "stop") return stop();
  // Control lets only five actions through and four are handled above, so this is restart. The
  // stop has to finish first, because a service still running cannot be started.
  ORVANE_TRY(stop());
  return start();
}

// The one service this process runs, for the callbacks of the service manager.
struct Running {
  // Borrowed from RunService's caller, whose objects outlive the dispatcher call.
  const ServiceConfig* config = nullptr;
  Program* program = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  HANDLE stop_event = nullptr;
  Status result;
  bool dispatched = false;
};
Running g_running;

// Stop and shutdown are accepted only while running; in the pending states the manager is told
// that no controls are taken.
void Report(DWORD state, DWORD exit_code, DWORD wait_hint, DWORD checkpoint) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  st.dwWin32ExitCode = exit_code;
  st.dwWaitHint = wait_hint;
  st.dwCheckPoint = checkpoint;
  SetServiceStatus(g_running.handle, &st);
}

// Runs on the dispatcher's thread and must return quickly, so it only signals the event; the
// stopping itself happens in ServiceMain.
DWORD WINAPI Handler(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    SetEvent(g_running.stop_event);
    return NO_ERROR;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  g_running.dispatched = true;
  g_running.handle = RegisterServiceCtrlHandlerExW(Wide(g_running.config->name).c_str(), Handler, nullptr);
  if (g_running.handle == nullptr) {
    g_running.result = Fail(ErrorText(GetLastError()));
    return;
  }
  Report(SERVICE_START_PENDING, NO_ERROR, 30000, 1);
  // Start has to return for the service to be reported as running; the pending report above allows
  // it 30 seconds. On failure the error is kept for RunService, and the manager sees a stop with a
  // service-specific error.
  if (auto s = g_running.program->Start(); !s) {
    g_running.result = s;
    Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 0, 0);
    return;
  }
  Report(SERVICE_RUNNING, NO_ERROR, 0, 0);
  WaitForSingleObject(g_running.stop_event, INFINITE);
  // Stopping the NVR can take a while (HTTPS drained for up to 5 s, every
  // task joined): the manager hears that it goes on.
  std::atomic<bool> stopped{false};
  // Stop runs on its own thread so that this one stays free to report progress. The result is
  // written before the flag is set, and is read only after the join.
  std::thread stopper([&] {
    g_running.result = g_running.program->Stop();
    stopped = true;
  });
  DWORD checkpoint = 1;
  // Each report raises the checkpoint, which the manager takes as progress. The inner loop waits
  // at most 20 times 100 ms, so a report comes about every 2 seconds, well within the 10-second
  // hint, and the end of Stop is noticed within about 100 ms.
  while (!stopped) {
    Report(SERVICE_STOP_PENDING, NO_ERROR, 10000, checkpoint++);
    for (int i = 0; i < 20 && !stopped; ++i) std::this_thread::sleep_for(100ms);
  }
  stopper.join();
  Report(SERVICE_STOPPED, g_running.result ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR, 0, 0);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

}  // namespace

// The action is checked before the manager is opened, and DoControl relies on that: it treats any
// word it does not recognise as restart.
Status Control(const ServiceConfig& config, std::string_view action) {
  if (action != "install" && action != "uninstall" && action != "start" && action != "stop" && action != "restart")
    return Fail("Unknown action " + std::string(action));
  if (auto s = DoControl(config, action); !s)
    return Fail(WrapAs(s.error(), "Failed to " + std::string(action) + " " + config.display_name + ": " +
                                      s.error().what()));
  return {};
}

// Asks only for the rights to connect and to query, so it needs less privilege than Control.
Result<std::string> QueryStatus(const ServiceConfig& config) {
  Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return Fail(ErrorText(GetLastError()));
  ORVANE_TRY_ASSIGN(SC_HANDLE raw, OpenNamed(scm.get(), config, SERVICE_QUERY_STATUS));
  Handle s(raw);
  return StateOf(s.get());
}

Result<std::string> RegisteredCommandLine(const ServiceConfig& config) {
  Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return Fail(ErrorText(GetLastError()));
  ORVANE_TRY_ASSIGN(SC_HANDLE raw, OpenNamed(scm.get(), config, SERVICE_QUERY_CONFIG));
  Handle s(raw);
  DWORD need = 0;
  // This call is expected to fail: without a buffer it only reports the size needed. The structure
  // and the strings it points to share the buffer, so the path is copied out before the buffer
  // goes.
  QueryServiceConfigW(s.get(), nullptr, 0, &need);
  std::vector<unsigned char> buf(need);
  auto* qsc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(s.get(), qsc, need, &need)) return Fail(ErrorText(GetLastError()));
  return Narrow(qsc->lpBinaryPathName);
}

bool Interactive() {
  // A service's parent is the service manager's own process.
  const DWORD self = GetCurrentProcessId();
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  // When the processes cannot be listed, the program counts as started from a console.
  if (snap == INVALID_HANDLE_VALUE) return true;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  DWORD parent = 0;
  std::vector<std::pair<DWORD, std::wstring>> all;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    all.emplace_back(e.th32ProcessID, e.szExeFile);
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  }
  CloseHandle(snap);
  for (const auto& [pid, exe] : all) {
    // The file name is compared in lower case, so "Services.exe" matches too. A parent that has
    // already ended is not in the list, and the answer is then true.
    if (pid == parent) return Lower(Narrow(exe)) != "services.exe";
  }
  return true;
}

Status RunService(const ServiceConfig& config, Program& program) {
  g_running = Running{.config = &config, .program = &program};
  // A manual-reset event, initially unset: once signalled it stays so, and a stop that arrives
  // while Start is still running is not lost.
  g_running.stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::wstring name = Wide(config.name);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  const BOOL ok = StartServiceCtrlDispatcherW(table);
  // The error code is read before CloseHandle, which could overwrite it.
  const DWORD err = GetLastError();
  CloseHandle(g_running.stop_event);
  if (!ok) return Fail(ErrorText(err));
  return g_running.result;
}

Manager::Manager(Starter starter) : starter_(std::move(starter)) {
  if (!starter_) {
    starter_ = [](const std::string& command_line, unsigned long flags, bool hidden) {
      // CreateProcessW may write to the command line, so it gets a mutable copy.
      std::wstring line = Wide(command_line);
      STARTUPINFOW si{};
      si.cb = sizeof si;
      if (hidden) {
        si.dwFlags = STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
      }
      PROCESS_INFORMATION pi{};
      if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi))
        return false;
      // Closing these handles does not end the new process; it only gives up this program's hold
      // on it.
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      return true;
    };
  }
}

bool Manager::Interactive() { return windows::Interactive(); }

void Manager::RequestRestart() {
  constexpr unsigned long kNewGroupNoConsole = CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;  // 0x208
  // Not waited for, and a failure to start is not reported: the caller has
  // already set its restart flag.
  (void)starter_(WindowsCommandLine("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command",
                                                       "Restart-Service -Name orvane-nvr -Force"}),
                 kNewGroupNoConsole, true);
}

// Both pipes are created inheritable so that the child can write to them.
Result<std::string> Output(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r, out_w, err_r, err_w;
  if (!CreatePipe(&out_r, &out_w, &sa, 0)) return Fail(ErrorText(GetLastError()));
  if (!CreatePipe(&err_r, &err_w, &sa, 0)) {
    CloseHandle(out_r), CloseHandle(out_w);
    return Fail(ErrorText(GetLastError()));
  }
  // The reading ends stay with this process; the child must not inherit them.
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  std::wstring app = Wide(program);
  std::wstring line = Wide(WindowsCommandLine(program, args));
  PROCESS_INFORMATION pi{};
  // The program is named exactly: a file such as "orvane-nvr.exe.new" runs
  // as it is, without ".exe" appended or a search of the path.
  const BOOL started = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                      nullptr, &si, &pi);
  const DWORD start_err = GetLastError();
  // The parent's copies of the writing ends must go, or the reads below would never see the end of
  // the output.
  CloseHandle(out_w), CloseHandle(err_w);
  if (!started) {
    CloseHandle(out_r), CloseHandle(err_r);
    return Fail("fork/exec " + program + ": " + ErrorText(start_err));
  }
  CloseHandle(pi.hThread);
  auto kill = ctx.OnCancel([h = pi.hProcess] { TerminateProcess(h, 1); });
  auto drain = [](HANDLE h, std::string& into) {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
  };
  std::string out, err;
  // Both pipes are drained at the same time. Reading one after the other could hang, with the
  // child blocked on a full error pipe while this side waits for its output.
  std::thread err_reader([&] { drain(err_r, err); });
  drain(out_r, out);
  err_reader.join();
  WaitForSingleObject(pi.hProcess, INFINITE);
  // The cancel callback uses the process handle, so it is released before that handle is closed.
  kill.Release();
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess), CloseHandle(out_r), CloseHandle(err_r);
  // Checked before the exit code: a process killed on cancel ends with code 1 and would otherwise
  // read as "exit status 1".
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  if (code == 0) return out;
  std::string text = "exit status " + std::to_string(code);
  if (const std::string e = Trim(err); !e.empty()) text += ": " + e;
  return Fail(std::move(text));
}

}  // namespace orvane::cli::windows
