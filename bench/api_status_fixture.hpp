// The status benchmarks' world: 64 cameras reported by a fixed ingest list
// (two recording streams each) and, on request, a day of one-minute segment
// rows per stream in the store.
#pragma once

#include <string>
#include <vector>

#include "internal/api/server.hpp"
#include "internal/ingest/manager.hpp"
#include "internal/store/sqlite.hpp"
#include "internal/store/store.hpp"

#include <fmt/format.h>

namespace orvane::bench {

using namespace std::chrono_literals;

inline constexpr int kCameras = 64;

// A fixed status list, as ingest reports 64 recording cameras.
class FixedIngest final : public api::Ingest {
 public:
  FixedIngest() {
    for (int i = 0; i < kCameras; ++i) {
      ingest::CameraStatus c{.ID = "cam" + std::to_string(100 + i), .Enabled = true};
      for (const char* stream : {"main", "sub"}) {
        ingest::StreamStatus s{.Stream = stream, .State = "streaming", .Since = Now() - 3h,
                               .Codecs = {"h264", "aac"}, .Received = 123456789, .Lost = 12};
        s.Recorder = {.Recording = true, .SegmentStart = Now() - 20s, .Codecs = "h264,aac",
                      .RecordedPercent = 99.9, .FramesSkipped = 3,
                      .Video = recorder::VideoInfo{.width = 1920, .height = 1080, .fps = 25, .bitrate = 4000000}};
        c.Streams.push_back(std::move(s));
      }
      list_.push_back(std::move(c));
    }
  }
  std::vector<ingest::CameraStatus> Status() override { return list_; }
  orvane::Status Reload(const Context&, std::string_view) override { return {}; }
  void SetSettings(const store::Settings&) override {}

 private:
  std::vector<ingest::CameraStatus> list_;
};

// The 64 camera rows and `rows` one-minute segments per stream up to now,
// the last one of each stream still open. The rows go in through a second
// connection to `db_path` in one statement, with the segment indexes made
// afresh afterwards (sorting once is minutes faster than millions of
// scattered index inserts for a month of rows); the store's triggers count
// them as they would count a recorder's.
inline bool FillStore(store::Store& store, int rows, const std::string& db_path) {
  const Context ctx;
  for (int i = 0; i < kCameras; ++i) {
    store::Camera c{.ID = "cam" + std::to_string(100 + i), .Name = "Camera " + std::to_string(i), .Enabled = true,
                    .MainURL = "rtsp://10.0.0.1/"};
    if (!store.CreateCamera(ctx, c)) return false;
  }
  if (rows == 0) return true;
  auto conn = store::sql::Conn::Open(db_path);
  if (!conn) return false;
  std::vector<std::string> indexes;
  {
    auto st = (*conn)->Prepare("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'segments' "
                               "AND sql IS NOT NULL");
    if (!st) return false;
    std::vector<std::string> names;
    while (true) {
      auto more = st->Step();
      if (!more) return false;
      if (!*more) break;
      names.push_back(st->Text(0));
      indexes.push_back(st->Text(1));
    }
    for (const auto& n : names)
      if (!(*conn)->Exec("DROP INDEX " + n)) return false;
  }
  const std::int64_t now_ns = UnixNanos(Now());
  const std::string fill = fmt::format(
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1),"
      " s(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM s WHERE k < {1} * 2 - 1) "
      "INSERT INTO segments (camera_id, stream, start_ns, end_ns, path, bytes, codec, complete) "
      "SELECT 'cam' || (100 + k / 2), CASE k % 2 WHEN 0 THEN 'main' ELSE 'sub' END, "
      "{2} - ({0} - i) * 60000000000, {2} - ({0} - i - 1) * 60000000000, "
      "printf('%09d/cam%d/%s.mp4', i, 100 + k / 2, CASE k % 2 WHEN 0 THEN 'main' ELSE 'sub' END), "
      "30000000, 'h264,aac', i + 1 < {0} FROM n, s ORDER BY i, k;",
      rows, kCameras, now_ns);
  if (!(*conn)->Exec(fill)) return false;
  for (const auto& sql : indexes)
    if (!(*conn)->Exec(sql)) return false;
  return (*conn)->Exec("COMMIT").has_value();
}

}  // namespace orvane::bench
