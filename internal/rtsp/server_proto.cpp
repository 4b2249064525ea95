// The server's text protocol: reading requests and interleaved frames from the
// input, and writing answers. Pure functions, tested on their own.
#include "internal/rtsp/server_internal.hpp"

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "internal/base/bytes.hpp"
#include "internal/base/text.hpp"

namespace orvane::rtsp {
namespace {

// Turns connection bytes into requests and answers back into text, and supplies the RTP helpers a
// stream needs: sender reports, a clock for them, and key frame detection. ParseInput reads at
// most one item from the front of the input and reports in `consumed` how many bytes it used, so
// it can be called again on the rest. A complete request passes through ParseRequestUrl, which
// splits the URL into path, query and track number. SenderClock is the part that carries state
// from one packet to the next.
std::optional<int> ParseTrack(std::string_view control) {
  constexpr std::string_view kPrefix = "trackID=";
  if (!control.starts_with(kPrefix)) return std::nullopt;
  control.remove_prefix(kPrefix.size());
  int n = 0;
  auto [p, ec] = std::from_chars(control.data(), control.data() + control.size(), n);
  // from_chars stops at the first non-digit without failing, so the end pointer is checked too:
  // "1x" is refused, as are an empty number and 256.
  if (ec != std::errc() || p != control.data() + control.size() || n < 0 || n > 255) return std::nullopt;
  return n;
}

// Cuts "/trackID=N" from the end of `s` when it is there.
std::optional<int> CutControl(std::string& s) {
  const auto slash = s.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  auto track = ParseTrack(std::string_view(s).substr(slash + 1));
  // Cut only on success, so "/live/cam/main/trackID=x" keeps its last segment in the path.
  if (track) s.resize(slash);
  return track;
}

}  // namespace

// Rebuilds the list without the fields of that name, compared without case, then appends the new
// one: exactly one remains, and it moves to the end.
void Response::SetHeader(std::string_view name, std::string value) {
  Headers kept;
  for (const auto& f : headers.fields())
    if (!EqualFold(f.name, name)) kept.Add(f.name, f.value);
  kept.Add(std::string(name), std::move(value));
  headers = std::move(kept);
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 454: return "Session Not Found";
    case 455: return "Method Not Valid in This State";
    case 457: return "Invalid Range";
    case 459: return "Aggregate Operation Not Allowed";
    case 461: return "Unsupported Transport";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view value) {
  value = TrimSpace(value);
  const auto space = value.find(' ');
  if (space == std::string_view::npos || !EqualFold(value.substr(0, space), "Basic")) return std::nullopt;
  auto decoded = Base64Decode(TrimSpace(value.substr(space + 1)));
  if (!decoded) return std::nullopt;
  // The first colon splits, so a password may contain more of them: "alice:pa:ss" gives "alice"
  // and "pa:ss".
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// `wall` and `rtp_timestamp` must describe the same instant: receivers use the pair to map RTP
// time to wall time and so line up audio with video.
std::vector<std::uint8_t> SenderReport(std::uint32_t ssrc, Time wall, std::uint32_t rtp_timestamp,
                                       std::uint32_t packets, std::uint32_t octets) {
  // NTP time counts from 1900; its fraction is in units of 2^-32 s.
  constexpr std::uint64_t kNtpEpochOffset = 2208988800ULL;
  const std::int64_t ns = UnixNanos(wall);
  const std::uint64_t secs = static_cast<std::uint64_t>(ns / 1'000'000'000) + kNtpEpochOffset;
  // The remainder is below 2^30, so the shift stays within 64 bits. Half a second gives
  // 0x80000000.
  const std::uint64_t frac = (static_cast<std::uint64_t>(ns % 1'000'000'000) << 32) / 1'000'000'000;
  std::vector<std::uint8_t> out(28);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    out[at] = std::uint8_t(v >> 24), out[at + 1] = std::uint8_t(v >> 16);
    out[at + 2] = std::uint8_t(v >> 8), out[at + 3] = std::uint8_t(v);
  };
  out[0] = 0x80;  // version 2, no padding, no report blocks
  out[1] = 200;   // SR
  out[2] = 0, out[3] = 6;  // length in 32-bit words minus one
  put32(4, ssrc);
  put32(8, static_cast<std::uint32_t>(secs));
  put32(12, static_cast<std::uint32_t>(frac));
  put32(16, rtp_timestamp);
  put32(20, packets);
  put32(24, octets);
  return out;
}

// The first packet sets an anchor and later ones are placed by counting ticks from it, so arrival
// jitter does not reach the reports. At 90000 Hz, 3600 ticks after the anchor is 40 ms, even if
// the packet came at 47 ms. An arrival more than a second away from the prediction sets a new
// anchor.
Time SenderClock::Observe(std::uint32_t rtp_timestamp, Time wall) {
  if (anchored_) {
    // The unsigned difference read as signed survives the 32-bit wrap and small steps back: from
    // 4294967200 to 3504 is 3600 ticks.
    ticks_ += static_cast<std::int32_t>(rtp_timestamp - last_);
    last_ = rtp_timestamp;
    // Whole seconds and the remainder are converted apart: ticks_ times 10^9 in one product would
    // pass the signed 64-bit range after about 28 hours at 90000 Hz.
    const Time predicted =
        anchor_wall_ + std::chrono::nanoseconds(ticks_ / rate_ * 1'000'000'000 + ticks_ % rate_ * 1'000'000'000 / rate_);
    if (std::chrono::abs(wall - predicted) <= std::chrono::seconds(1)) return predicted;
  }
  anchored_ = true;
  anchor_wall_ = wall;
  ticks_ = 0;
  last_ = rtp_timestamp;
  return wall;
}

KeyGate KeyGateFor(std::string_view media_sdp) {
  const std::string lower = ToLower(media_sdp);
  if (!lower.starts_with("m=video")) return KeyGate::kNone;
  // The leading space ties the match to the codec name of a line such as "a=rtpmap:96 H264/90000".
  if (lower.find(" h264/") != std::string::npos) return KeyGate::kH264;
  if (lower.find(" h265/") != std::string::npos) return KeyGate::kH265;
  return KeyGate::kNone;
}

// Judges by the first NAL unit of the payload, looking inside an aggregation or fragmentation
// header. A truncated packet gives false.
bool StartsKeyFrame(KeyGate gate, std::span<const std::uint8_t> packet) {
  if (gate == KeyGate::kNone) return true;
  if (packet.size() < 12) return false;
  // Skip the RTP header: CSRCs, extension; padding does not matter for the first bytes.
  std::size_t at = 12 + 4 * (packet[0] & 0x0f);
  if (packet[0] & 0x10) {
    if (packet.size() < at + 4) return false;
    // The extension length counts 32-bit words after its own 4-byte header, so a value of 2 skips
    // 4 + 8 bytes.
    at += 4 + 4 * ((std::size_t(packet[at + 2]) << 8) | packet[at + 3]);
  }
  // Three bytes cover p[2], read for an H.265 fragment; the aggregation cases read further and
  // check the size themselves.
  if (packet.size() < at + 3) return false;
  const std::uint8_t* p = packet.data() + at;
  if (gate == KeyGate::kH264) {
    auto key = [](int type) { return type == 5 || type == 7; };  // IDR slice, SPS
    const int type = p[0] & 0x1f;
    if (type == 24) return packet.size() >= at + 4 && key(p[3] & 0x1f);  // STAP-A: the first NAL after its 2-byte size
    // 0x7c 0x85 is a fragment with the start bit and type 5, so true; 0x7c 0x05 is a later piece,
    // so false.
    if (type == 28) return (p[1] & 0x80) && key(p[1] & 0x1f);  // FU-A start
    return key(type);
  }
  auto key = [](int type) { return type == 32 || type == 33 || (type >= 19 && type <= 21); };  // VPS, SPS, IDR, CRA
  // The type sits in bits 1 to 6 of the first byte: 0x40 gives 32, 0x62 gives 49.
  const int type = (p[0] >> 1) & 0x3f;
  if (type == 48) return packet.size() >= at + 5 && key((p[4] >> 1) & 0x3f);  // AP: first NAL after its size
  if (type == 49) return (p[2] & 0x80) && key(p[2] & 0x3f);  // FU start
  return key(type);
}

ParsedUrl ParseRequestUrl(std::string_view url) {
  // Drop "scheme://authority"; what is left is the path with the query.
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const auto slash = url.find_first_of("/?");
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  ParsedUrl out;
  const auto q = url.find('?');
  out.path = std::string(url.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(url.substr(q + 1));
  // ffmpeg appends the control after the query; most players put it after the path.
  if (!out.query.empty()) out.track = CutControl(out.query);
  if (!out.track) out.track = CutControl(out.path);
  if (out.path.empty()) out.path.assign(1, '/');  // not = "/": g++ 12 warns falsely (-Wrestrict)
  return out;
}

// Returning with `kind` untouched means more input is needed. Nothing is kept between calls, so
// the next one must get the same bytes again with the new ones behind them.
Parsed ParseInput(std::string_view in) {
  Parsed out;
  if (in.empty()) return out;
  if (in[0] == '$') {  // an interleaved frame from the player (RTCP receiver reports): read and dropped
    if (in.size() < 4) return out;
    // The casts matter because char may be signed and a byte from 0x80 up would widen wrongly.
    // Length bytes 00 03 give 3, so 7 bytes are consumed.
    const std::size_t len = (std::size_t(std::uint8_t(in[2])) << 8) | std::uint8_t(in[3]);
    if (in.size() < 4 + len) return out;
    out.kind = Parsed::kFrame;
    out.consumed = 4 + len;
    return out;
  }
  // Tolerate the blank lines some players send between requests.
  std::size_t skip = 0;
  while (skip < in.size() && (in[skip] == '\r' || in[skip] == '\n')) ++skip;
  // Nothing but blank lines is reported as a frame, so they are consumed without making a request.
  if (skip == in.size()) {
    out.kind = Parsed::kFrame;
    out.consumed = skip;
    return out;
  }
  const std::string_view text = in.substr(skip);
  const auto end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // Refused here rather than waited for, so a header that never ends cannot make the input grow
    // forever.
    if (text.size() > kMaxHeaderBytes) {
      out.kind = Parsed::kBad;
      out.error = "request header too large";
    }
    return out;
  }
  if (end > kMaxHeaderBytes) {
    out.kind = Parsed::kBad;
    out.error = "request header too large";
    return out;
  }
  std::string_view head = text.substr(0, end);
  auto next_line = [&head]() {
    const auto nl = head.find("\r\n");
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 2);
    return line;
  };
  const std::string_view first = next_line();
  const auto sp1 = first.find(' ');
  const auto sp2 = first.rfind(' ');
  // The method ends at the first space and the protocol starts after the last, so fewer than two
  // spaces means a part is missing.
  if (sp1 == std::string_view::npos || sp2 == sp1 || !first.substr(sp2 + 1).starts_with("RTSP/")) {
    out.kind = Parsed::kBad;
    out.error = fmt::format("bad request line {}", QuoteMax(first, 80));
    return out;
  }
  Request& req = out.request;
  req.method = std::string(first.substr(0, sp1));
  req.url = std::string(TrimSpace(first.substr(sp1 + 1, sp2 - sp1 - 1)));
  while (!head.empty()) {
    const std::string_view line = next_line();
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      out.kind = Parsed::kBad;
      out.error = fmt::format("bad header line {}", QuoteMax(line, 80));
      return out;
    }
    req.headers.Add(std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1))));
  }
  std::size_t body_len = 0;
  if (auto cl = req.headers.Get("Content-Length")) {
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), body_len);
    // body_len is unsigned, so "-1" fails to parse.
    if (ec != std::errc() || p != cl->data() + cl->size() || body_len > kMaxBodyBytes) {
      out.kind = Parsed::kBad;
      out.error = fmt::format("bad Content-Length {}", QuoteMax(*cl, 40));
      return out;
    }
  }
  // Includes the skipped blank lines, since `consumed` counts from the start of `in`; bytes of a
  // following request stay unread.
  const std::size_t total = skip + end + 4 + body_len;
  if (in.size() < total) return out;  // the body is still coming
  req.body = std::string(in.substr(skip + end + 4, body_len));
  ParsedUrl url = ParseRequestUrl(req.url);
  req.path = std::move(url.path);
  req.query = std::move(url.query);
  req.track = url.track;
  out.kind = Parsed::kRequest;
  out.consumed = total;
  return out;
}

// An empty `cseq` or `body` leaves out its own header line, CSeq or Content-Length.
std::string FormatResponse(const Response& response, std::string_view cseq, std::string_view body) {
  std::string out = fmt::format("RTSP/1.0 {} {}\r\n", response.status, ReasonPhrase(response.status));
  if (!cseq.empty()) fmt::format_to(std::back_inserter(out), "CSeq: {}\r\n", cseq);
  for (const auto& f : response.headers.fields()) fmt::format_to(std::back_inserter(out), "{}: {}\r\n", f.name, f.value);
  if (!body.empty()) fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace orvane::rtsp
