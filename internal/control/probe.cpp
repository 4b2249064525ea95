/*
 * Asks a camera in five protocols what it can do and collects the answers as a redacted report.
 * Probe cleans the stream URLs, then has one Prober try each protocol in turn. A protocol tries
 * its ports until one gives a fitting first answer or refuses the login, then sends its remaining
 * queries there. Answers reach the shared report through Prober::Add, which masks passwords,
 * device identifiers and the host, so new queries must go through it too. ProbeJSON turns the
 * finished report into text.
 */
#include "internal/control/probe.hpp"

// Has to come before the include: it makes the unsuffixed pcre2 names mean the 8-bit functions,
// which fit std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/control/connect.hpp"
#include "internal/control/foscam.hpp"
#include "internal/control/hikvision.hpp"
#include "internal/control/onvif_client.hpp"
#include "internal/control/toolkit.hpp"
#include "internal/control/xml.hpp"
#include "internal/net/http_client.hpp"
#include "internal/net/url.hpp"

namespace orvane::control {
namespace {

using namespace std::chrono_literals;

// Given to a single request, not to a whole protocol. Where the first request of a port runs into
// it, the prober moves on to the next port.
constexpr auto kRequestLimit = 5s;

// ---- redaction

// One pattern with its replacement, compiled once. PCRE2's JIT runs on a
// stack of its own with a fixed size and says so when it runs out, and its
// interpreter keeps its backtracking frames on the heap: a 4 MiB body cannot
// overflow the thread's stack the way a recursive engine does. "." never
// matches a line feed.
class Replacement {
 public:
  // A pattern that fails to compile leaves code_ null, and Apply then reports failure for every
  // text instead of letting it through unchanged.
  Replacement(const char* pattern, const char* replacement) : replacement_(replacement) {
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    // Fixes the line end whatever the library was built with, so "." and "$" in the patterns stop
    // at a line feed alone.
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &err, &offset, cc);
    pcre2_compile_context_free(cc);
    // Without JIT support jit_ stays false and Apply goes straight to the interpreter.
    if (code_ != nullptr) jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
    match_ = pcre2_match_context_create(nullptr);
    // Every body is at most 4 MiB and every pattern backtracks over one word
    // or line at a time: the default limit could stop a long body midway.
    pcre2_set_match_limit(match_, 1'000'000'000);
  }
  ~Replacement() {
    pcre2_code_free(code_);
    pcre2_match_context_free(match_);
  }
  // The object owns two raw PCRE2 handles, and a copy would free them twice. This also rules out
  // moving, so the list below holds pointers.
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // False when the engine gave up; `text` is then unchanged.
  bool Apply(std::string& text) const {
    if (code_ == nullptr) return false;
    // Any JIT failure leads to the second try, which starts from the same text because Substitute
    // changes it only on success.
    if (jit_ && Substitute(text, 0)) return true;
    // The interpreter when the JIT's fixed stack ran out.
    return Substitute(text, PCRE2_NO_JIT);
  }

