/*
 * Opens a two-way audio channel to a Foscam camera and streams 16-bit samples into it.
 * OpenFoscamTalk checks the login, dials and hands the connection to Opened, which sends a
 * preamble, offers the process's RSA public key and unwraps the AES session key from the reply.
 * With that key it logs in, reads the verdict and only then starts the thread that drains incoming
 * traffic. From there Send writes audio frames and Close says goodbye; both share one write lock.
 * Everything after the preamble travels in frames of a 12-byte head and a body.
 */
#include "internal/control/foscam_talk.hpp"

#include <array>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include "internal/base/address.hpp"
#include "internal/net/conn.hpp"

namespace orvane::control {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kKeyExchange = 600, kLogin = 4, kLoginReply = 20, kAudio = 6, kClose = 5;
// Checked before a body is allocated, so a bad length field cannot demand more than this.
constexpr std::size_t kMaxFrameBody = 4096;
constexpr std::size_t kChunkSamples = 480;
// A 4-byte head and 480 samples of 2 bytes: 4 + 960 = 964.
constexpr std::size_t kAudioPayload = 964;
constexpr std::size_t kEncryptedHead = 128;  // of each audio payload; the rest goes in clear
// Sent once per connection, the same whatever address was dialled. No HTTP answer is read: the
// next bytes from the camera must be a frame.
constexpr std::string_view kPreamble =
    "SERVERPUSH / HTTP/1.1\r\nHost: 127.0.0.1:88\r\nAccept:*/*\r\nConnection: Close\r\n\r\n";

// Appends little-endian, lowest byte first: 600 (0x258) becomes 58 02 00 00.
void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
// The caller makes sure that four bytes exist at the offset. The cast to unsigned char keeps a
// byte of 0x80 or more from sign-extending over the higher bytes.
std::uint32_t GetU32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Layout: command at 0, "FOSC" at 4, body length at 8, body from 12. The length excludes the head.
std::string Frame(std::uint32_t command, std::string_view body) {
  std::string f;
  f.reserve(12 + body.size());
  PutU32(f, command);
  f += "FOSC";
  PutU32(f, static_cast<std::uint32_t>(body.size()));
  f += body;
  return f;
}

// The process's key pair: modulus and private exponent, 64 big-endian bytes each.
struct KeyPair {
  std::string n, d;
};

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
struct CtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Pads with zeros on the left, so a small number still fills 64 bytes. The values passed here are
// all below 2^512: the modulus itself or results reduced by it.
std::string Bytes64(const BIGNUM* b) {
  std::string out(64, '\0');
  BN_bn2binpad(b, reinterpret_cast<unsigned char*>(out.data()), 64);
  return out;
}

// Takes two 256-bit primes, n = p*q, and d as the inverse of 65537 modulo (p-1)(q-1). An unlucky
// pair is dropped and a new one drawn, up to 100 times.
Result<KeyPair> MakeKeyPair() {
  std::unique_ptr<BN_CTX, CtxDeleter> bn(BN_CTX_new());
  Bn e(BN_new());
  if (!bn || !e || !BN_set_word(e.get(), 65537)) return Fail("could not make an RSA key");
  for (int attempt = 0; attempt < 100; ++attempt) {
    Bn p(BN_new()), q(BN_new()), n(BN_new()), p1(BN_new()), q1(BN_new()), phi(BN_new());
    if (!p || !q || !n || !p1 || !q1 || !phi) break;
    // Primes from OpenSSL's random source; its failure ends the attempt.
    if (!BN_generate_prime_ex(p.get(), 256, 0, nullptr, nullptr, nullptr) ||
        !BN_generate_prime_ex(q.get(), 256, 0, nullptr, nullptr, nullptr))
      return Fail("could not make an RSA key: no random primes");
    if (!BN_mul(n.get(), p.get(), q.get(), bn.get())) continue;
    // A modulus of exactly 512 bits has its top bit set, which the fixed 74-byte public key in
    // Opened depends on.
    if (BN_num_bits(n.get()) != 512 || BN_cmp(p.get(), q.get()) == 0) continue;
    if (!BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
        !BN_mul(phi.get(), p1.get(), q1.get(), bn.get()))
      continue;
    Bn d(BN_mod_inverse(nullptr, e.get(), phi.get(), bn.get()));
    if (!d) continue;  // 65537 shares a factor with (p-1)(q-1)
    return KeyPair{Bytes64(n.get()), Bytes64(d.get())};
  }
  return Fail("could not make an RSA key");
}

// Made once per process on first use; a failure is kept for every later caller.
const Result<KeyPair>& FoscKeyPair() {
  static const Result<KeyPair> pair = MakeKeyPair();
  return pair;
}

// (c ^ d) mod n as 64 big-endian bytes: raw RSA, as the cameras use it.
Result<std::string> RawRSA(std::string_view c, const KeyPair& key) {
  std::unique_ptr<BN_CTX, CtxDeleter> bn(BN_CTX_new());
  auto from = [](std::string_view b) {
    return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), nullptr));
  };
  Bn cb = from(c), n = from(key.n), d = from(key.d), p(BN_new());
  if (!bn || !cb || !n || !d || !p || !BN_mod_exp(p.get(), cb.get(), d.get(), n.get(), bn.get()))
    return Fail("unexpected session key");
  return Bytes64(p.get());
}

