// The protocol drivers built into the program, as Connect reaches them.
// A protocol whose driver is not built in yet answers ErrNotThisProtocol,
// so the race passes over it.
#include "internal/control/connect.hpp"

namespace orvane::control {

const Openers& DefaultOpeners() {
  static const Openers openers{
      .onvif = [](const Context&, const std::string&, int, const std::string&, const std::string&, const std::string&,
                  const std::string&) -> Result<DriverPtr> { return Fail(ErrNotThisProtocol); },
      .foscam = [](const Context&, const std::string&, int, const std::string&,
                   const std::string&) -> Result<DriverPtr> { return Fail(ErrNotThisProtocol); },
      .reolink = [](const Context&, const std::string&, int, int, const std::string&,
                    const std::string&) -> Result<DriverPtr> { return Fail(ErrNotThisProtocol); },
      .hikvision = [](const Context&, const std::string&, int, const std::string&, const std::string&,
                      const std::string&, const std::string&) -> Result<DriverPtr> { return Fail(ErrNotThisProtocol); },
  };
  return openers;
}

}  // namespace orvane::control
