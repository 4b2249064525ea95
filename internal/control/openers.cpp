// The protocol drivers built into the program, as Connect reaches them.
#include "internal/control/connect.hpp"
#include "internal/control/foscam.hpp"
#include "internal/control/hikvision.hpp"
#include "internal/control/onvif.hpp"
#include "internal/control/reolink.hpp"

namespace orvane::control {

// Every caller gets a reference to the same table, which lives until the program ends.
const Openers& DefaultOpeners() {
  // Built on the first call, which C++ makes thread-safe. The designated initialisers have to keep
  // the order in which Openers declares its fields.
  static const Openers openers{
      .onvif = [](const Context& ctx, const std::string& host, int port, const std::string& user,
                  const std::string& pass, const std::string& main_path, const std::string& sub_path) -> Result<DriverPtr> {
        // On failure the macro returns the error from the lambda at once, so the lines below run
        // only with an open driver.
        ORVANE_TRY_ASSIGN(auto driver, OpenONVIF(ctx, host, port, user, pass));
        // Has to happen before the conversion below, while the pointer still has the concrete type
        // that owns stream_paths. The other three openers set nothing after opening.
        driver->stream_paths = {main_path, sub_path};
        // Converts the concrete driver pointer to the common type that Connect handles.
        return DriverPtr(std::move(driver));
      },
      .foscam = [](const Context& ctx, const std::string& host, int port, const std::string& user,
                   const std::string& pass) -> Result<DriverPtr> {
        ORVANE_TRY_ASSIGN(auto driver, OpenFoscam(ctx, host, port, user, pass));
        return DriverPtr(std::move(driver));
      },
      .reolink = [](const Context& ctx, const std::string& host, int port, int channel, const std::string& user,
                    const std::string& pass) -> Result<DriverPtr> {
        ORVANE_TRY_ASSIGN(auto driver, OpenReolink(ctx, host, port, channel, user, pass));
        return DriverPtr(std::move(driver));
      },
      .hikvision = [](const Context& ctx, const std::string& host, int port, const std::string& path,
                      const std::string& sub_url, const std::string& user, const std::string& pass) -> Result<DriverPtr> {
        ORVANE_TRY_ASSIGN(auto driver, OpenHikvision(ctx, host, port, path, sub_url, user, pass));
        return DriverPtr(std::move(driver));
      },
  };
  return openers;
}

}  // namespace orvane::control
