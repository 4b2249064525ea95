/*
 * Watches an update feed and passes complete, checked update files to an installation backend. Run
 * repeats Check, which reads a file's header and stores the manifest or the error under mu_;
 * Status joins these with the running build, the backend's last result and the previous program's
 * version. InstallLatest and InstallFrom claim the busy flag through Begin, give it back by scope
 * guard, and meet in Install, which stores the file, checks it and hands it over. Rollback takes
 * the same flag, so the manager has one such operation under way at a time.
 */
#include "internal/update/manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/bytes.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/exec.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/scope_guard.hpp"
#include "internal/base/text.hpp"
#include "internal/update/feed.hpp"

namespace orvane::update {
namespace {

using namespace std::chrono_literals;

// The header plus the largest body: an upload is read no further.
constexpr std::uint64_t kMaxFileBytes = static_cast<std::uint64_t>(kMaxSize) + kMaxHeaderBytes;
// Limits a whole check through its context, whatever Client.timeout allows; that one is 10 minutes
// by default.
constexpr Duration kCheckLimit = 30s;
constexpr Duration kVersionLimit = 10s;

std::string TempFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

// A new file only this process can read, in the system's temporary folder.
orvane::Result<std::pair<int, std::string>> CreateTemp() {
  const std::string dir = TempFolder();
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::string name = path::Join({dir, "orvane-nvr-update-" + HexEncode(crypto::RandomBytes(8))});
    // With O_EXCL an existing name, even a symbolic link, fails with EEXIST instead of being
    // opened. Only that failure earns another try, with 16 fresh hex digits.
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, name};
    if (errno != EEXIST) return Fail(ErrnoError("open", name, errno));
  }
  return Fail(fmt::format("open {}: no free name for a temporary file", dir));
}

}  // namespace

json::OrderedJson ToJSON(const Status& s) {
  json::OrderedJson j;
  j["enabled"] = s.Enabled;
  j["current"] = ToJSON(s.Current);
  j["platform"] = s.Platform;
  if (!s.URL.empty()) j["url"] = s.URL;
  if (s.Latest) j["latest"] = ToJSON(*s.Latest);
  j["available"] = s.Available;
  j["older"] = s.Older;
  if (!s.Previous.empty()) j["previous"] = s.Previous;
  j["checked_at"] = FormatTime(s.CheckedAt);
  if (!s.CheckError.empty()) j["check_error"] = s.CheckError;
  j["installing"] = s.Installing;
  if (s.Last) j["last"] = ToJSON(*s.Last);
  return j;
}

void Manager::Run(const Context& ctx) {
  if (URL.empty()) return;
  Duration wait = FirstCheckAfter;
  // Each wait starts when the previous check has ended.
  while (ctx.Wait(wait)) {
    wait = CheckEvery;
    if (auto s = Check(ctx); !s) {
      if (!ctx.Done()) Log("update check: {}", s.error().what());
      continue;
    }
    const update::Status st = Status();
    // Available is set only when Latest holds a manifest, so the dereference relies on it.
    if (st.Available) Log("update: version {} is available (this is {})", st.Latest->Version, Current.Version);
  }
}

orvane::Status Manager::Check(const Context& ctx) {
  if (URL.empty()) return Fail(ErrNoURL);
  // Not a structured binding: lambdas below capture these.
  std::pair<Context, CancelFunc> timed = WithTimeout(ctx, kCheckLimit);
  const Context& limited = timed.first;
  ScopeGuard cancel_on_return([&timed] { timed.second(); });
  // The network work happens here, before mu_ is taken, so a slow feed does not hold up Status or
  // Begin. Its failures come back as one value, which is recorded below.
  auto read = [&]() -> orvane::Result<Manifest> {
    ORVANE_TRY_ASSIGN(auto response, FeedGet(limited, {.url = URL,
                                                       .range = fmt::format("bytes=0-{}", kMaxHeaderBytes - 1),
                                                       .timeout = Client.timeout,
                                                       .max_redirects = Client.max_redirects}));
    // 206 answers the range; 200 comes from a server that ignores it. Capped makes both look alike
    // to the header reader.
    if (response->status != 200 && response->status != 206)
      return Fail(fmt::format("{} answered {}", URL, response->status_text));
    // A feed that ignores the range sends the whole file: only its first
    // 4096 bytes are read, and the connection closes with the response.
    struct Capped final : ByteSource {
      ByteSource& in;
      std::size_t left;
      Capped(ByteSource& i, std::size_t l) : in(i), left(l) {}
      orvane::Result<std::size_t> Read(std::span<char> buf) override {
        // Zero bytes mean the end of the data, so the reader sees a file that stops at the cap.
        if (left == 0) return 0;
        ORVANE_TRY_ASSIGN(const std::size_t n, in.Read(buf.first(std::min(buf.size(), left))));
        left -= n;
        return n;
      }
    } capped(*response, kMaxHeaderBytes);
    BufferedReader r(capped, kMaxHeaderBytes);
    return ReadHeader(r, Keys);
  };
  auto m = read();
  std::lock_guard lock(mu_);
  // Stamped for a failed check too. A failure leaves latest_ alone, so the last good manifest
  // stands beside the error until a check succeeds.
  checked_at_ = Now();
  if (!m) {
    check_err_ = m.error().what();
    return Fail(m.error());
  }
  latest_ = std::move(*m);
  check_err_.clear();
  return {};
}

