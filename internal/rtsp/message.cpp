/*
 * Turns the text of RTSP messages into structures and writes requests back out as text. ParseHead
 * cuts the head into lines, decides from the first one whether it is a response or a request, and
 * collects the rest as header fields. The other parsers work on one header value at a time, and
 * share a strict number reader and a trimming list splitter. Bad input comes back as an error or a
 * marked value, and text from the peer is shortened before it goes into an error message.
 */
#include "internal/rtsp/message.hpp"

#include <charconv>

#include <fmt/core.h>

#include "internal/base/text.hpp"

namespace orvane::rtsp {
namespace {

// The whole trimmed text must be a number: " 60 " reads as 60, while "60s", "+60", an empty text
// and one too large for long long are refused. A minus sign is accepted, so callers check the
// range themselves. `out` may be changed even on failure, as "60s" leaves 60 in it.
bool ParseInt(std::string_view s, long long& out) {
  s = TrimSpace(s);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Splits "a;b;c" style lists.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  // Empty parts are kept, so "a;;b" gives three, and an empty text gives one empty part. The
  // result thus has at least one element. The parts are views into `s` and must not outlive it.
  std::vector<std::string_view> out;
  for (;;) {
    const auto pos = s.find(sep);
    out.push_back(TrimSpace(s.substr(0, pos)));
    if (pos == std::string_view::npos) return out;
    s = s.substr(pos + 1);
  }
}

}  // namespace

// The view points into the stored field, so it is valid while the headers exist unchanged.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const Field& f : fields_)
    if (EqualFold(f.name, name)) return f.value;
  return std::nullopt;
}

// For headers that may come more than once, such as WWW-Authenticate with one challenge per line;
// the order is kept.
std::vector<std::string_view> Headers::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_)
    if (EqualFold(f.name, name)) out.push_back(f.value);
  return out;
}

Result<std::size_t> Message::ContentLength(std::size_t max) const {
  const auto value = headers.Get("Content-Length");
  if (!value) return 0;
  long long n = 0;
  if (!ParseInt(*value, n) || n < 0) return Fail(fmt::format("invalid Content-Length {}", Quote(QuoteMax(*value, 20))));
  // The cast comes after the check for negative numbers, which would otherwise turn into huge
  // unsigned ones.
  if (static_cast<unsigned long long>(n) > max) return Fail(fmt::format("Content-Length {} over the limit of {}", n, max));
  return static_cast<std::size_t>(n);
}

int Message::CSeq() const {
  const auto value = headers.Get("CSeq");
  long long n = 0;
  // The upper bound is the largest 32-bit int, so the cast below loses nothing. Negative numbers
  // are refused, which keeps -1 free to mean "no usable number".
  if (!value || !ParseInt(*value, n) || n < 0 || n > 0x7fffffff) return -1;
  return static_cast<int>(n);
}

Result<Message> ParseHead(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    // Without a newline the rest of the text is taken as the last line, so a head lacking its
    // final line end still parses.
    auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    // Stops at the first blank line and ignores what follows. Stored lines are therefore never
    // empty, which the front() calls below rely on.
    if (line.empty()) break;
    lines.push_back(line);
  }
  if (lines.empty()) return Fail("empty RTSP message");
  Message msg;
  const std::string_view start = lines[0];
  // A response starts with the protocol version, while a request has it at the end.
  if (start.starts_with("RTSP/")) {
    // "RTSP/1.0 200 OK"; some cameras leave out the reason.
    const auto sp = start.find(' ');
    if (sp == std::string_view::npos) return Fail(fmt::format("malformed status line {}", QuoteMax(start, 100)));
    std::string_view rest = start.substr(sp + 1);
    const auto sp2 = rest.find(' ');
    long long code = 0;
    // For "RTSP/1.0 200 OK" the rest is "200 OK" and the code is its first three characters.
    // Without a reason sp2 is npos and substr takes all of it.
    if (!ParseInt(rest.substr(0, sp2), code) || code < 100 || code > 999)
      return Fail(fmt::format("malformed status line {}", QuoteMax(start, 100)));
    msg.status = static_cast<int>(code);
    if (sp2 != std::string_view::npos) msg.reason = std::string(TrimSpace(rest.substr(sp2 + 1)));
  } else {
    const auto parts = Split(start, ' ');
    // Two spaces in a row make an extra empty part, so such a line is refused too. The status
    // stays 0, which marks the message as a request.
    if (parts.size() != 3 || !parts[2].starts_with("RTSP/") || parts[0].empty())
      return Fail(fmt::format("malformed request line {}", QuoteMax(start, 100)));
    msg.method = std::string(parts[0]);
    msg.uri = std::string(parts[1]);
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // An indented line right after the start line has no field to continue, so it goes on to the
    // colon check as an ordinary header.
    if ((line.front() == ' ' || line.front() == '\t') && !msg.headers.fields().empty()) {
      // An obsolete folded line continues the previous value.
      msg.headers.AppendToLast(TrimSpace(line));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return Fail(fmt::format("malformed header line {}", QuoteMax(line, 100)));
    // The split is at the first colon, so later ones stay in the value: "Host: cam:554" gives
    // "cam:554".
    msg.headers.Add(std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1))));
  }
  return msg;
}

