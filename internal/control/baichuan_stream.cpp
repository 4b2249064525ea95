/*
 * Turns the camera's preview messages into a byte stream and cuts that stream into video and audio
 * frames. Read first drains the buffer through Next, and only when no whole packet is left does it
 * fetch messages, which TakeMedia decrypts where needed and appends. Packets need not line up with
 * messages, so both sides share one buffer and a read position. A second thread sends keep-alives,
 * while Close or the end of the opening context closes the session and so wakes a blocked read.
 */
#include "internal/control/baichuan_stream.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/control/control.hpp"
#include "internal/net/conn.hpp"

namespace orvane::control {
namespace {

// Little-endian. Each byte is widened before its shift, so a high top byte cannot overflow a
// signed int.
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t Get16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

// Errors of the message reader already name the protocol ("baichuan: bad
// magic"); a transport error ("read ...: timeout") gets the name once.
Error OnePrefix(const Error& err) {
  if (err.what().starts_with("baichuan: ")) return err;
  return Wrap(err, "baichuan");
}

bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }
bool IsVideoMagic(const std::uint8_t* m) {
  return IsDigit(m[0]) && (m[1] == '0' || m[1] == '1') && m[2] == 'd' && m[3] == 'c';
}
bool IsAudioMagic(const std::uint8_t* m) { return m[2] == 'w' && m[3] == 'b'; }
bool IsInfoMagic(const std::uint8_t* m) { return m[0] == '1' && m[1] == '0' && m[2] == '0' && (m[3] == '1' || m[3] == '2'); }
// The magics a resynchronisation stops at.
bool IsKnownMagic(const std::uint8_t* m) {
  return IsVideoMagic(m) || (m[0] == '0' && IsDigit(m[1]) && IsAudioMagic(m)) || IsInfoMagic(m);
}
// Payloads are padded to a multiple of 8. 64-bit: the camera picks the lengths.
std::uint64_t Padded(std::uint64_t n) { return (n + 7) / 8 * 8; }

}  // namespace

std::optional<media::MediaFrame> ParseBcVideo(std::span<const std::uint8_t> packet) {
  if (packet.size() < 24) return std::nullopt;
  // Held in 64 bits so that 24 + a + p cannot wrap in the check below, even with both fields near
  // 2^32.
  const std::uint64_t p = Get32(&packet[8]);
  const std::uint64_t a = Get32(&packet[12]);
  if (p == 0 || 24 + a + p > packet.size()) return std::nullopt;
  const std::string_view codec(reinterpret_cast<const char*>(&packet[4]), 4);
  if (codec != "H264" && codec != "H265") return std::nullopt;
  media::MediaFrame f;
  f.Video = true;
  f.Codec = std::string(codec);
  f.Key = packet[1] == '0';
  f.Micros = Get32(&packet[16]);
  // The a bytes after the fixed 24-byte header are skipped and the padding is left out: with a = 8
  // and p = 1001 the frame is bytes 32 to 1032 of a 1040-byte packet.
  const auto data = packet.subspan(static_cast<std::size_t>(24 + a), static_cast<std::size_t>(p));
  f.Data.assign(data.begin(), data.end());
  return f;
}

BaichuanStream::BaichuanStream(const Context& ctx, std::unique_ptr<BcConn> conn, const BcStreamOptions& options)
    : conn_(std::move(conn)),
      options_(options),
      opened_(std::chrono::steady_clock::now()),
      last_message_(opened_),
      last_media_(opened_) {
  // This context is not derived from ctx, so only done_ ends the keep-alive loop. The thread holds
  // a plain pointer to the session and must be joined before conn_ is destroyed.
  auto alive = WithCancel(Context());
  done_ = alive.second;
  keep_alive_ = std::jthread([c = conn_.get(), ctx = alive.first, every = options_.keep_alive] {
    while (ctx.Wait(every)) c->Send(kBcKeepAlive, "", "");
  });
  stop_ = ctx.OnCancel([c = conn_.get()] { c->Close(); });
}

BaichuanStream::~BaichuanStream() {
  // Close has to come before the join: it cancels the context the keep-alive thread waits on, and
  // without that the join would not return.
  Close();
  if (keep_alive_.joinable()) keep_alive_.join();
}

void BaichuanStream::Close() {
  // The exchange lets one caller through, so repeated or concurrent calls do the teardown once.
  if (closed_.exchange(true)) return;
  stop_.Release();
  done_();
  conn_->Close();
}

