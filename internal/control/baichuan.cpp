/*
 * Speaks the cameras' binary Baichuan protocol over TCP: login, alarm events and talk-back audio.
 * DialBaichuan exchanges a hello for a nonce, logs in with hashes made from it and returns a
 * BcConn, whose key encrypts what Send writes and decrypts what Payload returns.
 * WatchBaichuanEvents and BaichuanTalk each take over such a connection and run one helper thread
 * beside it. Writes and message numbers share a mutex, while reads have none, so only one thread
 * at a time may read a connection.
 */
#include "internal/control/baichuan.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/base/crypto.hpp"
#include "internal/base/scope_guard.hpp"
#include "internal/base/text.hpp"
#include "internal/control/toolkit.hpp"
#include "internal/control/xml.hpp"
#include "internal/net/conn.hpp"

namespace orvane::control {
namespace {

using namespace std::chrono_literals;

// Fixed by the cameras, the same for every one: the XOR table of the hello
// reply and the login text, and the AES-CFB initial vector of every session.
// Test copies live apart on purpose (baichuan_test.cpp, the fake camera).
constexpr std::array<std::uint8_t, 8> kObscureTable = {0x1F, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0xFF};
constexpr std::string_view kInitialVector = "0123456789abcdef";

constexpr std::uint8_t kMagic[4] = {0xF0, 0xDE, 0xBC, 0x0A};
constexpr Duration kLoginLimit = 10s;
constexpr Duration kWriteLimit = 5s;
// Counts messages, not seconds: how many unrelated ones ReadBCReply skips before giving up.
constexpr int kMaxReplyWait = 50;

// Numbers go out least significant byte first whatever the host's order: 0x01020304 becomes 04 03
// 02 01.
void Put32(std::string& out, std::uint32_t v) {
  const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  out.append(b, 4);
}
void Put16(std::string& out, std::uint16_t v) {
  const char b[2] = {char(v), char(v >> 8)};
  out.append(b, 2);
}
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t Get16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

// Builds the 20 bytes that each message starts with: magic, id, length, number, then status and
// class of two bytes each. Modern messages need four more for the offset, which BcMessage adds.
std::string Header(std::uint32_t id, std::uint32_t length, std::uint32_t number, std::uint16_t status,
                   std::uint16_t cls) {
  std::string h(reinterpret_cast<const char*>(kMagic), 4);
  Put32(h, id);
  Put32(h, length);
  Put32(h, number);
  Put16(h, status);
  Put16(h, cls);
  return h;
}

// CFB works as a stream, so the output is as long as the input and needs no padding. Each call
// starts again from the initial vector, so a piece must be decrypted from the same starting point
// at which it was encrypted.
std::string Cfb(std::string_view key, std::string_view data, bool encrypt) {
  if (data.empty() || key.size() != 16) return std::string(data);
  std::string out(data.size(), '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = c != nullptr &&
            EVP_CipherInit_ex(c, EVP_aes_128_cfb128(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                              reinterpret_cast<const unsigned char*>(kInitialVector.data()), encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                             reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::string(data);  // cannot happen with a 16-byte key; fail open as the empty key does
  return out;
}

// Reads a session's connection through a buffer, so a header and a small
// body cost one system call between them.
class ConnSource final : public BcSource {
 public:
  explicit ConnSource(net::Conn& conn) : conn_(conn) {}
  // The context is borrowed: it must stay alive until another one, or null, is set.
  void SetContext(const Context* ctx) { ctx_ = ctx; }
  Status ReadFull(std::span<std::uint8_t> out) override {
    const Context background;
    const Context& ctx = ctx_ != nullptr ? *ctx_ : background;
    std::size_t done = 0;
    while (done < out.size()) {
      // Buffered bytes go first; reading from the connection while some are left would put the
      // stream out of order.
      if (pos_ < end_) {
        const std::size_t n = std::min(end_ - pos_, out.size() - done);
        std::memcpy(out.data() + done, buf_.data() + pos_, n);
        pos_ += n;
        done += n;
        continue;
      }
      const std::size_t want = out.size() - done;
      // With 500 bytes buffered and a body of 100000, the 500 are copied, then reads go directly
      // into the body until fewer than 16384 bytes are missing; the rest comes through the buffer.
      if (want >= buf_.size()) {  // large bodies go straight to their place
        ORVANE_TRY_ASSIGN(std::size_t n, conn_.Read(ctx, out.subspan(done)));
        done += n;
        continue;
      }
      // Asks for a full buffer, not just the missing bytes, so the start of the next message may
      // come along. Those bytes live only here, and dropping this object loses them.
      ORVANE_TRY_ASSIGN(std::size_t n, conn_.Read(ctx, std::span(buf_)));
      pos_ = 0;
      end_ = n;
    }
    return {};
  }

 private:
  net::Conn& conn_;
  const Context* ctx_ = nullptr;
  std::array<std::uint8_t, 16 << 10> buf_;
  // Bytes from pos_ up to end_ have been read but not yet handed out; equal values mean an empty
  // buffer.
  std::size_t pos_ = 0, end_ = 0;
};

}  // namespace

// Held through a pointer, so the buffer can pass from the login to the session without being
// copied. It refers to the connection object, not to the pointer that owns it, so moving that
// pointer is harmless.
struct BcConn::Reader {
  explicit Reader(net::Conn& c) : source(c) {}
  ConnSource source;
};

std::string Md5Upper(std::string_view text) {
  const std::string d = crypto::Md5(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would give a negative index into kHex. A 16-byte
  // digest becomes 32 characters.
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string BcCFB(std::string_view key, std::string_view data) { return Cfb(key, data, true); }
std::string BcCFBDecrypt(std::string_view key, std::string_view data) { return Cfb(key, data, false); }

// XOR with a repeating table undoes itself, so the same call hides the login text and reveals the
// hello reply. The table starts at its first entry on each call, so data must be passed whole, not
// in pieces.
std::string BcObscure(std::string_view data) {
  std::string out(data);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = char(std::uint8_t(out[i]) ^ kObscureTable[i % 8]);
  return out;
}

// Reads 20 bytes first, because only the class in them tells whether the 4-byte offset follows. On
// an error f may be partly filled, and the stream may stand in the middle of a message.
Status ReadBCFrameInto(BcSource& source, BcFrame& f) {
  std::array<std::uint8_t, 24> h;
  ORVANE_TRY(source.ReadFull(std::span(h.data(), 20)));
  if (std::memcmp(h.data(), kMagic, 4) != 0) return std::unexpected(NewError("baichuan: bad magic"));
  f.id = Get32(&h[4]);
  const std::uint32_t length = Get32(&h[8]);
  f.number = Get32(&h[12]);
  f.status = Get16(&h[16]);
  f.cls = Get16(&h[18]);
  f.offset = 0;
  if (f.cls != kBcClassLegacy && f.cls != kBcClassModern20) {
    ORVANE_TRY(source.ReadFull(std::span(h.data() + 20, 4)));
    f.offset = Get32(&h[20]);
  }
  // Checked before the resize, so that a corrupt length cannot cause a huge allocation.
  if (length > kBcMaxBodyBytes) return std::unexpected(NewError(fmt::format("baichuan: frame of {} bytes", length)));
  f.body.resize(length);  // keeps the capacity of earlier messages
  return source.ReadFull(std::span(reinterpret_cast<std::uint8_t*>(f.body.data()), f.body.size()));
}

Result<BcFrame> ReadBCFrame(BcSource& source) {
  BcFrame f;
  ORVANE_TRY(ReadBCFrameInto(source, f));
  return f;
}

// Messages that do not match in both id and number are dropped, not queued. Pushes that arrive
// while a caller waits here are therefore lost to it.
Result<BcFrame> ReadBCReply(BcSource& source, std::uint32_t id, std::uint32_t number) {
  for (int i = 0; i < kMaxReplyWait; ++i) {
    ORVANE_TRY_ASSIGN(BcFrame f, ReadBCFrame(source));
    if (f.id == id && f.number == number) return f;
  }
  return std::unexpected(NewError("baichuan: no reply"));
}

// The length covers extension and payload together, and the offset is the size of the extension,
// which is where the payload starts. With 100 and 40 bytes they are 140 and 100. Both parts must
// already be encrypted if the session needs it.
std::string BcMessage(std::uint32_t id, std::uint32_t number, std::string_view extension, std::string_view payload) {
  std::string m = Header(id, static_cast<std::uint32_t>(extension.size() + payload.size()), number, 0, kBcClassModern);
  Put32(m, static_cast<std::uint32_t>(extension.size()));
  m += extension;
  m += payload;
  return m;
}

// The reader is built from *conn_, so conn_ has to be declared before reader_ in the class.
BcConn::BcConn(std::unique_ptr<net::Conn> conn, std::string key, std::uint32_t number)
    : conn_(std::move(conn)), reader_(std::make_unique<Reader>(*conn_)), key_(std::move(key)), number_(number) {
  conn_->SetWriteTimeout(kWriteLimit);
}

BcConn::BcConn(std::unique_ptr<net::Conn> conn, std::unique_ptr<Reader> reader, std::string key,
               std::uint32_t number)
    : conn_(std::move(conn)), reader_(std::move(reader)), key_(std::move(key)), number_(number) {
  // The login context ends when DialBaichuan returns; the reader must let go of it before the
  // session reads.
  reader_->source.SetContext(nullptr);
  conn_->SetWriteTimeout(kWriteLimit);
}

BcConn::~BcConn() { conn_->Close(); }

// Number and write share one lock, so messages leave in the order of their numbers even with a
// keep-alive thread sending too. The two parts are encrypted separately, each from the initial
// vector, so that the receiver can decrypt the payload alone. The returned number identifies the
// reply.
std::uint32_t BcConn::Send(std::uint32_t id, std::string_view extension, std::string_view payload) {
  std::lock_guard lock(mu_);
  const std::uint32_t n = ++number_;
  const std::string m = BcMessage(id, n, BcCFB(key_, extension), BcCFB(key_, payload));
  (void)conn_->Write(Context(), m);  // a failed write shows in the next read
  return n;
}

Status BcConn::WriteLocked(std::string_view message) {
  std::lock_guard lock(mu_);
  return conn_->Write(Context(), message);
}

// Reserves a number for a series of messages that the caller builds itself, as the talk audio
// does.
std::uint32_t BcConn::NextNumber() {
  std::lock_guard lock(mu_);
  return ++number_;
}

// Cuts off the extension by the offset and decrypts the rest. An offset beyond the body is
// ignored, and the whole body is taken as payload.
std::string BcConn::Payload(const BcFrame& frame) const {
  std::string_view body = frame.body;
  if (frame.offset != 0 && body.size() >= frame.offset) body.remove_prefix(frame.offset);
  return BcCFBDecrypt(key_, body);
}

Result<BcFrame> BcConn::ReadFrame(Duration limit) {
  conn_->SetReadTimeout(limit);
  return ReadBCFrame(reader_->source);
}

// Lets a caller reuse one frame, whose body keeps its capacity from message to message.
Status BcConn::ReadFrameInto(Duration limit, BcFrame& frame) {
  conn_->SetReadTimeout(limit);
  return ReadBCFrameInto(reader_->source, frame);
}

Result<BcFrame> BcConn::ReadReply(std::uint32_t id, std::uint32_t number, Duration limit) {
  conn_->SetReadTimeout(limit);
  return ReadBCReply(reader_->source, id, number);
}

void BcConn::Close() { conn_->Close(); }

// The order is fixed: hello, nonce, login, then the encrypted session. Hello and login go out
// under number 0 and are only obscured or plain, because the session key depends on the nonce.
Result<std::unique_ptr<BcConn>> DialBaichuan(const Context& ctx, const std::string& host, int port,
                                             const std::string& user, const std::string& password) {
  const std::string address =
      host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  ORVANE_TRY_ASSIGN(std::unique_ptr<net::Conn> conn, net::Dial(ctx, address, {.timeout = kLoginLimit}));
  // From here the login has its own limit; the caller's context is not watched.
  auto login = WithTimeout(Context(), kLoginLimit);
  const Context& login_ctx = login.first;
  ScopeGuard end_login([&login] { login.second(); });
  auto reader = std::make_unique<BcConn::Reader>(*conn);
  ConnSource& source = reader->source;
  source.SetContext(&login_ctx);
  // Holds conn by reference, so it must not be called after conn has moved into the BcConn below.
  auto fail = [&conn](const Error& err) -> Result<std::unique_ptr<BcConn>> {
    conn->Close();
    return std::unexpected(err);
  };

  if (auto st = conn->Write(login_ctx, Header(kBcLogin, 0, 0, 0xDC12, kBcClassLegacy)); !st) return fail(st.error());
  auto hello = ReadBCReply(source, kBcLogin, 0);
  if (!hello) return fail(hello.error());
  const std::string text = BcObscure(hello->body);
  const auto open = text.find("<nonce>");
  const auto close = text.find("</nonce>");
  // 7 is the length of "<nonce>". The test also refuses a closing tag that comes before the end of
  // the opening one, where the length below would wrap around.
  if (open == std::string::npos || close == std::string::npos || close < open + 7)
    return fail(NewError("no nonce in the version-detect reply"));
  const std::string nonce = text.substr(open + 7, close - open - 7);

  const std::string login_text = BcObscure(BcXmlText({
      "<body>",
      "<LoginUser version=\"1.1\">",
      "<userName>" + Md5Upper(user + nonce).substr(0, 31) + "</userName>",
      "<password>" + Md5Upper(password + nonce).substr(0, 31) + "</password>",
      "<userVer>1</userVer>",
      "</LoginUser>",
      "<LoginNet version=\"1.1\">",
      "<type>LAN</type>",
      "<udpPort>0</udpPort>",
      "</LoginNet>",
      "</body>",
  }));
  if (auto st = conn->Write(login_ctx, BcMessage(kBcLogin, 0, "", login_text)); !st) return fail(st.error());
  auto reply = ReadBCReply(source, kBcLogin, 0);
  if (!reply) return fail(reply.error());
  // ErrRejected is kept apart from the connection errors, so a caller can tell refused credentials
  // from a failed link.
  if (reply->status != 200) return fail(ErrRejected);

  // The reader goes on into the session: its buffer may already hold what
  // the camera sent right after the reply.
  auto c = std::make_unique<BcConn>(std::move(conn), std::move(reader), Md5Upper(nonce + "-" + password).substr(0, 16),
                                    1);
  const std::string name = "<userName>" + XmlEscape(user) + "</userName>";
  // Neither message waits for its answer. Replies to them turn up in the session's later reads,
  // where readers skip them by id. The session starts from number 1, so this one carries 2.
  c->Send(kBcAbilities, BcXmlText({"<Extension version=\"1.1\">", name,
                               "<token>system, network, alarm, record, video, image</token>", "</Extension>"}),
          "");
  c->Send(kBcUserName, BcXmlText({"<Extension version=\"1.1\">", name, "</Extension>"}), "");
  return c;
}

// The views may point to temporaries of the call; they are copied here, before those end.
std::string BcXmlText(std::initializer_list<std::string_view> lines) {
  std::string out(kBcXmlDeclaration);
  for (auto l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// Names the channel a message is meant for; binary marks a payload that is raw data instead of
// XML, as with talk audio.
std::string BcChannelExtension(int channel, bool binary) {
  std::string out(kBcXmlDeclaration);
  out += "<Extension version=\"1.1\">\n";
  if (binary) out += "<binaryData>1</binaryData>\n";
  out += fmt::format("<channelId>{}</channelId>\n", channel);
  out += "</Extension>\n";
  return out;
}

// No value means the message says nothing of this channel. A value without kinds means the channel
// is listed with nothing detected, which the caller still passes on. The first event of the
// channel decides.
std::optional<Detection> ParseAlarmEvents(std::string_view payload, int channel) {
  auto root = ReadXml(payload);
  if (!root) return std::nullopt;
  // The list may be the root itself or lie deeper in the document.
  const XmlNode* list = root->Name.Local == "AlarmEventList" ? &*root : Descendant(*root, "AlarmEventList");
  if (list == nullptr) return std::nullopt;
  const std::string want = std::to_string(channel);
  for (const XmlNode* ev : list->ChildrenNamed("AlarmEvent")) {
    const XmlNode* ch = ev->Child("channelId");
    if (ch == nullptr || ch->TrimmedText() != want) continue;
    Detection d;
    auto parts = [](const XmlNode* n) {
      std::vector<std::string> out;
      if (n == nullptr) return out;
      const std::string text = n->TrimmedText();
      std::size_t start = 0;
      // "MD, people" gives "MD" and "people". Without a comma the last piece runs to the end of
      // the text, so an empty element gives one empty piece.
      for (;;) {
        const auto comma = text.find(',', start);
        out.emplace_back(TrimSpace(std::string_view(text).substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return out;
    };
    for (const auto& p : parts(ev->Child("status")))
      if (EqualFold(p, "MD")) d.kinds["motion"] = true;
    for (const auto& p : parts(ev->Child("AItype")))
      if (auto kind = KindOf(p); !kind.empty()) d.kinds[kind] = true;
    return d;
  }
  return std::nullopt;
}

// Runs until the context is cancelled, a read fails or the camera refuses the subscription; it has
// no successful end. emit is called on the caller's thread, so a slow one delays the next read.
Status WatchBaichuanEvents(const Context& ctx, std::unique_ptr<BcConn> conn, int channel, const EmitFunc& emit,
                           const BcWatchOptions& options) {
  BcConn& c = *conn;
  // ReadFrame does not watch the context; closing the connection is what makes a blocked read
  // return on cancellation.
  CancelRegistration on_cancel = ctx.OnCancel([&c] { c.Close(); });
  auto [alive_ctx, stop_alive_fn] = WithCancel(Context());
  CancelFunc stop_alive = stop_alive_fn;
  // Uses its own context, so that it can be stopped on every way out, not only on cancellation.
  // The thread refers to c and must be joined before the connection is destroyed.
  std::jthread keep_alive([&c, ctx = alive_ctx, every = options.keep_alive] {
    while (ctx.Wait(every)) c.Send(kBcKeepAlive, "", "");
  });
  // Every way out: keep-alive stopped and joined, hook removed, connection closed.
  ScopeGuard done([&] {
    // The stop must come before the join: the thread waits on its own context, and joining first
    // would block for good.
    stop_alive();
    if (keep_alive.joinable()) keep_alive.join();
    on_cancel.Release();
    c.Close();
  });

  const std::uint32_t subscription = c.Send(kBcAlarmSubscribe, "", "");
  for (;;) {
    auto f = c.ReadFrame(options.read_limit);
    // Tested before the read result, because cancelling closes the connection and the read then
    // fails; the caller should see the cancellation, not a connection error.
    if (ctx.Done()) return ctx.Err();
    if (!f) return std::unexpected(ConnectionError(Wrap(f.error(), "reolink events")));
    // Matching the number as well limits this to the answer to our own request. A status of 200
    // needs no action, and the loop goes on.
    if (f->id == kBcAlarmSubscribe && f->number == subscription && f->status != 200)
      return std::unexpected(RejectedError(fmt::format("the camera refused alarm events (status {})", f->status)));
    if (f->id == kBcAlarmPush)
      if (auto d = ParseAlarmEvents(c.Payload(*f), channel)) emit("baichuan", *d);
  }
}

// ---- talk

std::string AdpcmEncodeBlock(std::span<const std::int16_t> samples) {
  static constexpr int kSteps[89] = {
      7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
      31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
      130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
      544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
      2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
      9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
  static constexpr int kIndexMoves[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};
  std::string out;
  if (samples.empty()) return out;
  out.reserve(4 + samples.size() / 2 + 1);
  Put16(out, static_cast<std::uint16_t>(samples[0]));
  out += '\0';
  out += '\0';
  int predictor = samples[0];
  int index = 0;
  int pending = -1;  // a low nibble waiting for its high one
  for (std::size_t i = 1; i < samples.size(); ++i) {
    int diff = samples[i] - predictor;
    int code = 0;
    if (diff < 0) {
      code = 8;
      diff = -diff;
    }
    const int step = kSteps[index];
    // Starts at an eighth of the step, and adds the same parts that the bits of the code stand
    // for. That sum is what a decoder works out from the code.
    int v = step >> 3;
    if (diff >= step) {
      code |= 4;
      diff -= step;
      v += step;
    }
    if (diff >= step >> 1) {
      code |= 2;
      diff -= step >> 1;
      v += step >> 1;
    }
    if (diff >= step >> 2) {
      code |= 1;
      v += step >> 2;
    }
    // Follows the decoded value, not the real sample, so rounding errors are corrected by the next
    // code instead of adding up.
    predictor += (code & 8) ? -v : v;
    predictor = std::clamp(predictor, -32768, 32767);
    index = std::clamp(index + kIndexMoves[code], 0, 88);
    if (pending < 0) {
      pending = code;
    } else {
      // The earlier sample sits in the low four bits: codes 6 and 9 make the byte 0x96.
      out += char(pending | code << 4);
      pending = -1;
    }
  }
  if (pending >= 0) out += char(pending);
  return out;
}

// conn_ must be initialised before binary_extension_, which uses its key. The extension is the
// same for each audio message, so it is encrypted once here.
BaichuanTalk::BaichuanTalk(std::unique_ptr<BcConn> conn, int channel, std::uint32_t audio_number)
    : conn_(std::move(conn)),
      channel_(channel),
      audio_number_(audio_number),
      binary_extension_(BcCFB(conn_->key(), BcChannelExtension(channel, true))) {
  // The camera answers audio with messages nobody needs; reading them keeps
  // its send buffer from filling and stalling the session.
  drain_ = std::jthread([c = conn_.get()] {
    // Ends at the first failed read, which Close brings about by closing the connection.
    while (c->ReadFrame(Duration::zero())) {
    }
  });
}

BaichuanTalk::~BaichuanTalk() {
  if (!closed_) (void)Close();
}

// Splits the samples into chunks of 1025 and fills the last one with silence: 3000 samples make
// three chunks, the last with 950 samples and 75 zeros. Chunks are written without pacing, and the
// first failed write ends the call.
Status BaichuanTalk::Send(const std::vector<std::int16_t>& samples) {
  constexpr std::size_t kChunk = 1025;
  std::vector<std::int16_t> chunk(kChunk);
  for (std::size_t at = 0; at < samples.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, samples.size() - at);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, chunk.begin());
    std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(n), chunk.end(), 0);
    // 1025 samples give a 516-byte block: 4 bytes of header and 512 bytes holding 1024 codes. The
    // size fields are then 520 and the last number is 256.
    const std::string block = AdpcmEncodeBlock(chunk);
    const auto len = static_cast<std::uint16_t>(block.size());
    std::string packet = "01wb";
    Put16(packet, len + 4);
    Put16(packet, len + 4);
    Put16(packet, 0x0100);
    Put16(packet, static_cast<std::uint16_t>((len - 4) / 2));
    packet += block;
    // Rounds up to a multiple of 8; the usual 12 + 516 = 528 bytes already are one.
    packet.resize((packet.size() + 7) / 8 * 8, '\0');
    if (auto st = conn_->WriteLocked(BcMessage(kBcTalkAudio, audio_number_, binary_extension_, packet)); !st)
      return st;
  }
  return {};
}

// Set closed_ first, so a later call, also from the destructor, does nothing. The connection must
// be closed before the join, because the drain thread may be blocked in a read.
Status BaichuanTalk::Close() {
  if (closed_) return {};
  closed_ = true;
  conn_->Send(kBcTalkStop, BcChannelExtension(channel_, false), "");
  // Give the camera a moment to take the stop before the connection goes.
  std::this_thread::sleep_for(100ms);
  conn_->Close();
  if (drain_.joinable()) drain_.join();
  return {};
}

// The reply is read here, before BaichuanTalk exists, because its drain thread then takes over the
// reading. The channel is named both in the extension and in the settings.
Result<std::unique_ptr<Talker>> OpenBaichuanTalk(const Context& ctx, const std::string& host, int port,
                                                 const std::string& user, const std::string& password, int channel) {
  auto dialed = DialBaichuan(ctx, host, port, user, password);
  if (!dialed) return std::unexpected(Wrap(dialed.error(), "reolink talk"));
  std::unique_ptr<BcConn> c = std::move(*dialed);
  const std::uint32_t n = c->Send(kBcTalkConfig, BcChannelExtension(channel, false),
                                  BcXmlText({
                                      "<body>",
                                      "<TalkConfig version=\"1.1\">",
                                      fmt::format("<channelId>{}</channelId>", channel),
                                      "<duplex>FDX</duplex>",
                                      "<audioStreamMode>followVideoStream</audioStreamMode>",
                                      "<audioConfig>",
                                      "<priority>0</priority>",
                                      "<audioType>adpcm</audioType>",
                                      "<sampleRate>16000</sampleRate>",
                                      "<samplePrecision>16</samplePrecision>",
                                      "<lengthPerEncoder>1024</lengthPerEncoder>",
                                      "<soundTrack>mono</soundTrack>",
                                      "</audioConfig>",
                                      "</TalkConfig>",
                                      "</body>",
                                  }));
  auto reply = c->ReadReply(kBcTalkConfig, n, kLoginLimit);
  if (!reply) {
    c->Close();
    return std::unexpected(Wrap(reply.error(), "reolink talk"));
  }
  if (reply->status != 200) {
    c->Close();
    return std::unexpected(
        Wrap(RejectedError(fmt::format("the camera refused talk (status {})", reply->status)), "reolink talk"));
  }
  // One number serves the whole talk: each audio message carries it, unlike those of Send, which
  // count up.
  const std::uint32_t audio = c->NextNumber();
  return std::unique_ptr<Talker>(std::make_unique<BaichuanTalk>(std::move(c), channel, audio));
}

}  // namespace orvane::control
