// Stream settings of the ONVIF driver.
#include "internal/control/onvif.hpp"

namespace orvane::control {

Result<std::vector<StreamVideo>> OnvifDriver::Streams(const Context&) { return Fail(ErrUnsupported); }
Status OnvifDriver::SetStreams(const Context&, const std::vector<StreamVideo>&) { return Fail(ErrUnsupported); }

}  // namespace orvane::control
