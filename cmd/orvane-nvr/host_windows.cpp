/*
 * Fills in a Host with the Windows service manager, the resolved path of the running program and a
 * way to run others.
 */
#include <windows.h>

#include <filesystem>
#include <system_error>

#include "cmd/orvane-nvr/program.hpp"
#include "cmd/orvane-nvr/service_windows.hpp"

namespace orvane::cli {

Host SystemHost() {
  Host host;
  host.services = std::make_shared<windows::Manager>();
  host.program_file = []() -> Result<std::string> {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (n == 0) return Fail("finding the program file: Windows error " + std::to_string(GetLastError()));
      // A count equal to the buffer size means the path was cut: 260 of 260 doubles the buffer to
      // 520 and asks again.
      if (n < path.size()) {
        path.resize(n);
        break;
      }
      path.resize(path.size() * 2);
    }
    std::error_code ec;
    auto resolved = std::filesystem::canonical(std::filesystem::path(path), ec);
    if (ec) return Fail("finding the program file: " + ec.message());
    // UTF-8 keeps characters that the system's code page may lack.
    const std::u8string text = resolved.u8string();
    return std::string(text.begin(), text.end());
  };
  host.output = windows::Output;
  return host;
}

}  // namespace orvane::cli
