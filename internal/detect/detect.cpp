/*
 * Finds the stream addresses of a camera from a host name, IP address or pasted RTSP address. The
 * input is first parsed into a Target; with a user name the vendor APIs are asked first, and what
 * they report is then checked over RTSP. Without a user name, or when no API gives a result, the
 * RTSP ports are probed and known stream paths are tried one after another. Both routes judge a
 * stream by Describe, and the kind of error it returns decides whether the search goes on. The
 * outcome is a Result, which ToJSON turns into the reply.
 */
#include "internal/detect/detect.hpp"

#include <algorithm>
#include <charconv>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/address.hpp"
#include "internal/base/scope_guard.hpp"
#include "internal/base/text.hpp"
#include "internal/detect/detect_internal.hpp"
#include "internal/net/conn.hpp"
#include "internal/net/url.hpp"
#include "internal/rtsp/client.hpp"
#include "internal/rtsp/url.hpp"
#include "internal/tlsutil/config.hpp"

namespace orvane::detect {
namespace {

using namespace std::chrono_literals;

// Given for text that contains "://" but does not parse, or whose scheme is neither rtsp nor
// rtsps.
constexpr std::string_view kNotAnAddress = "paste an rtsp:// or rtsps:// address, or enter a host name or IP address";

// One set of path templates; Resolve fills in the {ch...} placeholders. An empty sub_path means
// that the main path serves for both streams, while an empty main_path is a real path, the root of
// the server. The views point at string literals, so they stay valid.
struct Variant {
  std::string_view name, main_path, sub_path;
  int port = 0;  // kept with the variant; the scan does not use it
};
struct Brand {
  std::string_view name;
  std::vector<Variant> variants;
};

// Built on the first call and then kept, so ScanCandidates may hold pointers into it. Order
// counts: brands outside kScanPriority are tried in table order, variants as listed, and where two
// share a main path the earlier one gives its name to the match.
const std::vector<Brand>& Brands() {
  static const std::vector<Brand> brands = {
      {"Amcrest", {{"", "cam/realmonitor?channel={ch}&subtype=0", "cam/realmonitor?channel={ch}&subtype=1"}}},
      {"Avigilon", {{"Single sensor", "defaultPrimary?streamType=u", ""}, {"Multi-sensor", "defaultPrimary-0?streamType=u", ""}}},
      {"AVTech",
       {{"Profiles", "live/video/profile1", "live/video/profile2"},
        {"H.264", "live/h264", ""},
        {"H.264 1080p", "live/h264/HD1080", ""}}},
      {"Axis", {{"", "axis-media/media.amp", "axis-media/media.amp?videocodec=h264&resolution=1280x720"}}},
      {"Bosch", {{"", "", "?inst=2"}}},
      {"CPPlus", {{"", "cam/realmonitor?channel={ch}&subtype=0", "cam/realmonitor?channel={ch}&subtype=1"}}},
      {"Dahua", {{"", "cam/realmonitor?channel={ch}&subtype=0", "cam/realmonitor?channel={ch}&subtype=1"}}},
      {"D-Link",
       {{"Current models", "play1.sdp", "play2.sdp"},
        {"Older models (live)", "live1.sdp", "live2.sdp"},
        {"Older models (stream)", "stream1", "stream2"}}},
      {"Eneo",
       {{"EN / SN series", "1/stream1", "1/stream2"},
        {"KN series", "media/1/1", "media/1/2"},
        {"IER / MSR recorders", "{ch}/Stream1", "{ch}/Stream2"},
        {"MER recorders", "live{ch02}", "live{ch02}_low"},
        {"MHR recorders", "live/main{ch0}", "live/second{ch0}", 5554}}},
      {"Foscam", {{"", "videoMain", "videoSub", 88}}},
      {"Geovision", {{"", "CH001.sdp", "CH002.sdp"}}},
      {"Hanwha", {{"", "profile1/media.smp", "profile2/media.smp"}}},
      {"Hikvision", {{"", "Streaming/Channels/{ch}01", "Streaming/Channels/{ch}02"}}},
      {"Panasonic", {{"H.264", "MediaInput/h264", ""}, {"MPEG-4", "MediaInput/mpeg4", ""}}},
      {"Reolink", {{"", "Preview_{ch2}_main", "Preview_{ch2}_sub"}, {"H.264 paths", "h264Preview_{ch2}_main", "h264Preview_{ch2}_sub"}}},
      {"TRENDnet",
       {{"Current models", "Streaming/Channels/101", "Streaming/Channels/102"},
        {"Older (h264)", "h264", ""},
        {"Older (play1.sdp)", "play1.sdp", ""}}},
      {"Uniview", {{"", "media/video1", "media/video2"}}},
      {"Vivotek", {{"", "live.sdp", "live2.sdp"}}},
      {"Viewtron",
       {{"IP cameras", "profile1", "profile2"},
        {"DVRs", "chID={ch}&streamType=main&linkType=tcp", ""},
        {"NVRs", "{ch}/chID={ch}&streamType=main&linkType=tcp", ""}}},
  };
  return brands;
}

// Tried first, in this order. A name must equal one in Brands() exactly; one that matches nothing
// is passed over silently.
constexpr std::string_view kScanPriority[] = {"Hikvision", "Dahua",   "Amcrest", "CPPlus", "Reolink",
                                              "Foscam",    "Uniview", "Axis",    "Hanwha", "Vivotek"};

// The ends must be a letter or digit and the length at most 253. Since "/", "@", ":" and spaces
// are refused, a name that passes cannot change the structure of the address StreamURL builds from
// it.
bool ValidHostName(std::string_view h) {
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (h.empty() || h.size() > 253 || !alnum(h.front()) || !alnum(h.back())) return false;
  return std::all_of(h.begin(), h.end(), [&](char c) { return alnum(c) || c == '.' || c == '-'; });
}

// True for empty text as well, so a caller that needs at least one digit has to test for that
// itself, as ParseRequest does.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A pasted address, read the way a browser's address bar would: the
// authority's host part kept with its port text for the port check after.
struct Pasted {
  std::string scheme;
  // No value means not written, which differs from written but empty: "joe@cam" leaves the
  // request's password in force, "joe:@cam" replaces it with an empty one.
  std::optional<std::string> user, password;
  // Still carries the port and the brackets of an IPv6 address; SplitPort and ParseRequest take
  // them off.
  std::string host_part;
  std::string path;  // decoded
  // Without the "?", and still percent-encoded, unlike the path.
  std::string raw_query;
};

// The text must contain "://", which ParseRequest checks before calling. After the scheme,
// "joe:a%40b@cam:8554/live?x=1" gives user "joe", password "a@b", host part "cam:8554", path
// "/live" and query "x=1".
std::optional<Pasted> ParsePasted(std::string_view s) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and count as
  // control characters, refusing UTF-8 text.
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return std::nullopt;
  const auto sep = s.find("://");
  Pasted p;
  p.scheme = ToLower(s.substr(0, sep));
  if (p.scheme.empty() || !std::isalpha(static_cast<unsigned char>(p.scheme[0])) ||
      !std::all_of(p.scheme.begin(), p.scheme.end(),
                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }))
    return std::nullopt;
  std::string_view rest = s.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  // A query may follow the host directly: "cam?x=1" has the host "cam" and an empty path.
  const auto auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  // The last "@" ends the login and the first colon inside it ends the user name, so a password
  // pasted with a bare "@" or ":" stays whole: "joe:a@b@cam" gives "a@b" and the host "cam".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const auto colon = info.find(':');
    auto user = net::PercentDecode(info.substr(0, colon));
    if (!user) return std::nullopt;
    p.user = *user;
    if (colon != std::string_view::npos) {
      auto pw = net::PercentDecode(info.substr(colon + 1));
      if (!pw) return std::nullopt;
      p.password = *pw;
    }
  }
  // A port, when written, is digits (its range is checked later, by the
  // caller, with its own message).
  std::string_view port_text;
  // The colons inside brackets belong to the IPv6 address, so a port is looked for only after the
  // closing one.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port_text = after.substr(1);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    port_text = authority.substr(colon + 1);
  }
  // "cam:" passes here with an empty port text; ParseRequest then refuses it as an invalid port.
  if (!AllDigits(port_text)) return std::nullopt;
  p.host_part = std::string(authority);
  const auto q = tail.find('?');
  auto path = net::PercentDecode(tail.substr(0, q));
  if (!path) return std::nullopt;
  p.path = *path;
  if (q != std::string_view::npos) p.raw_query = std::string(tail.substr(q + 1));
  return p;
}

