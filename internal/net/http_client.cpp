/*
 * Sends one HTTP/1.1 request per call over a blocking Conn and reads the answer into memory, up to
 * a body cap. Do builds the request bytes once, gets a connection from the idle pool or a fresh
 * dial, and parses the answer through a Reader made for that attempt. The body ends by chunk
 * sizes, by Content-Length or by the close of the connection. Only a connection whose answer was
 * read to its exact end goes back to the pool; on other paths it is dropped with its owner. The
 * mutex guards the pool alone and is not held during network I/O by requests.
 */
#include "internal/net/http_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "internal/base/address.hpp"
#include "internal/base/text.hpp"

namespace orvane::net {
namespace {

constexpr std::size_t kMaxHeaderBytes = 64 << 10;  // status line and fields together
// The room offered to each read; less may arrive.
constexpr std::size_t kReadChunk = 16 << 10;

// Spelled-out ASCII ranges do not depend on the locale, and bytes from 128 up are never
// unreserved.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string_view TrimLine(std::string_view line) {
  // Takes off a single CR, so CRLF and bare LF line ends give the same text.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Reads an answer from one connection: lines for the head, then bytes.
class Reader {
 public:
  // Borrows the connection, which must stay alive for as long as the reader is used.
  Reader(Conn& conn) : conn_(conn) {}

  // One line without its end (LF or CRLF); ErrEOF when the connection ends first.
  Result<std::string> Line(const Context& ctx, std::size_t& budget) {
    for (;;) {
      // Looks at buffered bytes first; one read often brings several lines, or the whole head and
      // part of the body.
      if (const auto lf = buf_.find('\n', pos_); lf != std::string::npos) {
        // A copy, because a later Fill may clear or reallocate the buffer.
        std::string line(TrimLine(std::string_view(buf_).substr(pos_, lf - pos_)));
        // The line end counts too: "A: b\r\n" takes 6 bytes from the budget, although the returned
        // line has 4.
        const std::size_t used = lf + 1 - pos_;
        if (used > budget) return Fail(WrapAs(ErrBadResponse, "malformed HTTP response: header too large"));
        budget -= used;
        pos_ = lf + 1;
        return line;
      }
      // No line end so far. Giving up once the unread bytes pass the budget keeps an endless line
      // from growing the buffer without limit.
      if (buf_.size() - pos_ > budget) return Fail(WrapAs(ErrBadResponse, "malformed HTTP response: header too large"));
      ORVANE_TRY_ASSIGN(const bool more, Fill(ctx));
      // A partial last line is not returned; the caller sees only the end of the connection.
      if (!more) return Fail(ErrEOF);
    }
  }

  // Appends up to `n` bytes to `out`; fewer only at the end of the connection.
  Result<std::size_t> Take(const Context& ctx, std::size_t n, std::string& out) {
    std::size_t got = 0;
    while (got < n) {
      if (pos_ == buf_.size()) {
        ORVANE_TRY_ASSIGN(const bool more, Fill(ctx));
        if (!more) break;
      }
      // Buffered bytes go first: with n = 1000 and 300 bytes left over from the head, the first
      // round copies 300 and later rounds at most the remaining 700.
      const std::size_t k = std::min(n - got, buf_.size() - pos_);
      out.append(buf_, pos_, k);
      pos_ += k;
      got += k;
    }
    return got;
  }

  // Skips up to `n` bytes; fewer only at the end of the connection.
  Result<std::size_t> Skip(const Context& ctx, std::size_t n) {
    std::size_t skipped = 0;
    while (skipped < n) {
      if (pos_ == buf_.size()) {
        ORVANE_TRY_ASSIGN(const bool more, Fill(ctx));
        if (!more) break;
      }
      const std::size_t k = std::min(n - skipped, buf_.size() - pos_);
      pos_ += k;
      skipped += k;
    }
    return skipped;
  }

  // Looks only at bytes already buffered, not at the socket. After a complete answer, such bytes
  // mean that the connection is out of step.
  bool Leftover() const { return pos_ < buf_.size(); }

