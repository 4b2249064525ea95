#include "internal/tlsutil/certificate.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>

#include <fmt/core.h>

#include "internal/base/crypto.hpp"
#include "internal/base/file.hpp"
#include "internal/base/path.hpp"
#include "internal/base/text.hpp"
#include "internal/tlsutil/fingerprint.hpp"
#include "internal/tlsutil/generate.hpp"
#include "internal/tlsutil/openssl_util.hpp"

namespace orvane::tlsutil {
namespace {

using namespace std::chrono_literals;
using detail::BioPtr;
using detail::Der;
using detail::PkeyPtr;
using detail::TakeOpenSSLError;
using detail::X509Ptr;

constexpr Duration kRenewalMargin = 30 * 24h;
constexpr Duration kValidity = 365 * 24h;
constexpr Duration kBackdate = 1h;
constexpr std::size_t kMaxCommonNameChars = 64;  // X.509's upper bound (ub-common-name)

Time TimeFromAsn1(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return Time{};
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::from_time_t(timegm(&tm)));
}

std::string IpText(const unsigned char* data, int len) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (len == 4) return inet_ntop(AF_INET, data, buf, sizeof buf) ? buf : "";
  if (len == 16) return inet_ntop(AF_INET6, data, buf, sizeof buf) ? buf : "";
  return "";
}

// The 4 or 16 bytes of an IP address text; empty when it is not one. An
// IPv4-mapped IPv6 address is kept as its 4 IPv4 bytes.
std::string IpBytes(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, buf)) return std::string(reinterpret_cast<char*>(buf) + 12, 4);
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return "";
}

std::vector<std::string> LeafNames(X509* leaf) {
  std::vector<std::string> dns, ips;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return dns;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const ASN1_STRING* s = n->d.dNSName;
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
    } else if (n->type == GEN_IPADD) {
      if (auto text = IpText(ASN1_STRING_get0_data(n->d.iPAddress), ASN1_STRING_length(n->d.iPAddress));
          !text.empty())
        ips.push_back(std::move(text));
    }
  }
  GENERAL_NAMES_free(names);
  dns.insert(dns.end(), ips.begin(), ips.end());
  return dns;
}

// A chain and its key from PEM texts; the key must belong to the first
// certificate.
Result<Certificate> ParsePair(std::string_view cert_pem, std::string_view key_pem) {
  BioPtr cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  if (!cert_bio) return Fail(TakeOpenSSLError("out of memory"));
  std::vector<X509Ptr> certs;
  while (X509* x = PEM_read_bio_X509(cert_bio.get(), nullptr, detail::RefusePassphrase, nullptr))
    certs.emplace_back(x);
  ERR_clear_error();  // the read past the last block always fails
  if (certs.empty()) return Fail("no certificate found in the PEM data");

  BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!key_bio) return Fail(TakeOpenSSLError("out of memory"));
  PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, detail::RefusePassphrase, nullptr));
  if (!key) {
    ERR_clear_error();
    return Fail("no unencrypted private key found in the PEM data");
  }
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("private key does not match public key");
  }

  auto pair = std::make_shared<KeyPair>();
  for (const auto& c : certs) pair->chain_der.push_back(Der(c.get()));
  std::shared_ptr<STACK_OF(X509)> rest(sk_X509_new_null(), detail::FreeX509Stack);
  if (!rest) return Fail(TakeOpenSSLError("out of memory"));
  for (std::size_t i = 1; i < certs.size(); ++i) {
    if (sk_X509_push(rest.get(), certs[i].get()) == 0) return Fail(TakeOpenSSLError("out of memory"));
    certs[i].release();  // owned by the stack now
  }
  pair->chain = std::move(rest);
  pair->leaf = std::shared_ptr<X509>(certs.front().release(), X509_free);
  pair->key = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);

  Certificate cert;
  cert.Fingerprint = Fingerprint(pair->chain_der.front());
  cert.NotAfter = TimeFromAsn1(X509_get0_notAfter(pair->leaf.get()));
  cert.Names = LeafNames(pair->leaf.get());
  cert.TLS = std::move(pair);
  return cert;
}

Result<Certificate> LoadFiles(const std::string& cert_path, const std::string& key_path) {
  ORVANE_TRY_ASSIGN(std::string cert_pem, ReadFile(cert_path));
  ORVANE_TRY_ASSIGN(std::string key_pem, ReadFile(key_path));
  return ParsePair(cert_pem, key_pem);
}

