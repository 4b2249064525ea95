/*
 * Tests the TLS contexts mostly through real handshakes, with the openssl command line at the far
 * end: s_client calls our Server, and Connect calls an s_server with one of our client contexts.
 * What s_client prints is searched for protocol, suite and certificate, while Connect returns such
 * facts as fields. The certificates are made during the test in temporary directories. The camera
 * suite list and CheckPin are also checked directly, without a connection.
 */
#include "internal/tlsutil/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "internal/tlsutil/certificate.hpp"
#include "internal/tlsutil/current.hpp"
#include "internal/tlsutil/fingerprint.hpp"
#include "internal/tlsutil/peer_testing.hpp"

namespace orvane::tlsutil {
namespace {

using peer::StartSServer;
using peer::Connect;
using peer::FreePort;
using peer::RunCommand;
using peer::Server;
using peer::TempDir;

// `openssl s_client` toward our server with extra options; stdin is empty,
// so it ends right after the handshake.
peer::RunResult SClient(int port, std::vector<std::string> options) {
  std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), options.begin(), options.end());
  return RunCommand(argv);
}

// The fingerprint of the certificate s_client printed, as openssl reads it.
std::string ServedFingerprint(const std::string& s_client_output) {
  // The whole output goes in as it is: openssl x509 skips the text before the PEM block.
  auto r = RunCommand({"openssl", "x509", "-noout", "-fingerprint", "-sha256"}, s_client_output);
  // openssl prints a label, "=" and the colon-separated upper-case pairs, so the part after "="
  // compares directly with Fingerprint.
  const auto at = r.output.find('=');
  // This text equals no fingerprint, so the caller's comparison fails and shows what openssl said.
  if (r.status != 0 || at == std::string::npos) return "no certificate: " + r.output;
  std::string fp = r.output.substr(at + 1);
  while (!fp.empty() && fp.back() == '\n') fp.pop_back();
  return fp;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ServerConfig, RefusesOldTLSAndServesTheCertificateInForce) {
  TempDir a, b;
  auto first = Load("", "", a.path(), {});
  auto second = Load("", "", b.path(), {});
  ASSERT_TRUE(first && second);
  // Declared before the context and the server, hence destroyed after them: the context keeps a
  // bare pointer to it.
  Current current(*first);
  auto ctx = ServerConfig(current);
  ASSERT_TRUE(ctx) << ctx.error().what();
  Server server(ctx->get());

  // A client that would take TLS 1.1 (its own security level lowered, so the
  // refusal is the server's).
  auto old = SClient(server.port(), {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  EXPECT_NE(old.status, 0) << old.output;
  EXPECT_TRUE(Has(old.output, "alert protocol version")) << old.output;

  // TLS 1.2 with a CBC suite only: not one of ours.
  auto cbc = SClient(server.port(), {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"});
  // The client is held to TLS 1.2 because -cipher does not limit TLS 1.3 suites, and a TLS 1.3
  // handshake would succeed.
  EXPECT_NE(cbc.status, 0) << cbc.output;

  auto tls12 = SClient(server.port(), {"-tls1_2"});
  ASSERT_EQ(tls12.status, 0) << tls12.output;
  EXPECT_TRUE(Has(tls12.output, "Protocol  : TLSv1.2")) << tls12.output;
  EXPECT_TRUE(Has(tls12.output, "Cipher    : ECDHE-ECDSA-AES128-GCM-SHA256")) << tls12.output;
  EXPECT_EQ(ServedFingerprint(tls12.output), first->Fingerprint);

  // The server's order wins over the client's.
  auto chacha_first = SClient(
      server.port(), {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384"});
  // The client names ChaCha20 first, but in kServerCiphers AES256-GCM with ECDSA comes third and
  // ChaCha20 with ECDSA fifth, so AES256-GCM is chosen.
  ASSERT_EQ(chacha_first.status, 0) << chacha_first.output;
  EXPECT_TRUE(Has(chacha_first.output, "Cipher    : ECDHE-ECDSA-AES256-GCM-SHA384")) << chacha_first.output;

  auto tls13 = SClient(server.port(), {"-tls1_3"});
  ASSERT_EQ(tls13.status, 0) << tls13.output;
  EXPECT_TRUE(Has(tls13.output, "New, TLSv1.3")) << tls13.output;

  // A new certificate, no restart: the next handshake presents it.
  current.Set(*second);
  // Server and context are the same as before and only Current has changed, so a new fingerprint
  // here shows that the callback reads it at each handshake.
  auto after = SClient(server.port(), {"-tls1_2"});
  ASSERT_EQ(after.status, 0) << after.output;
  EXPECT_EQ(ServedFingerprint(after.output), second->Fingerprint);
  EXPECT_EQ(current.Load()->Fingerprint, second->Fingerprint);
}

// A camera's own certificate for `openssl s_server`: RSA, as old firmware has.
struct CameraPair {
  // Must stay the first member: crt and key take their paths from it, and members are initialised
  // in the order of declaration.
  TempDir dir;
  std::string crt = dir.File("camera.crt");
  std::string key = dir.File("camera.key");
  CameraPair() {
    // With -nodes the key is written unencrypted, so s_server starts without asking for a
    // passphrase.
    auto r = RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt, "-days",
                  "30", "-subj", "/CN=IPCAM"});
    // GoogleTest's ASSERT macros return from the function and do not compile in a constructor,
    // hence EXPECT.
    EXPECT_EQ(r.status, 0) << r.output;
  }
};

TEST(CameraHTTPS, TalksToATLS10Camera) {
  CameraPair camera;
  const int port = FreePort();
  // The camera side needs security level 0 as well, since OpenSSL 3 refuses TLS 1.0 at its default
  // level.
  auto s_server = StartSServer({"-accept", "127.0.0.1:" + std::to_string(port), "-cert", camera.crt, "-key",
                                camera.key, "-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  ASSERT_TRUE(s_server) << s_server.error().what();

  auto lax = CameraHTTPS();
  ASSERT_TRUE(lax) << lax.error().what();
  const auto h = Connect(lax->get(), port);
  ASSERT_TRUE(h.ok) << h.error;
  EXPECT_EQ(h.version, "TLSv1");

  // The pinned settings stay at TLS 1.2 and refuse the same camera.
  auto pinned = PinnedClientConfig("");
  ASSERT_TRUE(pinned);
  // The empty pin accepts any certificate, so the version floor is what makes this fail.
  EXPECT_FALSE(Connect(pinned->get(), port).ok);
}

TEST(CameraHTTPS, OffersTheDefaultListFirstAndNoUnsafeSuites) {
  auto lax = CameraHTTPS();
  ASSERT_TRUE(lax);
  // Borrowed from the context: valid while lax lives, and not to be freed here.
  STACK_OF(SSL_CIPHER)* offered = SSL_CTX_get_ciphers(lax->get());
  ASSERT_NE(offered, nullptr);

  // The library's default list, in its order, leads (less the suites that
  // need pre-shared keys); this build's legacy extras, if any, follow.
  SslCtxPtr defaults(SSL_CTX_new(TLS_client_method()));
  ASSERT_EQ(SSL_CTX_set_cipher_list(defaults.get(), "DEFAULT:!PSK:!SRP:@SECLEVEL=0"), 1);
  STACK_OF(SSL_CIPHER)* want_prefix = SSL_CTX_get_ciphers(defaults.get());
  // Has to stop the test on failure, because the loop indexes offered by the length of
  // want_prefix.
  ASSERT_GE(sk_SSL_CIPHER_num(offered), sk_SSL_CIPHER_num(want_prefix));
  for (int i = 0; i < sk_SSL_CIPHER_num(want_prefix); ++i)
    EXPECT_STREQ(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(offered, i)),
                 SSL_CIPHER_get_name(sk_SSL_CIPHER_value(want_prefix, i)));

  bool any_cbc = false;
  for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(offered, i);
    const std::string name = SSL_CIPHER_get_name(c);
    SCOPED_TRACE(name);
    EXPECT_NE(SSL_CIPHER_get_auth_nid(c), NID_auth_null) << "no anonymous suites";
    // OpenSSL reports NID_undef as the cipher of a suite that does not encrypt.
    EXPECT_NE(SSL_CIPHER_get_cipher_nid(c), NID_undef) << "no NULL encryption";
    EXPECT_FALSE(Has(name, "RC4"));
    EXPECT_FALSE(Has(name, "PSK") || Has(name, "SRP"));
    // OpenSSL's names seldom say CBC: ECDHE-RSA-AES128-SHA is a CBC suite and is known by its
    // ending, while names ending in -SHA256 or -SHA384 may be GCM and do not count.
    any_cbc = any_cbc || Has(name, "-CBC-") || name.ends_with("-SHA");
  }
  EXPECT_TRUE(any_cbc) << "the legacy CBC suites old cameras need";
}

TEST(PinnedClientConfig, ChecksTheCameraCertificateAgainstThePin) {
  TempDir dir;
  // Load leaves the pair in dir as server.crt and server.key, which s_server presents below, so
  // this Fingerprint is the one the client should see.
  auto camera_cert = Load("", "", dir.path(), {});
  ASSERT_TRUE(camera_cert);
  const int port = FreePort();
  auto s_server =
      StartSServer({"-accept", "127.0.0.1:" + std::to_string(port), "-cert", dir.File("server.crt"), "-key",
                    dir.File("server.key")});
  ASSERT_TRUE(s_server) << s_server.error().what();

  TempDir other_dir;
  auto other = Load("", "", other_dir.path(), {});
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    std::string pin;
    bool ok;
  };
  const Case cases[] = {
      {"pin matches", camera_cert->Fingerprint, true},
      {"pin of another certificate", other->Fingerprint, false},
      {"empty pin", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pin is copied into the context, so each case needs a context of its own.
    auto ctx = PinnedClientConfig(c.pin);
    ASSERT_TRUE(ctx) << ctx.error().what();
    const auto h = Connect(ctx->get(), port);
    EXPECT_EQ(h.ok, c.ok) << h.error;
    if (c.ok) {
      EXPECT_EQ(h.peer_fingerprint, camera_cert->Fingerprint);
      // TLS 1.2 is only the floor; both ends know TLS 1.3 and agree on it.
      EXPECT_EQ(h.version, "TLSv1.3");
    } else {
      EXPECT_TRUE(h.pin_refused) << h.error;
      EXPECT_EQ(ErrPinMismatch.what(), "camera certificate does not match the pinned fingerprint");
    }
  }
}

// The one pin check every pinned camera connection runs, whatever its TLS stack.
TEST(CheckPin, AcceptsOnlyTheLeafWithThePinnedFingerprint) {
  // Fingerprint hashes whatever bytes it gets, so plain text will do for DER here.
  const std::string leaf = "leaf certificate (DER)";
  const std::string issuer = "issuer certificate (DER)";
  struct Case {
    const char* name;
    std::string pin;
    std::vector<std::string> chain;
    bool ok;
  };
  // The issuer's pin fails although that certificate is in the chain, because only the front entry
  // is hashed. The two leading blanks fail because CheckPin compares exactly and leaves trimming
  // to NormalizeFingerprint.
  const Case cases[] = {
      {"pin of the leaf", Fingerprint(leaf), {leaf, issuer}, true},
      {"empty pin, any chain", "", {issuer}, true},
      {"empty pin, nothing sent", "", {}, true},
      {"pin of the issuer only", Fingerprint(issuer), {leaf, issuer}, false},
      {"nothing sent", Fingerprint(leaf), {}, false},
      {"pin not in canonical form", "  " + Fingerprint(leaf), {leaf}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = CheckPin(c.pin, c.chain);
    EXPECT_EQ(s.has_value(), c.ok);
    // An unexpected success has been reported by the line above; error() may not be called on it.
    if (!c.ok && !s) {
      EXPECT_TRUE(Is(s.error(), ErrPinMismatch)) << s.error().what();
    }
  }
}

TEST(PinnedClientConfig, OtherFailuresAreNotPinRefusals) {
  const int port = FreePort();  // nothing listens: no handshake at all
  // A fingerprint has 95 characters, so "AA" would refuse any certificate; pin_refused must stay
  // false because none arrives.
  auto ctx = PinnedClientConfig("AA");
  ASSERT_TRUE(ctx);
  const auto h = Connect(ctx->get(), port);
  EXPECT_FALSE(h.ok);
  EXPECT_FALSE(h.pin_refused);
}

}  // namespace
}  // namespace orvane::tlsutil