// AES-128-CBC over whole blocks with a fresh all-zero IV: every message
// starts the chain anew.
std::string Cbc(const std::array<unsigned char, 16>& key, std::string_view data, bool encrypt) {
  std::string out(data.size(), '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  const unsigned char iv[16] = {};
  int n = 0, m = 0;
  const bool ok = c && EVP_CipherInit_ex(c, EVP_aes_128_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) &&
                  EVP_CIPHER_CTX_set_padding(c, 0) &&
                  EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                                   reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) &&
                  EVP_CipherFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(c);
  if (!ok) out.assign(data.size(), '\0');  // cannot happen for whole blocks; never send clear text
  return out;
}

// A read may deliver fewer bytes than asked for, so it repeats until n have arrived. With n of 0
// it succeeds without reading, as for a frame without a body.
Status ReadFull(const Context& ctx, net::Conn& conn, std::string& out, std::size_t n) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ORVANE_TRY_ASSIGN(std::size_t k, conn.Read(ctx, std::span(reinterpret_cast<std::uint8_t*>(out.data()) + got, n - got)));
    got += k;
  }
  return {};
}

struct FoscFrame {
  std::uint32_t command = 0;
  std::string body;
};

Result<FoscFrame> ReadFoscFrame(const Context& ctx, net::Conn& conn) {
  std::string head;
  ORVANE_TRY(ReadFull(ctx, conn, head, 12));
  if (head.substr(4, 4) != "FOSC") return Fail("not a FOSC frame");
  const std::uint32_t length = GetU32(head, 8);
  if (length > kMaxFrameBody) return Fail(fmt::format("FOSC frame of {} bytes", length));
  FoscFrame f{.command = GetU32(head, 0)};
  ORVANE_TRY(ReadFull(ctx, conn, f.body, length));
  return f;
}

// 160 bytes: user at 0, password at 64 (each ends in a zero byte); byte 132 is 1 for a login.
std::string LoginBlock(const std::string& user, const std::string& pass, bool login) {
  std::string b(160, '\0');
  std::memcpy(b.data(), user.data(), user.size());
  std::memcpy(b.data() + 64, pass.data(), pass.size());
  if (login) b[132] = 1;
  return b;
}

class FoscamTalk final : public Talker {
 public:
  // Built after the key exchange but before the login, since the login message already needs the
  // session key.
  FoscamTalk(std::unique_ptr<net::Conn> conn, std::array<unsigned char, 16> key, std::string user, std::string pass)
      : conn_(std::move(conn)), key_(key), username_(std::move(user)), pass_(std::move(pass)) {}
  ~FoscamTalk() override { (void)Close(); }

  int SampleRate() override { return 8000; }
  int ChunkSamples() override { return static_cast<int>(kChunkSamples); }

