// The vendors' own HTTP interfaces as detection asks them: Foscam's CGI
// (flat XML answers) and Reolink's JSON API (login, questions, logout).
// Each attempt recognises its vendor or says why not; no transport failure
// is reported as anything but "not this vendor".
#include <charconv>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "internal/base/address.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/detect/detect_internal.hpp"
#include "internal/net/url.hpp"
#include "internal/tlsutil/config.hpp"

namespace orvane::detect {
namespace {

using namespace std::chrono_literals;
using Flat = std::map<std::string, std::string>;

constexpr std::size_t kMaxReplyBytes = 1 << 20;

// The whole string has to be one decimal number of at least 1: "1024" gives 1024, while "", "0",
// "-5", "12x" and a value too large for 64 bits give nullopt. from_chars stops at the first
// character it cannot use, so the end check is what turns "12x" away.
std::optional<std::int64_t> PositiveInt(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 1) return std::nullopt;
  return v;
}

std::string LocalName(const char* name) {
  std::string_view n(name);
  const auto colon = n.find(':');
  return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

// Every element right below the root, by local name, with its text trimmed.
// A document broken half way still gives what came before the break.
Flat ParseFlat(const std::string& body) {
  pugi::xml_document doc;
  (void)doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_fragment);
  Flat out;
  // Stays a null node when the body holds no element. A null node has no children, so the result
  // is then an empty map, which FoscamCommand reads as a missing "result".
  pugi::xml_node root;
  for (auto n : doc.children())
    if (n.type() == pugi::node_element) {
      root = n;
      break;
    }
  for (auto child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    // Text may come in several pieces, for instance around a CDATA section, so they are joined
    // before trimming. Text inside nested elements is not picked up.
    std::string text;
    for (auto piece : child.children())
      if (piece.type() == pugi::node_pcdata || piece.type() == pugi::node_cdata) text += piece.value();
    // When two elements share a local name the later one wins. An empty element is stored as "".
    out[LocalName(child.name())] = std::string(TrimSpace(text));
  }
  return out;
}

std::string Get(const Flat& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Runs one CGI command; there is no session, so the login travels in every query. Result "0"
// returns the fields, "-2" is a refused login, another code becomes a plain error naming the
// command, and a reply without "result", such as a web page, is not this vendor.
orvane::Result<Flat> FoscamCommand(const Context& ctx, const VendorLogin& v, const std::string& cmd) {
  const std::string url = "http://" + JoinHostPort(v.host, std::to_string(v.port)) + "/cgi-bin/CGIProxy.fcgi?" +
                          net::EncodeQuery({{"cmd", cmd}, {"usr", v.username}, {"pwd", v.password}});
  auto res = v.client->Do(ctx, {.method = "GET", .url = url});
  if (!res) return Fail(ErrNotThisVendor);
  Flat m = ParseFlat(res->body);
  auto it = m.find("result");
  if (it == m.end()) return Fail(ErrNotThisVendor);
  if (it->second == "0") return m;
  if (it->second == "-2") return Fail(AuthError("Foscam"));
  return Fail(fmt::format("foscam {}: result {}", cmd, it->second));
}

// The view returned points at a literal in the static table, not into code, so it outlives the
// temporary string DetectFoscam passes in. A code outside the table, such as "5", gives an empty
// view, and the caller leaves the label out.
std::string_view FoscamResolution(std::string_view code) {
  static const std::map<std::string_view, std::string_view> labels = {
      {"0", "720P"}, {"1", "640×480"}, {"2", "320×240"}, {"3", "640×360"}, {"4", "320×180"},
      {"6", "960P"}, {"7", "1080P"},   {"8", "3M"},      {"9", "2K"}};
  auto it = labels.find(code);
  return it == labels.end() ? std::string_view() : it->second;
}

std::string JoinParts(const std::string& title, const std::vector<std::string>& parts) {
  std::string line = title + ": ";
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? " · " : "") + parts[i];
  return line;
}

// ---- Reolink

class Reolink {
 public:
  explicit Reolink(const VendorLogin& v) : v_(v) {}

