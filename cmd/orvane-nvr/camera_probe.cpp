#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/orvane-nvr/commands.hpp"
#include "cmd/orvane-nvr/signals.hpp"
#include "internal/base/file.hpp"
#include "internal/base/path.hpp"
#include "internal/base/text.hpp"
#include "internal/base/version.hpp"
#include "internal/control/probe.hpp"
#include "internal/net/url.hpp"
#include "internal/secrets/secrets.hpp"

namespace orvane::cli {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPrompt = "camera password (not shown; or set ORVANE_CAMERA_PASSWORD): ";

// The terminal's settings while the password is read without echo, put back
// by the interrupt handler too: a Ctrl-C at the prompt must not leave the
// user's shell blind.
termios g_saved_terminal;

void RestoreTerminalAndDie(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// One line from standard input, without echo on a terminal; line feed and
// carriage return at its end removed.
Result<std::string> ReadPassword(std::ostream& err) {
  const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &g_saved_terminal) == 0;
  struct sigaction old_int {}, old_term {};
  if (terminal) {
    struct sigaction restore {};
    restore.sa_handler = RestoreTerminalAndDie;
    sigemptyset(&restore.sa_mask);
    sigaction(SIGINT, &restore, &old_int);
    sigaction(SIGTERM, &restore, &old_term);
    termios quiet = g_saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  // Asked once echo is off: what is typed after the prompt shows is never shown.
  err << kPrompt << std::flush;
  std::string line;
  int read_errno = 0;
  bool ended = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_errno = errno;
    if (n <= 0) {
      ended = true;
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    err << "\n";  // the user's Enter was not echoed
  }
  if (ended && line.empty())
    return Fail(read_errno != 0 ? ErrnoError("read", "the camera password", read_errno).what()
                                : std::string("read the camera password: end of input"));
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// The target of a camera stored in the NVR, its password opened.
Result<control::Target> StoredCamera(const std::string& config_path, const std::string& id) {
  ORVANE_TRY_ASSIGN(auto opened, OpenStore(config_path));
  auto cam = opened->store->Camera(Background(), id);
  if (!cam) return Fail(cam.error(), "camera " + Quote(id));
  // The vendor and port the NVR controls it on: a camera answering on a
  // port of its own is asked there.
  control::Target target{.URL = cam->MainURL,
                         .SubURL = cam->SubURL,
                         .Username = cam->Username,
                         .Vendor = cam->Vendor,
                         .Port = cam->ControlPort};
  if (!cam->Password.empty()) {
    // Read, never created: a fresh key could not open what an old one sealed.
    auto key = ReadFile(path::Join({opened->cfg.DataDir, "master.key"}));
    if (!key) return Fail(key.error(), "the camera's password needs the master key");
    ORVANE_TRY_ASSIGN(const secrets::Box box, secrets::Box::New(*key));
    ORVANE_TRY_ASSIGN(target.Password, box.Open(cam->Password));
  }
  return target;
}

// Every run of characters other than ASCII letters, digits, "_", "." and "-" as one "_".
std::string FileNamePart(std::string_view name) {
  std::string out;
  bool in_run = false;
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-';
    if (keep) out += c;
    else if (!in_run) out += '_';
    in_run = !keep;
  }
  return out;
}

}  // namespace

Status CameraProbe(const Args& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("camera-probe", err);
  std::string config_path, camera, url, sub_url, user, out_file;
  ConfigFlag(fs, &config_path);
  fs.String(&camera, "camera", "", "a camera stored in the NVR: its stream URLs and login are used");
  fs.String(&url, "url", "",
            "the camera's main stream URL (or just its address; an http:// or https:// address names its control "
            "port)");
  fs.String(&sub_url, "sub-url", "", "its sub stream URL");
  fs.String(&user, "user", "", "the camera's username (the password is read from ORVANE_CAMERA_PASSWORD, or asked)");
  fs.String(&out_file, "out", "", "file to write (default camera-probe-<camera>.json)");
  ORVANE_TRY(fs.Parse(args));

  control::Target target;
  std::string name;
  if (!camera.empty()) {
    ORVANE_TRY_ASSIGN(target, StoredCamera(config_path, camera));
    name = camera;
  } else if (url.empty()) {
    fs.PrintUsage();
    return Fail("camera-probe: give -camera ID or -url URL");
  } else {
    const std::string text = url.find("://") == std::string::npos ? "rtsp://" + url + "/" : url;
    auto parsed = net::ParseURL(text);
    // The text as typed, but without a password it may hold.
    if (!parsed || parsed->host.empty()) return Fail("-url " + Quote(RedactURL(url)) + " names no camera");
    target = control::Target{.URL = text, .SubURL = sub_url, .Username = user};
    // A web address is the camera's control port, as an ONVIF device
    // service address gives it.
    if (parsed->scheme == "http" || parsed->scheme == "https")
      target.Port = parsed->PortOrDefault();
    if (parsed->has_user) {
      target.Username = parsed->user;
      target.Password = parsed->password;
    }
    if (target.Password.empty()) {
      if (const char* env = std::getenv("ORVANE_CAMERA_PASSWORD")) target.Password = env;
    }
    if (target.Password.empty() && !target.Username.empty()) {
      ORVANE_TRY_ASSIGN(target.Password, ReadPassword(err));
    }
    name = parsed->host;
  }
  if (out_file.empty()) out_file = "camera-probe-" + FileNamePart(name) + ".json";

  SignalScope signals;
  auto [ctx, cancel] = WithTimeout(signals.ctx(), 10min);
  control::ProbeOutcome probed = control::Probe(
      ctx, orvane::Version(), [&err](const std::string& line) { err << line << "\n" << std::flush; }, target);
  cancel();
  signals.Stop();
  if (!probed.report) return probed.status;

  const control::ProbeReport& report = *probed.report;
  // A new owner-only file renamed over any old one: writing into an existing
  // file would keep that file's mode, and the report names the camera's model
  // and settings.
  ORVANE_TRY(WriteFileAtomic(out_file, control::ProbeJSON(report), 0600));
  std::string answered = "nothing answered";
  if (!report.Answered.empty()) answered = "answered as " + fmt::format("{}", fmt::join(report.Answered, ", "));
  out << fmt::format("{}: {}, {} answers.\n", out_file, answered, report.Answers.size())
      << "The login, serial numbers, MAC addresses and the camera's address are replaced;\n"
         "look the file over before sending it, as a camera may name other things (its name, networks).\n";
  return probed.status;
}

}  // namespace orvane::cli
