// Two-way audio to a Foscam camera's speaker: a plain TCP connection to the
// CGI port that, after a fixed HTTP-like request line, carries binary FOSC
// frames. A 512-bit RSA key pair made once per process lets the camera send
// an AES-128 session key; the login and the head of every audio frame go
// encrypted with it (CBC, all-zero IV). Weak, but what the cameras speak; the
// key is never stored and the password never logged.
//
//   auto talker = OpenFoscamTalk(ctx, "10.0.0.8", 88, "admin", pw);
//   (*talker)->Send(samples);   // 16-bit PCM at 8000 Hz, any length
//   (*talker)->Close();
//
// Send and Close may come from different threads: every frame is written
// whole under one lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/control/control.hpp"

namespace orvane::control {

[[nodiscard]] Result<std::unique_ptr<Talker>> OpenFoscamTalk(const Context& ctx, const std::string& host, int port,
                                                             const std::string& username, const std::string& password);

// The DER INTEGER of a big-endian number (exposed for its tests).
std::string DerInteger(std::string_view big_endian);

}  // namespace orvane::control