std::string FormatRequest(std::string_view method, std::string_view uri, const Headers& headers,
                          std::string_view body) {
  std::string out = fmt::format("{} {} RTSP/1.0\r\n", method, uri);
  for (const auto& f : headers.fields()) out += fmt::format("{}: {}\r\n", f.name, f.value);
  // Added from the body's real size, so callers must not put a Content-Length of their own in
  // `headers`. CSeq is not added here and has to be among them.
  if (!body.empty()) out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return out;
}

Result<SessionHeader> ParseSessionHeader(std::string_view value) {
  const auto parts = Split(value, ';');
  SessionHeader out;
  // "abc;timeout=60" gives the id "abc" and 60 seconds. Split returns at least one part, so
  // parts[0] exists even for an empty value.
  out.id = std::string(parts[0]);
  if (out.id.empty()) return Fail(fmt::format("invalid Session header {}", QuoteMax(value, 100)));
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto eq = parts[i].find('=');
    // Parameters other than timeout are skipped, not refused. If timeout comes twice, the last
    // usable one counts.
    if (eq == std::string_view::npos || !EqualFold(TrimSpace(parts[i].substr(0, eq)), "timeout")) continue;
    long long t = 0;
    // A timeout that does not read as seconds is ignored: the default applies.
    if (ParseInt(parts[i].substr(eq + 1), t) && t > 0 && t < 86400) out.timeout_s = static_cast<int>(t);
  }
  return out;
}

Result<std::optional<Channels>> ParseInterleaved(std::string_view transport) {
  // A server may list several transports separated by ","; the first one is its choice.
  transport = transport.substr(0, transport.find(','));
  // A missing parameter and a bad one differ: the first gives an empty optional, the second an
  // error. "RTP/AVP/TCP;interleaved=2-3" gives channels 2 and 3, and a lone "interleaved=4" gives
  // 4 and 5.
  for (std::string_view part : Split(transport, ';')) {
    const auto eq = part.find('=');
    if (eq == std::string_view::npos || !EqualFold(TrimSpace(part.substr(0, eq)), "interleaved")) continue;
    const std::string_view range = part.substr(eq + 1);
    const auto dash = range.find('-');
    long long rtp = 0, rtcp = 0;
    if (!ParseInt(range.substr(0, dash), rtp) || rtp < 0 || rtp > 255)
      return Fail(fmt::format("invalid interleaved channels {}", QuoteMax(range, 40)));
    rtcp = rtp + 1;  // a lone 255 leaves no channel for RTCP: refused below
    // Failure has to overwrite rtcp: it still holds rtp + 1, or the 3 read from "2-3x", and would
    // pass the range check.
    if (dash != std::string_view::npos && !ParseInt(range.substr(dash + 1), rtcp)) rtcp = -1;
    if (rtcp < 0 || rtcp > 255)
      return Fail(fmt::format("invalid interleaved channels {}", QuoteMax(range, 40)));
    return std::optional<Channels>(Channels{static_cast<int>(rtp), static_cast<int>(rtcp)});
  }
  return std::optional<Channels>();
}

std::vector<std::string> ParsePublic(std::string_view value) {
  std::vector<std::string> out;
  for (std::string_view m : Split(value, ',')) {
    // Skips the gaps that doubled or trailing commas leave, so "OPTIONS,,play" gives OPTIONS and
    // PLAY.
    if (m.empty()) continue;
    std::string upper(m);
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(std::move(upper));
  }
  return out;
}

}  // namespace orvane::rtsp