  Status SendEncrypted(std::uint32_t command, std::string body) {
    // Rounds up to whole AES blocks with zero bytes: 17 becomes 32, while the 160-byte login block
    // stays as it is.
    body.resize((body.size() + 15) / 16 * 16, '\0');
    std::lock_guard lock(mu_);
    // The write runs on Background(), not on the opening's context, so this timeout is what bounds
    // it.
    conn_->SetWriteTimeout(5s);
    return conn_->Write(Background(), Frame(command, Cbc(key_, body, true)));
  }

  // The camera's own traffic after the login is read and dropped, so that
  // it never fills the socket; it ends with the connection.
  void StartDiscarding() {
    reader_ = std::jthread([conn = conn_.get()] {
      std::array<std::uint8_t, 4096> buf;
      while (conn->Read(Background(), buf)) {
      }
    });
  }

  // Cuts the samples into chunks of 480: 1000 samples go out as 480, 480 and 40. An empty vector
  // sends nothing. If a write fails, earlier chunks have already gone.
  Status Send(const std::vector<std::int16_t>& samples) override {
    for (std::size_t at = 0; at < samples.size(); at += kChunkSamples) {
      const std::size_t n = std::min(kChunkSamples, samples.size() - at);
      std::string payload(kAudioPayload, '\0');
      const std::size_t bytes = 2 * n;
      // The count of sample bytes, little-endian: 960 for a full chunk (C0 03), 80 for one of 40
      // samples. The payload keeps its full size, with zeros after the last sample.
      payload[0] = static_cast<char>(bytes & 0xff);
      payload[1] = static_cast<char>(bytes >> 8);
      for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::uint16_t>(samples[at + i]);
        payload[4 + 2 * i] = static_cast<char>(v & 0xff);
        payload[5 + 2 * i] = static_cast<char>(v >> 8);
      }
      std::string frame = Frame(kAudio, payload);
      const std::string head = Cbc(key_, std::string_view(payload).substr(0, kEncryptedHead), true);
      // Replaces the clear bytes just after the 12-byte head. The cipher text has the same length,
      // so the length field stays right; it covers the 4-byte count and the first 62 samples.
      frame.replace(12, kEncryptedHead, head);
      std::lock_guard lock(mu_);
      conn_->SetWriteTimeout(5s);
      ORVANE_TRY(conn_->Write(Background(), frame));
    }
    return {};
  }

  // Ends a channel whose opening failed: no close message, the connection shut.
  void Abort() {
    {
      // Makes the later Close from the destructor return at once.
      std::lock_guard lock(close_mu_);
      closed_ = true;
    }
    conn_->Close();
  }

  Status Close() override {
    {
      std::lock_guard lock(close_mu_);
      // A repeated call, such as the destructor's after an explicit Close, sends nothing.
      if (closed_) return {};
      closed_ = true;
    }
    (void)SendEncrypted(kClose, LoginBlock(username_, pass_, false));
    // Must come before the join: the reader leaves its loop only when a read fails.
    conn_->Close();
    if (reader_.joinable()) reader_.join();
    return {};
  }

 private:
  std::unique_ptr<net::Conn> conn_;
  std::array<unsigned char, 16> key_;
  std::string username_, pass_;  // kept for the close message
  std::mutex mu_;                // held for every write: frames never interleave
  std::mutex close_mu_;
  bool closed_ = false;
  std::jthread reader_;  // last: joined before the connection goes
};

