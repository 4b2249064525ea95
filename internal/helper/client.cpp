/*
 * Talks to the system helper over a Unix socket: one connection per call, one request line out,
 * optionally followed by an upload, and one line of JSON back. The public methods fill in a
 * request and a time limit and pass through Client::Call, which repeats CallOnce while the helper
 * is busy and the operation may be repeated. Answers come back either with whatever value
 * accompanies a failure, or reduced to a plain result that demands the expected part. The methods
 * share no state beyond the socket path.
 */
#include "internal/helper/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace orvane::helper {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const Error ErrTimeout = NewError("i/o timeout");
const Error ErrNotSaid = NewError("the system helper did not say");

// These errors mean that the other end has closed the connection; CallOnce reports them as a busy
// helper.
bool Dropped(int err) { return err == EPIPE || err == ECONNRESET || err == ENOTCONN; }

Error Errno(const char* what, int err) { return NewError(std::string(what) + ": " + std::strerror(err)); }

// Waits until `fd` is ready for `events` or the deadline passes.
Status PollUntil(int fd, short events, Steady::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left <= 0ms) return std::unexpected(ErrTimeout);
    pollfd p{.fd = fd, .events = events, .revents = 0};
    // The extra millisecond makes up for the rounding down: with 1.9 ms left, left is 1 and the
    // wait is 2 ms. The cap of 60 s keeps the value within int, and longer waits simply go round
    // the loop again.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)));
    if (n > 0) return {};
    // An interrupted or expired poll falls through to the loop, which works out the remaining time
    // afresh.
    if (n < 0 && errno != EINTR) return std::unexpected(Errno("poll", errno));
  }
}

// Writes all of `data`; the errno of a failed send is kept for the caller.
Status WriteAll(int fd, std::string_view data, Steady::time_point deadline, int& err) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE; otherwise SIGPIPE could end the whole process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A timeout here leaves err as it was, so the caller does not take it for a dropped
      // connection.
      ORVANE_TRY(PollUntil(fd, POLLOUT, deadline));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    err = errno;
    return std::unexpected(Errno("write", err));
  }
  return {};
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Lists what may be sent twice. A busy result can also arise after the request was written, so an
// operation outside this list, such as a reboot or mounting one named drive, gets a single try.
bool Retriable(const Request& r) {
  return r.Op == "ssh-status" || r.Op == "firewall-status" || r.Op == "auto-updates-status" ||
         r.Op == "reboot-status" || r.Op == "harden" || (r.Op == "mount" && r.Drive.Name.empty());
}

