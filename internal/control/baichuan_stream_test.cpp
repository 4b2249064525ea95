#include "internal/control/baichuan_stream.hpp"

#include <gtest/gtest.h>

namespace orvane::control {
namespace {}  // namespace
}  // namespace orvane::control