Result<std::unique_ptr<Talker>> Opened(const Context& ctx, std::unique_ptr<net::Conn> conn, const KeyPair& key,
                                       const std::string& username, const std::string& password) {
  // Stays valid after conn is moved into the talk object, because the connection itself does not
  // move.
  net::Conn& c = *conn;
  ORVANE_TRY(c.Write(ctx, kPreamble));
  const std::string public_key =
      [&] {
        // The explicit length of 3 keeps the zero byte inside the exponent, where a plain literal
        // would end.
        const std::string inner = DerInteger(key.n) + DerInteger(std::string("\x01\x00\x01", 3));
        return std::string{'\x30', static_cast<char>(inner.size())} + inner;
      }();
  // The modulus takes 2 + 65 bytes, with a zero before its high bit, and the exponent 2 + 3. Those
  // 72 plus the 2-byte sequence head make 74.
  if (public_key.size() != 74) return Fail("unexpected public key size");
  std::string exchange;
  PutU32(exchange, 0);
  PutU32(exchange, 74);
  exchange += std::string("\x01\x00\x55\xaa", 4);
  exchange += public_key;
  ORVANE_TRY(c.Write(ctx, Frame(kKeyExchange, exchange)));

  ORVANE_TRY_ASSIGN(FoscFrame reply, ReadFoscFrame(ctx, c));
  if (reply.command != kKeyExchange || reply.body.size() != 64)
    return Fail(fmt::format("unexpected key exchange reply (command {:#x}, {} bytes)", reply.command, reply.body.size()));
  ORVANE_TRY_ASSIGN(const std::string p, RawRSA(reply.body, key));
  // The decrypted block holds the key length at 4 and the key itself at 12 to 27.
  if (GetU32(p, 4) != 16) return Fail("unexpected session key");
  std::array<unsigned char, 16> session{};
  std::memcpy(session.data(), p.data() + 12, 16);

  auto talk = std::make_unique<FoscamTalk>(std::move(conn), session, username, password);
  // From here on, failures go through this helper: a plain return would let the destructor send a
  // close message.
  auto fail = [&](Error err) {
    talk->Abort();
    return Fail(std::move(err));
  };
  if (auto st = talk->SendEncrypted(kLogin, LoginBlock(username, password, true)); !st) return fail(st.error());
  auto login = ReadFoscFrame(ctx, c);
  if (!login) return fail(login.error());
  // The body must be whole, non-empty AES blocks, as Cbc needs and as the result field read below
  // requires.
  if (login->command != kLoginReply || login->body.size() < 16 || login->body.size() % 16 != 0)
    return fail(NewError(fmt::format("unexpected talk-open reply (command {:#x})", login->command)));
  const auto result = static_cast<std::int32_t>(GetU32(Cbc(session, login->body, false), 0));
  if (result != 0) return fail(RejectedError(fmt::format("the camera refused talk (result {})", result)));
  talk->StartDiscarding();
  return std::unique_ptr<Talker>(std::move(talk));
}

}  // namespace

// DER INTEGER of an unsigned big-endian number: leading zeros go, and one returns if the top bit
// is set, which would otherwise mean negative. So 80 becomes 02 02 00 80, and empty input encodes
// zero.
std::string DerInteger(std::string_view b) {
  while (!b.empty() && b.front() == '\0') b.remove_prefix(1);
  std::string v = b.empty() ? std::string(1, '\0') : std::string(b);
  if (static_cast<unsigned char>(v.front()) & 0x80) v.insert(v.begin(), '\0');
  std::string out = "\x02";
  if (v.size() < 128) {
    out += static_cast<char>(v.size());
  } else {
    std::string len;
    // Long form, a count byte and then the length, highest byte first: 300 gives 82 01 2C.
    for (std::size_t n = v.size(); n > 0; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xff));
    out += static_cast<char>(0x80 + len.size());
    out += len;
  }
  return out + v;
}

Result<std::unique_ptr<Talker>> OpenFoscamTalk(const Context& ctx, const std::string& host, int port,
                                               const std::string& username, const std::string& password) {
  // LoginBlock copies without checking into 64-byte fields, so 63 leaves room for the closing
  // zero.
  if (username.size() > 63 || password.size() > 63)
    return Fail(RejectedError("Foscam talk needs a username and password of at most 63 bytes"));
  const auto& key = FoscKeyPair();
  if (!key) return Fail(key.error());
  ORVANE_TRY_ASSIGN(auto conn, net::Dial(ctx, JoinHostPort(host, std::to_string(port)), {.timeout = 10s}));
  // One limit for the whole opening exchange; the channel itself lives on
  // whatever context opened it.
  auto [opening, cancel] = WithTimeout(ctx, 10s);
  // Opened owns the connection and closes it on every failure.
  auto talk = Opened(opening, std::move(conn), *key, username, password);
  if (!talk) return Fail(Wrap(talk.error(), "foscam talk"));
  return talk;
}

}  // namespace orvane::control
