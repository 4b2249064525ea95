// The recordings database of a full system, shared by the store and retention
// benchmarks: 2,000,000 segment rows of 64 cameras (main and sub streams) over
// 30 days, a person event every 2 hours per camera. Bench-only.
#pragma once

#include <chrono>
#include <string>

#include "internal/base/time.hpp"

namespace orvane::bench {

inline constexpr int kCameras = 64;
inline constexpr int kPerStream = 15625;  // 64 cameras x 2 streams x 15625 = 2,000,000 rows
inline constexpr std::chrono::seconds kSpan = std::chrono::hours(24 * 30);
inline constexpr std::chrono::seconds kSegment{60};
inline const Time kStart = Time(std::chrono::seconds(1'760'000'000));
inline const Duration kStep = std::chrono::duration_cast<Duration>(kSpan) / kPerStream;  // between segment starts

std::string CameraID(int i);                                // "cam07"
std::string RelPath(int camera, const char* stream, int i);  // "cam07/main/12.mp4"

// Fills the store's database at `path` (already opened once, so its schema
// exists). Rows go in in time order across cameras, as the recorders write
// them. Aborts on any error: a benchmark without its data means nothing.
void FillArchive(const std::string& path);

}  // namespace orvane::bench