// Moves the read position only. The bytes stay in place until TakeMedia erases them, so spans from
// Buffered remain usable after a drop.
void BaichuanStream::Drop(std::size_t n) { pos_ += n; }

// binary_ is sticky: once an extension has announced binary data, later messages without an
// extension are taken whole as media. Before that they are ignored.
bool BaichuanStream::TakeMedia(const BcFrame& m) {
  std::string_view data = m.body;
  std::string decrypted;
  if (m.offset != 0 && m.body.size() >= m.offset) {
    const std::string ext = BcCFBDecrypt(conn_->key(), std::string_view(m.body).substr(0, m.offset));
    if (ext.find("<binaryData>1</binaryData>") != std::string::npos) binary_ = true;
    if (!binary_ || m.body.size() == m.offset) return false;
    data.remove_prefix(m.offset);
    const auto open = ext.find("<encryptLen>");
    const auto close = ext.find("</encryptLen>");
    // 12 is the length of the opening tag. Requiring the closing tag at or after its end keeps the
    // subtraction below from wrapping.
    if (open != std::string::npos && close != std::string::npos && open + 12 <= close) {
      const std::string_view text = std::string_view(ext).substr(open + 12, close - open - 12);
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // The length counts only if the whole text is a number from 1 to the payload size; otherwise
      // the payload is taken as it came.
      if (ec == std::errc() && end == text.data() + text.size() && !text.empty() && n > 0 && n <= data.size()) {
        // Only the first n bytes are encrypted; the rest is appended as received.
        decrypted = BcCFBDecrypt(conn_->key(), data.substr(0, static_cast<std::size_t>(n)));
        decrypted.append(data.substr(static_cast<std::size_t>(n)));
        data = decrypted;
      }
    }
  } else if (!binary_ || m.body.empty()) {
    return false;
  }
  // Keep only the unread bytes before appending: the buffer then holds at
  // most one packet being completed and the message beyond it.
  if (pos_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  ++messages_;
  bytes_ += data.size();
  return true;
}

// An empty Step means more bytes are needed and leaves the buffer untouched, so the same header is
// examined again after the next message.
BaichuanStream::Step BaichuanStream::Next() {
  const auto b = Buffered();
  if (b.size() < 8) return {};
  const std::uint8_t* m = b.data();
  std::uint64_t length = 0;
  if (IsVideoMagic(m)) {
    if (b.size() < 24) return {};
    length = 24 + std::uint64_t(Get32(m + 12)) + Padded(Get32(m + 8));
  } else if (IsAudioMagic(m)) {
    length = 8 + Padded(Get16(m + 4));
  } else if (IsInfoMagic(m)) {
    // Here the field is the length of the whole packet, header included, with no padding added.
    length = Get32(m + 4);
  } else {
    // Starting at 1 guarantees progress. Without a match the last 3 bytes are kept, since they may
    // begin a magic split across messages: of 100 bytes, 97 are dropped.
    std::size_t n = 1;
    while (b.size() - n >= 4 && !IsKnownMagic(m + n)) ++n;
    Drop(n);
    skipped_ += n;
    return {.more = b.size() - n > 7};
  }
  // Too small a length, possible only for an info packet, would stall or misplace the parser; too
  // large a one would keep the buffer growing. Dropping just the magic lets the next call search
  // onwards.
  if (length < 8 || length > kBcMaxPacketBytes) {
    Drop(4);
    skipped_ += 4;
    return {.more = true};
  }
  if (b.size() < length) return {};
  const auto packet = b.subspan(0, static_cast<std::size_t>(length));
  const std::string magic(reinterpret_cast<const char*>(m), 4);
  if (magics_.size() < 8 && std::find(magics_.begin(), magics_.end(), magic) == magics_.end()) magics_.push_back(magic);

  Step s{.more = true};
  if (IsInfoMagic(m)) {
    if (packet.size() >= 18 && Get32(m + 8) != 0)
      info_ = fmt::format("{}×{}, {} fps", Get32(m + 8), Get32(m + 12), packet[17]);
  } else if (IsVideoMagic(m)) {
    s.frame = ParseBcVideo(packet);
  } else if (magic == "05wb") {
    const std::size_t l = Get16(m + 4);
    // Only data starting with the ADTS sync bits becomes a frame. Other audio packets are still
    // consumed, without a result.
    if (l >= 2 && packet.size() >= l + 8 && packet[8] == 0xFF && (packet[9] & 0xF0) == 0xF0) {
      media::MediaFrame f;
      f.Codec = "AAC";
      f.Data.assign(packet.begin() + 8, packet.begin() + 8 + static_cast<std::ptrdiff_t>(l));
      s.frame = std::move(f);
    }
  }
  Drop(packet.size());
  return s;
}

Error BaichuanStream::NoMedia() const {
  return Wrap(WrapAs(net::ErrTimeout, fmt::format("no media for {}", FormatDuration(options_.read_limit))),
              "baichuan");
}

Result<media::MediaFrame> BaichuanStream::Read() {
  for (;;) {
    for (;;) {
      Step s = Next();
      if (s.frame) return std::move(*s.frame);
      if (!s.more) break;
    }
    for (;;) {
      // Keep-alive answers and other messages show the session is up, not
      // that pictures come: only media moves the deadline.
      const auto now = std::chrono::steady_clock::now();
      // Recomputed for every message from the last media, so with a 30 s limit a keep-alive answer
      // at 20 s leaves the next read 10 s.
      const auto left = last_media_ + options_.read_limit - now;
      if (left <= Duration::zero()) return std::unexpected(NoMedia());
      if (auto st = conn_->ReadFrameInto(left, message_); !st) {
        // Tells a stalled stream from a silent session: if some message came within the limit, the
        // missing media is reported, otherwise the transport's own timeout.
        if (Is(st.error(), net::ErrTimeout) && std::chrono::steady_clock::now() - last_message_ < options_.read_limit)
          return std::unexpected(NoMedia());
        return std::unexpected(OnePrefix(st.error()));
      }
      last_message_ = std::chrono::steady_clock::now();
      if (message_.id != kBcPreview) continue;
      if (message_.status != 200)
        return std::unexpected(RejectedError(
            fmt::format("the camera refused the stream (status {}; it may be giving it to another client already)",
                        message_.status)));
      if (TakeMedia(message_)) {
        last_media_ = last_message_;
        break;
      }
    }
  }
}

std::string BaichuanStream::Received() const {
  if (messages_ == 0) return "no media came";
  std::string out = fmt::format("{} KB came", bytes_ / 1000);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened_).count();
  if (secs > 0) out += fmt::format(" at {:.0f} KB/s", static_cast<double>(bytes_ / 1000) / secs);
  if (!info_.empty()) out += ", a " + info_ + " stream";
  const auto b = Buffered();
  // The size field is read only once the full 24-byte header is buffered.
  if (b.size() > 23 && IsVideoMagic(b.data())) {
    out += fmt::format("; its first frame ({} KB) was still arriving", Get32(b.data() + 8) / 1000);
  } else {
    out += "; packets ";
    for (std::size_t i = 0; i < magics_.size(); ++i) out += (i > 0 ? " " : "") + magics_[i];
  }
  if (skipped_ > 0) out += fmt::format(", {} bytes not understood", skipped_);
  return out;
}

Result<std::unique_ptr<BaichuanStream>> OpenBaichuanStream(const Context& ctx, const std::string& host, int port,
                                                           int channel, const std::string& user,
                                                           const std::string& password,
                                                           const std::string& stream_name,
                                                           const BcStreamOptions& options) {
  auto c = DialBaichuan(ctx, host, port, user, password);
  if (!c) return std::unexpected(Wrap(c.error(), "baichuan"));
  // Any name other than "sub" selects the main stream.
  const std::string type = stream_name == "sub" ? "subStream" : "mainStream";
  (*c)->Send(kBcPreview, BcChannelExtension(channel, false),
             BcXmlText({"<body>", "<Preview version=\"1.1\">", fmt::format("<channelId>{}</channelId>", channel),
                        "<handle>0</handle>", "<streamType>" + type + "</streamType>", "</Preview>", "</body>"}));
  // The camera's answer is not awaited here; a refusal surfaces from the first Read that meets it.
  return std::make_unique<BaichuanStream>(ctx, std::move(*c), options);
}

int ChannelOfURL(std::string_view url) {
  Target t;
  t.URL = std::string(url);
  auto hp = t.Host();
  if (!hp) return 0;
  return ChannelOf(hp->path);
}

}  // namespace orvane::control