// The port written after the host, if any: "[v6]:port" or "host:port";
// a bare IPv6 address (two colons or more) carries none.
std::optional<std::string> SplitPort(std::string& host_part) {
  // The brackets stay on the host part: "[::1]:554" returns "554" and leaves "[::1]".
  if (host_part.starts_with('[')) {
    const auto close = host_part.find(']');
    if (close == std::string::npos || close + 1 >= host_part.size() || host_part[close + 1] != ':') return std::nullopt;
    std::string port = host_part.substr(close + 2);
    host_part.resize(close + 1);
    return port;
  }
  if (std::count(host_part.begin(), host_part.end(), ':') != 1) return std::nullopt;
  const auto colon = host_part.find(':');
  std::string port = host_part.substr(colon + 1);
  host_part.resize(colon);
  return port;
}

// Errors that trying another path on the same port would not cure: a login missing or refused, no
// server, or the wrong certificate. ErrNoStream and ErrNoVideo concern one path, so they let the
// scan go on.
bool IsScanEnd(const Error& err) {
  return Is(err, ErrLoginRequired) || Is(err, ErrLoginRejected) || Is(err, ErrUnreachable) ||
         Is(err, tlsutil::ErrPinMismatch);
}

}  // namespace

// The request's fields are the starting values and whatever is written in the host text overrides
// them. Port 0 means none was given and leaves the choice to the scan.
orvane::Result<Target> ParseRequest(const Request& request) {
  Target t{.port = request.port, .username = request.username, .password = request.password, .secure = request.secure};
  std::string host_part(TrimSpace(request.host));
  if (host_part.find("://") != std::string::npos) {
    auto pasted = ParsePasted(host_part);
    if (!pasted || (pasted->scheme != "rtsp" && pasted->scheme != "rtsps")) return Fail(std::string(kNotAnAddress));
    t.secure = pasted->scheme == "rtsps";
    host_part = pasted->host_part;
    // Kept without its leading slash, the form the brand table uses; StreamURL puts the slash
    // back.
    t.path = pasted->path.starts_with('/') ? pasted->path.substr(1) : pasted->path;
    if (!pasted->raw_query.empty()) t.path += "?" + pasted->raw_query;
    // A user name without a password replaces only the name, so the password from the request
    // still applies.
    if (pasted->user) {
      t.username = *pasted->user;
      if (pasted->password) t.password = *pasted->password;
    }
  }
  // Applies to plain input too, so "cam:8554" works without a scheme and overrides the request's
  // port.
  if (auto port_text = SplitPort(host_part)) {
    int port = 0;
    // The order of the tests protects stoi, which throws on empty text and on numbers too large
    // for an int. Five digits always fit, so "99999" converts and then fails the range check.
    const bool ok = !port_text->empty() && port_text->size() <= 5 && AllDigits(*port_text) &&
                    (port = std::stoi(*port_text)) >= 1 && port <= 65535;
    if (!ok) return Fail(fmt::format("invalid port {}", Quote(*port_text)));
    t.port = port;
  }
  // The address check gets the host without brackets. Text of nothing but brackets becomes an
  // empty host, which ValidHostName refuses.
  const auto first = host_part.find_first_not_of("[]");
  const auto last = host_part.find_last_not_of("[]");
  t.host = first == std::string::npos ? std::string() : host_part.substr(first, last - first + 1);
  if (!net::IsIPAddress(t.host) && !ValidHostName(t.host)) return Fail("enter a host name or IP address");
  // A port from the text has been checked above, so this catches the request's own value; 0 passes
  // as "not given".
  if (t.port < 0 || t.port > 65535) return Fail("invalid port");
  return t;
}

