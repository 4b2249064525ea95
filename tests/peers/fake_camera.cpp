// A fake camera for the control tests: an HTTP server on loopback that
// answers as a script says, loosely where real cameras are loose (bare LF,
// no reason phrase, close-delimited bodies) and badly on cue (resets, stalls,
// late headers, wrong logins, malformed replies). It links nothing of the
// program under test.
//
//   orvane-fake-camera --script script.json [--address 127.0.0.1] [--port N] [--log]
//   [--baichuan-port N]: with a "baichuan" script also serves Reolink's binary
//   protocol there (fake_baichuan.inc) and prints "baichuan ADDRESS:PORT" first;
//   prints "listening ADDRESS:PORT" once ready; with "tls": true in the script the
//   port speaks TLS (a self-signed certificate made at start) and answers the same; with --log one line per
//   request: "request METHOD TARGET auth=none|basic|digest ok=0|1"
//
// Script (JSON):
//   {"device": "generic",                  one of the devices registered below
//    "username": "admin", "password": "pw",
//    "auth": ["basic", "digest"],          challenges, one WWW-Authenticate line each, in order
//    "realm": "...", "nonce": "...", "qop": "auth", "opaque": "...",
//    "routes": [{"method": "GET", "path": "/snap.jpg" (or "/cgi-bin/*"), "login": true,
//                "status": 200, "reason": "OK", "headers": {"Content-Type": "image/jpeg"},
//                "body": "text", "body_hex": "ffd8ff", "body_bytes": N (body repeated to N bytes),
//                "framing": "length" | "chunked" | "close", "line_end": "\n",
//                "raw": "bytes sent as they are",
//                "header_delay_ms": 0, "stall_after_bytes": N (then hang until the client goes),
//                "reset": true, "times": N}]}
//
// A device is a function that may answer a request before the routes do;
// the protocol drivers add theirs (ONVIF, Reolink, Hikvision, Foscam) to
// kDevices as they come.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pugixml.hpp>

namespace {

using json = nlohmann::json;

// Answers HTTP requests as a JSON script directs, with one detached thread per connection. Serve
// cuts requests out of the byte stream and passes each to Answer1, which asks the scripted device
// first and Route second, writes the reply with its scripted defects, and tells Serve whether the
// connection goes on. With TLS, ServeTLS relays the decrypted bytes to the same Serve through a
// socket pair. The script is loaded before any thread starts; the route counters change while
// requests are served and are guarded by g_mu.
struct Request {
  // The target keeps its query string and path is cut at the '?': routes are matched on path,
  // while the digest login needs the full target.
  std::string method, target, path, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Names compare without regard to case and the first match wins. A missing header gives an empty
  // string, so callers can't tell it from an empty one.
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
  }
};

// The defaults make a well-formed 200 reply. Answer1 applies the special fields in a fixed order:
// reset comes before the delay, and raw replaces the status line, headers and body altogether.
struct Answer {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A value other than "length", "chunked" or "close" sends the body with no framing header at all
  // and keeps the connection open.
  std::string framing = "length";
  std::string line_end = "\r\n";
  std::optional<std::string> raw;
  int header_delay_ms = 0;
  // Counted from the first byte of the whole reply, status line included, not from the body.
  // Negative means no stall; 0 hangs without sending anything.
  long stall_after_bytes = -1;
  bool reset = false;
};

// Not recursive: CheckLogin and Challenges lock it themselves, so they must be called without it
// held.
std::mutex g_mu;  // the script and the route counters
json g_script;
// Keyed by the route's index in the script and never reset, so a route's "times" limit is shared
// by all connections.
std::map<std::size_t, int> g_used;
bool g_log = false;

