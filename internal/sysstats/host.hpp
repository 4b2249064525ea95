// The host's counters for the Sampler. On Linux: /proc/stat, /proc/net/dev,
// /proc/meminfo and the thermal zones under /sys, besides the process's own
// CPU time from its clock; elsewhere only the process's CPU time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/sysstats/sampler.hpp"

namespace orvane::sysstats {

// The readers over the files under `root` ("/" on a real host, a fixture
// tree in tests). Each reading that cannot be read is marked so, never guessed.
Readers HostReaders(const std::string& root = "/");
// The logical processors this process may run on.
int LogicalCPUs();

// The pieces of the readers, one file text each.
bool ParseProcStat(std::string_view text, std::uint64_t& busy, std::uint64_t& total);
bool ParseNetDev(std::string_view text, std::uint64_t& rx, std::uint64_t& tx);  // all but "lo"
std::optional<double> ParseMeminfo(std::string_view text);                     // percent in use
std::optional<double> ReadThermal(const std::string& thermal_dir);            // degrees Celsius

}  // namespace orvane::sysstats