// Runs the full parse, so a bad port or path encoding fails here too, even though just the host is
// wanted.
orvane::Result<std::string> HostOf(const Request& request) {
  ORVANE_TRY_ASSIGN(Target t, ParseRequest(request));
  return t.host;
}

// {ch} and {ch2} count from 1, {ch0} and {ch02} from 0; the forms ending in 2 pad to two digits.
// For channel 1, "{ch}01" gives "101", "Preview_{ch2}_main" gives "Preview_01_main" and
// "live{ch02}" gives "live00". The zero-based number does not go below 0, and other braces are
// copied as they are.
std::string Resolve(std::string_view path, int channel) {
  const int c = channel;
  const int z = std::max(channel - 1, 0);
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    std::string_view rest = path.substr(i);
    if (rest.starts_with("{ch02}")) out += fmt::format("{:02d}", z), i += 6;
    else if (rest.starts_with("{ch0}")) out += std::to_string(z), i += 5;
    else if (rest.starts_with("{ch2}")) out += fmt::format("{:02d}", c), i += 5;
    else if (rest.starts_with("{ch}")) out += std::to_string(c), i += 4;
    else out += path[i++];
  }
  return out;
}

// The paths to try for channel 1: priority brands first, then the rest in table order.
std::vector<Candidate> ScanCandidates() {
  std::vector<const Brand*> order;
  for (auto name : kScanPriority)
    for (const auto& b : Brands())
      if (b.name == name) order.push_back(&b);
  for (const auto& b : Brands())
    if (std::find(std::begin(kScanPriority), std::end(kScanPriority), b.name) == std::end(kScanPriority))
      order.push_back(&b);
  std::vector<Candidate> out;
  for (const Brand* b : order) {
    for (const auto& v : b->variants) {
      std::string main = Resolve(v.main_path, 1);
      // Compared after the placeholders are filled in, so Hikvision's "{ch}01" and TRENDnet's
      // "101" count as one path. Such a path is asked for once, and a match is reported under the
      // earlier brand.
      if (std::any_of(out.begin(), out.end(), [&](const Candidate& c) { return c.main_path == main; })) continue;
      // Equal main and sub paths tell ScanPort that there is no second stream to ask for.
      std::string sub = v.sub_path.empty() ? main : Resolve(v.sub_path, 1);
      out.push_back({std::string(b->name), std::string(v.name), std::move(main), std::move(sub)});
    }
  }
  return out;
}