 private:
  bool Substitute(std::string& text, std::uint32_t options) const {
    // Room for the text plus a quarter and 64 bytes: 4000 bytes get 5064. That spares most texts
    // with few replacements a second pass.
    std::string out(text.size() + text.size() / 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Goes in as the buffer's capacity and comes back as the length written, so it has to be set
      // afresh for each attempt.
      PCRE2_SIZE out_len = out.size();
      const int rc = pcre2_substitute(
          code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
          options | PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, match_,
          reinterpret_cast<PCRE2_SPTR>(replacement_.data()), replacement_.size(),
          reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
      // With the overflow-length option PCRE2 keeps counting after the buffer is full and reports
      // the size it needs. The second attempt therefore has enough room, and two attempts suffice.
      if (rc == PCRE2_ERROR_NOMEMORY) {
        out.assign(out_len + 1, '\0');
        continue;
      }
      // Zero means no match and counts as success; only negative values are errors.
      if (rc < 0) return false;
      out.resize(out_len);
      text = std::move(out);
      return true;
    }
    return false;
  }

  std::string replacement_;
  pcre2_code* code_ = nullptr;
  bool jit_ = false;
  pcre2_match_context* match_ = nullptr;
};

// Names whose values identify a device. The short ones match only as whole names, since the
// patterns around them demand a bracket, quote or equals sign next to them: "sn" is caught,
// "snapshot" is not.
#define ORVANE_IDENTIFYING \
  "(?:\\w*serial\\w*|sn|mac|macaddress|physicaladdress|deviceid|uid|uuid|\\w*ssid\\w*|\\w*connectedap)"

// Compiled on first use and shared by all calls. The vector is deliberately never freed, so it
// stays usable while other static objects are being destroyed.
const std::vector<std::unique_ptr<Replacement>>& Replacements() {
  static const auto* const list = [] {
    auto* v = new std::vector<std::unique_ptr<Replacement>>();
    // XML elements, with or without a namespace prefix. The tag is captured and written back, so
    // only the text up to the next "<" is lost.
    v->push_back(std::make_unique<Replacement>("(?i)<((?:\\w+:)?" ORVANE_IDENTIFYING ")>[^<]*</", "<${1}>REDACTED</"));
    // JSON members. A number becomes a string, so the JSON stays valid: "uid": 42 turns into
    // "uid": "REDACTED".
    v->push_back(std::make_unique<Replacement>("(?i)(\"" ORVANE_IDENTIFYING "\"\\s*:\\s*)(\"[^\"]*\"|\\d+)",
                                               "${1}\"REDACTED\""));
    // Lines of the form key=value, where a dotted path may stand before the name:
    // "table.all.SN=X1" becomes "table.all.SN=REDACTED". The m flag lets "^" and "$" match at
    // every line.
    v->push_back(
        std::make_unique<Replacement>("(?im)^((?:[\\w\\[\\].]*\\.)?" ORVANE_IDENTIFYING "=).*$", "${1}REDACTED"));
    // Hardware addresses under any name: six pairs of hex digits joined by colons or hyphens, all
    // set to zero with the first separator repeated. The braces in ${1} keep the group number
    // apart from the zeros that follow.
    v->push_back(std::make_unique<Replacement>(
        "\\b[0-9A-Fa-f]{2}([:-])(?:[0-9A-Fa-f]{2}[:-]){4}[0-9A-Fa-f]{2}\\b", "00${1}00${1}00${1}00${1}00${1}00"));
    return v;
  }();
  return *list;
}

#undef ORVANE_IDENTIFYING

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty search text is found at every position without moving start, so the loop would never
  // end.
  if (from.empty()) return;
  std::string out;
  std::size_t start = 0;
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, start)) {
    out.append(text, start, pos - start).append(to);
    start = pos + from.size();
  }
  // After a match start is at least the length of the search text, so zero means nothing was found
  // and the text can stay as it is.
  if (start == 0) return;
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

// ---- the prober

std::string HostInURL(std::string_view host) {
  // A colon in the host means an IPv6 address, which needs brackets in a URL so that the colon
  // before the port can be told from its own.
  return host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
}

// Success gives an empty text, and ProbeJSON leaves out empty errors. Foscam requests carry the
// login in their query, hence the detour through WithoutQuery.
std::string ErrorText(const Status& st) { return st ? "" : WithoutQuery(st.error()).what(); }

// Runs the protocols for one target. It keeps references only, so the context, target, host,
// options and report must outlive it. Each protocol method returns true once something answered in
// its protocol, even if that answer was a refused login.
class Prober {
 public:
  Prober(const Context& ctx, const Target& target, const Target::HostPort& hp, const ProbeOptions& options,
         ProbeReport& report)
      : ctx_(ctx), target_(target), hp_(hp), options_(options), report_(report) {}

  bool Run(std::string_view protocol) {
    if (protocol == "foscam") return Foscam();
    if (protocol == "reolink") return Reolink();
    if (protocol == "onvif") return Onvif();
    if (protocol == "hikvision") return Hikvision();
    // Every name not matched above ends up here, so a new protocol needs its own line before it.
    return Dahua();
  }

 private:
  // The control port the NVR learned (or the user named) comes first: for
  // its protocol, or for every one while the protocol is unknown. A camera
  // answering on a port of its own is otherwise never found.
  std::vector<int> Ports(std::string_view protocol) const {
    std::vector<int> ports = options_.ports ? options_.ports(protocol, hp_.port) : ProbePorts(protocol, hp_.port);
    if (target_.Port > 0 && (target_.Vendor.empty() || target_.Vendor == protocol)) {
      // Removed first so that no port is asked twice: with a learned port of 443, the list 80, 443
      // becomes 443, 80.
      std::erase(ports, target_.Port);
      ports.insert(ports.begin(), target_.Port);
    }
    return ports;
  }

  std::string Redacted(std::string_view text) const { return Redact(text, target_.Password, hp_.host); }

