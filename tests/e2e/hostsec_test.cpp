// The host endpoints of the running service on a host without the system
// helper (as here: no /run/orvane-nvr-disks.sock): the reads say
// unavailable, the changes are refused with 501; and the certificate
// endpoints, whose upload openssl s_client then sees served.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/signed_in.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

// Limits handed to WaitForLine and Wait. Running into one fails the test with the service's log
// rather than letting it hang.
constexpr auto kStartLimit = 120s;
constexpr auto kStopLimit = 60s;

// The PEM text as a JSON string's contents.
std::string JSONText(const std::string& s) {
  // Escapes the three characters that PEM text needs inside a JSON string: a line feed becomes the
  // two characters \n, and a quote or backslash gets a backslash before it. Other control
  // characters pass through unchanged, so this suits PEM but not arbitrary text.
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') out += std::string("\\") + c;
    else out += c;
  }
  return out;
}

// The SHA-256 fingerprint as openssl prints it after the first '=', without the line end. It is
// empty when the output has no '=', as for a file that holds no certificate.
std::string Fingerprint(const TempDir& dir, const std::string& pem_file) {
  auto fp = RunProgram({"openssl", "x509", "-in", pem_file, "-noout", "-fingerprint", "-sha256"}, dir.path());
  const auto eq = fp.out.find('=');
  if (eq == std::string::npos) return "";
  std::string out = fp.out.substr(eq + 1);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// s_client prints the server's certificate as PEM among its other output, and openssl x509 skips
// the text around the PEM block, so the whole output can be saved as it is.
std::string ServedFingerprint(const TempDir& dir, int port) {
  auto hello = RunProgram({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)}, dir.path());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Fingerprint reads it.
  std::ofstream(dir.File("served.pem")) << hello.out;
  return Fingerprint(dir, dir.File("served.pem"));
}

class HostSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick free ports, so the test has to read the real one from the start
    // line. The relative data_dir puts the service's files under dir_/data.
    std::ofstream(dir_.File("orvane-nvr.json"))
        << R"({"data_dir": "data", "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"})";
  }
  // "<status> <body>" of one API call with the session.
  std::string Call(const std::string& method, const std::string& path, const std::string& body = "") {
    // base_ ends in a slash, so paths are given without a leading one. csrf_ is still empty when
    // the login call is made.
    return CallWithSession(dir_.path(), dir_.File("jar"), csrf_, base_ + path, method, body);
  }
  TempDir dir_;
  std::string base_;
  std::string csrf_;
};

TEST_F(HostSecurity, WithoutTheHelperAndWithAnUploadedCertificate) {
  Background nvr({ORVANE_BINARY, "serve"}, dir_.path());
  auto started = nvr.WaitForLine("Orvane-NVR " ORVANE_VERSION_TEXT ": HTTPS on ", kStartLimit);
  ASSERT_TRUE(started) << nvr.Log();
  const int https = PortAfter(*started, "HTTPS");
  base_ = "https://127.0.0.1:" + std::to_string(https) + "/api/v1/";
  // Taken before any upload, to compare with what is served after the DELETE.
  const std::string generated = ServedFingerprint(dir_, https);

  // Sign in with the one-time password and replace it.
  std::string password = ReadAll(dir_.path() + "/data/initial-admin-password.txt");
  // Must stop here if the file is empty, as pop_back on an empty string is undefined. The pop
  // drops the line end.
  ASSERT_FALSE(password.empty());
  password.pop_back();
  const std::string login = Call("POST", "login", R"({"username":"admin","password":")" + password + R"("})");
  const auto at = login.find("\"csrf_token\":\"");
  ASSERT_NE(at, std::string::npos) << login;
  // 14 is the length of "csrf_token":" with its quotes and colon, so the token runs from there to
  // the next quote.
  csrf_ = login.substr(at + 14, login.find('"', at + 14) - at - 14);
  // A 204 has no body, which leaves the status and its trailing space.
  ASSERT_EQ(Call("POST", "me/password",
                 R"({"current_password":")" + password + R"(","new_password":"a long new passphrase"})"),
            "204 ");

  struct Case {
    std::string method, path, body, want;
  };
  const Case cases[] = {
      {"GET", "system/ssh", "", R"(200 {"available":false,"enabled":false,"keys":[],"running":false})"},
      {"GET", "system/firewall", "",
       R"(200 {"available":false,"enabled":false,"allowed":[],"client_address":"127.0.0.1","suggested":"127.0.0.0/24"})"},
      {"GET", "system/auto-updates", "", R"(200 {"available":false,"enabled":false,"installed":false})"},
      {"GET", "system/power", "", R"(200 {"available":false})"},
      {"PUT", "system/ssh", R"({"enabled":true,"keys":[],"password":"x"})",
       R"(501 {"error":"SSH can only be set up here on the Raspberry Pi image"})"},
      {"PUT", "system/firewall", R"({"enabled":true,"allowed":["127.0.0.1"],"password":"x"})",
       R"(501 {"error":"the firewall can only be set up here on the Raspberry Pi image"})"},
      {"PUT", "system/auto-updates", R"({"enabled":true})",
       R"(501 {"error":"automatic system updates can only be set up here on the Raspberry Pi image"})"},
      {"POST", "system/power", R"({"action":"reboot"})",
       R"(501 {"error":"restarting and turning off can only be done here on the Raspberry Pi image"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.method, c.path, c.body), c.want) << c.method << " " << c.path;

  // An uploaded certificate is served at once; DELETE goes back to the generated one.
  auto made = RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", dir_.File("key.pem"), "-out", dir_.File("cert.pem"), "-days", "2",
                          "-subj", "/CN=uploaded.example"},
                         dir_.path());
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string uploaded = Fingerprint(dir_, dir_.File("cert.pem"));
  const std::string up = Call("PUT", "settings/certificate",
                              R"({"certificate":")" + JSONText(ReadAll(dir_.File("cert.pem"))) + R"(","key":")" +
                                  JSONText(ReadAll(dir_.File("key.pem"))) + R"("})");
  EXPECT_EQ(up.substr(0, 4), "200 ") << up;
  EXPECT_NE(up.find(R"("uploaded":true)"), std::string::npos) << up;
  // A new handshake with the same process on the same port, so the change took effect without a
  // restart.
  EXPECT_EQ(ServedFingerprint(dir_, https), uploaded);
  // A key of only a space counts as missing. The raw string needs the delimiter x because the
  // message itself contains )" and would otherwise end it early.
  EXPECT_EQ(Call("PUT", "settings/certificate", R"({"certificate":"x","key":" "})"),
            R"x(400 {"error":"certificate and key are required (PEM)"})x");
  const std::string back = Call("DELETE", "settings/certificate");
  EXPECT_EQ(back.substr(0, 4), "200 ") << back;
  // The same fingerprint as at the start: the generated certificate was kept, not made anew.
  EXPECT_EQ(ServedFingerprint(dir_, https), generated);

  // The two names differ only in surrounding spaces, so trimming leaves a duplicate and one entry
  // remains.
  const std::string names = Call("PUT", "settings/network", R"({"tls_hostnames":[" nvr.example ","nvr.example"]})");
  EXPECT_NE(names.find(R"("tls_hostnames":["nvr.example"])"), std::string::npos) << names;

  nvr.Signal(SIGTERM);
  auto status = nvr.Wait(kStopLimit);
  // The status must be present before it is dereferenced below.
  ASSERT_TRUE(status) << nvr.Log();
  EXPECT_EQ(*status, 0) << nvr.Log();
}

}  // namespace
}  // namespace orvane::e2e