// The login is left out of the address and handed to Describe separately, so it does not appear in
// the URLs of a Result. One leading slash is dropped, so "/live" and "live" give the same address.
std::string StreamURL(bool secure, std::string_view host, int port, std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}://{}/{}", secure ? "rtsps" : "rtsp", JoinHostPort(host, std::to_string(port)), path);
}

// An IP address is kept whole, since cutting it at the first dot would leave one number;
// "front.lan" becomes "front".
std::string DefaultName(std::string_view host) {
  if (net::IsIPAddress(host)) return std::string(host);
  const auto dot = host.find('.');
  if (dot != std::string_view::npos && dot > 0) return std::string(host.substr(0, dot));
  return std::string(host);
}

// Wrapped under ErrUnreachable so that Is still recognises it: IsScanEnd stops the port on it, and
// ScanRTSP moves on to the next one.
Error UnreachableError(std::string_view host, int port) {
  return WrapAs(ErrUnreachable, "no RTSP server answers at " + JoinHostPort(host, std::to_string(port)));
}

// Opens a connection of its own, sends one DESCRIBE and sorts the outcome. No err means that the
// path has video. The rtsp field says that the server spoke RTSP even if this path failed, and
// not_rtsp keeps the parser's complaint when it did not; ScanPort builds its final message from
// these two.
Described Describe(const Context& ctx, const std::string& text, const std::string& user, const std::string& password,
                   const std::string& pin) {
  auto url = rtsp::ParseUrl(text);
  if (!url) return {.err = url.error()};
  // Replaces a login inside the address. Both flags are set even for an empty password, so the
  // name is still sent as a complete login.
  if (!user.empty()) {
    url->user = user;
    url->password = password;
    url->has_user = url->has_password = true;
  }
  rtsp::Client::Options options;
  options.read_timeout = 4s;
  options.write_timeout = 4s;
  options.user_agent = "Orvane-NVR";
  options.tls.min_version = net::TlsVersion::k12;
  // Cameras carry self-signed certificates: no chain check, the pin instead.
  options.tls.verify_peer = [pin](const std::vector<std::string>& chain) { return tlsutil::CheckPin(pin, chain); };
  rtsp::Client client(std::move(options));
  // Closing the client ends a request blocked on the camera; it is closed
  // (its connection released) on every way out.
  CancelRegistration on_cancel = ctx.OnCancel([&client] { client.Close(); });
  // The cancel callback refers to client, so it is released before the client is closed and
  // destroyed. The guard is declared after both, so it runs before their destructors.
  ScopeGuard close([&] {
    on_cancel.Release();
    client.Close();
  });
  if (auto st = client.Start(ctx, *url); !st) {
    // A certificate that is not the pinned one is the camera answering, and
    // the administrator must hear which certificate it was.
    if (Is(st.error(), tlsutil::ErrPinMismatch)) return {.err = st.error()};
    // Every other failure to start counts as unreachable, a TLS failure or a cancel included;
    // callers look at the context to tell a cancel apart.
    return {.err = UnreachableError(url->host, url->Port())};
  }
  auto desc = client.Describe(ctx, *url);
  if (!desc) {
    const Error& e = desc.error();
    // The same refusal means two things: without a user name a login is needed, with one it was
    // wrong. Either way the server spoke RTSP.
    if (Is(e, rtsp::ErrUnauthorized)) return {.err = user.empty() ? ErrLoginRequired : ErrLoginRejected, .rtsp = true};
    // An error status is still an RTSP answer, so only this path is ruled out.
    if (Is(e, rtsp::ErrBadStatus)) return {.err = ErrNoStream, .rtsp = true};
    if (Is(e, net::ErrNetwork)) return {.err = UnreachableError(url->host, url->Port())};
    // Remains an ErrNoStream, so the scan goes on, with the cause added to the message. The rtsp
    // field is not set here, since nothing shows that the server understood the request.
    return {.err = WrapAs(ErrNoStream, fmt::format("{} ({})", ErrNoStream.what(), e.what())),
            .not_rtsp = Is(e, rtsp::ErrProtocol) ? e.what() : ""};
  }
  Described out{.codecs = rtsp::CodecNames(desc->session), .rtsp = true};
  const auto& medias = desc->session.medias;
  // A description without video is an error, but the codecs found, such as audio, are still
  // returned.
  if (std::none_of(medias.begin(), medias.end(), [](const media::Media& m) { return m.type == "video"; }))
    out.err = ErrNoVideo;
  return out;
}

