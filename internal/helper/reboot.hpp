// Whether the host should be restarted to take installed updates into use,
// and why: the package system's flag file, and kernels of the running
// flavour installed after the running one. Computed afresh at each call.
#pragma once

#include <string>

#include "internal/helper/protocol.hpp"
#include "internal/helper/server.hpp"

namespace orvane::helper {

// The part of a kernel release after its leading version number:
// "+rpt-rpi-2712" for "6.6.51+rpt-rpi-2712".
std::string KernelFlavour(std::string_view release);

class Reboot final : public RebootCheck {
 public:
  std::string Flag = "/run/reboot-required";
  std::string Modules = "/lib/modules";
  std::string Release = "/proc/sys/kernel/osrelease";

  RebootStatus Status() override;
};

}  // namespace orvane::helper