 private:
  // False at the end of the connection.
  Result<bool> Fill(const Context& ctx) {
    // Rewinds only when everything has been used. A partial line stays in place and the new bytes
    // are appended behind it, so pos_ remains valid.
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    const std::size_t old = buf_.size();
    // Grows first, reads into the new tail, then shrinks to what arrived; without the shrink,
    // filler zeros would be taken for data.
    buf_.resize(old + kReadChunk);
    auto n = conn_.Read(ctx, std::span(reinterpret_cast<std::uint8_t*>(buf_.data()) + old, kReadChunk));
    if (!n) {
      buf_.resize(old);
      // The end becomes a plain false, since only the caller knows whether the answer may end
      // here.
      if (Is(n.error(), ErrEOF)) return false;
      return std::unexpected(n.error());
    }
    buf_.resize(old + *n);
    return true;
  }

  Conn& conn_;
  std::string buf_;
  // Bytes before this index are used up; it never exceeds the buffer's size.
  std::size_t pos_ = 0;
};

Result<int> ParseStatusLine(std::string_view line) {
  // "HTTP/1.1 200 OK", also "HTTP/1.0 200" and "HTTP/1.1 200 " (no reason).
  if (!line.starts_with("HTTP/")) return Fail(WrapAs(ErrBadResponse, "malformed HTTP response: no status line"));
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return Fail(WrapAs(ErrBadResponse, "malformed HTTP response: no status code"));
  std::string_view rest = line.substr(space + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  int code = 0;
  // Reads at most three characters and demands all three. "20" stops short, "099" falls below 100,
  // and "2000" parses as 200 but fails on its fourth character.
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), code);
  if (ec != std::errc() || end != rest.data() + 3 || code < 100 || code > 999 ||
      (rest.size() > 3 && rest[3] != ' ' && rest[3] != '\t'))
    return Fail(WrapAs(ErrBadResponse, "malformed HTTP response: bad status code"));
  return code;
}

bool HasToken(std::string_view value, std::string_view token) {
  std::size_t start = 0;
  // With <= an empty value is still looked at once. After the last item start becomes size + 1,
  // which ends the loop.
  while (start <= value.size()) {
    auto comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    // Compares whole items: "keep-alive, Close" holds the token "close", while "closed" does not.
    if (EqualFold(TrimSpace(value.substr(start, comma - start)), token)) return true;
    start = comma + 1;
  }
  return false;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Needed for the table lookup: a negative char would give a negative index. Byte 0xE9 gives
    // "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values) {
  // Sorts the function's own copy. Stability keeps repeated keys in order: b=2, a=1, b=1 becomes
  // "a=1&b=2&b=1".
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    // Empty only before the first pair, since each pair adds at least its "=".
    if (!out.empty()) out += '&';
    out.append(QueryEscape(k)).append("=").append(QueryEscape(v));
  }
  return out;
}

std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (EqualFold(k, name)) return v;
  // A missing field and a field with an empty value look the same to the caller.
  return {};
}

HttpClient::HttpClient(Options options) : options_(std::move(options)) {}

HttpClient::~HttpClient() = default;

void HttpClient::CloseIdle() {
  std::lock_guard lock(mu_);
  // Connections in use by a running Do are not in the map, so they are untouched and may be put
  // back later.
  idle_.clear();
}

// Hands over ownership of a connection and sets `reused`, which decides whether Do may repeat a
// failed attempt.
Result<std::unique_ptr<Conn>> HttpClient::Take(const Context& ctx, const URL& url, const std::string& key,
                                               bool& reused) {
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    while (it != idle_.end() && !it->second.empty()) {
      // Takes the most recently stored one. It leaves the list before the check, so a rejected
      // connection is destroyed at the end of the round.
      std::unique_ptr<Conn> conn = std::move(it->second.back());
      it->second.pop_back();
      // An idle connection with something to read was closed by the camera
      // (or holds garbage): never send a request on it.
      if (conn->Readable()) continue;
      reused = true;
      return conn;
    }
  }
  // The lock is released by now, so a slow dial does not hold up requests to other hosts.
  reused = false;
  const std::string address = JoinHostPort(url.host, std::to_string(url.PortOrDefault()));
  DialOptions dial{.timeout = options_.timeout, .tls = nullptr};
  // A null tls pointer means a plain connection, so it is set for https only.
  if (url.scheme == "https") dial.tls = options_.tls ? options_.tls : &default_tls_;
  if (options_.dial) return options_.dial(ctx, address, dial);
  return Dial(ctx, address, dial);
}

void HttpClient::Put(const std::string& key, std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  auto& list = idle_[key];
  // Over the limit the connection is not moved, and it is destroyed with the parameter on return.
  // With the default of 2, a third idle connection is dropped.
  if (static_cast<int>(list.size()) < options_.max_idle_per_host) list.push_back(std::move(conn));
}

