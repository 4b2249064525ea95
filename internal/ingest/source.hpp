// The RTSP source of a stream runner, the one-shot stream test the API runs,
// and the cleaning of the texts cameras put into errors and logs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace orvane::ingest {

class StreamRunner;

// One RTSP connection of `runner`: DESCRIBE, SETUP of every media, live
// publication, a recorder session, PLAY, then packets until the connection
// ends (its error) or `ctx` ends. Blocks.
[[nodiscard]] Status RunRtsp(const Context& ctx, StreamRunner& runner);

// DESCRIBE only: the codec names of every format of every media, in order
// ("H264", "MPEG-4 Audio" ...). `user` non-empty replaces the URL's login;
// `fingerprint` pins an rtsps:// camera's certificate. Blocks; the
// connection is closed when `ctx` ends.
[[nodiscard]] Result<std::vector<std::string>> Probe(const Context& ctx, std::string_view url, std::string_view user,
                                                     std::string_view password, std::string_view fingerprint);

// A camera's error made fit for logs and the status: cut at its first
// unprintable character with "… (binary data; the camera stream lost sync)",
// else at 200 bytes with "…". An error that needs no cut comes back as it is
// (still comparable with Is).
Error CleanError(const Error& err);

// The address without user name and password; "(invalid URL)" when it does
// not parse.
std::string RedactURL(std::string_view url);

}  // namespace orvane::ingest