// Tests just that a connection is accepted, within two seconds; what the port speaks is left to
// Describe, which connects anew. A dial function from the Detector takes the place of net::Dial.
bool PortOpen(const Context& ctx, const net::HttpClient::DialFunc& dial, std::string_view host, int port) {
  const std::string address = JoinHostPort(host, std::to_string(port));
  const net::DialOptions options{.timeout = 2s};
  auto conn = dial ? dial(ctx, address, options) : net::Dial(ctx, address, options);
  if (!conn) return false;
  (*conn)->Close();
  return true;
}

namespace {

// The state of one detection. The target and pin are constant, so the probing threads read them
// without a lock. The detector and the context are held by reference and must outlive the object.
class Detection {
 public:
  Detection(const Detector& d, const Context& ctx, Target t, std::string pin)
      : d_(d), ctx_(ctx), t_(std::move(t)), pin_(std::move(pin)) {}

  // Asks all vendor APIs at once, but picks the result by the order of the attempts, not by which
  // finishes first, so the outcome does not depend on timing.
  orvane::Result<Result> VendorAPI() {
    struct Attempt {
      bool reolink = false;
      int port = 0;
      bool operator==(const Attempt&) const = default;
    };
    std::vector<Attempt> attempts;
    const auto add = [&](bool reolink, int port) {
      // The vendor is part of the comparison: one port may be asked by both vendors, but not twice
      // by the same one.
      if (std::find(attempts.begin(), attempts.end(), Attempt{reolink, port}) == attempts.end())
        attempts.push_back({reolink, port});
    };
    const auto foscam = [&] {
      // A port the user gave may be that of the API, so it goes first, except 554, the standard
      // RTSP port.
      if (t_.port > 0 && t_.port != 554) add(false, t_.port);
      for (int p : d_.foscam_ports) add(false, p);
    };
    const auto reolink = [&] {
      for (int p : d_.reolink_ports) add(true, p);
    };
    // Both Reolink path templates contain this text, so a pasted path with it puts Reolink first.
    // All attempts still run; only their precedence changes.
    if (t_.path.find("Preview_") != std::string::npos) {
      reolink();
      foscam();
    } else {
      foscam();
      reolink();
    }

    // Keeps a client made here alive until the function returns, past the end of the threads that
    // use it through the plain pointer.
    std::unique_ptr<net::HttpClient> own;
    net::HttpClient* client = d_.client;
    if (client == nullptr) {
      own = NewHTTPClient(d_.dial);
      client = own.get();
    }
    // Sized before the threads start and not resized after, so each thread can fill its own slot
    // without a lock.
    std::vector<std::optional<orvane::Result<Result>>> outcomes(attempts.size());
    {
      std::vector<std::jthread> tasks;
      for (std::size_t i = 0; i < attempts.size(); ++i) {
        tasks.emplace_back([&, i] {
          const VendorLogin v{.client = client, .dial = &d_.dial, .host = t_.host, .port = attempts[i].port,
                              .username = t_.username, .password = t_.password};
          outcomes[i] = attempts[i].reolink ? DetectReolink(ctx_, v) : DetectFoscam(ctx_, v);
        });
      }
    }  // every attempt has ended here
    // Success in any slot wins. Past this loop every slot holds an error, which is what lets the
    // next two read error() unchecked.
    for (auto& o : outcomes)
      if (*o) return std::move(**o);
    // A refused login outranks other failures, and Detect relies on seeing it to explain a failed
    // scan.
    for (auto& o : outcomes)
      if (Is(o->error(), ErrAuth)) return Fail(o->error());
    for (auto& o : outcomes)
      if (!Is(o->error(), ErrNotThisVendor)) return Fail(o->error());
    return Fail(ErrNotThisVendor);
  }

