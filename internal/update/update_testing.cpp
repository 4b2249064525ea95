/*
 * Builds signed update files by running the openssl tool. SignedUpdate is the short way: it has
 * ManifestLine describe the body and SignedFile join the parts, with a signature from Sign. Tests
 * that need a faulty file can call the lower steps with values of their own. A failing tool is
 * reported through ADD_FAILURE, which marks the test failed but lets it run on, so the helpers
 * still return a value.
 */
#include "internal/update/update_testing.hpp"

#include <gtest/gtest.h>

#include "internal/base/bytes.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/version.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::update::testing {
namespace {

// When openssl fails, the key comes back with its public parts empty.
TestKey FromPrivate(const std::string& pem_path) {
  TestKey key{.private_pem = pem_path};
  auto der = orvane::testing::Run({"openssl", "pkey", "-in", pem_path, "-pubout", "-outform", "DER"});
  if (der.exit_code != 0 || der.out.size() < 32) {
    ADD_FAILURE() << "openssl pkey " << pem_path << ": " << der.err;
    return key;
  }
  // An Ed25519 public key in DER takes 44 bytes: 12 of header, then the 32 kept here.
  key.public_key = der.out.substr(der.out.size() - 32);  // the raw key ends the DER form
  key.public_base64 = Base64Encode(key.public_key);
  return key;
}

}  // namespace

std::optional<TestKey> BuildKey() {
  const std::string path = ORVANE_TEST_KEY_FILE;
  if (path.empty()) return std::nullopt;
  return FromPrivate(path);
}

TestKey NewKey(const std::string& dir) {
  // The random part lets several keys share one folder.
  const std::string path = dir + "/test-key-" + HexEncode(crypto::RandomBytes(4)) + ".pem";
  auto r = orvane::testing::Run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", path});
  if (r.exit_code != 0) ADD_FAILURE() << "openssl genpkey: " << r.err;
  return FromPrivate(path);
}

std::string Sign(const TestKey& key, std::string_view message) {
  // Ed25519 signs in one shot, so openssl wants the message as a file of known size.
  orvane::testing::TempDir dir;
  if (auto s = WriteFile(dir.File("message"), message, 0600); !s) ADD_FAILURE() << s.error().what();
  auto r = orvane::testing::Run(
      {"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key.private_pem, "-in", dir.File("message")});
  if (r.exit_code != 0 || r.out.size() != 64) ADD_FAILURE() << "openssl pkeyutl -sign: " << r.err;
  return r.out;
}

std::string ManifestLine(const ManifestFields& f, std::string_view body) {
  json::OrderedJson j;
  j["version"] = f.version;
  j["time"] = f.time;
  j["os"] = f.os.empty() ? std::string(BuildOS()) : f.os;
  j["arch"] = f.arch.empty() ? std::string(BuildArch()) : f.arch;
  // A given value wins even when it contradicts the body, so a test can declare a wrong size or
  // hash.
  j["size"] = f.size.value_or(static_cast<std::int64_t>(body.size()));
  j["sha256"] = f.sha256.value_or(HexEncode(crypto::Sha256(body)));
  return json::Dump(j);
}

std::string SignedFile(const TestKey& key, std::string_view manifest_line, std::string_view body) {
  // The signature covers both lines including the final line feed, but not the body, which is
  // bound only through the manifest's size and hash.
  std::string head = std::string(kFormatLine) + std::string(manifest_line) + "\n";
  std::string file = head + Base64Encode(Sign(key, head)) + "\n";
  file.append(body);
  return file;
}

std::string SignedUpdate(const TestKey& key, std::string_view version, std::string_view body) {
  return SignedFile(key, ManifestLine({.version = std::string(version)}, body), body);
}

}  // namespace orvane::update::testing