  // The only way into the report's answers. Request, body and error are redacted here, so callers
  // pass them raw. A status of 0 or an empty field means "not known" and is left out of the JSON.
  void Add(std::string_view protocol, int port, std::string_view request, int status, std::string_view content_type,
           std::string_view body, std::string_view error) {
    report_.Answers.push_back(ProbeAnswer{.Protocol = std::string(protocol),
                                          .Port = port,
                                          .Request = Redacted(request),
                                          .Status = status,
                                          .ContentType = std::string(content_type),
                                          .Body = Redacted(body),
                                          .Error = Redacted(error)});
  }

  bool Foscam() {
    static const char* const kCommands[] = {
        "getDevInfo",          "getProductAllInfo",      "getPortInfo",          "getMainVideoStreamType",
        "getSubVideoStreamType", "getVideoStreamParam",  "getSubVideoStreamParam", "getInfraLedConfig",
        "getDevState",         "getLedEnableState",      "getAudioVolume",       "getPTZPresetPointList",
        "getPTZSpeed",         "getMotionDetectConfig",  "getSystemTime"};
    for (int port : Ports("foscam")) {
      auto client = CameraHTTPClient();
      // The login is empty here because this protocol takes the user name and password as query
      // parameters, added to each URL below.
      const LoginClient login{client.get(), "", ""};
      // Stays true until a command has been answered in this protocol. Until then a failure means
      // the wrong port; afterwards it is just one more result to record.
      bool first = true;
      for (const char* cmd : kCommands) {
        const std::string url =
            fmt::format("http://{}:{}/cgi-bin/CGIProxy.fcgi?{}", HostInURL(hp_.host), port,
                        FoscamQuery({{"cmd", cmd}, {"usr", target_.Username}, {"pwd", target_.Password}}));
        HttpReply reply;
        auto [limited, cancel] = WithTimeout(ctx_, kRequestLimit);
        const Status st = login.Do(limited, "GET", url, "", "", reply);
        cancel();
        std::string result;
        if (st) {
          // Replies are recognised by their "result" element. A web server that returns some other
          // page has none, so the first command ends this port and the next one is tried.
          const FlatMap flat = ParseFlatXML(reply.body);
          if (auto it = flat.find("result"); it != flat.end()) result = it->second;
          else if (first) break;  // no Foscam here
        } else if (first) {
          break;
        }
        // Names the command alone, without the user name and password that the real URL holds.
        Add("foscam", port, std::string("GET /cgi-bin/CGIProxy.fcgi?cmd=") + cmd, reply.status, reply.content_type,
            reply.body, ErrorText(st));
        // A refused login answers every command the same way: once is enough.
        if (first && result == "-2") return true;
        first = false;
      }
      if (!first) return true;
    }
    return false;
  }

  // The Reolink JSON API as its driver speaks it: one POST of "/api.cgi"
  // holding [{"cmd", "action", "param"}], the token in the query. The
  // answer's body is recorded unread, so nothing here checks replies beyond
  // what the login needs.
  struct ReolinkSession {
    // Created with the session, so each port tried gets a client of its own.
    std::unique_ptr<net::HttpClient> client = CameraHTTPClient();
    std::string base;
    std::string token;

    // Sends one command and returns the body as it came. Login relies on it too, which is why the
    // token is added only once there is one.
    Result<std::string> Raw(const Context& ctx, std::string_view cmd, int action, const nlohmann::json& param) {
      std::vector<std::pair<std::string, std::string>> query{{"cmd", std::string(cmd)}};
      if (!token.empty()) query.emplace_back("token", token);
      nlohmann::json body = nlohmann::json::array();
      // Three pairs that each begin with a string become one JSON object inside the array, such as
      // [{"cmd": "GetEnc", "action": 1, "param": {"channel": 0}}].
      body.push_back({{"cmd", cmd}, {"action", action}, {"param", param}});
      HttpReply reply;
      ORVANE_TRY(Send(ctx, *client, "POST", base + "/api.cgi?" + net::EncodeQuery(std::move(query)),
                      "application/json", json::Dump(body), "", reply));
      return std::move(reply.body);
    }