// The hex is lower case, which matters because CheckLogin compares digests as text. A byte 0xaf
// gives 'a' from its high half and 'f' from its low half.
std::string Md5Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string Base64Decode(const std::string& in) {
  std::string out;
  // bits is the number of bits waiting beyond a full byte, so it starts at -8. For "TWFu", T
  // leaves it at -2, W brings it to 4 and yields 'M', F brings it to 2 and yields 'a', u brings it
  // to 0 and yields 'n'.
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* p = std::strchr(table, c);
    // strchr also finds the table's terminating zero, hence the separate test for c == 0. Decoding
    // stops at the first character outside the alphabet and keeps what came before.
    if (c == '=' || p == nullptr || c == 0) break;
    val = (val << 6) + static_cast<int>(p - table);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

// Digest parameters with quoted strings read as RFC 7235 says (commas inside quotes kept).
std::map<std::string, std::string> DigestParams(std::string s) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',')) ++i;
    const std::size_t eq = s.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = s.substr(i, eq - i);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    // Lower-cased so that the lookups in CheckLogin work however the client spells the parameter
    // names.
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    i = eq + 1;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        // A backslash is dropped and the next character taken as it is, so an escaped quote
        // doesn't end the value.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
      ++i;
    } else {
      while (i < s.size() && s[i] != ',') value += s[i++];
      while (!value.empty() && value.back() == ' ') value.pop_back();
    }
    // A repeated parameter overwrites the earlier one.
    out[key] = value;
  }
  return out;
}

// Which scheme the client used and whether its credentials hold.
std::pair<std::string, bool> CheckLogin(const Request& r) {
  const std::string auth = r.Header("Authorization");
  std::lock_guard lock(g_mu);
  const std::string user = g_script.value("username", ""), pass = g_script.value("password", "");
  // The decoded text is compared whole with "user:password", so a colon inside the password needs
  // no special care.
  if (auth.rfind("Basic ", 0) == 0) return {"basic", Base64Decode(auth.substr(6)) == user + ":" + pass};
  if (auth.rfind("Digest ", 0) == 0) {
    auto p = DigestParams(auth.substr(7));
    const std::string realm = g_script.value("realm", "camera");
    const std::string nonce = g_script.value("nonce", "0123456789abcdef");
    // The response hash alone isn't enough: a login computed for another realm, nonce or target is
    // refused even if its hash is consistent in itself.
    if (p["username"] != user || p["realm"] != realm || p["nonce"] != nonce || p["uri"] != r.target)
      return {"digest", false};
    const std::string ha1 = Md5Hex(user + ":" + realm + ":" + pass), ha2 = Md5Hex(r.method + ":" + r.target);
    std::string want;
    // The client's choice of qop selects the formula: with it the nonce count and client nonce go
    // into the hash, without it the older short form applies.
    if (p.count("qop")) want = Md5Hex(ha1 + ":" + nonce + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2);
    else want = Md5Hex(ha1 + ":" + nonce + ":" + ha2);
    const std::string opaque = g_script.value("opaque", "");
    // The opaque value is checked only if the script sets one, just as Challenges sends it only
    // then.
    if (!opaque.empty() && p["opaque"] != opaque) return {"digest", false};
    return {"digest", p["response"] == want};
  }
  return {"none", false};
}

