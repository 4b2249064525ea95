/*
 * Builds the archive with plain SQL on its own connection, segments first and then events, all in
 * one transaction; camera ids and paths come from index-based helpers, so callers can recompute
 * any row's values.
 */
#include "bench/archive_bench.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "internal/store/sqlite.hpp"

namespace orvane::bench {

using namespace std::chrono_literals;

std::string CameraID(int i) { return fmt::format("cam{:02}", i); }

std::string RelPath(int c, const char* stream, int i) { return fmt::format("{}/{}/{}.mp4", CameraID(c), stream, i); }

void FillArchive(const std::string& path) {
  auto conn = store::sql::Conn::Open(path);
  if (!conn || !(*conn)->Exec("BEGIN")) std::abort();
  auto ins = (*conn)->Prepare(
      "INSERT INTO segments (root, camera_id, stream, start_ns, end_ns, path, bytes, codec, complete) "
      "VALUES ('', ?, ?, ?, ?, ?, 30000000, 'h264,aac', 1)");
  if (!ins) std::abort();
  for (int i = 0; i < kPerStream; ++i) {
    // Starts lie 2,592,000 s / 15,625 = 165.888 s apart, so each 60 s segment is followed by a gap
    // of about 106 s.
    const Time start = kStart + kStep * i;
    for (int c = 0; c < kCameras; ++c)
      for (const char* stream : {"main", "sub"}) {
        auto r = ins->Bind(CameraID(c), stream, UnixNanos(start), UnixNanos(start + kSegment), RelPath(c, stream, i));
        if (!r || !ins->Run()) std::abort();
        // SQLite refuses new bindings on a stepped statement until it is reset.
        ins->Reset();
      }
  }
  auto ev = (*conn)->Prepare("INSERT INTO events (camera_id, kind, start_ns, end_ns) VALUES (?, 'person', ?, ?)");
  for (int c = 0; c < kCameras; ++c) {
    // Hours 1, 3, ... 719: 360 events per camera.
    for (Time t = kStart + 1h; t < kStart + kSpan; t += 2h) {
      if (!ev || !ev->Bind(CameraID(c), UnixNanos(t), UnixNanos(t + 20s)) || !ev->Run()) std::abort();
      ev->Reset();
    }
  }
  // ANALYZE runs after the rows are in, so the query planner's statistics describe the full
  // tables.
  if (!(*conn)->Exec("COMMIT") || !(*conn)->Exec("ANALYZE")) std::abort();
}

}  // namespace orvane::bench