    // Tells two failures apart for the caller: ErrRejected when the device speaks this API but
    // refuses the login, ErrNotThisProtocol when the reply has another shape. A code of 0 with a
    // non-empty Token name is success.
    Status Login(const Context& ctx, const std::string& user, const std::string& pass) {
      // A token from an earlier login must not go out with this request.
      token.clear();
      ORVANE_TRY_ASSIGN(const std::string body,
                        Raw(ctx, "Login", 0, {{"User", {{"Version", "0"}, {"userName", user}, {"password", pass}}}}));
      auto doc = json::Parse(body);
      if (!doc || !doc->is_array() || doc->empty()) return Fail(ErrNotThisProtocol);
      const json::Json& first = (*doc)[0];
      // The order of these checks matters: reading a missing key of a const JSON value is
      // undefined, and get throws on a wrong type.
      if (!first.is_object() || !first.contains("code") || !first["code"].is_number_integer() ||
          !first.contains("cmd") || !first["cmd"].is_string() || first["cmd"].get<std::string>().empty())
        return Fail(ErrNotThisProtocol);
      if (first["code"].get<std::int64_t>() != 0) return Fail(ErrRejected);
      const json::Json* name = nullptr;
      if (first.contains("value") && first["value"].is_object() && first["value"].contains("Token") &&
          first["value"]["Token"].is_object() && first["value"]["Token"].contains("name"))
        name = &first["value"]["Token"]["name"];
      if (!name || !name->is_string() || name->get<std::string>().empty()) return Fail(ErrNotThisProtocol);
      token = name->get<std::string>();
      return {};
    }

    // Ends the session whatever the caller's deadline: a camera keeps only a
    // few sessions, and a probe must not use one up.
    void Logout() {
      // Without a token no login succeeded, so there is no session to end.
      if (token.empty()) return;
      auto [limited, cancel] = WithTimeout(Background(), 3s);
      (void)Raw(limited, "Logout", 0, nlohmann::json::object());
      cancel();
      token.clear();
    }
  };

  bool Reolink() {
    const int channel = ChannelOf(hp_.path);
    for (int port : Ports("reolink")) {
      ReolinkSession session;
      // Only port 443 is asked over TLS; every other port, a learned one included, gets plain
      // HTTP.
      session.base = fmt::format("{}://{}:{}", port == 443 ? "https" : "http", HostInURL(hp_.host), port);
      auto [limited, cancel] = WithTimeout(ctx_, kRequestLimit);
      const Status st = session.Login(limited, target_.Username, target_.Password);
      cancel();
      // A refusal proves that the protocol is spoken here, so it counts as an answer and ends the
      // search. Other failures lead to the next port.
      if (!st && Is(st.error(), ErrRejected)) {
        Add("reolink", port, "POST /api.cgi?cmd=Login", 0, "", "", ErrorText(st));
        return true;
      }
      if (!st) continue;
      // Has to be made explicitly, since an empty pair of braces would give JSON null instead of
      // an empty object.
      const nlohmann::json empty = nlohmann::json::object();
      const nlohmann::json chan = {{"channel", channel}};
      const struct {
        const char* cmd;
        int action;
        nlohmann::json param;
      } kRequests[] = {
          {"GetDevInfo", 0, empty},   {"GetAbility", 0, {{"User", {{"userName", target_.Username}}}}},
          {"GetEnc", 1, chan},        {"GetIsp", 1, chan},
          {"GetIrLights", 1, chan},   {"GetWhiteLed", 1, chan},
          {"GetPowerLed", 1, chan},   {"GetAudioCfg", 1, chan},
          {"GetPtzPreset", 1, chan},  {"GetZoomFocus", 1, chan},
          {"GetMdState", 0, chan},    {"GetAiState", 0, chan},
          {"GetAiCfg", 1, chan},      {"GetTime", 1, empty},
      };
      // A command that fails is recorded with its error and does not stop the others, as models
      // differ in what they support.
      for (const auto& r : kRequests) {
        auto body = session.Raw(ctx_, r.cmd, r.action, r.param);
        Add("reolink", port, fmt::format("POST /api.cgi?cmd={} action {}", r.cmd, r.action), 0, "application/json",
            body ? *body : "", body ? "" : ErrorText(std::unexpected(body.error())));
      }
      // Nothing returns between the successful login and this line. Keep it so, or the camera's
      // session stays open.
      session.Logout();
      return true;
    }
    return false;
  }

