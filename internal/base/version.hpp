// The program's version text ("2026.12.1") and build time, fixed by the build.
#pragma once

#include <string_view>

#include "internal/base/time.hpp"

namespace orvane {

std::string_view Version();
Time BuildTime();

// The operating system and processor this program is built for, by the names
// update files and feed addresses use ("linux", "amd64"; "windows", "amd64").
constexpr std::string_view BuildOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}
constexpr std::string_view BuildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#else
  return "386";
#endif
}

}  // namespace orvane