  // Checks over RTSP what a vendor API reported and fills in the addresses. Failure is no error
  // here: the result keeps its unverified state and gains a note, so the user still gets what the
  // API said.
  void Verify(Result& r) {
    if (r.name.empty()) r.name = DefaultName(t_.host);
    r.main_url = StreamURL(t_.secure, t_.host, r.rtsp_port, r.main_path);
    r.sub_url = StreamURL(t_.secure, t_.host, r.rtsp_port, r.sub_path);
    if (r.second_lens) {
      r.second_lens->main_url = StreamURL(t_.secure, t_.host, r.rtsp_port, r.second_lens->main_path);
      r.second_lens->sub_url = StreamURL(t_.secure, t_.host, r.rtsp_port, r.second_lens->sub_path);
    }
    auto main = Describe(ctx_, r.main_url, t_.username, t_.password, pin_);
    if (!main.ok()) {
      r.notes.push_back("The camera's API answered, but its main stream did not: " + main.err->what() + ".");
      return;
    }
    r.codecs = main.codecs;
    r.verified = true;
    // Equal paths need no second request. If the sub stream fails, only its address falls back to
    // the main one; sub_path keeps what the API reported.
    if (r.sub_path != r.main_path && !Describe(ctx_, r.sub_url, t_.username, t_.password, pin_).ok()) {
      r.sub_url = r.main_url;
      r.notes.push_back("No sub stream found; the main stream is used for both.");
    }
    if (!r.second_lens) return;
    Lens& lens = *r.second_lens;
    auto second = Describe(ctx_, lens.main_url, t_.username, t_.password, pin_);
    // Stored before the check on purpose of order: a stream without video fails below but still
    // has codecs to show.
    lens.codecs = second.codecs;
    if (!second.ok()) {
      r.notes.push_back("The second lens's main stream did not answer: " + second.err->what() + ".");
      return;
    }
    lens.verified = true;
    if (!Describe(ctx_, lens.sub_url, t_.username, t_.password, pin_).ok()) lens.sub_url = lens.main_url;
    r.notes.push_back(
        "This camera has two lenses, each with its own streams. The second lens can be added as a camera of its own, "
        "linked to the first: it is recorded on its own, and players show it beside the first.");
  }