  bool Onvif() {
    for (int port : Ports("onvif")) {
      OnvifClient client(hp_.host, port, target_.Username, target_.Password);
      OnvifClient::Replies replies;
      const Status started = client.Start(ctx_, true, &replies);
      // Without a date reply nothing on this port speaks ONVIF. With one the protocol counts as
      // answered, even if the rest of Start failed.
      if (!replies.date) continue;
      OnvifRecorder rec{*this, client, port};
      rec.Add(kOnvifDevice, "GetSystemDateAndTime", "", &*replies.date, {});
      if (!started) {
        rec.Add(kOnvifDevice, "GetServices", "", nullptr, started);
        return true;
      }
      // Depends on a successful Start having filled in services, which is dereferenced here.
      rec.Add(kOnvifDevice, "GetServices", "", &*replies.services, {});
      OnvifSweep(rec);
      return true;
    }
    return false;
  }

  // Ties one client and port to the prober, so that the sweep can call and record in one step. It
  // holds references to locals of Onvif and must not outlive that call.
  struct OnvifRecorder {
    Prober& prober;
    OnvifClient& client;
    int port;

    // The request text names the operation and its bare tokens instead of the XML sent. A null
    // reply gives an empty body, with the reason in the error.
    void Add(std::string_view space, std::string_view op, std::string_view args, const XmlNode* reply,
             const Status& st) {
      std::string request = fmt::format("POST {} {}", space, op);
      if (!args.empty()) request.append(" ").append(args);
      prober.Add("onvif", port, request, 0, "application/soap+xml", reply ? Marshal(*reply, "") : "", ErrorText(st));
    }

    // One operation in its service, with login; recorded; the reply when one came.
    std::optional<XmlNode> Call(std::string_view space, std::string_view op, std::string_view children = "",
                                std::string_view args = "") {
      // The operation name opens and closes the element and the service is its default namespace.
      // The children go in as raw XML, so callers must escape any token they put there.
      auto reply = client.Call(prober.ctx_, space, fmt::format("<{0} xmlns=\"{1}\">{2}</{0}>", op, space, children),
                               true);
      if (reply) {
        Add(space, op, args, &*reply, {});
        return std::move(*reply);
      }
      Add(space, op, args, nullptr, std::unexpected(reply.error()));
      return std::nullopt;
    }
  };