// Makes one attempt from connecting to the decoded answer. The deadline_after limit starts once
// connected and covers sending, uploading and waiting together.
Partial<Response> CallOnce(const std::string& socket_path, const Context& ctx, ByteSource* upload,
                           std::chrono::seconds deadline_after, const Request& request) {
  Partial<Response> out;
  const auto fail = [&out](Error e) {
    out.status = std::unexpected(std::move(e));
    return out;
  };
  if (ctx.Done()) return fail(Wrap(ctx.Err().error(), "the system helper is not reachable"));

  Fd conn{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (conn.fd < 0) return fail(Wrap(Errno("socket", errno), "the system helper is not reachable"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating null must fit as well, hence >= rather than >.
  if (socket_path.size() >= sizeof addr.sun_path)
    return fail(NewError("the system helper is not reachable: socket path too long"));
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(conn.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(Wrap(Errno(("dial unix " + socket_path).c_str(), errno), "the system helper is not reachable"));
  ::fcntl(conn.fd, F_SETFL, ::fcntl(conn.fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = Steady::now() + deadline_after;

  // The context's end cuts the call short: shutting the socket wakes every wait on it.
  std::atomic<bool> cancelled{false};
  // The flag is set before the shutdown, so whoever is woken by it already sees that the call was
  // cancelled.
  auto on_cancel = ctx.OnCancel([&] {
    cancelled = true;
    ::shutdown(conn.fd, SHUT_RDWR);
  });
  const auto ended = [&](const Error& cause) {
    if (cancelled) return Wrap(ctx.Err().error(), "the system helper did not answer");
    return Wrap(cause, "the system helper did not answer");
  };

  int err = 0;
  if (auto st = WriteAll(conn.fd, Line(request), deadline, err); !st) {
    if (cancelled) return fail(ended(st.error()));
    if (Dropped(err)) return fail(ErrHelperBusy);
    return fail(st.error());
  }

  // Declaration order matters: stop_copier is destroyed before copier, and conn last. The socket
  // is thus shut down first, which frees a blocked send, then the thread is joined, and only then
  // is the descriptor closed.
  std::jthread copier;
  struct StopCopier {
    int fd;
    std::jthread& t;
    ~StopCopier() {
      if (!t.joinable()) return;
      ::shutdown(fd, SHUT_RDWR);  // ends a send waiting on a full socket
      t.join();
    }
  } stop_copier{conn.fd, copier};
  if (upload != nullptr) {
    // Uploading runs beside the reading below, so an answer that arrives before the upload is
    // finished is still picked up. The thread reports nothing itself; the outcome comes from the
    // answer.
    copier = std::jthread([fd = conn.fd, upload, deadline] {
      std::vector<char> buf(256 * 1024);
      for (;;) {
        auto n = upload->Read(buf);
        if (!n || *n == 0) return;
        int werr = 0;
        if (!WriteAll(fd, std::string_view(buf.data(), *n), deadline, werr)) return;
      }
    });
  }

  std::string answer;
  std::optional<Error> read_err;
  int read_errno = 0;
  bool eof = false;
  char buf[4096];
  while (answer.size() < kMaxAnswerBytes && answer.find('\n') == std::string::npos) {
    // Never asks for more than the space left, so answer cannot grow past kMaxAnswerBytes.
    const std::size_t want = std::min(sizeof buf, kMaxAnswerBytes - answer.size());
    const ssize_t n = ::recv(conn.fd, buf, want, 0);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto st = PollUntil(conn.fd, POLLIN, deadline); !st) {
        read_err = st.error();
        break;
      }
      continue;
    }
    read_errno = errno;
    read_err = Errno("read", errno);
    break;
  }
  // Checked before the answer is looked at: the shutdown on cancelling makes recv return 0, which
  // would otherwise pass for a busy helper.
  if (cancelled) return fail(ended(ctx.Err().error()));
  if (const auto nl = answer.find('\n'); nl != std::string::npos) answer.resize(nl + 1);

  if (answer.empty()) {
    // Closed without a single byte counts as busy. If some bytes did arrive, they go to the parser
    // below, and an incomplete line fails there with the text quoted.
    if (eof || Dropped(read_errno)) return fail(ErrHelperBusy);
    return fail(ended(read_err.value_or(ErrTimeout)));
  }
  const std::string_view trimmed = TrimSpace(answer);
  auto parsed = json::Parse(trimmed);
  Result<Response> decoded = parsed ? ResponseFromJSON(*parsed) : std::unexpected(parsed.error());
  if (!decoded) return fail(NewError("the system helper answered " + Quote(answer)));
  // Stored before the error check, so a reported failure still carries the other fields, such as
  // the paths that Mount hands on.
  out.value = std::move(*decoded);
  if (!out.value.Error.empty()) return fail(NewError(out.value.Error));
  return out;
}

// The required part of an answer, or "did not say"; a failure passes through.
template <class T>
Result<T> Required(Partial<Response> r, std::optional<T> Response::*part) {
  if (!r.status) return std::unexpected(r.status.error());
  if (!(r.value.*part)) return std::unexpected(ErrNotSaid);
  return *(r.value.*part);
}

Request Op(std::string op) {
  Request r;
  r.Op = std::move(op);
  return r;
}

}  // namespace

// Only looks for a socket at the path; whether anything is listening shows at the first call.
bool Client::Available() const {
  struct stat st{};
  return ::stat(Socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Tries up to five times, pausing 200, 400, 600 and 800 ms, 2 s in all. Each attempt gets the full
// deadline again, so the total can exceed it.
Partial<Response> Client::Call(const Context& ctx, const Request& request, std::chrono::seconds deadline,
                               ByteSource* upload) const {
  Partial<Response> last;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    last = CallOnce(Socket, ctx, upload, deadline, request);
    if (last.status || attempt == 5) return last;
    const Error& e = last.status.error();
    // Also protects the upload: "update" is not retriable, so its source is not read again by a
    // second attempt.
    if (!(Is(e, ErrHelperBusy) && Retriable(request))) return last;
    if (!Sleep(ctx, attempt * 200ms)) {
      last.status = std::unexpected(ctx.Err().error());
      return last;
    }
  }
  return last;
}

// Op is left at its default here; the request carries just the drive.
Partial<std::string> Client::Format(const Context& ctx, const disks::FormatRequest& drive) const {
  Request r;
  r.Drive = drive;
  auto a = Call(ctx, r, 330s);
  return {std::move(a.value.Path), std::move(a.status)};
}

Partial<std::vector<std::string>> Client::Mount(const Context& ctx) const {
  // The empty drive name is what makes this form retriable, unlike MountOne.
  auto a = Call(ctx, Op("mount"), 330s);
  return {std::move(a.value.Paths), std::move(a.status)};
}

Result<std::string> Client::MountOne(const Context& ctx, const std::string& name, const std::string& serial) const {
  Request r = Op("mount");
  r.Drive.Name = name;
  r.Drive.Serial = serial;
  auto a = Call(ctx, r, 330s);
  if (!a.status) return std::unexpected(a.status.error());
  // Success without a path is turned into an error, so front() is not called on an empty list.
  if (a.value.Paths.empty()) return std::unexpected(ErrNotSaid);
  return a.value.Paths.front();
}

Status Client::Unmount(const Context& ctx, const std::string& name, const std::string& serial) const {
  Request r = Op("unmount");
  r.Drive.Name = name;
  r.Drive.Serial = serial;
  return Call(ctx, r, 60s).status;
}

Partial<std::vector<std::string>> Client::Trim(const Context& ctx) const {
  auto a = Call(ctx, Op("trim"), 330s);
  return {std::move(a.value.Changes), std::move(a.status)};
}

Partial<std::vector<std::string>> Client::Harden(const Context& ctx) const {
  auto a = Call(ctx, Op("harden"), 120s);
  return {std::move(a.value.Changes), std::move(a.status)};
}

Status Client::Restart(const Context& ctx) const { return Call(ctx, Op("restart"), 30s).status; }
Status Client::Reboot(const Context& ctx) const { return Call(ctx, Op("reboot"), 30s).status; }
Status Client::PowerOff(const Context& ctx) const { return Call(ctx, Op("poweroff"), 30s).status; }

Result<RebootStatus> Client::RebootStatus(const Context& ctx) const {
  return Required(Call(ctx, Op("reboot-status"), 30s), &Response::Reboot);
}

Partial<std::string> Client::Update(const Context& ctx, ByteSource& upload, bool allow_older) const {
  Request r = Op("update");
  r.AllowOlder = allow_older;
  // The 360 s include sending the file as well as waiting for the answer.
  auto a = Call(ctx, r, 360s, &upload);
  return {std::move(a.value.Version), std::move(a.status)};
}

Partial<std::string> Client::Rollback(const Context& ctx) const {
  auto a = Call(ctx, Op("rollback"), 60s);
  return {std::move(a.value.Version), std::move(a.status)};
}

Result<SSHConfig> Client::SSHStatus(const Context& ctx) const {
  return Required(Call(ctx, Op("ssh-status"), 30s), &Response::SSH);
}

Result<SSHConfig> Client::SetSSH(const Context& ctx, const SSHConfig& want) const {
  Request r = Op("ssh");
  r.SSH = want;
  // Returns the settings the helper answered with, not want; an answer without them is an error.
  return Required(Call(ctx, r, 120s), &Response::SSH);
}

Result<FirewallConfig> Client::FirewallStatus(const Context& ctx) const {
  return Required(Call(ctx, Op("firewall-status"), 30s), &Response::Firewall);
}

Result<FirewallConfig> Client::SetFirewall(const Context& ctx, const FirewallConfig& want) const {
  Request r = Op("firewall");
  r.Firewall = want;
  return Required(Call(ctx, r, 60s), &Response::Firewall);
}

Result<AutoUpdatesConfig> Client::AutoUpdatesStatus(const Context& ctx) const {
  return Required(Call(ctx, Op("auto-updates-status"), 30s), &Response::AutoUpdates);
}

Result<AutoUpdatesConfig> Client::SetAutoUpdates(const Context& ctx, bool on) const {
  Request r = Op("auto-updates");
  r.AutoUpdates = on;
  // The longest limit here, as switching on may first run apt-get twice.
  return Required(Call(ctx, r, 600s), &Response::AutoUpdates);
}

// Narrows the partial result to a plain one: a version that came beside a failure is dropped.
Result<std::string> UpdateBackend::Rollback(const Context& ctx) {
  auto r = client_.Rollback(ctx);
  if (!r.status) return std::unexpected(r.status.error());
  return r.value;
}

Result<std::string> UpdateBackend::Update(const Context& ctx, ByteSource& file, bool allow_older) {
  auto r = client_.Update(ctx, file, allow_older);
  if (!r.status) return std::unexpected(r.status.error());
  return r.value;
}

}  // namespace orvane::helper
