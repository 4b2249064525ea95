// Pull-point events of the ONVIF driver.
#include "internal/control/onvif.hpp"

namespace orvane::control {

Status OnvifDriver::WatchEvents(const Context&, const EmitFunc&) { return Fail(ErrUnsupported); }

}  // namespace orvane::control