  // Media comes first because its profiles supply the tokens that the PTZ and Imaging requests
  // need. Tokens that were not found stay empty, and the requests that depend on them are skipped.
  void OnvifSweep(OnvifRecorder& rec) {
    const OnvifClient& client = rec.client;
    rec.Call(kOnvifDevice, "GetDeviceInformation");
    rec.Call(kOnvifDevice, "GetCapabilities", "<Category>All</Category>");

    std::string source_token, node_token, ptz_profile;
    if (client.Has(kOnvifMedia)) {
      if (auto profiles = rec.Call(kOnvifMedia, "GetProfiles")) {
        const auto list = profiles->ChildrenNamed("Profiles");
        // Four profiles at most, which bounds the number of requests on devices that list many.
        for (std::size_t i = 0; i < list.size() && i < 4; ++i) {
          const XmlNode& p = *list[i];
          const std::string token = p.Attr("token");
          rec.Call(kOnvifMedia, "GetStreamUri",
                   "<StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP</tt:Protocol>"
                   "</tt:Transport></StreamSetup><ProfileToken>" + XmlEscape(token) + "</ProfileToken>",
                   token);
          if (const XmlNode* enc = p.Child("VideoEncoderConfiguration")) {
            const std::string enc_token = enc->Attr("token");
            rec.Call(kOnvifMedia, "GetVideoEncoderConfigurationOptions",
                     "<ConfigurationToken>" + XmlEscape(enc_token) + "</ConfigurationToken><ProfileToken>" +
                         XmlEscape(token) + "</ProfileToken>",
                     enc_token + " " + token);
          }
          // The first profile that names a video source wins; later ones are no longer looked at.
          if (source_token.empty()) {
            if (const XmlNode* vsc = p.Child("VideoSourceConfiguration")) {
              if (const XmlNode* st = vsc->Child("SourceToken")) source_token = st->TrimmedText();
            }
          }
          // Node and profile token are taken from the same profile, the first with a PTZ
          // configuration. The profile token is kept even if the node token is missing, so presets
          // can still be asked for.
          if (node_token.empty() && ptz_profile.empty()) {
            if (const XmlNode* ptz = p.Child("PTZConfiguration")) {
              if (const XmlNode* nt = ptz->Child("NodeToken")) node_token = nt->TrimmedText();
              ptz_profile = token;
            }
          }
        }
        if (!list.empty()) {
          const std::string first = list.front()->Attr("token");
          rec.Call(kOnvifMedia, "GetSnapshotUri", "<ProfileToken>" + XmlEscape(first) + "</ProfileToken>", first);
        }
      }
    }
    if (client.Has(kOnvifMedia2)) {
      if (auto profiles = rec.Call(kOnvifMedia2, "GetProfiles", "<Type>All</Type>")) {
        const auto list = profiles->ChildrenNamed("Profiles");
        std::vector<std::string> encoders;
        // Goes through all profiles, unlike the loop above, because an encoder may first appear in
        // a later one. Only the first four are asked for a stream address.
        for (std::size_t i = 0; i < list.size(); ++i) {
          const XmlNode& p = *list[i];
          const std::string token = p.Attr("token");
          if (i < 4) {
            rec.Call(kOnvifMedia2, "GetStreamUri",
                     "<Protocol>RtspUnicast</Protocol><ProfileToken>" + XmlEscape(token) + "</ProfileToken>", token);
          }
          const XmlNode* enc = Descendant(p, "VideoEncoder");
          const std::string enc_token = enc ? enc->Attr("token") : "";
          // Profiles can share an encoder, whose options need asking for only once. Encoders A, A,
          // B in three profiles lead to two requests, and after four different ones no more are
          // sent.
          if (enc_token.empty() || encoders.size() >= 4 ||
              std::find(encoders.begin(), encoders.end(), enc_token) != encoders.end())
            continue;
          encoders.push_back(enc_token);
          rec.Call(kOnvifMedia2, "GetVideoEncoderConfigurationOptions",
                   "<ConfigurationToken>" + XmlEscape(enc_token) + "</ConfigurationToken><ProfileToken>" +
                       XmlEscape(token) + "</ProfileToken>",
                   enc_token + " " + token);
        }
      }
    }
    if (client.Has(kOnvifPTZ)) {
      rec.Call(kOnvifPTZ, "GetNodes");
      rec.Call(kOnvifPTZ, "GetConfigurations");
      if (!node_token.empty())
        rec.Call(kOnvifPTZ, "GetNode", "<NodeToken>" + XmlEscape(node_token) + "</NodeToken>", node_token);
      if (!ptz_profile.empty())
        rec.Call(kOnvifPTZ, "GetPresets", "<ProfileToken>" + XmlEscape(ptz_profile) + "</ProfileToken>", ptz_profile);
    }
    // All three requests take the same source token, so without one the service is passed over.
    if (client.Has(kOnvifImaging) && !source_token.empty()) {
      const std::string children = "<VideoSourceToken>" + XmlEscape(source_token) + "</VideoSourceToken>";
      for (const char* op : {"GetImagingSettings", "GetOptions", "GetMoveOptions"})
        rec.Call(kOnvifImaging, op, children, source_token);
    }
    if (client.Has(kOnvifEvents)) rec.Call(kOnvifEvents, "GetEventProperties");
  }

  using Accept = bool (*)(const HttpReply&);

  // Shared by the protocols made of plain GET requests. The first path decides whether a port
  // speaks the protocol, judged by accept; the remaining ones are recorded whatever they return.
  bool GetAll(std::string_view protocol, const std::vector<std::string>& paths, Accept accept) {
    for (int port : Ports(protocol)) {
      const std::string base = ProbeBase(hp_.host, port);
      auto client = CameraHTTPClient();
      const LoginClient login{client.get(), target_.Username, target_.Password};
      bool first = true;
      for (const std::string& path : paths) {
        HttpReply reply;
        auto [limited, cancel] = WithTimeout(ctx_, kRequestLimit);
        const Status st = login.Do(limited, "GET", base + path, "", "", reply);
        cancel();
        const bool rejected = !st && Is(st.error(), ErrRejected);
        // A refused login on the first path is let through as a sign of the protocol. A failed
        // connection or a page that accept turns down, such as a 404, moves on to the next port.
        if (first && !rejected && (!st || !accept(reply))) break;
        first = false;
        std::string body = reply.body;
        // Binary data would bloat the report and has no place in JSON, so a note such as "(48213
        // bytes of image/jpeg)" takes its place.
        if (!Textual(reply.content_type, reply.body))
          body = fmt::format("({} bytes of {})", reply.body.size(), reply.content_type);
        Add(protocol, port, "GET " + path, reply.status, reply.content_type, body, ErrorText(st));
        // Ends the run at any path, not just the first: the remaining requests would use the same
        // login.
        if (rejected) return true;
      }
      if (!first) return true;
    }
    return false;
  }

