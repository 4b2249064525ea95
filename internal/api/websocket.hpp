// The server side of WebSocket (RFC 6455) over a connection the HTTPS
// server handed over (ResponseWriter::Upgrade).
//
//   if (auto st = ws::CheckHandshake(r); !st) ...     // 400
//   if (!ws::OriginAllowed(r)) ...                     // 403
//   auto conn = ws::Accept(w, r);                      // 101, then frames
//   while (auto m = conn->ReadMessage()) ...           // pings answered, fragments joined
//
// Client frames must be masked; control frames are answered as the RFC
// says (ping → pong, close → close). A message over the read limit makes
// the connection send close 1009 before the read fails. One reader and one
// writer at a time: the handler's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/http.hpp"
#include "internal/base/error.hpp"

namespace orvane::api::ws {

inline const Error ErrClosed = NewError("websocket: closed by the peer");
inline const Error ErrTooBig = NewError("websocket: message too big");
inline const Error ErrProtocol = NewError("websocket: protocol error");

enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Whether the request asks for a WebSocket: "Connection" holds the token
// "upgrade" and "Upgrade" the token "websocket" (letter case ignored).
bool IsUpgrade(const Request& r);
// A well-formed opening handshake: GET, version 13, a key of 16 bytes.
[[nodiscard]] Status CheckHandshake(const Request& r);
// No "Origin", or one equal to "https://" followed by the request's Host.
bool OriginAllowed(const Request& r);
// The "Sec-WebSocket-Accept" value for a client key.
std::string AcceptKey(std::string_view client_key);

struct Frame {
  bool fin = true;
  std::uint8_t opcode = kText;
  std::string payload;  // unmasked
};
// One client frame from the front of `buf`: the frame and the bytes it
// took, or none while more bytes are needed. Refused (ErrProtocol): an
// unmasked frame, reserved bits, an unknown opcode, a control frame that is
// fragmented or longer than 125 bytes, a 64-bit length with its top bit
// set. A payload longer than `limit` is ErrTooBig before it is read.
struct Parsed {
  Frame frame;
  std::size_t used = 0;
};
[[nodiscard]] Result<std::optional<Parsed>> ParseFrame(std::string_view buf, std::size_t limit);
// A server frame (never masked).
std::string EncodeFrame(std::uint8_t opcode, std::string_view payload, bool fin = true);

struct Message {
  bool binary = false;
  std::string data;
};

class Conn {
 public:
  explicit Conn(UpgradedStream& stream) : stream_(stream) {}
  // The largest message (all its fragments together); 0: no limit.
  void SetReadLimit(std::size_t limit) { limit_ = limit; }
  // The next data message; ErrClosed after the peer's close (answered),
  // ErrTooBig (close 1009 sent), ErrProtocol (close 1002 sent), or the
  // stream's own failure.
  [[nodiscard]] Result<Message> ReadMessage();
  [[nodiscard]] Status WriteText(std::string_view text) { return stream_.Write(EncodeFrame(kText, text)); }
  [[nodiscard]] Status WriteBinary(std::string_view data) { return stream_.Write(EncodeFrame(kBinary, data)); }
  UpgradedStream& stream() { return stream_; }

 private:
  Result<Frame> ReadFrame();
  void SendClose(std::uint16_t code);
  void AwaitPeerClose();

  UpgradedStream& stream_;
  std::size_t limit_ = 0;
  std::string buf_;
  bool close_sent_ = false;
};

// Answers 101 with the accept key (no subprotocol, no extension) and hands
// the connection over. Check the handshake and the origin first.
[[nodiscard]] Result<std::unique_ptr<Conn>> Accept(ResponseWriter& w, const Request& r);

}  // namespace orvane::api::ws
