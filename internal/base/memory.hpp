// Process-wide settings of the C library's allocator.
#pragma once

namespace orvane {

// Bounds the freed memory glibc's allocator keeps. By default it raises its
// trim threshold to twice the largest block it ever gave back to the system
// (up to 64 MiB), and every thread that allocates gets an arena of its own:
// after one large buffer, each playback or camera thread keeps tens of MiB it
// no longer uses (bench/rtsps_playback_bench.cpp: 21.5 MiB per playback).
// Fixed thresholds keep the trimming: blocks above 1 MiB come from the
// system and go back at once, and an arena returns what lies free above
// 2 MiB at its top. Call once, first thing in main, before any thread starts.
// Does nothing where the allocator is not glibc's (the sanitizers' own).
void BoundAllocatorRetention();

}  // namespace orvane
