/*
 * Turns an HTTP request into a WebSocket connection and moves frames both ways over its stream.
 * Accept repeats none of the checks in CheckHandshake and OriginAllowed, so callers run those
 * first. From then on ReadMessage drives the receiving side: it pulls frames through ReadFrame and
 * ParseFrame, answers pings and closes, and joins fragments. buf_ carries bytes from one read to
 * the next, so a read may end inside a frame or bring several. close_sent_ is shared by SendClose
 * and the reply to a peer's close, so between them they write at most one close frame.
 */
#include "internal/api/websocket.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "internal/base/bytes.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"

namespace orvane::api::ws {

namespace {

constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Whether a comma-separated header value holds `token` (letter case ignored).
bool HasToken(std::string_view value, std::string_view token) {
  std::size_t pos = 0;
  // The test is <= so that an empty value, or one ending in a comma, still gives a last empty
  // part; substr accepts a start equal to the size.
  while (pos <= value.size()) {
    const auto comma = value.find(',', pos);
    const auto part = TrimSpace(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (EqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

bool IsControl(std::uint8_t op) { return op >= 8; }
// Opcodes 3 to 7 and 11 to 15 are unknown.
bool KnownOpcode(std::uint8_t op) { return op <= kBinary || (op >= kClose && op <= kPong); }

// Where a frame's payload starts and how long it is, read from its header
// alone (unchecked: only for passing frames over).
struct Extent {
  std::uint8_t opcode = 0;
  std::size_t header = 0;
  std::uint64_t payload = 0;
};
std::optional<Extent> FrameExtent(std::string_view buf) {
  if (buf.size() < 2) return std::nullopt;
  Extent e{.opcode = static_cast<std::uint8_t>(buf[0] & 0x0F)};
  const auto b1 = static_cast<std::uint8_t>(buf[1]);
  std::uint64_t len = b1 & 0x7F;
  std::size_t at = 2;
  if (len == 126 || len == 127) {
    const std::size_t width = len == 126 ? 2 : 8;
    if (buf.size() < 2 + width) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < width; ++i) len = (len << 8) | std::uint8_t(buf[2 + i]);
    at += width;
  }
  // The four mask bytes are counted even when buf does not hold them yet, so the caller compares
  // header with what it has. A masked frame of 300 bytes gives 2 + 2 + 4 = 8.
  e.header = at + ((b1 & 0x80) != 0 ? 4 : 0);
  e.payload = len;
  return e;
}

}  // namespace

bool IsUpgrade(const Request& r) {
  return HasToken(r.headers.Get("Connection"), "upgrade") && HasToken(r.headers.Get("Upgrade"), "websocket");
}

Status CheckHandshake(const Request& r) {
  if (r.method != "GET" || !IsUpgrade(r)) return Fail(ErrProtocol);
  if (r.headers.Get("Sec-WebSocket-Version") != "13") return Fail(ErrProtocol);
  auto key = Base64Decode(r.headers.Get("Sec-WebSocket-Key"));
  // Only the decoded size matters here; AcceptKey hashes the header's text as it was sent, not
  // these 16 bytes.
  if (!key || key->size() != 16) return Fail(ErrProtocol);
  return {};
}

bool OriginAllowed(const Request& r) {
  if (!r.headers.Has("Origin")) return true;
  return r.headers.Get("Origin") == "https://" + r.headers.Get("Host");
}

std::string AcceptKey(std::string_view client_key) {
  std::string in(client_key);
  in += kGUID;
  return Base64Encode(crypto::Sha1(in));
}

Result<std::optional<Parsed>> ParseFrame(std::string_view buf, std::size_t limit) {
  if (buf.size() < 2) return std::optional<Parsed>();
  const auto b0 = static_cast<std::uint8_t>(buf[0]);
  const auto b1 = static_cast<std::uint8_t>(buf[1]);
  Frame f;
  f.fin = (b0 & 0x80) != 0;
  f.opcode = b0 & 0x0F;
  // Each check runs as soon as its bytes are there, so a bad frame is refused without waiting for
  // its payload.
  if ((b0 & 0x70) != 0 || !KnownOpcode(f.opcode)) return Fail(ErrProtocol);
  if ((b1 & 0x80) == 0) return Fail(ErrProtocol);  // clients always mask
  std::uint64_t len = b1 & 0x7F;
  std::size_t at = 2;
  if (len == 126) {
    if (buf.size() < 4) return std::optional<Parsed>();
    len = (std::uint64_t(std::uint8_t(buf[2])) << 8) | std::uint8_t(buf[3]);
    at = 4;
  } else if (len == 127) {
    if (buf.size() < 10) return std::optional<Parsed>();
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | std::uint8_t(buf[2 + i]);
    if (len >> 63) return Fail(ErrProtocol);
    at = 10;
  }
  if (IsControl(f.opcode) && (!f.fin || len > 125)) return Fail(ErrProtocol);
  if (limit != 0 && len > limit) return Fail(ErrTooBig);
  // The first test keeps the subtraction from wrapping. Past this line len is no larger than the
  // buffer, so the casts to size_t below lose nothing.
  if (buf.size() < at + 4 || buf.size() - at - 4 < len) return std::optional<Parsed>();
  std::array<char, 4> mask{buf[at], buf[at + 1], buf[at + 2], buf[at + 3]};
  at += 4;
  f.payload.assign(buf.substr(at, static_cast<std::size_t>(len)));
  // The mask repeats every four bytes. For a masked "hello", at is 6 by now and the frame takes 6
  // + 5 = 11 bytes.
  for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= mask[i & 3];
  return std::optional<Parsed>(Parsed{std::move(f), at + static_cast<std::size_t>(len)});
}

std::string EncodeFrame(std::uint8_t opcode, std::string_view payload, bool fin) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F));
  const std::uint64_t n = payload.size();
  // The shortest length form is used: up to 125 in this byte, up to 65535 in two bytes after 126,
  // anything longer in eight bytes after 127, high byte first.
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  out += payload;
  return out;
}

Result<Frame> Conn::ReadFrame() {
  // The buffer never holds more than one frame's header and payload beyond
  // the limit: a frame over it is refused from its header.
  for (;;) {
    // Parsing comes before reading: a frame that arrived together with the previous one is already
    // in buf_, and reading first could wait for bytes the peer has no reason to send.
    auto parsed = ParseFrame(buf_, limit_);
    if (!parsed) return Fail(parsed.error());
    if (*parsed) {
      Frame f = std::move((*parsed)->frame);
      buf_.erase(0, (*parsed)->used);
      return f;
    }
    std::array<char, 8192> chunk{};
    ORVANE_TRY_ASSIGN(const std::size_t n, stream_.Read(chunk));
    buf_.append(chunk.data(), n);
  }
}

void Conn::SendClose(std::uint16_t code) {
  if (close_sent_) return;
  // Set before the write, so a failed write is not tried again and a later close from the peer
  // gets no second answer.
  close_sent_ = true;
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  if (stream_.Write(EncodeFrame(kClose, payload))) AwaitPeerClose();
}

// We close for a fault while the peer may still be sending (the rest of the
// frame we refused). A socket closed with unread bytes makes the kernel send
// a reset, which can overtake our close frame and leave the peer with no
// reason at all; so the peer's frames are passed over, unbuffered, until its
// own close frame, its end, a short deadline or a byte budget.
void Conn::AwaitPeerClose() {
  constexpr auto kLinger = std::chrono::seconds(2);
  constexpr std::uint64_t kBudget = 64ull << 20;
  // One fixed point in time for the whole wait, so a peer that trickles bytes cannot prolong it.
  stream_.SetReadDeadline(std::chrono::steady_clock::now() + kLinger);
  // buf_ starts at a frame boundary in both cases: ParseFrame's refusal leaves the refused frame
  // in place, and a fault found in ReadMessage comes after its frame was erased. FrameExtent
  // depends on that.
  std::string head = std::move(buf_);
  buf_.clear();
  std::uint64_t skip = 0;  // bytes of the current frame's payload still to pass over
  std::uint64_t read = 0;
  std::array<char, 8192> chunk{};
  for (;;) {
    // Uses up all that head holds and stops inside a payload or a header. Payload bytes are
    // dropped after each read, so head stays small however long the frame is.
    for (;;) {
      if (skip > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip, head.size()));
        head.erase(0, n);
        skip -= n;
        if (skip > 0) break;
      }
      const auto extent = FrameExtent(head);
      if (!extent) break;
      if (extent->opcode == kClose) return;
      if (head.size() < extent->header) break;
      head.erase(0, extent->header);
      skip = extent->payload;
    }
    // Tested before the read, so the total can pass the budget by at most one chunk.
    if (read > kBudget) return;
    auto n = stream_.Read(chunk);
    if (!n) return;
    read += *n;
    head.append(chunk.data(), *n);
  }
}

