// Reolink's Baichuan stream reader as ingest's Baichuan source: the service
// wires the camera protocol into ingest, which does not link it.
#pragma once

#include "internal/ingest/baichuan.hpp"

namespace orvane::nvr {

// Opens streams with the Baichuan reader; channels from the stream URL's path.
ingest::BaichuanHooks BaichuanSource();

}  // namespace orvane::nvr