  // Probes the ports in parallel but scans the open ones in list order. A port given by the user
  // is the only one tried.
  orvane::Result<Result> ScanRTSP() {
    const std::vector<int> ports = t_.port >= 1 ? std::vector<int>{t_.port} : d_.rtsp_ports;
    // Char rather than bool: vector<bool> packs its elements into shared bytes, so threads writing
    // neighbouring ones would race.
    std::vector<char> open(ports.size(), 0);
    {
      std::vector<std::jthread> probes;
      for (std::size_t i = 0; i < ports.size(); ++i)
        probes.emplace_back([&, i] { open[i] = PortOpen(ctx_, d_.dial, t_.host, ports[i]); });
    }
    std::string tried;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      if (!tried.empty()) tried += ", ";
      tried += std::to_string(ports[i]);
      if (!open[i]) continue;
      auto found = ScanPort(ports[i]);
      // Only an unreachable port passes the turn to the next; a match or any other error, such as
      // a refused login, is the answer.
      if (found || !Is(found.error(), ErrUnreachable)) return found;
    }
    // A cancelled dial looks like a closed port, so the context is asked before claiming that
    // nothing answers.
    if (auto st = ctx_.Err(); !st) return Fail(st.error());
    return Fail(fmt::format("nothing answers RTSP at {} (tried ports {}); check the address, or enter the RTSP port",
                            t_.host, tried));
  }

 private:
  // Tries the user's path first, then the known ones, and returns at the first with video. Errors
  // named by IsScanEnd stop it at once; others are noted for the closing message.
  orvane::Result<Result> ScanPort(int port) {
    // Whether anything on the port spoke RTSP, and else what it said: a web
    // or ONVIF port accepts the connection but answers no DESCRIBE.
    bool rtsp = false;
    std::string heard;
    // One RTSP answer settles the question for the whole port, and the first complaint heard is
    // the one kept.
    const auto note = [&](const Described& d) {
      rtsp = rtsp || d.rtsp;
      if (heard.empty()) heard = d.not_rtsp;
    };
    if (!t_.path.empty()) {
      auto given = Describe(ctx_, StreamURL(t_.secure, t_.host, port, t_.path), t_.username, t_.password, pin_);
      // A path from the user serves as both main and sub stream, and no brand is claimed for it.
      if (given.ok()) return Found(port, t_.path, t_.path, std::move(given.codecs));
      if (IsScanEnd(*given.err)) return Fail(*given.err);
      note(given);
    }
    for (const Candidate& c : ScanCandidates()) {
      if (auto st = ctx_.Err(); !st) return Fail(st.error());
      auto main = Describe(ctx_, StreamURL(t_.secure, t_.host, port, c.main_path), t_.username, t_.password, pin_);
      if (!main.ok()) {
        if (IsScanEnd(*main.err)) return Fail(*main.err);
        note(main);
        continue;
      }
      // The main path stands in unless the sub path is different and answers with video.
      std::string sub = c.main_path;
      if (c.sub_path != c.main_path &&
          Describe(ctx_, StreamURL(t_.secure, t_.host, port, c.sub_path), t_.username, t_.password, pin_).ok())
        sub = c.sub_path;
      Result r = Found(port, c.main_path, sub, std::move(main.codecs));
      r.brand = c.brand;
      r.variant = c.variant;
      r.notes.push_back("Matched " + c.brand + "'s stream paths.");
      return r;
    }
    // Blames the protocol only if no path got an RTSP answer and at least one reply broke the
    // protocol.
    if (!rtsp && !heard.empty())
      return Fail(fmt::format("{} answers, but not in RTSP ({}); enter the camera's RTSP port",
                              JoinHostPort(t_.host, std::to_string(port)), heard));
    return Fail(
        "the camera answered RTSP, but none of the usual stream paths of popular brands worked; enter the stream path "
        "from the camera's manual");
  }