bool VerifiesFor(X509* leaf, const std::string& name) {
  // Addresses compare as the bytes written (an IPv4-mapped address as IPv4).
  if (const std::string ip = IpBytes(name); !ip.empty())
    return X509_check_ip(leaf, reinterpret_cast<const unsigned char*>(ip.data()), ip.size(), 0) == 1;
  // Never the subject's common name: only the SAN DNS names count, and a
  // wildcard only as a whole left-most label.
  const unsigned flags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  std::string_view host = name;
  if (host.ends_with('.')) host.remove_suffix(1);  // a fully qualified name with its root dot
  return X509_check_host(leaf, host.data(), host.size(), flags, nullptr) == 1;
}

std::string CutToChars(std::string_view s, std::size_t max_chars) {
  std::size_t bytes = 0;
  for (std::size_t n = 0; n < max_chars && bytes < s.size(); ++n) bytes += DecodeRune(s.substr(bytes)).size;
  return std::string(s.substr(0, bytes));
}

Status GenerateFor(const std::string& cert_path, const std::string& key_path,
                   const std::vector<std::string>& hosts) {
  const std::string host = detail::HostName();
  return detail::Generate(cert_path, key_path, host, detail::NamesFor(host, hosts, detail::LocalAddresses()), Now());
}

}  // namespace

std::string KeyPair::CommonName() const {
  if (!leaf) return "";
  X509_NAME* subject = X509_get_subject_name(leaf.get());
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return "";
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

Result<Certificate> Load(const std::string& cert_path, const std::string& key_path, const std::string& data_dir,
                         const std::vector<std::string>& hosts) {
  if (!cert_path.empty()) {
    auto cert = LoadFiles(cert_path, key_path);
    if (!cert) return Fail(cert.error(), "load TLS certificate");
    return cert;
  }
  const std::string crt = path::Join({data_dir, "server.crt"});
  const std::string key = path::Join({data_dir, "server.key"});
  if (detail::NeedsGeneration(crt, key, hosts, Now())) ORVANE_TRY(GenerateFor(crt, key, hosts));
  auto cert = LoadFiles(crt, key);
  if (!cert) return Fail(cert.error(), "load TLS certificate");
  cert->Generated = true;
  return cert;
}

Result<Certificate> Regenerate(const std::string& data_dir, const std::vector<std::string>& hosts) {
  const std::string crt = path::Join({data_dir, "server.crt"});
  const std::string key = path::Join({data_dir, "server.key"});
  ORVANE_TRY(GenerateFor(crt, key, hosts));
  auto cert = LoadFiles(crt, key);
  if (!cert) return Fail(cert.error(), "load TLS certificate");
  cert->Generated = true;
  return cert;
}

Result<Certificate> Parse(std::string_view cert_pem, std::string_view key_pem) {
  auto cert = ParsePair(cert_pem, key_pem);
  if (!cert) return Fail(cert.error(), "certificate and key");
  if (cert->NotAfter < Now()) {
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(cert->NotAfter));
    std::tm tm{};
    gmtime_r(&t, &tm);
    return Fail(fmt::format("the certificate expired on {:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                            tm.tm_mday));
  }
  return cert;
}

namespace detail {

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Names NamesFor(const std::string& host, const std::vector<std::string>& wanted,
               const std::vector<std::string>& local_addresses) {
  std::vector<std::string> all = {"localhost", host};
  all.insert(all.end(), wanted.begin(), wanted.end());
  if (!host.empty() && host.find('.') == std::string::npos) all.push_back(host + ".local");
  all.push_back("127.0.0.1");
  all.push_back("::1");
  all.insert(all.end(), local_addresses.begin(), local_addresses.end());

  Names out;
  for (const std::string& name : all) {
    if (name.empty()) continue;
    const std::string ip = IpBytes(name);
    // Addresses are compared in their canonical text, so "::1" given as a
    // wanted name and the loopback address added later are one entry.
    const std::string entry = ip.empty() ? name : IpText(reinterpret_cast<const unsigned char*>(ip.data()),
                                                         static_cast<int>(ip.size()));
    auto& list = ip.empty() ? out.dns : out.ips;
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
  }
  return out;
}

std::vector<std::string> LocalAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const unsigned char*>(&in->sin_addr);
      if (b[0] == 127 || (b[0] == 169 && b[1] == 254)) continue;  // loopback, link-local
      out.push_back(IpText(b, 4));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      out.push_back(IpText(reinterpret_cast<const unsigned char*>(&in6->sin6_addr), 16));
    }
  }
  freeifaddrs(list);
  return out;
}

bool NeedsGeneration(const std::string& cert_path, const std::string& key_path,
                     const std::vector<std::string>& wanted, Time now) {
  auto cert = LoadFiles(cert_path, key_path);
  if (!cert) return true;
  if (cert->NotAfter - now < kRenewalMargin) return true;
  for (const std::string& name : wanted) {
    // An empty name is never written into a certificate, so it cannot make
    // one unfit (else every start would generate anew).
    if (!name.empty() && !VerifiesFor(cert->TLS->leaf.get(), name)) return true;
  }
  return false;
}

