#include "internal/retention/recover.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/base/file.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/scope_guard.hpp"
#include "internal/mp4/codec.hpp"
#include "internal/retention/cleaner.hpp"
#include "internal/segment/reader.hpp"
#include "internal/segment/rel_path.hpp"

namespace orvane::retention {

namespace {

using namespace std::chrono_literals;

// A file changed more recently than this may still be written by a
// recorder: re-indexing neither cuts nor removes it.
constexpr Duration kSettled = 1min;
constexpr Duration kLiveMinAge = 10min;

// Names taken from disk end up in rows, logs and pages: only the camera ids
// and streams this system itself writes are indexed.
bool ValidCameraID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (std::size_t i = 0; i < id.size(); i++) {
    const char c = id[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '_' && c != '-'))) return false;
  }
  return true;
}

Time ModTime(const struct stat& st) {
  return FromUnixNanos(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
}

// Calls `visit(rel)` for every regular file below `dir`, in byte order of
// names, entering folders but not following symbolic links. An unreadable
// folder ends the walk with its error, as does a failure of `visit`.
Status Walk(const std::string& dir, const std::string& rel, const std::function<Status(const std::string&)>& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(ErrnoError("open", dir, errno));
  std::vector<std::string> names;
  {
    ScopeGuard close_dir([d] { ::closedir(d); });
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    if (errno != 0) return std::unexpected(ErrnoError("read", dir, errno));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string full = dir + "/" + n;
    const std::string sub = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return std::unexpected(ErrnoError("stat", full, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      ORVANE_TRY(Walk(full, sub, visit));
    } else if (S_ISREG(st.st_mode)) {
      ORVANE_TRY(visit(sub));
    }
  }
  return {};
}

ReindexResult ReindexWalk(const Context& ctx, store::Store& store, storage::Storage& storage, const std::string& folder,
                   Duration min_age) {
  ReindexResult out;
  const std::string dir = path::Clean(folder);
  const std::string root = storage.RootFor(dir);
  out.status = Walk(dir, "", [&](const std::string& rel) -> Status {
    if (!rel.ends_with(".mp4")) return {};
    ORVANE_TRY(ctx.Err());
    const std::string file = dir + "/" + rel;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    const Duration age = Now() - ModTime(st);
    if (min_age > Duration(0) && age < min_age) return {};
    ORVANE_TRY_ASSIGN(const bool exists, store.SegmentPathExists(ctx, rel));
    if (exists) return {};
    auto parsed = segment::ParseRelPath(rel);
    if (!parsed || !ValidCameraID(parsed->camera_id) || (parsed->stream != "main" && parsed->stream != "sub"))
      return {};
    auto scanned = segment::ScanFile(file);
    if (!scanned) {
      Log("reindex {}: {}", rel, scanned.error().what());
      return {};
    }
    auto& [reader, scan] = *scanned;
    std::string codec;
    for (const auto& t : reader->Init().tracks) {
      if (!codec.empty()) codec += ",";
      codec += mp4::CodecKind(t.codec);
    }
    const std::int64_t header_end = reader->DataStart();
    (void)reader->Close();
    const bool settled = age >= kSettled;

    if (scan.fragments == 0) {
      // Nothing but a header: a crash between creating the file and writing
      // its row. Removed once no recorder can still be filling it.
      if (!settled || scan.valid_size != header_end || static_cast<std::int64_t>(st.st_size) != header_end) return {};
      storage.LockFiles();
      ScopeGuard unlock([&] { storage.UnlockFiles(); });
      ORVANE_TRY_ASSIGN(const bool now_exists, store.SegmentPathExists(ctx, rel));
      if (!now_exists && ::unlink(file.c_str()) == 0) ::rmdir(path::Dir(file).c_str());
      return {};
    }
    if (scan.truncated && min_age == Duration(0) && !settled) return {};  // may still be written

    store::Segment row{.Root = root,
                       .CameraID = parsed->camera_id,
                       .Stream = parsed->stream,
                       .Start = parsed->start,
                       .End = parsed->start + scan.duration,
                       .Path = rel,
                       .Bytes = scan.valid_size,
                       .Codec = codec,
                       .Complete = true};
    // The existence checks and the insert happen under the file lock, so a
    // file the mover, retention or a recorder handles now is neither indexed
    // twice nor after its removal, nor cut while its row appears.
    storage.LockFiles();
    ScopeGuard unlock([&] { storage.UnlockFiles(); });
    if (!Exists(file)) return {};
    ORVANE_TRY_ASSIGN(const bool appeared, store.SegmentPathExists(ctx, rel));
    if (appeared) return {};
    if (scan.truncated && min_age == Duration(0)) {
      if (::truncate(file.c_str(), scan.valid_size) != 0)
        return std::unexpected(Wrap(ErrnoError("truncate", file, errno), fmt::format("truncate {}", rel)));
    }
    ORVANE_TRY(store.CreateSegment(ctx, row));
    out.added++;
    return {};
  });
  return out;
}

}  // namespace

Status Recover(const Context& ctx, store::Store& store, const storage::Storage& storage) {
  ORVANE_TRY_ASSIGN(const auto rows, store.IncompleteSegments(ctx));
  ORVANE_TRY_ASSIGN(const auto unavailable, UnavailableRoots(ctx, store, storage));
  int count = 0;
  for (store::Segment row : rows) {
    ORVANE_TRY(ctx.Err());
    // An unplugged drive: looked at again at a start when it is back.
    if (std::find(unavailable.begin(), unavailable.end(), row.Root) != unavailable.end()) continue;
    const std::string file = storage.File(row);
    auto scanned = segment::ScanFile(file);
    if (!scanned) {
      const Error& err = scanned.error();
      if (Is(err, segment::ErrUnreadable)) {
        // Nothing is known about the contents: keep both for the next start.
        Log("recover {}: {}", row.Path, err.what());
        continue;
      }
      count++;
      if (!Is(err, ErrNotExist)) {
        Log("recover {}: {}; removing", row.Path, err.what());
        ::unlink(file.c_str());
      }
      ORVANE_TRY(store.DeleteSegment(ctx, row.ID));
      continue;
    }
    count++;
    auto& [reader, scan] = *scanned;
    (void)reader->Close();
    if (scan.fragments == 0) {
      ::unlink(file.c_str());
      ORVANE_TRY(store.DeleteSegment(ctx, row.ID));
      continue;
    }
    if (scan.truncated && ::truncate(file.c_str(), scan.valid_size) != 0)
      return std::unexpected(Wrap(ErrnoError("truncate", file, errno), fmt::format("truncate {}", row.Path)));
    row.End = row.Start + scan.duration;
    row.Bytes = scan.valid_size;
    row.Complete = true;
    ORVANE_TRY(store.UpdateSegment(ctx, row));
  }
  if (count > 0) Log("recovered {} unfinished recording segments", count);
  return {};
}

ReindexResult Reindex(const Context& ctx, store::Store& store, storage::Storage& storage, const std::string& folder) {
  return ReindexWalk(ctx, store, storage, folder, Duration(0));
}

ReindexResult ReindexLive(const Context& ctx, store::Store& store, storage::Storage& storage,
                          const std::string& folder) {
  return ReindexWalk(ctx, store, storage, folder, kLiveMinAge);
}

ReindexJob::ReindexJob(store::Store& store, storage::Storage& storage, std::string folder,
                       std::function<void(const ReindexResult&)> done) {
  std::tie(ctx_, cancel_) = WithCancel(Background());
  thread_ = std::jthread([this, &store, &storage, folder = std::move(folder), done = std::move(done)] {
    const ReindexResult r = ReindexLive(ctx_, store, storage, folder);
    if (done) done(r);
  });
}

void ReindexJob::Stop() {
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
}

}  // namespace orvane::retention