  // Sends one command and unwraps its answer. On code 0 the result is the reply's "value", or null
  // when it has none; Path, and with it Text, Int and Object, takes null as having no fields.
  orvane::Result<nlohmann::json> Call(const Context& ctx, const std::string& cmd, const nlohmann::json& param) {
    std::vector<std::pair<std::string, std::string>> query{{"cmd", cmd}};
    // Login goes out before there is a token; the commands after it carry the one Detect has
    // stored.
    if (!token_.empty()) query.emplace_back("token", token_);
    const std::string url = std::string(v_.port == 443 ? "https" : "http") + "://" +
                            JoinHostPort(v_.host, std::to_string(v_.port)) + "/api.cgi?" + net::EncodeQuery(query);
    // The body is a list with one command in it:
    // [{"cmd":"GetEnc","action":0,"param":{"channel":0}}].
    const nlohmann::json body = nlohmann::json::array({{{"cmd", cmd}, {"action", 0}, {"param", param}}});
    net::HttpRequest req{.method = "POST", .url = url, .body = body.dump()};
    req.headers.fields.emplace_back("Content-Type", "application/json");
    auto res = v_.client->Do(ctx, req);
    if (!res) return Fail(ErrNotThisVendor);
    auto parsed = json::Parse(res->body);
    // The order of the checks matters: [0] is reached only once the reply is known to be a
    // non-empty array.
    if (!parsed || !parsed->is_array() || parsed->empty() || !(*parsed)[0].is_object()) return Fail(ErrNotThisVendor);
    const nlohmann::json& reply = (*parsed)[0];
    // A reply counts as Reolink's when it has a non-empty text "cmd" and an integer "code";
    // "code":"0" as text is turned down. The name is not compared with the command sent.
    const auto rcmd = reply.find("cmd");
    const auto code = reply.find("code");
    if (rcmd == reply.end() || !rcmd->is_string() || rcmd->get<std::string>().empty() || code == reply.end() ||
        !code->is_number_integer())
      return Fail(ErrNotThisVendor);
    if (code->get<std::int64_t>() == 0) return reply.value("value", nlohmann::json());
    // Stands when the reply has no error object, as in "reolink GetEnc: code 1". With one, its
    // detail text takes over, or "" if there is none.
    std::string detail = fmt::format("code {}", code->get<std::int64_t>());
    std::int64_t rsp = 0;
    if (auto err = reply.find("error"); err != reply.end() && err->is_object()) {
      detail = err->contains("detail") && (*err)["detail"].is_string() ? (*err)["detail"].get<std::string>() : "";
      if (err->contains("rspCode") && (*err)["rspCode"].is_number_integer()) rsp = (*err)["rspCode"].get<std::int64_t>();
    }
    // A refused Login is taken as wrong credentials whatever the reply says. Other commands need
    // one of these three rspCodes, or the word "login" in the detail in upper or lower case.
    if (cmd == "Login" || rsp == -6 || rsp == -7 || rsp == -8 || ToLower(detail).find("login") != std::string::npos)
      return Fail(AuthError("Reolink"));
    return Fail(fmt::format("reolink {}: {}", cmd, detail));
  }