  bool Hikvision() {
    const HikvisionStreamIDs ids = HikvisionStreamIDsOf(hp_.path, target_.SubURL);
    const std::string ch = std::to_string(ids.channel), main = std::to_string(ids.main), sub = std::to_string(ids.sub);
    // deviceInfo has to stay first, as the check at the end is made for its reply. The list is
    // built on each call because it holds the channel and stream numbers of this target.
    const std::vector<std::string> paths = {
        "/ISAPI/System/deviceInfo",
        "/ISAPI/System/capabilities",
        "/ISAPI/Streaming/channels",
        "/ISAPI/Streaming/channels/" + main,
        "/ISAPI/Streaming/channels/" + main + "/capabilities",
        "/ISAPI/Streaming/channels/" + sub,
        "/ISAPI/Streaming/channels/" + sub + "/capabilities",
        "/ISAPI/PTZCtrl/channels/" + ch + "/capabilities",
        "/ISAPI/PTZCtrl/channels/" + ch + "/presets",
        "/ISAPI/PTZCtrl/channels/" + ch + "/status",
        "/ISAPI/Image/channels/" + ch + "/capabilities",
        "/ISAPI/Image/channels/" + ch,
        "/ISAPI/System/Video/inputs/channels/" + ch + "/focus",
        "/ISAPI/System/TwoWayAudio/channels",
        "/ISAPI/Event/triggers",
        "/ISAPI/Smart/capabilities",
    };
    return GetAll("hikvision", paths, [](const HttpReply& r) {
      // The tag is left open in the search because attributes such as a namespace may follow the
      // name.
      return r.status == 200 && r.body.find("<DeviceInfo") != std::string::npos;
    });
  }

  bool Dahua() {
    // getDeviceType has to stay first: the check below looks for its "type=" line. Nothing here
    // depends on the target, so one list serves every call.
    static const std::vector<std::string> kPaths = {
        "/cgi-bin/magicBox.cgi?action=getDeviceType",
        "/cgi-bin/magicBox.cgi?action=getSystemInfo",
        "/cgi-bin/magicBox.cgi?action=getSoftwareVersion",
        "/cgi-bin/magicBox.cgi?action=getProductDefinition",
        "/cgi-bin/configManager.cgi?action=getConfig&name=Encode",
        "/cgi-bin/encode.cgi?action=getConfigCaps&channel=1",
        "/cgi-bin/configManager.cgi?action=getConfig&name=VideoInOptions",
        "/cgi-bin/devVideoInput.cgi?action=getCaps&channel=1",
        "/cgi-bin/ptz.cgi?action=getCurrentProtocolCaps&channel=1",
        "/cgi-bin/ptz.cgi?action=getPresets&channel=1",
        "/cgi-bin/configManager.cgi?action=getConfig&name=Lighting",
        "/cgi-bin/eventManager.cgi?action=getExposureEvents",
    };
    return GetAll("dahua", kPaths, [](const HttpReply& r) {
      return r.status == 200 && r.body.size() > 4 && r.body.starts_with("type=");
    });
  }

  const Context& ctx_;
  const Target& target_;
  const Target::HostPort& hp_;
  const ProbeOptions& options_;
  ProbeReport& report_;
};

}  // namespace

std::vector<int> ProbePorts(std::string_view protocol, int url_port) {
  if (protocol == "hikvision" || protocol == "dahua") return {80, 443};
  return DefaultPorts(protocol, url_port);
}