Result<Message> Conn::ReadMessage() {
  // Empty until a text or binary frame opens a message. A continuation needs it set and a new data
  // frame needs it empty; control frames skip the joining code below, so they may come between
  // fragments.
  std::optional<Message> msg;
  for (;;) {
    auto frame = ReadFrame();
    if (!frame) {
      // Other failures come from the stream itself and send no close frame.
      if (Is(frame.error(), ErrTooBig)) SendClose(1009);
      else if (Is(frame.error(), ErrProtocol)) SendClose(1002);
      return Fail(frame.error());
    }
    Frame& f = *frame;
    switch (f.opcode) {
      case kPing:
        ORVANE_TRY(stream_.Write(EncodeFrame(kPong, f.payload)));
        continue;
      case kPong:
        continue;
      case kClose: {
        // Echo the peer's code (or none) and stop reading.
        std::string code = f.payload.size() >= 2 ? f.payload.substr(0, 2) : std::string();
        if (!close_sent_) {
          close_sent_ = true;
          (void)stream_.Write(EncodeFrame(kClose, code));
        }
        return Fail(ErrClosed);
      }
      case kContinuation:
        if (!msg) {
          SendClose(1002);
          return Fail(ErrProtocol);
        }
        break;
      default:  // text or binary
        if (msg) {
          SendClose(1002);
          return Fail(ErrProtocol);
        }
        msg = Message{.binary = f.opcode == kBinary};
        break;
    }
    // ParseFrame bounds a single frame; this bounds the sum. With a limit of 10, two fragments of
    // 6 bytes each pass there and fail here at 12.
    if (limit_ != 0 && msg->data.size() + f.payload.size() > limit_) {
      SendClose(1009);
      return Fail(ErrTooBig);
    }
    msg->data += f.payload;
    if (f.fin) return std::move(*msg);
  }
}

Result<std::unique_ptr<Conn>> Accept(ResponseWriter& w, const Request& r) {
  w.Header().Set("Upgrade", "websocket");
  w.Header().Set("Connection", "Upgrade");
  w.Header().Set("Sec-WebSocket-Accept", AcceptKey(r.headers.Get("Sec-WebSocket-Key")));
  ORVANE_TRY_ASSIGN(UpgradedStream * stream, w.Upgrade());
  // Conn keeps a reference and does not own the stream, which must outlive it.
  return std::make_unique<Conn>(*stream);
}

}  // namespace orvane::api::ws