Status Generate(const std::string& cert_path, const std::string& key_path, const std::string& host,
                const Names& names, Time now) {
  const auto fail = [](const char* what) { return Fail(fmt::format("generate certificate: {}", TakeOpenSSLError(what))); };

  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail("make key");
  X509Ptr x(X509_new());
  if (!x) return fail("out of memory");
  if (X509_set_version(x.get(), X509_VERSION_3) != 1) return fail("set version");

  // A random serial number below 2^127.
  std::string serial = crypto::RandomBytes(16);
  serial[0] = static_cast<char>(serial[0] & 0x7f);
  detail::Owned<BIGNUM, BN_free> bn(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), static_cast<int>(serial.size()), nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get())) == nullptr) return fail("set serial");

  // A long host name would push the common name past 64 characters, which
  // X.509 forbids and OpenSSL refuses; the SANs keep every name whole.
  const std::string cn = CutToChars("Orvane-NVR " + host, kMaxCommonNameChars);
  X509_NAME* subject = X509_get_subject_name(x.get());
  const auto add_entry = [subject](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  if (!add_entry("O", "Orvane-NVR") || !add_entry("CN", cn)) return fail("set subject");
  if (X509_set_issuer_name(x.get(), subject) != 1) return fail("set issuer");

  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  const auto secs = [](Duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()); };
  if (ASN1_TIME_adj(X509_getm_notBefore(x.get()), t, 0, -secs(kBackdate)) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(x.get()), t, 0, secs(kValidity)) == nullptr)
    return fail("set validity");
  if (X509_set_pubkey(x.get(), key.get()) != 1) return fail("set public key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> fixed[] = {
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_basic_constraints, "critical,CA:FALSE"},
  };
  for (const auto& [nid, value] : fixed) {
    detail::Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1) return fail("add extension");
  }

  // The names are built as objects, never as a configuration text, so a
  // name holding "," or ":" stays one name.
  detail::Owned<GENERAL_NAMES, GENERAL_NAMES_free> sans(sk_GENERAL_NAME_new_null());
  if (!sans) return fail("out of memory");
  const auto push = [&sans](int type, ASN1_STRING* value) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (g == nullptr) {
      ASN1_STRING_free(value);
      return false;
    }
    GENERAL_NAME_set0_value(g, type, value);
    if (sk_GENERAL_NAME_push(sans.get(), g) == 0) {
      GENERAL_NAME_free(g);
      return false;
    }
    return true;
  };
  for (const std::string& dns : names.dns) {
    if (!std::all_of(dns.begin(), dns.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      return Fail(fmt::format("generate certificate: {} cannot be encoded as an IA5String", Quote(dns)));
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (s == nullptr || ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size())) != 1) {
      ASN1_IA5STRING_free(s);
      return fail("out of memory");
    }
    if (!push(GEN_DNS, s)) return fail("out of memory");
  }
  for (const std::string& ip : names.ips) {
    const std::string bytes = IpBytes(ip);
    if (bytes.empty()) continue;
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    if (s == nullptr || ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char*>(bytes.data()),
                                              static_cast<int>(bytes.size())) != 1) {
      ASN1_OCTET_STRING_free(s);
      return fail("out of memory");
    }
    if (!push(GEN_IPADD, s)) return fail("out of memory");
  }
  if (sk_GENERAL_NAME_num(sans.get()) > 0 &&
      X509_add1_ext_i2d(x.get(), NID_subject_alt_name, sans.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return fail("add names");

  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return fail("sign");

  BioPtr key_out(BIO_new(BIO_s_mem()));
  BioPtr cert_out(BIO_new(BIO_s_mem()));
  if (!key_out || !cert_out) return fail("out of memory");
  // "EC PRIVATE KEY": the SEC 1 form.
  if (PEM_write_bio_PrivateKey_traditional(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("encode key");
  if (PEM_write_bio_X509(cert_out.get(), x.get()) != 1) return fail("encode certificate");
  const auto text = [](BIO* b) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<std::size_t>(n));
  };

  ORVANE_TRY(MkdirAll(path::Dir(cert_path), 0700));
  ORVANE_TRY(MkdirAll(path::Dir(key_path), 0700));
  // The key first: a failure between the two leaves a new key beside the
  // old certificate, which the next check sees as a pair that does not match.
  ORVANE_TRY(WriteFileAtomic(key_path, text(key_out.get()), 0600));
  ORVANE_TRY(WriteFileAtomic(cert_path, text(cert_out.get()), 0644));
  return {};
}

}  // namespace detail
}  // namespace orvane::tlsutil