// Cuts the user name and password out of a URL and leaves every other character as it was. Text
// that does not parse comes back unchanged.
std::string WithoutUserinfo(std::string_view url) {
  if (url.empty()) return std::string(url);
  auto u = net::ParseURL(url);
  if (!u) return std::string(url);
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

// Masks password parameters by name and so works for passwords of any length, also the short ones
// that Redact skips. "?user=a&PWD=x;ch=1#f" becomes "?user=a&PWD=REDACTED;ch=1#f".
std::string RedactQueryPasswords(std::string_view url) {
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::size_t end = url.find('#', q);
  if (end == std::string_view::npos) end = url.size();
  std::string out(url.substr(0, q + 1));
  std::size_t i = q + 1;
  // Runs up to and including end, so that the last pair is handled. There next equals end, i moves
  // past it and the loop stops.
  while (i <= end) {
    std::size_t next = url.find_first_of("&;", i);
    if (next == std::string_view::npos || next > end) next = end;
    const std::string_view pair = url.substr(i, next - i);
    const std::size_t eq = pair.find('=');
    const std::string key = ToLower(pair.substr(0, eq));
    if (eq != std::string_view::npos && (key == "pwd" || key == "password" || key == "passwd" || key == "pass"))
      out.append(pair.substr(0, eq + 1)).append("REDACTED");
    else
      out.append(pair);
    // Puts back the separator that was found, "&" or ";". After the last pair there is none.
    if (next < end) out += url[next];
    i = next + 1;
  }
  out.append(url.substr(end));
  return out;
}

std::string Redact(std::string_view text, std::string_view password, std::string_view host) {
  std::string out(text);
  if (out.empty()) return out;
  // A password of one or two characters would turn up by chance all over a body: "12" would also
  // cut into 1280.
  if (password.size() > 2) {
    ReplaceAll(out, password, "REDACTED");
    // A body or URL may hold the password in escaped form, where a search for the plain one misses
    // it: an ampersand is %26 in a query and an entity in XML.
    ReplaceAll(out, net::QueryEscape(password), "REDACTED");
    ReplaceAll(out, XmlEscape(password), "REDACTED");
  }
  for (const auto& r : Replacements()) {
    // Nothing leaves unredacted: a body the engine cannot get through is dropped whole.
    if (!r->Apply(out)) return "REDACTED";
  }
  if (!host.empty()) ReplaceAll(out, host, "192.0.2.10");
  return out;
}

// Decides whether GetAll may record a body as it is. A binary content type settles it whatever the
// body holds; otherwise a zero byte marks it as binary.
bool Textual(std::string_view content_type, std::string_view body) {
  const std::string type = ToLower(content_type);
  for (const char* binary : {"image/", "octet-stream", "multipart/"})
    if (type.find(binary) != std::string::npos) return false;
  if (nlohmann::json::accept(body)) return true;
  return body.find('\0') == std::string_view::npos;
}

std::string ProbeJSON(const ProbeReport& report) {
  // Keeps the keys in the order they are added here, which makes the output stable and easy to
  // read.
  json::OrderedJson j;
  j["probe_version"] = report.Version;
  j["orvane_nvr"] = report.NVR;
  j["taken"] = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(report.Taken), 0);
  j["stream_url"] = report.StreamURL;
  if (!report.SubURL.empty()) j["sub_url"] = report.SubURL;
  // Written as null when no protocol answered, so the key is there in any case.
  j["answered"] = report.Answered.empty() ? json::OrderedJson(nullptr) : json::OrderedJson(report.Answered);
  j["answers"] = json::OrderedJson::array();
  for (const ProbeAnswer& a : report.Answers) {
    json::OrderedJson item;
    item["protocol"] = a.Protocol;
    item["port"] = a.Port;
    item["request"] = a.Request;
    if (a.Status != 0) item["status"] = a.Status;
    if (!a.ContentType.empty()) item["content_type"] = a.ContentType;
    if (!a.Body.empty()) item["body"] = a.Body;
    if (!a.Error.empty()) item["error"] = a.Error;
    j["answers"].push_back(std::move(item));
  }
  return json::Dump(j, 2) + "\n";
}

// There is no report only if the target's host cannot be worked out. If the context ends midway,
// the caller gets the answers so far along with the context's error.
ProbeOutcome Probe(const Context& ctx, std::string_view version, const ProgressFunc& progress, const Target& target,
                   const ProbeOptions& options) {
  auto hp = target.Host();
  if (!hp) return {.report = std::nullopt, .status = std::unexpected(hp.error())};
  ProbeReport report{.NVR = std::string(version), .Taken = std::chrono::floor<std::chrono::seconds>(Now())};
  // The login and password parameters go first, by their place in the URL. Redact then catches the
  // password elsewhere and replaces the host.
  report.StreamURL = Redact(RedactQueryPasswords(WithoutUserinfo(target.URL)), target.Password, hp->host);
  report.SubURL = Redact(RedactQueryPasswords(WithoutUserinfo(target.SubURL)), target.Password, hp->host);
  Prober prober(ctx, target, *hp, options, report);
  for (const char* protocol : {"foscam", "reolink", "onvif", "hikvision", "dahua"}) {
    // Looked at between protocols only; within one, the context passed to the requests has to stop
    // them.
    if (ctx.Done()) return {.report = std::move(report), .status = ctx.Err()};
    if (progress) progress(std::string("asking as ") + protocol + "…");
    // All five are asked even after one has answered, since a camera can speak several.
    if (prober.Run(protocol)) report.Answered.push_back(protocol);
  }
  return {.report = std::move(report), .status = {}};
}

}  // namespace orvane::control
