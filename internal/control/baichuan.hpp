// Reolink's binary protocol on TCP port 9000: message framing, the login
// that yields an AES-keyed session, numbered and encrypted requests, the
// alarm-event watcher and the two-way audio ("talk") session.
//
//   auto c = control::DialBaichuan(ctx, "192.168.1.30", 9000, "admin", pw);   // ErrRejected, a network error
//   if (!c) ...
//   auto st = control::WatchBaichuanEvents(ctx, std::move(*c), 0, emit);       // owns and closes the session
//
// The stream reader (baichuan_stream.hpp) builds on the same session.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/control/control.hpp"

namespace orvane::net {
class Conn;
}

namespace orvane::control {

inline constexpr std::uint32_t kBcMaxBodyBytes = 8 << 20;  // a larger body is never read
inline constexpr std::uint16_t kBcClassLegacy = 0x6514;     // 20-byte header
inline constexpr std::uint16_t kBcClassModern20 = 0x6614;   // 20-byte header
inline constexpr std::uint16_t kBcClassModern = 0x6414;     // 24-byte header: payload offset follows

// Message ids.
inline constexpr std::uint32_t kBcLogin = 1;
inline constexpr std::uint32_t kBcPreview = 3;
inline constexpr std::uint32_t kBcTalkStop = 11;
inline constexpr std::uint32_t kBcAlarmSubscribe = 31;
inline constexpr std::uint32_t kBcAlarmPush = 33;
inline constexpr std::uint32_t kBcUserName = 58;
inline constexpr std::uint32_t kBcKeepAlive = 93;
inline constexpr std::uint32_t kBcAbilities = 151;
inline constexpr std::uint32_t kBcTalkConfig = 201;
inline constexpr std::uint32_t kBcTalkAudio = 202;

// The declaration every XML text we send starts with.
inline constexpr std::string_view kBcXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

// One received message.
struct BcFrame {
  std::uint32_t id = 0;
  std::uint32_t number = 0;
  std::uint16_t status = 0;
  std::uint16_t cls = 0;
  std::uint32_t offset = 0;  // the payload offset; 0 when the header has none
  std::string body;
};

// The MD5 digest as 32 upper-case hexadecimal digits.
std::string Md5Upper(std::string_view text);
// AES-128-CFB128 from the cameras' fixed initial vector, a fresh stream per
// call. Data comes back unchanged when it is empty or the key is not 16 bytes.
std::string BcCFB(std::string_view key, std::string_view data);
std::string BcCFBDecrypt(std::string_view key, std::string_view data);
// The cameras' fixed 8-byte XOR obscuring of the hello reply and the login
// request; applying it twice gives the text back.
std::string BcObscure(std::string_view data);

// Where messages are read from: fills `out` completely or fails.
class BcSource {
 public:
  virtual ~BcSource() = default;
  [[nodiscard]] virtual Status ReadFull(std::span<std::uint8_t> out) = 0;
};

// Exactly one message: "baichuan: bad magic", "baichuan: frame of %d bytes"
// (nothing more read), or the source's failure.
[[nodiscard]] Result<BcFrame> ReadBCFrame(BcSource& source);
// The same into `frame`, whose body keeps its capacity from message to message.
[[nodiscard]] Status ReadBCFrameInto(BcSource& source, BcFrame& frame);
// Messages until one has both `id` and `number`, at most 50; then "baichuan: no reply".
[[nodiscard]] Result<BcFrame> ReadBCReply(BcSource& source, std::uint32_t id, std::uint32_t number);

// The wire form of a 24-byte-header request with status 0 and class 0x6414.
std::string BcMessage(std::uint32_t id, std::uint32_t number, std::string_view extension, std::string_view payload);

// One logged-in session. One task reads (ReadFrame); any task may Send and
// Close. Close wakes a blocked read and never destroys the connection: it is
// released with the session, after every task using it has stopped.
class BcConn {
 public:
  BcConn(std::unique_ptr<net::Conn> conn, std::string key, std::uint32_t number);
  ~BcConn();
  BcConn(const BcConn&) = delete;
  BcConn& operator=(const BcConn&) = delete;