  // The login alone decides whether the attempt succeeds. Once the token is stored there is no
  // early return: a question that fails leaves its fields at their defaults, so the logout at the
  // end is still reached. Keep it so when adding questions.
  orvane::Result<Result> Detect(const Context& ctx) {
    const nlohmann::json login = {{"User", {{"Version", "0"}, {"userName", v_.username}, {"password", v_.password}}}};
    ORVANE_TRY_ASSIGN(nlohmann::json value, Call(ctx, "Login", login));
    const nlohmann::json* name = Path(value, {"Token", "name"});
    if (name == nullptr || !name->is_string() || name->get<std::string>().empty()) return Fail(ErrNotThisVendor);
    token_ = name->get<std::string>();

    Result r{.vendor = "Reolink", .brand = "Reolink"};
    nlohmann::json dev, net_port;
    if (auto got = Call(ctx, "GetDevInfo", nlohmann::json::object())) dev = Object(*got, "DevInfo");
    if (auto got = Call(ctx, "GetNetPort", nlohmann::json::object())) net_port = Object(*got, "NetPort");
    r.name = Text(dev, "name");
    r.model = Text(dev, "model");
    r.firmware = Text(dev, "firmVer");
    const std::string type = Text(dev, "type");
    const std::int64_t channels = Int(dev, "channelNum").value_or(0);
    const std::int64_t rtsp_port = Int(net_port, "rtspPort").value_or(0);
    // A missing, zero or out-of-range port, say 70000, becomes 554, the standard RTSP port.
    r.rtsp_port = rtsp_port > 0 && rtsp_port <= 65535 ? static_cast<int>(rtsp_port) : 554;
    if (auto enabled = Int(net_port, "rtspEnable"); enabled && *enabled == 0)
      r.notes.push_back(
          "RTSP is switched off on this camera (newer firmware ships that way). Turn it on in the camera's network "
          "port settings: the NVR records over RTSP.");
    if (EqualFold(type, "NVR")) {
      // The clamp makes the cast to int fit: -1 becomes 0 and 100000 becomes 65536.
      r.nvr_channels = static_cast<int>(std::clamp<std::int64_t>(channels, 0, 1 << 16));
      r.notes.push_back(fmt::format(
          "This is a Reolink NVR with {} channels. Add each channel as its own camera: the URLs below are channel 1; "
          "change 01 to the channel number.",
          r.nvr_channels));
    }
    if (r.nvr_channels > 0) {
      r.main_path = "h264Preview_01_main";
      r.sub_path = "h264Preview_01_sub";
    } else {
      // A second lens is assumed for an IPC that reports exactly two channels.
      const int lenses = EqualFold(type, "IPC") && channels == 2 ? 2 : 1;
      for (int i = 0; i < lenses; ++i) {
        auto [main, sub, lines] = LensStreams(ctx, i);
        for (auto& line : lines) {
          if (lenses == 2) {
            // "Main: 640*360" becomes "Lens 1 main: 640*360". The cast to unsigned char is needed
            // because tolower is undefined for negative char values.
            if (!line.empty()) line[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
            line = fmt::format("Lens {} {}", i + 1, line);
          }
          r.streams.push_back(std::move(line));
        }
        if (i == 0) {
          r.main_path = main;
          r.sub_path = sub;
        } else {
          r.second_lens = Lens{.main_path = main, .sub_path = sub};
        }
      }
    }
    // The session is given back even when the caller's time is up: a
    // camera allows few sessions, and an abandoned one blocks the next
    // login until it expires. The client's own limit bounds the wait.
    (void)Call(Background(), "Logout", nlohmann::json::object());
    return r;
  }

 private:
  struct Streams {
    std::string main, sub;
    std::vector<std::string> lines;
  };

  // Builds the paths and text lines for one lens, counted from 0. If GetEnc fails, there are no
  // lines and both codecs stay h264, so index 1 still gives "h264Preview_02_main".
  Streams LensStreams(const Context& ctx, int index) {
    std::string codecs[2] = {"h264", "h264"};
    std::vector<std::string> lines;
    nlohmann::json enc;
    if (auto got = Call(ctx, "GetEnc", {{"channel", index}})) enc = Object(*got, "Enc");
    const std::pair<const char*, const char*> streams[] = {{"Main", "mainStream"}, {"Sub", "subStream"}};
    for (int s = 0; s < 2; ++s) {
      const auto [title, key] = streams[s];
      // This also skips both streams after a failed GetEnc, when enc is null. contains is asked
      // first because operator[] on a non-const object would insert the missing key.
      if (!enc.is_object() || !enc.contains(key) || !enc[key].is_object()) continue;
      const nlohmann::json& e = enc[key];
      std::vector<std::string> parts;
      if (auto size = Text(e, "size"); !size.empty()) parts.push_back(size);
      if (auto vtype = Text(e, "vType"); !vtype.empty()) {
        parts.push_back(vtype);
        if (vtype.find("265") != std::string::npos) codecs[s] = "h265";
      }
      if (auto fps = Int(e, "frameRate"); fps && *fps > 0) parts.push_back(fmt::format("{} fps", *fps));
      // The rate is printed as kbps unchanged; FormatBitrate, which divides by 1024, is for
      // Foscam's values.
      if (auto rate = Int(e, "bitRate"); rate && *rate > 0) parts.push_back(fmt::format("{} kbps", *rate));
      lines.push_back(JoinParts(title, parts));
    }
    const std::string channel = fmt::format("{:02d}", index + 1);
    return {codecs[0] + "Preview_" + channel + "_main", codecs[1] + "Preview_" + channel + "_sub", std::move(lines)};
  }

  // Returns a pointer into j, so it is good only while j lives unchanged, or nullptr as soon as a
  // step is not an object or lacks the key.
  static const nlohmann::json* Path(const nlohmann::json& j, std::initializer_list<const char*> keys) {
    const nlohmann::json* at = &j;
    for (const char* k : keys) {
      if (!at->is_object() || !at->contains(k)) return nullptr;
      at = &(*at)[k];
    }
    return at;
  }
  // Returns a copy, which lets Detect and LensStreams keep the object after the reply it came from
  // has gone out of scope.
  static nlohmann::json Object(const nlohmann::json& j, const char* key) {
    const nlohmann::json* v = Path(j, {key});
    return v != nullptr && v->is_object() ? *v : nlohmann::json::object();
  }
  static std::string Text(const nlohmann::json& j, const char* key) {
    const nlohmann::json* v = Path(j, {key});
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
  }
  static std::optional<std::int64_t> Int(const nlohmann::json& j, const char* key) {
    const nlohmann::json* v = Path(j, {key});
    if (v == nullptr || !v->is_number_integer()) return std::nullopt;
    return v->get<std::int64_t>();
  }

  const VendorLogin& v_;
  std::string token_;
};

}  // namespace

Error AuthError(std::string_view vendor) {
  return WrapAs(ErrAuth, fmt::format("{} camera rejected the username or password", vendor));
}

// Steps are of 1024: 1048576 gives "1.0 Mbps", while 1048575 gives "1023 kbps" because the integer
// division drops the remainder.
std::string FormatBitrate(std::int64_t n) {
  if (n > 1048575) return fmt::format("{:.1f} Mbps", static_cast<double>(n) / 1048576.0);
  return fmt::format("{} kbps", n / 1024);
}

std::unique_ptr<net::HttpClient> NewHTTPClient(const net::HttpClient::DialFunc& dial) {
  // Cameras carry self-signed certificates and old TLS: no verification,
  // every version and suite the library still has. One context for the
  // process, kept for its whole life.
  static const net::TlsConfig* tls = [] {
    auto* config = new net::TlsConfig{.min_version = net::TlsVersion::k10};
    // release gives up the ownership, so the context is not freed when ctx goes out of scope and
    // config can go on pointing to it.
    if (auto ctx = tlsutil::CameraHTTPS()) config->context = ctx->release();
    return config;
  }();
  return std::make_unique<net::HttpClient>(net::HttpClient::Options{
      .timeout = 5s, .header_timeout = 5s, .max_body_bytes = kMaxReplyBytes, .tls = tls, .dial = dial});
}

// Only a failing getDevInfo ends the attempt with an error. The later commands add ports and
// stream lines, and a failure there just leaves them out; the two paths are fixed.
orvane::Result<Result> DetectFoscam(const Context& ctx, const VendorLogin& v) {
  ORVANE_TRY_ASSIGN(Flat info, FoscamCommand(ctx, v, "getDevInfo"));
  Result r{.vendor = "Foscam", .brand = "Foscam"};
  // The camera keeps its name percent-encoded ("Front%20door%20cam"); a
  // name that does not decode is shown as it came.
  r.name = Get(info, "devName");
  if (auto decoded = net::PercentDecode(r.name)) r.name = std::move(*decoded);
  r.model = Get(info, "productName");
  r.firmware = Get(info, "firmwareVer");

  // Candidates in order of preference: rtspPort, mediaPort, then the CGI port itself. The first
  // one found open is taken; if none is, the CGI port stands.
  std::vector<int> ports;
  if (auto port_info = FoscamCommand(ctx, v, "getPortInfo")) {
    for (const char* key : {"rtspPort", "mediaPort"})
      if (auto p = PositiveInt(Get(*port_info, key)); p && *p <= 65535) ports.push_back(static_cast<int>(*p));
  }
  ports.push_back(v.port);
  r.rtsp_port = v.port;
  for (int p : ports) {
    if (PortOpen(ctx, v.dial != nullptr ? *v.dial : net::HttpClient::DialFunc(), v.host, p)) {
      r.rtsp_port = p;
      break;
    }
  }
  r.main_path = "videoMain";
  r.sub_path = "videoSub";

  struct Stream {
    const char* title;
    const char* params;
    const char* type;
  };
  for (const Stream s : {Stream{"Main", "getVideoStreamParam", "getMainVideoStreamType"},
                         Stream{"Sub", "getSubVideoStreamParam", "getSubVideoStreamType"}}) {
    auto params = FoscamCommand(ctx, v, s.params);
    if (!params) continue;
    // The stream type picks which numbered set of values to read: with streamType "2" the keys are
    // resolution2, frameRate2 and bitRate2. A failed or empty type answer falls back to set 0.
    std::string n = "0";
    if (auto type = FoscamCommand(ctx, v, s.type); type && !Get(*type, "streamType").empty()) n = Get(*type, "streamType");
    std::vector<std::string> parts;
    if (auto label = FoscamResolution(Get(*params, "resolution" + n)); !label.empty()) parts.emplace_back(label);
    if (auto fps = Get(*params, "frameRate" + n); !fps.empty()) parts.push_back(fps + " fps");
    if (auto rate = PositiveInt(Get(*params, "bitRate" + n))) parts.push_back(FormatBitrate(*rate));
    if (!parts.empty()) r.streams.push_back(JoinParts(s.title, parts));
  }
  return r;
}

// Each attempt gets its own Reolink object, so a token is not carried over from one camera to
// another. v has to live until Detect returns, as the object keeps a reference to it.
orvane::Result<Result> DetectReolink(const Context& ctx, const VendorLogin& v) {
  Reolink reolink(v);
  return reolink.Detect(ctx);
}

}  // namespace orvane::detect
