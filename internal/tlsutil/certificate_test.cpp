#include "internal/tlsutil/certificate.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "internal/base/file.hpp"
#include "internal/tlsutil/generate.hpp"
#include "internal/tlsutil/peer_testing.hpp"

namespace orvane::tlsutil {
namespace {

using namespace std::chrono_literals;
using peer::RunCommand;
using peer::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// `openssl x509 -text` of a certificate file: what another X.509 reader
// makes of it.
std::string X509Text(const std::string& cert_path) {
  auto r = RunCommand({"openssl", "x509", "-in", cert_path, "-noout", "-text"});
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

// The fingerprint as openssl computes it, in our form.
std::string OpenSSLFingerprint(const std::string& cert_path) {
  auto r = RunCommand({"openssl", "x509", "-in", cert_path, "-noout", "-fingerprint", "-sha256"});
  EXPECT_EQ(r.status, 0) << r.output;
  const auto at = r.output.find('=');
  if (at == std::string::npos) return "";
  std::string fp = r.output.substr(at + 1);
  while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r')) fp.pop_back();
  return fp;
}

// A pair made by the openssl tool: EC P-256, `days` valid, the given SAN
// ("" for none) and common name.
void OpenSSLPair(const std::string& dir, int days, const std::string& san, const std::string& cn = "nvr") {
  std::vector<std::string> argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir + "/server.key",
                                   "-out", dir + "/server.crt", "-days", std::to_string(days), "-subj", "/CN=" + cn};
  if (!san.empty()) {
    argv.push_back("-addext");
    argv.push_back("subjectAltName=" + san);
  }
  auto r = RunCommand(argv);
  ASSERT_EQ(r.status, 0) << r.output;
}

TEST(Load, GeneratesTheDataFolderPairWhenMissing) {
  TempDir tmp;
  const std::string data = tmp.File("data");  // not there yet
  auto cert = Load("", "", data, {"nvr.example", "192.0.2.7"});
  ASSERT_TRUE(cert) << cert.error().what();

  EXPECT_TRUE(cert->Generated);
  EXPECT_EQ(ModeOf(data), 0700u);
  EXPECT_EQ(ModeOf(data + "/server.crt"), 0644u);
  EXPECT_EQ(ModeOf(data + "/server.key"), 0600u);
  EXPECT_FALSE(Exists(data + "/server.crt.tmp"));
  const double days_left = std::chrono::duration<double>(cert->NotAfter - Now()).count() / 86400;
  EXPECT_NEAR(days_left, 365, 0.01);

  auto key_pem = ReadFile(data + "/server.key");
  ASSERT_TRUE(key_pem);
  EXPECT_TRUE(key_pem->starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << "one SEC 1 block";
  EXPECT_EQ(RunCommand({"openssl", "ec", "-in", data + "/server.key", "-noout", "-check"}).status, 0);

  const std::string host = detail::HostName();
  const std::string text = X509Text(data + "/server.crt");
  const std::string subject = "O = Orvane-NVR, CN = " + std::string("Orvane-NVR " + host).substr(0, 64);
  for (const std::string& want : {
           "Subject: " + subject,
           "Issuer: " + subject,
           std::string("Version: 3 (0x2)"),
           std::string("Public Key Algorithm: id-ecPublicKey"),
           std::string("NIST CURVE: P-256"),
           std::string("Signature Algorithm: ecdsa-with-SHA256"),
           std::string("X509v3 Key Usage: critical\n                Digital Signature\n"),
           std::string("X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n"),
           std::string("X509v3 Basic Constraints: critical\n                CA:FALSE\n"),
           std::string("DNS:localhost, DNS:" + host),
           std::string("DNS:nvr.example"),
           std::string("IP Address:192.0.2.7, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"),
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << "missing " << want << " in\n" << text;
  }
  EXPECT_EQ(cert->Fingerprint, OpenSSLFingerprint(data + "/server.crt"));

  const auto names = cert->Names;
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(names[0], "localhost");
  EXPECT_TRUE(Contains(names, "nvr.example"));
  const auto first_ip = std::find(names.begin(), names.end(), "192.0.2.7");
  ASSERT_NE(first_ip, names.end()) << "an IPv4 wanted name is an address";
  EXPECT_TRUE(std::all_of(first_ip, names.end(), [](const std::string& n) { return n.find_first_of(":") != std::string::npos || std::count(n.begin(), n.end(), '.') == 3; }))
      << "addresses come after every DNS name";
  EXPECT_TRUE(Contains(names, "127.0.0.1"));
  EXPECT_TRUE(Contains(names, "::1"));
  EXPECT_EQ(cert->TLS->CommonName(), std::string("Orvane-NVR " + host).substr(0, 64));
}

TEST(Load, KeepsAFitPairAndRenewsAnUnfitOne) {
  struct Case {
    const char* name;
    int days;
    std::string san;
    std::string cn;
    std::vector<std::string> wanted;
    bool renewed;
  };
  const Case cases[] = {
      {"31 days left: kept", 31, "DNS:cam.example", "nvr", {"cam.example"}, false},
      {"29 days left: renewed", 29, "DNS:cam.example", "nvr", {"cam.example"}, true},
      {"wanted name missing: renewed", 300, "DNS:other.example", "nvr", {"cam.example"}, true},
      {"other names are no reason", 300, "DNS:cam.example, DNS:old.example", "nvr", {"cam.example"}, false},
      {"wildcard covers one label", 300, "DNS:*.example.org", "nvr", {"cam.example.org"}, false},
      {"wildcard covers only one label", 300, "DNS:*.example.org", "nvr", {"a.cam.example.org"}, true},
      {"address in the IP list", 300, "IP:192.0.2.9", "nvr", {"192.0.2.9"}, false},
      {"address only as a DNS name: renewed", 300, "DNS:192.0.2.9", "nvr", {"192.0.2.9"}, true},
      {"IPv4-mapped address of a listed IPv4", 300, "IP:192.0.2.9", "nvr", {"::ffff:192.0.2.9"}, false},
      {"IPv6 address in another spelling", 300, "IP:fd00::1", "nvr", {"fd00:0:0::1"}, false},
      {"the common name alone never counts", 300, "", "cam.example", {"cam.example"}, true},
      {"no wanted names", 300, "DNS:x.example", "nvr", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    OpenSSLPair(tmp.path(), c.days, c.san, c.cn);
    const std::string before = OpenSSLFingerprint(tmp.File("server.crt"));
    auto cert = Load("", "", tmp.path(), c.wanted);
    ASSERT_TRUE(cert) << cert.error().what();
    EXPECT_TRUE(cert->Generated);
    EXPECT_EQ(cert->Fingerprint != before, c.renewed);
    EXPECT_EQ(cert->Fingerprint, OpenSSLFingerprint(tmp.File("server.crt")));
    for (const auto& w : c.wanted) EXPECT_TRUE(!c.renewed || Contains(cert->Names, w)) << w;
  }
}

TEST(Load, RenewsAPairWhoseKeyDoesNotMatch) {
  TempDir a, b;
  ASSERT_TRUE(Load("", "", a.path(), {}));
  ASSERT_TRUE(Load("", "", b.path(), {}));
  // A new key beside the old certificate: what a crash between the two
  // renames of a generation leaves.
  ASSERT_TRUE(WriteFile(a.File("server.key"), *ReadFile(b.File("server.key")), 0600));
  const std::string before = OpenSSLFingerprint(a.File("server.crt"));
  auto cert = Load("", "", a.path(), {});
  ASSERT_TRUE(cert) << cert.error().what();
  EXPECT_NE(cert->Fingerprint, before);
}

TEST(Load, GivenFilesAreLoadedAsTheyAre) {
  TempDir tmp;
  OpenSSLPair(tmp.path(), 10, "DNS:given.example");  // would be renewed if it were ours
  auto cert = Load(tmp.File("server.crt"), tmp.File("server.key"), tmp.File("data"), {"other.example"});
  ASSERT_TRUE(cert) << cert.error().what();
  EXPECT_FALSE(cert->Generated);
  EXPECT_EQ(cert->Names, std::vector<std::string>{"given.example"});
  EXPECT_FALSE(Exists(tmp.File("data"))) << "nothing generated";

  auto missing = Load(tmp.File("nope.crt"), tmp.File("server.key"), tmp.path(), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_TRUE(missing.error().what().starts_with("load TLS certificate: open ")) << missing.error().what();

  TempDir other;
  OpenSSLPair(other.path(), 10, "");
  auto mismatch = Load(tmp.File("server.crt"), other.File("server.key"), tmp.path(), {});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().what(), "load TLS certificate: private key does not match public key");
}

TEST(Regenerate, AlwaysMakesANewPairForTheNames) {
  TempDir tmp;
  auto first = Load("", "", tmp.path(), {"a.example"});
  ASSERT_TRUE(first);
  auto second = Regenerate(tmp.path(), {"b.example"});
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_TRUE(second->Generated);
  EXPECT_NE(first->Fingerprint, second->Fingerprint);
  EXPECT_TRUE(Contains(second->Names, "b.example"));
  EXPECT_FALSE(Contains(second->Names, "a.example"));
  EXPECT_EQ(second->Fingerprint, OpenSSLFingerprint(tmp.File("server.crt")));
}

TEST(NamesFor, OrdersAndSortsNames) {
  struct Case {
    const char* name;
    std::string host;
    std::vector<std::string> wanted;
    std::vector<std::string> local;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
  };
  const Case cases[] = {
      {"host without a dot gets .local",
       "nvr",
       {"cam.example", "10.0.0.5"},
       {"192.168.1.2"},
       {"localhost", "nvr", "cam.example", "nvr.local"},
       {"10.0.0.5", "127.0.0.1", "::1", "192.168.1.2"}},
      {"host with a dot does not",
       "nvr.lan",
       {},
       {},
       {"localhost", "nvr.lan"},
       {"127.0.0.1", "::1"}},
      {"empty names and repeats dropped",
       "nvr",
       {"", "nvr", "localhost", "cam", "cam", "::1", "0:0::1"},
       {"127.0.0.1", "fd00::5"},
       {"localhost", "nvr", "cam", "nvr.local"},
       {"::1", "127.0.0.1", "fd00::5"}},
      {"no host name", "", {"cam"}, {}, {"localhost", "cam"}, {"127.0.0.1", "::1"}},
      {"IPv4-mapped address is IPv4", "nvr.lan", {"::ffff:192.0.2.1"}, {}, {"localhost", "nvr.lan"},
       {"192.0.2.1", "127.0.0.1", "::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = detail::NamesFor(c.host, c.wanted, c.local);
    EXPECT_EQ(got.dns, c.dns);
    EXPECT_EQ(got.ips, c.ips);
  }
}

TEST(LocalAddresses, LeavesOutLoopbackAndLinkLocal) {
  for (const std::string& a : detail::LocalAddresses()) {
    SCOPED_TRACE(a);
    EXPECT_FALSE(a.starts_with("127.") || a == "::1" || a.starts_with("169.254.") || a.starts_with("fe80:"));
  }
}

TEST(Generate, CutsALongCommonNameButKeepsTheWholeHostInTheNames) {
  // "Orvane-NVR " + 70 characters would be 81: X.509 allows 64, and OpenSSL
  // refuses to build the certificate otherwise.
  const std::string host = std::string(60, 'a') + ".example";  // 68 characters, one DNS label of 60
  TempDir tmp;
  const auto names = detail::NamesFor(host, {}, {});
  ASSERT_TRUE(detail::Generate(tmp.File("server.crt"), tmp.File("server.key"), host, names, Now()));
  auto cert = Load("", "", tmp.path(), {host});
  ASSERT_TRUE(cert) << cert.error().what();
  const std::string cn = cert->TLS->CommonName();
  EXPECT_EQ(cn.size(), 64u);
  EXPECT_EQ(cn, ("Orvane-NVR " + host).substr(0, 64));
  EXPECT_TRUE(Contains(cert->Names, host));
  EXPECT_NE(X509Text(tmp.File("server.crt")).find("DNS:" + host), std::string::npos);
}

TEST(Generate, RefusesANameThatIsNotASCII) {
  TempDir tmp;
  const auto names = detail::NamesFor("nvr", {"kamera-über.example"}, {});
  auto s = detail::Generate(tmp.File("server.crt"), tmp.File("server.key"), "nvr", names, Now());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().what().find("cannot be encoded as an IA5String"), std::string::npos);
  EXPECT_FALSE(Exists(tmp.File("server.key"))) << "nothing written";
}

TEST(Parse, TakesAValidUploadedPair) {
  TempDir tmp;
  OpenSSLPair(tmp.path(), 30, "DNS:upload.example");
  auto cert = Parse(*ReadFile(tmp.File("server.crt")), *ReadFile(tmp.File("server.key")));
  ASSERT_TRUE(cert) << cert.error().what();
  EXPECT_FALSE(cert->Generated);
  EXPECT_EQ(cert->Fingerprint, OpenSSLFingerprint(tmp.File("server.crt")));
  EXPECT_EQ(cert->TLS->chain_der.size(), 1u);
}

TEST(Parse, RefusesAnExpiredCertificateWithItsDate) {
  TempDir tmp;
  // Made 366 days ago: it expired yesterday.
  const Time made = Now() - 366 * 24h;
  ASSERT_TRUE(detail::Generate(tmp.File("server.crt"), tmp.File("server.key"), "nvr", detail::NamesFor("nvr", {}, {}),
                               made));
  const std::time_t expiry = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(made + 365 * 24h));
  std::tm tm{};
  gmtime_r(&expiry, &tm);
  auto cert = Parse(*ReadFile(tmp.File("server.crt")), *ReadFile(tmp.File("server.key")));
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error().what(), fmt::format("the certificate expired on {:04}-{:02}-{:02}", tm.tm_year + 1900,
                                             tm.tm_mon + 1, tm.tm_mday));
}

TEST(Parse, RefusesPairsThatDoNotFit) {
  TempDir a, b;
  OpenSSLPair(a.path(), 30, "");
  OpenSSLPair(b.path(), 30, "");
  const std::string crt = *ReadFile(a.File("server.crt"));
  const std::string key = *ReadFile(a.File("server.key"));
  auto encrypted = RunCommand({"openssl", "pkey", "-in", a.File("server.key"), "-aes256", "-passout", "pass:secret"});
  ASSERT_EQ(encrypted.status, 0) << encrypted.output;

  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    const char* want;
  };
  const Case cases[] = {
      {"other key", crt, *ReadFile(b.File("server.key")),
       "certificate and key: private key does not match public key"},
      {"no certificate", "junk", key, "certificate and key: no certificate found in the PEM data"},
      {"key and certificate swapped", key, crt, "certificate and key: no certificate found in the PEM data"},
      {"no key", crt, "", "certificate and key: no unencrypted private key found in the PEM data"},
      // Refused at once: never a passphrase prompt on the terminal.
      {"encrypted key", crt, encrypted.output,
       "certificate and key: no unencrypted private key found in the PEM data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = Parse(c.cert, c.key);
    ASSERT_FALSE(cert);
    EXPECT_EQ(cert.error().what(), c.want);
  }
}

TEST(Parse, KeepsTheChainLeafFirst) {
  TempDir a, b;
  OpenSSLPair(a.path(), 30, "DNS:leaf.example");
  OpenSSLPair(b.path(), 30, "DNS:intermediate.example");
  const std::string chain = *ReadFile(a.File("server.crt")) + *ReadFile(b.File("server.crt"));
  auto cert = Parse(chain, *ReadFile(a.File("server.key")));
  ASSERT_TRUE(cert) << cert.error().what();
  ASSERT_EQ(cert->TLS->chain_der.size(), 2u);
  EXPECT_EQ(cert->Fingerprint, OpenSSLFingerprint(a.File("server.crt")));
  EXPECT_EQ(cert->Names, std::vector<std::string>{"leaf.example"});
}

}  // namespace
}  // namespace orvane::tlsutil