  // Call it only after Describe has succeeded for main, since it marks the result verified without
  // asking again. The user name is passed on, the password is not.
  Result Found(int port, const std::string& main, const std::string& sub, std::vector<std::string> codecs) {
    Result r;
    r.name = DefaultName(t_.host);
    r.main_url = StreamURL(t_.secure, t_.host, port, main);
    r.sub_url = StreamURL(t_.secure, t_.host, port, sub);
    r.codecs = std::move(codecs);
    r.verified = true;
    r.rtsp_port = port;
    r.main_path = main;
    r.sub_path = sub;
    r.username = t_.username;
    return r;
  }

  const Detector& d_;
  const Context& ctx_;
  const Target t_;
  const std::string pin_;
};

json::OrderedJson List(const std::vector<std::string>& v) {
  json::OrderedJson j = json::OrderedJson::array();
  for (const auto& s : v) j.push_back(s);
  return j;
}

}  // namespace

// The vendor APIs are asked only when there is a user name. What they find is returned even if
// Verify could not confirm the streams; any failure of theirs leads to the scan.
orvane::Result<Result> Detector::Detect(const Context& ctx, const Request& request) const {
  ORVANE_TRY_ASSIGN(Target t, ParseRequest(request));
  // Read before the target is moved into the Detection below.
  const bool has_user = !t.username.empty();
  Detection d(*this, ctx, std::move(t), request.tls_fingerprint);
  std::optional<Error> vendor_err;
  if (has_user) {
    auto found = d.VendorAPI();
    if (found) {
      d.Verify(*found);
      return found;
    }
    vendor_err = found.error();
  }
  auto scanned = d.ScanRTSP();
  // If both routes fail, a login refused by the API is reported in place of the scan's error;
  // other vendor errors give way to the scan's.
  if (!scanned && vendor_err && Is(*vendor_err, ErrAuth)) return Fail(*vendor_err);
  return scanned;
}

// Uses one Detector with default settings, built on the first call and shared by later ones.
orvane::Result<Result> Detect(const Context& ctx, const Request& request) {
  static const Detector detector;
  return detector.Detect(ctx, request);
}

// Keys appear in the order they are set here. Empty texts and lists and a zero channel count are
// left out, while name, both addresses and verified are written every time, so a reader can count
// on those four.
json::OrderedJson ToJSON(const Result& r) {
  json::OrderedJson j;
  const auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  const auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) j[key] = List(v);
  };
  text("vendor", r.vendor);
  text("brand", r.brand);
  text("variant", r.variant);
  j["name"] = r.name;
  text("model", r.model);
  text("firmware", r.firmware);
  j["main_url"] = r.main_url;
  j["sub_url"] = r.sub_url;
  text("username", r.username);
  list("codecs", r.codecs);
  list("streams", r.streams);
  list("notes", r.notes);
  j["verified"] = r.verified;
  if (r.nvr_channels != 0) j["nvr_channels"] = r.nvr_channels;
  if (r.second_lens) {
    json::OrderedJson lens;
    lens["main_url"] = r.second_lens->main_url;
    lens["sub_url"] = r.second_lens->sub_url;
    if (!r.second_lens->codecs.empty()) lens["codecs"] = List(r.second_lens->codecs);
    lens["verified"] = r.second_lens->verified;
    j["second_lens"] = std::move(lens);
  }
  return j;
}

}  // namespace orvane::detect