update::Status Manager::Status() {
  std::lock_guard lock(mu_);
  update::Status s;
  s.Enabled = Helper != nullptr && Helper->Available();
  if (!ResultFile.empty()) s.Last = ReadResult(ResultFile);
  s.Current = Current;
  s.Platform = Platform();
  s.URL = URL;
  s.Latest = latest_;
  s.CheckedAt = checked_at_;
  s.CheckError = check_err_;
  s.Installing = busy_;
  if (latest_) {
    // 2026.12.900 against a running 2026.12.100 gives c > 0, so it is available; an equal build
    // sets neither flag. The platform is not compared here, Install refuses a wrong one.
    const int c = Compare(latest_->Version, latest_->Time, Current.Version, Current.Time);
    s.Available = c > 0;
    s.Older = c < 0;
  }
  s.Previous = PreviousLocked();
  return s;
}

// Needs mu_ held, for the cached version and its time. The program is run only when its
// modification time has changed; an answer that can't be used is cached as "" as well, so it is
// not run again for every status.
std::string Manager::PreviousLocked() {
  if (Binary.empty()) return "";
  const std::string file = Binary + ".previous";
  std::error_code ec;
  const auto mtime = std::filesystem::last_write_time(file, ec);
  if (ec) return "";
  if (previous_time_ && *previous_time_ == mtime) return previous_;
  std::string version;
  // mu_ stays locked while the program runs, so one that hangs would otherwise block the other
  // methods.
  auto [ctx, cancel] = WithTimeout(Background(), kVersionLimit);
  if (auto out = Output(ctx, {file, "version"}); out) {
    const std::string_view text = TrimSpace(*out);
    // "orvane-nvr " has 11 characters: "orvane-nvr 2026.11.5" gives "2026.11.5". Trimming has
    // already taken the space from a bare name, which then does not match.
    if (text.starts_with("orvane-nvr ") && text.size() > 11) version = std::string(text.substr(11));
  }
  cancel();
  previous_ = version;
  previous_time_ = mtime;
  return previous_;
}

// Testing and setting under one lock keeps two callers from both getting through. Only a success
// may be followed by End, which would otherwise clear another caller's flag; callers therefore
// create their guard after this returns.
orvane::Status Manager::Begin() {
  std::lock_guard lock(mu_);
  if (Helper == nullptr || !Helper->Available()) return Fail(ErrCannotInstall);
  if (busy_) return Fail(ErrBusy);
  busy_ = true;
  return {};
}

void Manager::End() {
  std::lock_guard lock(mu_);
  busy_ = false;
}

orvane::Status Manager::InstallLatest(const Context& ctx, bool allow_older, Manifest* header) {
  if (URL.empty()) return Fail(ErrNoURL);
  // Claimed before the download, so a missing backend or a running installation is refused without
  // a request to the feed.
  ORVANE_TRY(Begin());
  ScopeGuard end([this] { End(); });
  auto response = FeedGet(ctx, {.url = URL, .timeout = Client.timeout, .max_redirects = Client.max_redirects});
  if (!response) return Fail(response.error(), "downloading the update");
  // Only a whole file will do: a 206 would be a part of one.
  if ((*response)->status != 200) return Fail(fmt::format("{} answered {}", URL, (*response)->status_text));
  return Install(ctx, **response, allow_older, header);
}

orvane::Status Manager::InstallFrom(const Context& ctx, ByteSource& file, bool allow_older, Manifest* header) {
  ORVANE_TRY(Begin());
  ScopeGuard end([this] { End(); });
  return Install(ctx, file, allow_older, header);
}

orvane::Status Manager::Install(const Context& ctx, ByteSource& file, bool allow_older, Manifest* header) {
  ORVANE_TRY_ASSIGN(auto temp, CreateTemp());
  const int fd = temp.first;
  ScopeGuard remove([&temp] {
    ::close(temp.first);
    ::unlink(temp.second.c_str());
  });

  // Stored whole before any check, so that only a file that arrived
  // completely and passed every check reaches the backend.
  {
    FdSink sink(fd);
    BufferedReader in(file, BufferedReader::kDefaultSize);
    // A longer file is cut here without an error, after 268435456 + 4096 = 268439552 bytes; the
    // checks on the stored file decide about it.
    auto copied = in.CopyN(sink, kMaxFileBytes);
    if (!copied) return Fail(copied.error(), "receiving the update");
    // CopyN is not given the context, so a cancellation has to be looked for here.
    if (auto s = ctx.Err(); !s) return Fail(s.error(), "receiving the update");
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return Fail(ErrnoError("seek", temp.second, errno));
  FdSource stored(fd);
  BufferedReader r(stored, kMaxHeaderBytes);
  ORVANE_TRY_ASSIGN(const Manifest m, ReadHeader(r, Keys));
  if (header != nullptr) *header = m;
  ORVANE_TRY(m.Installable(Current, allow_older));
  // Goes on with the same reader, which may already have buffered the start of the body along with
  // the header.
  ORVANE_TRY(CheckBody(r, m));
  // The checks have moved the file offset, and the backend must get the file from its first byte.
  if (::lseek(fd, 0, SEEK_SET) != 0) return Fail(ErrnoError("seek", temp.second, errno));
  FdSource whole(fd);
  ORVANE_TRY(Helper->Update(ctx, whole, allow_older));
  return {};
}

orvane::Result<std::string> Manager::Rollback(const Context& ctx) {
  ORVANE_TRY(Begin());
  ScopeGuard end([this] { End(); });
  return Helper->Rollback(ctx);
}

}  // namespace orvane::update
