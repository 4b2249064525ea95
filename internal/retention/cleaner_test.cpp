#include "internal/retention/cleaner.hpp"

#include <gtest/gtest.h>

namespace orvane::retention {
namespace {
}  // namespace
}  // namespace orvane::retention
