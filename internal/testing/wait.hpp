// Waiting for an outcome in a test: poll a condition until it holds or a
// deadline passes, never a fixed sleep that a loaded machine outlasts.
#pragma once

#include <chrono>
#include <functional>

namespace orvane::testing {

// Polls `done` every few milliseconds for up to `limit`; true as soon as it
// holds, false when the limit passed first (checked once more at the end).
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace orvane::testing