Result<HttpResponse> HttpClient::Do(const Context& parent, const HttpRequest& request) {
  auto parsed = ParseURL(request.url);
  // The text of a URL that does not parse may hold anything: it is not repeated.
  if (!parsed) return Fail(parsed.error(), request.method);
  const URL& url = *parsed;
  // The prefix of the error texts from here on; it is built from the redacted URL, never from
  // request.url.
  const std::string where = fmt::format("{} {}", request.method, Quote(url.Redacted()));
  if (url.scheme != "http" && url.scheme != "https") return Fail(where + ": unsupported protocol scheme");
  if (url.host.empty()) return Fail(where + ": no host in request URL");
  const auto [ctx, cancel] = WithTimeout(parent, options_.timeout);
  // Nested in ctx, so it can shorten the total limit but not extend it. Both limits start here and
  // cover every attempt: a repeat gets no fresh time.
  const auto [head_ctx, cancel_head] = WithTimeout(ctx, options_.header_timeout);
  // Always carries a port, so a URL that writes the default port shares idle connections with one
  // that leaves it out.
  const std::string key = url.scheme + "://" + JoinHostPort(url.host, std::to_string(url.PortOrDefault()));

  // The Host field: the port only when the URL writes one; brackets around IPv6.
  std::string host_field = JoinHostPort(url.host, url.port != 0 ? std::to_string(url.port) : "");
  if (url.port == 0) host_field.pop_back();  // the ":" of the empty port
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: Orvane-NVR\r\n", request.method,
                                 url.RequestURI(), host_field);
  for (const auto& [k, v] : request.headers.fields) head.append(k).append(": ").append(v).append("\r\n");
  // An empty POST or PUT announces a length of 0, while an empty GET sends no length field.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT")
    head += fmt::format("Content-Length: {}\r\n", request.body.size());
  head += "\r\n";
  // Head and body form one buffer, so a single write sends them and a repeated attempt sends the
  // same bytes.
  head += request.body;

  const std::size_t cap = request.max_body_bytes != 0 ? request.max_body_bytes : options_.max_body_bytes;
  // A reused connection the camera closed meanwhile fails before any answer
  // byte: that attempt is repeated once on a new connection.
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto conn = Take(head_ctx, url, key, reused);
    if (!conn) return Fail(conn.error(), where);
    Conn& c = **conn;
    if (auto st = c.Write(head_ctx, head); !st) {
      // Only the first attempt on a pooled connection is forgiven, and not once the request has
      // ended. A fresh connection that fails is reported at once.
      if (reused && attempt == 0 && !ctx.Done()) continue;
      return Fail(st.error(), where);
    }
    // New for each attempt, so bytes buffered from a failed connection cannot leak into the next
    // answer.
    Reader reader(c);
    // Shared by the status line and all fields, interim answers included, so a stream of 1xx
    // answers also runs out.
    std::size_t budget = kMaxHeaderBytes;
    HttpResponse res;
    bool http10 = false;
    bool interim = false;
    bool retry = false;
    do {  // interim 1xx answers are read past
      auto status_line = reader.Line(head_ctx, budget);
      if (!status_line) {
        // Status 0 means that no status line has been read in this attempt. After an interim
        // answer the camera has begun to respond, and the request is not repeated.
        if (reused && attempt == 0 && res.status == 0 && Is(status_line.error(), ErrNetwork) && !ctx.Done()) {
          retry = true;
          break;
        }
        if (Is(status_line.error(), ErrEOF)) return Fail(WrapAs(ErrEOF, where + ": EOF"));
        return Fail(status_line.error(), where);
      }
      auto code = ParseStatusLine(*status_line);
      if (!code) return Fail(code.error(), where);
      // Replaces the whole response, so the fields of an interim answer do not mix with the final
      // ones.
      res = HttpResponse{.status = *code};
      http10 = status_line->starts_with("HTTP/1.0");
      for (;;) {
        auto line = reader.Line(head_ctx, budget);
        if (!line) {
          if (Is(line.error(), ErrEOF)) return Fail(WrapAs(ErrEOF, where + ": unexpected EOF"));
          return Fail(line.error(), where);
        }
        if (line->empty()) break;
        const auto colon = line->find(':');
        if (colon == std::string::npos) continue;  // a stray line; cameras send them
        res.headers.fields.emplace_back(std::string(TrimSpace(std::string_view(*line).substr(0, colon))),
                                        std::string(TrimSpace(std::string_view(*line).substr(colon + 1))));
      }
      // 101 counts as final: it ends HTTP on the connection, and no further status line follows
      // it.
      interim = res.status >= 100 && res.status < 200 && res.status != 101;
    } while (interim);
    // The break above left only the inner loop; this moves on to the next attempt.
    if (retry) continue;
    cancel_head();  // the headers are in; the whole-request limit goes on

    bool reusable = !http10 && !HasToken(res.headers.Get("Connection"), "close");
    // These answers carry no body even when they state a length, as HEAD answers may; waiting for
    // one would run into the timeout.
    const bool no_body =
        request.method == "HEAD" || res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    // Inside a body the end of the connection means a cut-off answer, so it gets a text of its
    // own.
    const auto body_failed = [&](const Error& e) -> Result<HttpResponse> {
      if (Is(e, ErrEOF)) return Fail(WrapAs(ErrEOF, where + ": unexpected EOF"));
      return Fail(e, where);
    };
    if (no_body) {
      // nothing follows
    } else if (HasToken(res.headers.Get("Transfer-Encoding"), "chunked")) {
      for (;;) {
        // Fresh for each chunk, so a long body of many chunks does not exhaust it. The trailer
        // fields share the last chunk's budget.
        std::size_t chunk_budget = kMaxHeaderBytes;
        auto size_line = reader.Line(ctx, chunk_budget);
        if (!size_line) return body_failed(size_line.error());
        std::string_view hex = TrimSpace(*size_line);
        // Drops chunk extensions: "1A;x=y" leaves "1A", a size of 26.
        if (const auto semi = hex.find(';'); semi != std::string_view::npos) hex = TrimSpace(hex.substr(0, semi));
        std::uint64_t size = 0;
        const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
        // The whole text must be hex digits: "0x10" stops at the x and is refused.
        if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size())
          return Fail(WrapAs(ErrBadResponse, where + ": malformed HTTP response: bad chunk size"));
        if (size == 0) {
          for (;;) {  // trailer fields up to the empty line
            auto t = reader.Line(ctx, chunk_budget);
            if (!t) return body_failed(t.error());
            if (t->empty()) break;
          }
          break;
        }
        // Cannot wrap around, as the body never exceeds the cap. With a cap of 100, 80 bytes held
        // and a chunk of 50, room is 20: those 20 are kept and the answer is marked truncated.
        const std::size_t room = cap - res.body.size();
        if (size > room) {
          // Past the cap: keep what fits and drop the connection.
          if (auto got = reader.Take(ctx, room, res.body); !got) return body_failed(got.error());
          res.truncated = true;
          reusable = false;
          break;
        }
        auto got = reader.Take(ctx, static_cast<std::size_t>(size), res.body);
        if (!got) return body_failed(got.error());
        if (*got < size) return Fail(WrapAs(ErrEOF, where + ": unexpected EOF"));
        // Uses up the line end behind the chunk data; otherwise the next size line would come out
        // empty.
        auto crlf = reader.Line(ctx, chunk_budget);
        if (!crlf) return body_failed(crlf.error());
      }
    } else if (const std::string length_text = res.headers.Get("Content-Length"); !length_text.empty()) {
      std::uint64_t length = 0;
      const auto [end, ec] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
      if (ec != std::errc() || end != length_text.data() + length_text.size())
        return Fail(WrapAs(ErrBadResponse, where + ": malformed HTTP response: bad Content-Length"));
      // The smaller value is chosen in 64 bits before the cast, so a huge length is not cut to a
      // wrong one. A length equal to the cap is read whole and not marked truncated.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, cap));
      auto got = reader.Take(ctx, want, res.body);
      if (!got) return body_failed(got.error());
      if (*got < want) return Fail(WrapAs(ErrEOF, where + ": unexpected EOF"));
      if (length > cap) {
        res.truncated = true;
        reusable = false;
      }
    } else {
      // Delimited by the camera closing the connection.
      reusable = false;
      // A short count is the normal end here, unlike with Content-Length, and is no failure.
      auto got = reader.Take(ctx, cap, res.body);
      if (!got) return body_failed(got.error());
      res.truncated = *got == cap && reader.Leftover();
    }
    // Reached only after a complete read. Extra buffered bytes would be taken for the start of the
    // next answer, so such a connection is not kept.
    if (reusable && !reader.Leftover()) Put(key, std::move(*conn));
    return res;
  }
}

}  // namespace orvane::net
