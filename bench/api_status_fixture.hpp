// The status benchmarks' world: 64 cameras reported by a fixed ingest list
// (two recording streams each) and, on request, a day of one-minute segment
// rows per stream in the store.
#pragma once

#include <string>
#include <vector>

#include "internal/api/server.hpp"
#include "internal/ingest/manager.hpp"
#include "internal/store/store.hpp"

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
// the last one of each stream still open.
inline bool FillStore(store::Store& store, int rows) {
  const Context ctx;
  const Time now = Now();
  for (int i = 0; i < kCameras; ++i) {
    const std::string id = "cam" + std::to_string(100 + i);
    store::Camera c{.ID = id, .Name = "Camera " + std::to_string(i), .Enabled = true, .MainURL = "rtsp://10.0.0.1/"};
    if (!store.CreateCamera(ctx, c)) return false;
    for (const char* stream : {"main", "sub"}) {
      for (int n = 0; n < rows; ++n) {
        const Time start = now - std::chrono::minutes(rows - n);
        store::Segment s{.CameraID = id, .Stream = stream, .Start = start, .End = start + 1min,
                         .Path = id + "/" + stream + "/" + std::to_string(n) + ".mp4", .Bytes = 30'000'000,
                         .Codec = "h264,aac", .Complete = n + 1 < rows};
        if (!store.CreateSegment(ctx, s)) return false;
      }
    }
  }
  return true;
}

}  // namespace orvane::bench
