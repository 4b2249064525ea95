// The camera-probe report: a camera that does not work with the NVR is asked,
// as a Foscam, Reolink, ONVIF, Hikvision and Dahua device in turn, the
// read-only questions the drivers would ask, and every request with its
// answer goes into one JSON report its owner can send to us. The login,
// serial numbers, MAC addresses, network names and the camera's address are
// replaced before anything is written.
//
//   auto out = control::Probe(ctx, version, [](const std::string& line) { ... }, target);
//   if (out.report) WriteIt(control::ProbeJSON(*out.report));   // also a partial one
//   return out.status;                                           // an ended ctx, a URL without host
//
// The probe only reads; it never changes a camera setting. It uses the
// drivers' transports (the camera HTTP client, the login client, the ONVIF
// client), no driver. Blocking; one probe per call, nothing shared.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/control/control.hpp"

namespace orvane::control {

// One request and the camera's answer, redacted.
struct ProbeAnswer {
  std::string Protocol;  // "foscam", "reolink", "onvif", "hikvision" or "dahua"
  int Port = 0;
  std::string Request;
  int Status = 0;  // HTTP status where one came, else 0
  std::string ContentType;
  std::string Body;
  std::string Error;
};

struct ProbeReport {
  int Version = 1;
  std::string NVR;  // the program's version text
  Time Taken{};     // whole seconds
  std::string StreamURL;
  std::string SubURL;
  std::vector<std::string> Answered;  // protocols, in probe order
  std::vector<ProbeAnswer> Answers;   // in the order asked
};

// The report as the command writes it: keys in their fixed order, indented by
// two blanks, "<", ">" and "&" as they are, bytes that are not UTF-8 as
// U+FFFD; ends with a line feed.
std::string ProbeJSON(const ProbeReport& report);

using ProgressFunc = std::function<void(const std::string& line)>;

struct ProbeOptions {
  // The ports asked per protocol; empty: ProbePorts. Tests map them onto a fake.
  std::function<std::vector<int>(std::string_view protocol, int url_port)> ports;
};

struct ProbeOutcome {
  std::optional<ProbeReport> report;  // none only for a URL without a host
  Status status;                      // that URL's error, or the context's end (with the report so far)
};

[[nodiscard]] ProbeOutcome Probe(const Context& ctx, std::string_view version, const ProgressFunc& progress,
                                 const Target& target, const ProbeOptions& options = {});

// The ports of a protocol: Connect's candidates for foscam, reolink and onvif;
// 80 and 443 for hikvision and dahua. A probe asks the target's own control
// port before them (for its vendor, or for all when the vendor is unknown).
std::vector<int> ProbePorts(std::string_view protocol, int url_port);

// The URL without user name and password; an empty or unparsable one unchanged.
std::string WithoutUserinfo(std::string_view url);

// The values of the query parameters "pwd", "password", "passwd" and "pass"
// (any letter case) replaced by "REDACTED", whatever their length: a short
// password escapes Redact, and a stream URL is where cameras put one.
std::string RedactQueryPasswords(std::string_view url);

// The report's replacements: the password (longer than 2 characters; plain,
// query-escaped and XML-escaped), identifying XML elements, JSON members and
// key=value lines, MAC addresses, and the host (by "192.0.2.10"). Bodies run
// to 4 MiB: the patterns run in an engine that backtracks on the heap.
std::string Redact(std::string_view text, std::string_view password, std::string_view host);

// False for images, octet streams and multipart bodies; else true when the
// body is valid JSON or holds no zero byte.
bool Textual(std::string_view content_type, std::string_view body);

}  // namespace orvane::control
