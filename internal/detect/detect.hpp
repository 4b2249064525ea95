// Camera detection: from what an administrator typed when adding a camera (a
// host, an address with a port, or a pasted rtsp:// address, with an optional
// login) to a proposal of brand, name, model and the main and sub stream
// addresses, checked with RTSP DESCRIBE.
//
//   auto found = detect::Detect(ctx, {.host = "192.168.1.20", .username = "admin", .password = pw});
//   if (found) json = detect::ToJSON(*found);   // found->main_url, found->codecs, found->notes ...
//
// With a user name the vendors' own HTTP interfaces are asked first (Foscam
// CGI, Reolink JSON); without one, or when none answers, the usual RTSP ports
// are probed and the stream paths of a built-in brand table tried. Detect
// holds no lock and may run for several requests at once; every task it
// starts ends before it returns. The caller's context bounds the whole run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/net/http_client.hpp"

namespace orvane::detect {

// Texts shown to the administrator as they are. Compared with Is.
inline const Error ErrUnreachable = NewError("no RTSP server answers");  // wrapped as "... at host:port"
inline const Error ErrLoginRequired = NewError("the camera requires a login for its stream");
inline const Error ErrLoginRejected = NewError("the camera rejected the username or password");
inline const Error ErrNoStream = NewError("no stream at that path");
inline const Error ErrNoVideo = NewError("the stream has no video");
// A vendor interface refused the login; the text names the vendor
// ("Foscam camera rejected the username or password").
inline const Error ErrAuth = NewError("camera rejected the username or password");
// No answer, an unreadable answer, or not this vendor's format.
inline const Error ErrNotThisVendor = NewError("not this vendor's API");

// What the administrator typed.
struct Request {
  std::string host;  // host, host:port, [v6]:port, or an rtsp:// / rtsps:// address
  int port = 0;      // 0: not given
  std::string username;
  std::string password;
  bool secure = false;          // RTSPS
  std::string tls_fingerprint;  // the pin for RTSPS (canonical form); empty: none
};

// The second lens of a two-lens camera.
struct Lens {
  std::string main_url;
  std::string sub_url;
  std::vector<std::string> codecs;
  bool verified = false;
  std::string main_path;  // not serialised
  std::string sub_path;
};

// The proposal; ToJSON leaves out the keys whose value is empty.
struct Result {
  std::string vendor;  // "Foscam" or "Reolink" when a vendor interface answered
  std::string brand;
  std::string variant;
  std::string name;
  std::string model;
  std::string firmware;
  std::string main_url;
  std::string sub_url;
  std::string username;             // set by the RTSP scan
  std::vector<std::string> codecs;  // of the main stream
  std::vector<std::string> streams;  // one line per stream, from a vendor interface
  std::vector<std::string> notes;    // for the user, in the order they arose
  bool verified = false;             // the main stream answered DESCRIBE with video
  int nvr_channels = 0;              // a Reolink recorder's channel count
  std::optional<Lens> second_lens;
  // Not serialised: what the addresses are built from.
  int rtsp_port = 0;
  std::string main_path;
  std::string sub_path;
};

json::OrderedJson ToJSON(const Result& r);

// The detection's settings; the default one serves Detect.
struct Detector {
  std::vector<int> foscam_ports{88, 80};
  std::vector<int> reolink_ports{80, 443};
  std::vector<int> rtsp_ports{554, 88, 8554};
  // The vendors' HTTP client, borrowed; null: one per detection.
  net::HttpClient* client = nullptr;
  // Dials the vendor interfaces and the port probes; tests map fixed
  // ports (80, 443, 88) to their fakes. Empty: net::Dial.
  net::HttpClient::DialFunc dial;

  [[nodiscard]] orvane::Result<Result> Detect(const Context& ctx, const Request& request) const;
};

// Detect of the default Detector.
[[nodiscard]] orvane::Result<Result> Detect(const Context& ctx, const Request& request);

// The host detection reads from the request (without brackets or port), or
// the request's refusal: what the API compares with a camera's saved
// addresses before it hands over a stored password.
[[nodiscard]] orvane::Result<std::string> HostOf(const Request& request);

// A brand path with its channel placeholders filled in: "{ch}" the channel,
// "{ch2}" the channel in two digits, "{ch0}" and "{ch02}" the channel less
// one, plainly and in two digits.
std::string Resolve(std::string_view path, int channel);

}  // namespace orvane::detect