  // Encrypts extension and payload (each from the initial vector), writes
  // the message in one write under the lock with a 5 s limit and returns
  // its number. A failed write shows up as a failed read afterwards.
  std::uint32_t Send(std::uint32_t id, std::string_view extension, std::string_view payload);
  // Writes prepared bytes in one write under the lock (5 s limit).
  [[nodiscard]] Status WriteLocked(std::string_view message);
  // The next message number, under the lock.
  std::uint32_t NextNumber();
  // The decrypted payload of a received message.
  std::string Payload(const BcFrame& frame) const;
  // One message; `limit` bounds each socket read (zero: none). Reader task only.
  [[nodiscard]] Result<BcFrame> ReadFrame(Duration limit);
  [[nodiscard]] Status ReadFrameInto(Duration limit, BcFrame& frame);
  [[nodiscard]] Result<BcFrame> ReadReply(std::uint32_t id, std::uint32_t number, Duration limit);
  void Close();
  const std::string& key() const { return key_; }

  struct Reader;  // the buffered reading side; defined in baichuan.cpp
  // DialBaichuan's: the reader that did the login goes on, with whatever it already buffered.
  BcConn(std::unique_ptr<net::Conn> conn, std::unique_ptr<Reader> reader, std::string key, std::uint32_t number);

 private:
  std::unique_ptr<net::Conn> conn_;
  std::unique_ptr<Reader> reader_;
  const std::string key_;  // 16 ASCII bytes
  std::mutex mu_;          // serialises writes and guards number_
  std::uint32_t number_;   // the number last taken
};

// Connects (10 s) and logs in (10 s for the whole login, whatever `ctx`
// says once connected). ErrRejected for refused credentials, "no nonce in
// the version-detect reply", or the transport's failure; every failure
// closes the connection.
[[nodiscard]] Result<std::unique_ptr<BcConn>> DialBaichuan(const Context& ctx, const std::string& host, int port,
                                                           const std::string& user, const std::string& password);

// The active kinds of `channel` in an alarm push; none when the payload is
// not an alarm list or names no event of that channel. An empty Detection
// means nothing is active.
std::optional<Detection> ParseAlarmEvents(std::string_view payload, int channel);

struct BcWatchOptions {
  Duration read_limit = std::chrono::seconds(30);  // silence that ends the watch
  Duration keep_alive = std::chrono::seconds(10);
};
// Subscribes to alarm pushes and emits them (source "baichuan") until `ctx`
// ends (its error) or the session fails (a connection error "reolink
// events: ..."); a refused subscription is a RejectedError. Owns and closes
// the session.
[[nodiscard]] Status WatchBaichuanEvents(const Context& ctx, std::unique_ptr<BcConn> conn, int channel,
                                         const EmitFunc& emit, const BcWatchOptions& options = {});

// The declaration, then each line with a line feed.
std::string BcXmlText(std::initializer_list<std::string_view> lines);
// The channel extension: "<binaryData>1</binaryData>" only when `binary`.
std::string BcChannelExtension(int channel, bool binary);

// One IMA (DVI) ADPCM block: a 4-byte header (first sample, index 0), then
// two 4-bit codes a byte, the earlier in the low bits. 516 bytes for 1025 samples.
std::string AdpcmEncodeBlock(std::span<const std::int16_t> samples);

// An open talk session: 16 kHz mono IMA ADPCM in blocks of 1025 samples,
// every audio message carrying the one number taken after the configuration
// was accepted. Send from one task; Close once (the destructor closes too).
class BaichuanTalk final : public Talker {
 public:
  BaichuanTalk(std::unique_ptr<BcConn> conn, int channel, std::uint32_t audio_number);
  ~BaichuanTalk() override;
  int SampleRate() override { return 16000; }
  int ChunkSamples() override { return 1025; }
  [[nodiscard]] Status Send(const std::vector<std::int16_t>& samples) override;
  [[nodiscard]] Status Close() override;

 private:
  std::unique_ptr<BcConn> conn_;
  const int channel_;
  const std::uint32_t audio_number_;
  const std::string binary_extension_;  // encrypted once: it never changes
  std::jthread drain_;                  // reads and drops what the camera sends
  bool closed_ = false;
};

// Logs in and configures talk; `ctx` bounds the opening only. Failures read
// "reolink talk: ..."; a refused configuration wraps a RejectedError.
[[nodiscard]] Result<std::unique_ptr<Talker>> OpenBaichuanTalk(const Context& ctx, const std::string& host, int port,
                                                               const std::string& user, const std::string& password,
                                                               int channel);

}  // namespace orvane::control
