/*
 * Turns session description text into a Session and back. ParseSdp walks the text line by line,
 * and the latest m= line decides where the following lines go: to that media or, before the first
 * one, to the session. Payload types of the m= line are matched with later rtpmap and fmtp lines,
 * and codecs are resolved once everything is read. Render writes the stored fields in a fixed
 * order, not the order received, with constant v= and t= lines.
 */
#include "internal/media/sdp.hpp"

#include <charconv>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/media/errors.hpp"

namespace orvane::media {
namespace {

constexpr std::size_t kMaxSdpBytes = 64 << 10;  // a DESCRIBE answer is a few hundred bytes
constexpr std::size_t kMaxMedias = 64;

// Accepts only text that is a number from end to end: empty, overflowing or partly numeric input
// such as "96x" gives nullopt. from_chars reads a minus sign into an int, hence the check on v.
std::optional<int> ParseUint(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Runs of blanks count as one separator, so no field is ever empty. The views point into the text
// behind s and last only as long as it does.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

Result<Media> ParseMediaLine(std::string_view value) {
  // m=<media> <port>[/<number of ports>] <proto> <fmt> ...
  const auto f = Fields(value);
  // Only type, port and protocol are required; the format list may be missing.
  if (f.size() < 3) return Fail(ErrMalformed, fmt::format("media line {}", Quote(value)));
  Media m;
  m.type = std::string(f[0]);
  auto port = ParseUint(f[1].substr(0, f[1].find('/')));
  if (!port || *port > 65535) return Fail(ErrMalformed, fmt::format("media line {}: port", Quote(value)));
  m.port = *port;
  m.protocol = std::string(f[2]);
  // Only RTP media must list numeric payload types. Elsewhere a word such as "onvif" is skipped
  // and the media is kept without that format.
  const bool rtp = m.protocol.find("RTP") != std::string::npos;
  for (std::size_t i = 3; i < f.size(); ++i) {
    auto pt = ParseUint(f[i]);
    if (!pt || *pt > 127) {
      if (rtp) return Fail(ErrMalformed, fmt::format("media line {}: payload type {}", Quote(value), Quote(f[i])));
      continue;
    }
    Format fmt;
    fmt.payload_type = static_cast<std::uint8_t>(*pt);
    m.formats.push_back(std::move(fmt));
  }
  return m;
}

// "<pt> <rest>" of rtpmap and fmtp lines.
std::optional<std::pair<int, std::string_view>> SplitPayloadType(std::string_view v) {
  v = TrimSpace(v);
  const auto sp = v.find_first_of(" \t");
  // Without a blank, sp is npos: the whole text is read as the number and the rest comes back
  // empty.
  auto pt = ParseUint(v.substr(0, sp));
  if (!pt || *pt > 127) return std::nullopt;
  return std::pair{*pt, sp == std::string_view::npos ? std::string_view() : TrimSpace(v.substr(sp))};
}

// The first match wins if the m= line repeats a type. The pointer holds until m.formats changes.
Format* FindFormat(Media& m, int pt) {
  for (Format& f : m.formats)
    if (f.payload_type == pt) return &f;
  return nullptr;
}

}  // namespace

Result<Session> ParseSdp(std::string_view text) {
  if (text.size() > kMaxSdpBytes) return Fail(ErrTooLarge, fmt::format("session description of {} bytes", text.size()));
  Session s;
  // The member defaults of Session would otherwise pass for lines the text never had.
  s.origin.clear();
  s.name.clear();
  s.connection.clear();
  bool any = false;
  Media* media = nullptr;
  while (!text.empty()) {
    // A bare CR ends a line too: kept inside a value, it would reach players in
    // the description we render again, where it may read as a line break.
    const auto nl = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, nl);
    // One character is consumed, so CRLF leaves an empty line after its CR, which the size check
    // below skips.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.size() < 2 || line[1] != '=') continue;  // blank lines and junk some cameras append
    any = true;
    const char type = line[0];
    const std::string_view value = line.substr(2);
    if (type == 'm') {
      if (s.medias.size() >= kMaxMedias) return Fail(ErrTooLarge, fmt::format("over {} medias", kMaxMedias));
      ORVANE_TRY_ASSIGN(Media m, ParseMediaLine(value));
      s.medias.push_back(std::move(m));
      // push_back may move the elements, so the pointer is taken anew after each one.
      media = &s.medias.back();
      continue;
    }
    if (type == 'a') {
      const auto colon = value.find(':');
      const std::string name(value.substr(0, colon));
      const std::string_view v = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
      if (name == "control") {
        (media ? media->control : s.control) = std::string(TrimSpace(v));
      } else if (media && (name == "sendonly" || name == "recvonly" || name == "sendrecv" || name == "inactive")) {
        media->direction = name;
      } else if (media && (name == "rtpmap" || name == "fmtp")) {
        auto split = SplitPayloadType(v);
        if (!split) {
          // An unreadable rtpmap fails the whole parse, while an unreadable fmtp is only skipped.
          if (name == "rtpmap") return Fail(ErrMalformed, fmt::format("attribute {}", Quote(line)));
          continue;
        }
        Format* f = FindFormat(*media, split->first);
        if (!f) continue;  // describes a payload type the media does not list
        if (name == "rtpmap") {
          // The slash separates the encoding name from the clock rate. Only its presence is
          // checked here: "H264/" passes and is left to ResolveFormat.
          if (split->second.find('/') == std::string_view::npos)
            return Fail(ErrMalformed, fmt::format("attribute {}", Quote(line)));
          f->rtpmap = std::string(split->second);
        } else {
          f->fmtp = std::string(split->second);
        }
      } else {
        (media ? media->attributes : s.attributes).emplace_back(name, std::string(v));
      }
      continue;
    }
    if (media) {
      // Kept whole, type letter included, because Render writes it back unchanged.
      media->lines.emplace_back(line);
      continue;
    }
    switch (type) {
      case 'v': break;
      case 't': break;  // RTSP sessions are unbounded; rendered as "t=0 0"
      case 'o': s.origin = std::string(value); break;
      case 's': s.name = std::string(value); break;
      case 'c': s.connection = std::string(value); break;
      default:
        if (std::string_view("iuepbrzk").find(type) != std::string_view::npos) s.lines.emplace_back(line);
        break;  // unknown session-level types are dropped rather than re-served
    }
  }
  // One line of the form "x=" is enough; v= itself is not required.
  if (!any) return Fail(ErrMalformed, "session description without any line");
  // Resolved last, because rtpmap and fmtp may come in either order and a static payload type may
  // have neither.
  for (Media& m : s.medias)
    for (Format& f : m.formats) ResolveFormat(f);
  return s;
}

std::string Session::Render() const {
  std::string out = "v=0\r\n";
  out += fmt::format("o={}\r\n", origin.empty() ? "- 0 0 IN IP4 127.0.0.1" : origin);
  out += fmt::format("s={}\r\n", name.empty() ? "-" : name);  // s= must not be empty (RFC 4566 5.3)
  // RFC 4566 5 fixes the order: i u e p, then c, b, then t, then z k.
  auto lines_of = [&](std::string_view types) {
    // Lines picked by one call keep the order received; only the groups themselves are ordered.
    for (const auto& l : lines)
      if (!l.empty() && types.find(l[0]) != std::string_view::npos) out += l + "\r\n";
  };
  lines_of("iuep");
  if (!connection.empty()) out += fmt::format("c={}\r\n", connection);
  lines_of("b");
  out += "t=0 0\r\n";
  lines_of("rzk");
  if (!control.empty()) out += fmt::format("a=control:{}\r\n", control);
  auto attrs = [&](const SdpAttributes& as) {
    // An empty value is written without the colon, so "a=name:" comes back as "a=name".
    for (const auto& [n, v] : as) out += v.empty() ? fmt::format("a={}\r\n", n) : fmt::format("a={}:{}\r\n", n, v);
  };
  attrs(attributes);
  for (const Media& m : medias) {
    out += fmt::format("m={} {} {}", m.type, m.port, m.protocol);
    // With no formats the line still has its three required fields, so it parses again.
    for (const Format& f : m.formats) out += fmt::format(" {}", f.payload_type);
    out += "\r\n";
    for (const auto& l : m.lines) out += l + "\r\n";
    if (!m.control.empty()) out += fmt::format("a=control:{}\r\n", m.control);
    for (const Format& f : m.formats) {
      if (!f.rtpmap.empty()) out += fmt::format("a=rtpmap:{} {}\r\n", f.payload_type, f.rtpmap);
      if (!f.fmtp.empty()) out += fmt::format("a=fmtp:{} {}\r\n", f.payload_type, f.fmtp);
    }
    if (!m.direction.empty()) out += fmt::format("a={}\r\n", m.direction);
    attrs(m.attributes);
  }
  return out;
}

}  // namespace orvane::media