// Headers follow the order of the script's "auth" list, and unknown scheme names are skipped.
// Without a list the result is empty and a 401 goes out with no challenge.
std::vector<std::string> Challenges() {
  std::lock_guard lock(g_mu);
  std::vector<std::string> out;
  json schemes = json::array();
  if (g_script.contains("auth")) schemes = g_script["auth"];
  for (const auto& scheme : schemes) {
    const std::string realm = g_script.value("realm", "camera");
    if (scheme == "basic") {
      out.push_back("Basic realm=\"" + realm + "\"");
    } else if (scheme == "digest") {
      // The fallback realm and nonce must stay equal to those in CheckLogin, or a client that
      // answers this challenge correctly would be refused.
      std::string c = "Digest realm=\"" + realm + "\", nonce=\"" + g_script.value("nonce", "0123456789abcdef") + "\"";
      if (const std::string qop = g_script.value("qop", ""); !qop.empty()) c += ", qop=\"" + qop + "\"";
      if (const std::string opaque = g_script.value("opaque", ""); !opaque.empty()) c += ", opaque=\"" + opaque + "\"";
      out.push_back(c);
    }
  }
  return out;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  // Two digits make one byte, so "ffd8ff" gives three; an odd digit at the end is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

Answer FromRoute(const json& route) {
  Answer a;
  a.status = route.value("status", 200);
  a.reason = route.value("reason", a.status == 200 ? "OK" : a.status == 401 ? "Unauthorized" : "Answer");
  if (route.contains("headers"))
    for (const auto& [k, v] : route["headers"].items()) a.headers.emplace_back(k, v.get<std::string>());
  // body_hex wins if the route has both.
  a.body = route.contains("body_hex") ? FromHex(route["body_hex"].get<std::string>()) : route.value("body", "");
  if (const long n = route.value("body_bytes", 0L); n > 0) {
    // An empty body is replaced by "x", since the loop below would never end with an empty seed.
    // With body "ab" and body_bytes 5 it grows to "ababab" and is cut to "ababa".
    std::string seed = a.body.empty() ? std::string("x") : a.body;
    std::string body;
    body.reserve(static_cast<std::size_t>(n));
    while (body.size() < static_cast<std::size_t>(n)) body += seed;
    body.resize(static_cast<std::size_t>(n));
    a.body = std::move(body);
  }
  a.framing = route.value("framing", "length");
  a.line_end = route.value("line_end", "\r\n");
  if (route.contains("raw")) a.raw = route["raw"].get<std::string>();
  a.header_delay_ms = route.value("header_delay_ms", 0);
  a.stall_after_bytes = route.value("stall_after_bytes", -1L);
  a.reset = route.value("reset", false);
  return a;
}

#include "tests/peers/fake_onvif.inc"
#include "tests/peers/fake_isapi.inc"
#include "tests/peers/fake_foscam.inc"
#include "tests/peers/fake_reolink.inc"

// ---- devices: each may answer before the scripted routes
using Device = std::function<std::optional<Answer>(const Request&)>;
// Built once on the first call and constant afterwards, so connection threads read it without a
// lock. An entry that returns nullopt, as "generic" does for every request, leaves the reply to
// the routes.
const std::map<std::string, Device>& Devices() {
  static const std::map<std::string, Device> devices = {
      {"generic", [](const Request&) -> std::optional<Answer> { return std::nullopt; }},
      {"onvif", OnvifDevice},
      {"hikvision", IsapiDevice},
      {"foscam", FoscamDevice},
      {"reolink", ReolinkDevice},
  };
  return devices;
}

// The first route in script order that matches and isn't used up wins. It is copied under the
// lock, so the lock is free again when CheckLogin and Challenges take it.
Answer Route(const Request& r) {
  std::optional<json> route;
  {
    std::lock_guard lock(g_mu);
    json routes = json::array();
    if (g_script.contains("routes")) routes = g_script["routes"];
    for (std::size_t i = 0; i < routes.size(); ++i) {
      const json& candidate = routes[i];
      const std::string method = candidate.value("method", "GET");
      const std::string path = candidate.value("path", "/");
      const bool match = path.ends_with("*") ? r.path.rfind(path.substr(0, path.size() - 1), 0) == 0 : r.path == path;
      if (method != r.method || !match) continue;
      // A used-up route is passed over, so a script can list the same path twice, the first with
      // "times": 1, to change the reply from the second request on. 0 means no limit.
      if (const int times = candidate.value("times", 0); times > 0 && g_used[i] >= times) continue;
      // Counted before the login check, so a request answered with 401 uses up one of the route's
      // "times" too.
      ++g_used[i];
      route = candidate;
      break;
    }
  }
  if (!route) return Answer{.status = 404, .reason = "Not Found", .body = "not found"};
  if (route->value("login", false)) {
    const auto [scheme, ok] = CheckLogin(r);
    // Printed while the answer is being chosen, so it comes before the "request" line of the same
    // request.
    if (g_log) std::printf("login %s ok=%d\n", scheme.c_str(), ok ? 1 : 0), std::fflush(stdout);
    if (!ok) {
      Answer a{.status = 401, .reason = "Unauthorized", .body = "unauthorized"};
      for (auto& c : Challenges()) a.headers.emplace_back("WWW-Authenticate", c);
      return a;
    }
  }
  return FromRoute(*route);
}

// True only if all the data went out. A stall ends in false as well, so callers treat it like a
// broken connection and close.
bool SendAll(int fd, const std::string& data, long stall_after = -1) {
  std::size_t sent = 0, limit = data.size();
  if (stall_after >= 0 && static_cast<std::size_t>(stall_after) < limit) limit = static_cast<std::size_t>(stall_after);
  // send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
  // turns a vanished peer into an error return instead of a signal.
  while (sent < limit) {
    const ssize_t n = ::send(fd, data.data() + sent, limit - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  if (stall_after >= 0 && limit < data.size()) {
    // Hang until the client goes away.
    char c;
    // Whatever the client still sends is thrown away; the loop ends when it closes or the
    // connection fails. A limit at or beyond the end of the data never gets here.
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    return false;
  }
  return true;
}

#include "tests/peers/fake_foscam_talk.inc"

// False when the connection must end.
bool Answer1(int fd, const Request& r) {
  Answer a;
  auto device = Devices().find(g_script.value("device", "generic"));
  std::optional<Answer> from_device;
  // A device name that isn't registered is no error: the routes answer alone.
  if (device != Devices().end()) from_device = device->second(r);
  a = from_device ? *from_device : Route(r);
  if (g_log) std::printf("request %s %s\n", r.method.c_str(), r.target.c_str()), std::fflush(stdout);
  if (a.reset) {
    // Lingering for zero seconds makes the close in Serve send a TCP reset instead of an orderly
    // end.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    return false;
  }
  if (a.header_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.header_delay_ms));
  // Always false, so the connection ends after raw bytes: nothing tells the client where such a
  // reply stops.
  if (a.raw) return SendAll(fd, *a.raw, a.stall_after_bytes) && false;
  const std::string& nl = a.line_end;
  // An empty reason drops the space before it too, giving "HTTP/1.1 200".
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + (a.reason.empty() ? "" : " " + a.reason) + nl;
  for (const auto& [k, v] : a.headers) out += k + ": " + v + nl;
  if (a.framing == "length") out += "Content-Length: " + std::to_string(a.body.size()) + nl;
  if (a.framing == "chunked") out += "Transfer-Encoding: chunked" + nl;
  if (a.framing == "close") out += "Connection: close" + nl;
  out += nl;
  if (a.framing == "chunked") {
    // A body of 2500 bytes goes out as chunks of 3e8, 3e8 and 1f4 (1000, 1000 and 500), then the
    // zero chunk. The scripted line end is used between chunks as well.
    for (std::size_t i = 0; i < a.body.size(); i += 1000) {
      const std::string part = a.body.substr(i, 1000);
      char size[32];
      std::snprintf(size, sizeof size, "%zx", part.size());
      out += size + nl + part + nl;
    }
    out += "0" + nl + nl;
  } else {
    out += a.body;
  }
  if (!SendAll(fd, out, a.stall_after_bytes)) return false;
  // With "close" framing the end of the connection is what marks the end of the body, so Serve has
  // to close now.
  return a.framing != "close";
}

void Serve(int fd) {
  // Lives across requests: bytes read beyond the current one stay here and begin the next, so a
  // client may send several without waiting.
  std::string buf;
  for (;;) {
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      char tmp[8192];
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return (void)::close(fd);
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    // Foscam's talk channel shares the camera's HTTP port.
    if (buf.rfind("SERVERPUSH", 0) == 0) return FoscamTalk(fd, buf.substr(head_end + 4));
    Request r;
    std::istringstream head(buf.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    // getline splits at the line feed and leaves the carriage return, which would otherwise end up
    // in the version or a header value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream first(line);
    first >> r.method >> r.target >> r.version;
    r.path = r.target.substr(0, r.target.find('?'));
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    buf.erase(0, head_end + 4);
    // A body is read only by its Content-Length; a request without one is taken to have none.
    const std::size_t length = r.Header("Content-Length").empty() ? 0 : std::stoul(r.Header("Content-Length"));
    while (buf.size() < length) {
      char tmp[8192];
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return (void)::close(fd);
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    r.body = buf.substr(0, length);
    // Removes exactly this request's body, so buf starts at the next request line.
    buf.erase(0, length);
    if (!Answer1(fd, r)) break;
  }
  ::close(fd);
}

#include "tests/peers/fake_baichuan.inc"

// ---- TLS: each connection is unwrapped onto one end of a socket pair whose
// other end Serve handles as it handles plain HTTP.
SSL_CTX* TLSContext() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("IPC"), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-signed. Signing comes
  // last because the signature covers all the fields set above.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    std::fprintf(stderr, "fake camera: TLS setup failed\n");
    std::exit(1);
  }
  // The context holds its own references to the certificate and key, so the local ones can go.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// Runs for the whole life of the connection and owns fd and pair[0]. Serve owns pair[1] and closes
// it, which shows up here as the end of the reply stream.
void ServeTLS(SSL_CTX* ctx, int fd) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  int pair[2];
  if (SSL_accept(ssl) != 1 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    SSL_free(ssl);
    ::close(fd);
    return;
  }
  std::thread(Serve, pair[1]).detach();
  char buf[16384];
  for (bool open = true; open;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {pair[0], POLLIN, 0}};
    // Bytes that OpenSSL has already decrypted don't make the socket readable, so polling with
    // some pending could wait forever. When poll is skipped revents stays 0, and only the client's
    // side is served in that round.
    if (SSL_pending(ssl) == 0 && ::poll(fds, 2, -1) < 0) break;
    if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      // The test for n <= 0 comes first, so a negative result never reaches the cast to a size.
      if (n <= 0 || !SendAll(pair[0], std::string(buf, static_cast<std::size_t>(n)))) open = false;
    }
    if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::recv(pair[0], buf, sizeof buf, 0);
      // SSL_write can't pass MSG_NOSIGNAL; it relies on main ignoring SIGPIPE to get an error when
      // the client has gone.
      if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) open = false;
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(pair[0]);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_path;
  std::string address = "127.0.0.1";
  int port = 0;
  int baichuan_port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value matches only if another argument follows; otherwise it falls
    // through to the usage message and exit status 2.
    if (arg == "--script" && i + 1 < argc) script_path = argv[++i];
    else if (arg == "--address" && i + 1 < argc) address = argv[++i];
    else if (arg == "--port" && i + 1 < argc) port = std::stoi(argv[++i]);
    else if (arg == "--baichuan-port" && i + 1 < argc) baichuan_port = std::stoi(argv[++i]);
    else if (arg == "--log") g_log = true;
    else {
      std::fprintf(stderr, "usage: %s --script FILE [--address A] [--port N] [--log]\n", argv[0]);
      return 2;
    }
  }
  if (!script_path.empty()) {
    std::ifstream in(script_path);
    try {
      g_script = json::parse(in);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fake camera: script: %s\n", e.what());
      return 2;
    }
  } else {
    // With an empty script there are no routes, so every request gets a 404.
    g_script = json::object();
  }
  ::signal(SIGPIPE, SIG_IGN);
  const int one = 1;
  if (g_script.contains("baichuan")) {
    const int bl = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(bl, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in ba{};
    ba.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &ba.sin_addr);
    ba.sin_port = htons(static_cast<std::uint16_t>(baichuan_port));
    if (::bind(bl, reinterpret_cast<sockaddr*>(&ba), sizeof ba) != 0 || ::listen(bl, 64) != 0) {
      std::perror("fake camera: baichuan listen");
      return 1;
    }
    // With port 0 the kernel chose one at bind; reading the address back gives the real number to
    // print. The HTTP listener below does the same.
    socklen_t blen = sizeof ba;
    ::getsockname(bl, reinterpret_cast<sockaddr*>(&ba), &blen);
    // Not flushed here: the flush after the "listening" line pushes out both.
    std::printf("baichuan %s:%d\n", address.c_str(), ntohs(ba.sin_port));
    std::thread(baichuan::Listen, bl).detach();
  }
  const int ln = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "fake camera: bad address %s\n", address.c_str());
    return 2;
  }
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ln, 64) != 0) {
    std::perror("fake camera: listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(ln, reinterpret_cast<sockaddr*>(&addr), &len);
  // Made once, before readiness is announced, and shared by all connections.
  SSL_CTX* tls = g_script.value("tls", false) ? TLSContext() : nullptr;
  std::printf("listening %s:%d\n", address.c_str(), ntohs(addr.sin_port));
  // Output to a pipe is buffered, so without the flush a test waiting for this line would never
  // see it.
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept(ln, nullptr, nullptr);
    if (fd < 0) continue;
    // The process is killed at the end of each test.
    if (tls != nullptr) std::thread(ServeTLS, tls, fd).detach();
    else std::thread(Serve, fd).detach();
  }
}
