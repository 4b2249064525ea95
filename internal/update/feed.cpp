/*
 * Fetches a feed address with one GET per connection and streams the answer's body. FeedGet parses
 * the address, dials, writes the request and reads the header, and starts over with a new
 * connection for each redirect. The final connection, parser and buffer move into the
 * FeedResponse, whose Read carries on where the header ended. Bytes that arrived together with the
 * header wait in the shared buffer, so header and body must be parsed from the same State.
 */
#include "internal/update/feed.hpp"

#include <optional>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>

#include "internal/base/address.hpp"
#include "internal/base/text.hpp"
#include "internal/base/version.hpp"
#include "internal/net/conn.hpp"
#include "internal/net/url.hpp"

namespace orvane::update {
namespace {

namespace http = boost::beast::http;

// ReadMore fails once this much is buffered and the parser has taken none of it.
constexpr std::size_t kReadBuffer = 64 << 10;

// A feed address: net's URL, narrowed to what the feed client speaks.
struct URL {
  net::URL parsed;
  std::string authority;  // "host[:port]": the Host header
  std::string target;     // path and query, at least "/"
  std::string String() const { return parsed.scheme + "://" + authority + target; }
};

// Only http and https, and no user information: the feed takes no login.
orvane::Result<URL> ParseURL(std::string_view text) {
  auto parsed = net::ParseURL(text);
  if (!parsed) return Fail(parsed.error(), fmt::format("parse {}", Quote(text)));
  URL u{.parsed = std::move(*parsed)};
  // Refers to the copy inside u, because `parsed` has been moved from.
  const net::URL& p = u.parsed;
  if (p.scheme != "https" && p.scheme != "http")
    return Fail(fmt::format("parse {}: unsupported protocol scheme {}", Quote(text), Quote(p.scheme)));
  if (p.has_user || p.host.empty()) return Fail(fmt::format("parse {}: unsupported host", Quote(text)));
  // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on "[" + host.
  const bool bracket = p.host.find(':') != std::string::npos;
  // A host with a colon is an IPv6 address and needs its brackets back, or the port could not be
  // told apart: "::1" with port 8443 gives "[::1]:8443".
  if (bracket) u.authority.push_back('[');
  u.authority.append(p.host);
  if (bracket) u.authority.push_back(']');
  // Port 0 means the address named none, so the Host header leaves it out and PortOrDefault picks
  // the one to dial.
  if (p.port != 0) u.authority.append(":").append(std::to_string(p.port));
  u.target = p.RequestURI();
  return u;
}

// Where a Location header points, seen from `base`.
orvane::Result<URL> Resolve(const URL& base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return ParseURL(location);
  if (location.starts_with("//")) return ParseURL(base.parsed.scheme + ":" + std::string(location));
  std::string target;
  if (location.starts_with("/")) {
    target = std::string(location);
  } else {
    // A relative location replaces the last path segment: from "/a/b.json?x=1", "c.bin" gives
    // first "/a/b.json", then "/a/", then "/a/c.bin". Without a query, find returns npos and
    // substr keeps the whole target.
    std::string dir = base.target.substr(0, base.target.find('?'));
    dir = dir.substr(0, dir.rfind('/') + 1);
    target = dir + std::string(location);
  }
  // Going through ParseURL again holds a redirect to the same scheme and host rules as the first
  // address.
  return ParseURL(base.parsed.scheme + "://" + base.authority + target);
}

// Other 3xx codes, such as 304, go back to the caller as ordinary answers.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Everything one connection needs. The bytes in[begin, end) have been received but not yet parsed;
// ReadMore adds at the end and the parser takes from the front.
struct FeedResponse::State {
  Context ctx;
  CancelFunc cancel;
  std::unique_ptr<net::Conn> conn;
  http::response_parser<http::buffer_body> parser;
  std::vector<char> in = std::vector<char>(kReadBuffer);
  std::size_t begin = 0, end = 0;
  bool eof = false;
  std::string url;

  ~State() {
    if (conn) conn->Close();
    // Empty when there is no timeout, and also for a hop that was redirected, so dropping that hop
    // does not cancel the context the next one uses.
    if (cancel) cancel();
  }

  // Makes room, then does one read. With begin 65,000 and end 65,536, the 536 unparsed bytes move
  // to the front and 65,000 bytes are free again.
  orvane::Status ReadMore() {
    if (begin == end) begin = end = 0;
    if (begin == 0 && end == in.size()) return Fail(fmt::format("Get {}: response header too large", Quote(url)));
    if (end == in.size()) {
      std::memmove(in.data(), in.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    auto n = conn->Read(ctx, std::span(reinterpret_cast<std::uint8_t*>(in.data()) + end, in.size() - end));
    if (!n) {
      if (Is(n.error(), net::ErrEOF)) {
        // The end of the connection is not an error here: ReadHeader and Read decide whether the
        // message was complete.
        eof = true;
        return {};
      }
      return Fail(n.error(), fmt::format("Get {}", Quote(url)));
    }
    end += *n;
    return {};
  }

  orvane::Status ReadHeader() {
    while (!parser.is_header_done()) {
      if (begin < end) {
        boost::beast::error_code ec;
        // The parser stops after the header, so the body's first bytes stay in the buffer for
        // Read. need_more only means that the header is still incomplete.
        begin += parser.put(boost::asio::buffer(in.data() + begin, end - begin), ec);
        if (ec && ec != http::error::need_more) return Fail(fmt::format("Get {}: malformed HTTP response: {}", Quote(url), ec.message()));
        if (parser.is_header_done()) break;
        if (!ec) continue;
      }
      if (eof) return Fail(fmt::format("Get {}: EOF before the response header", Quote(url)));
      ORVANE_TRY(ReadMore());
    }
    return {};
  }
};

FeedResponse::FeedResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
FeedResponse::~FeedResponse() = default;

orvane::Result<std::size_t> FeedResponse::Read(std::span<char> buf) {
  State& s = *state_;
  // 0 also marks the end of the body, so a caller that wants data must pass a buffer with room.
  if (buf.empty()) return 0;
  for (;;) {
    if (s.parser.is_done()) return 0;
    auto& body = s.parser.get().body();
    // The parser writes straight into the caller's buffer and lowers body.size as it goes, so the
    // difference below is the number of bytes delivered. A 5-byte body read with 3-byte buffers
    // gives 3, then 2, then 0.
    body.data = buf.data();
    body.size = buf.size();
    boost::beast::error_code ec;
    std::size_t used = 0;
    if (s.begin < s.end) {
      used = s.parser.put(boost::asio::buffer(s.in.data() + s.begin, s.end - s.begin), ec);
      s.begin += used;
    }
    // need_buffer says the caller's buffer is full, need_more that the input ran out; neither is a
    // fault in the message.
    if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
    if (ec) return Fail(fmt::format("Get {}: malformed HTTP body: {}", Quote(s.url), ec.message()));
    const std::size_t got = buf.size() - body.size;
    body.data = nullptr;
    if (got > 0) return got;
    if (s.parser.is_done()) return 0;
    // Only framing was consumed, such as a chunk's size line, so what remains is parsed before
    // waiting on the network.
    if (used > 0) continue;
    // Nothing more can be parsed from what is buffered.
    if (s.eof) {
      // Only a body that runs to the end of the connection ends here.
      s.parser.put_eof(ec);
      if (ec || !s.parser.is_done()) return Fail(fmt::format("Get {}: unexpected EOF in the body", Quote(s.url)));
      return 0;
    }
    ORVANE_TRY(s.ReadMore());
  }
}

orvane::Result<std::unique_ptr<FeedResponse>> FeedGet(const Context& ctx, const FeedRequest& request) {
  auto first = ParseURL(request.url);
  if (!first) return Fail(first.error());
  URL url = *first;
  Context limited = ctx;
  CancelFunc cancel;
  // Set up once, before the loop, so the time is shared by all hops and the body.
  if (request.timeout > Duration::zero()) std::tie(limited, cancel) = WithTimeout(ctx, request.timeout);
  for (int hop = 0;; ++hop) {
    auto state = std::make_unique<FeedResponse::State>();
    state->ctx = limited;
    state->url = url.String();
    state->parser.body_limit(boost::none);  // the caller decides how much of the body it reads
    // Filled in for plain HTTP too, but only passed to Dial for https. The name to check is the
    // current hop's host, not the first one's.
    net::TlsConfig tls{.server_name = url.parsed.host, .verify_chain = true};
    auto conn = net::Dial(limited, JoinHostPort(url.parsed.host, std::to_string(url.parsed.PortOrDefault())),
                          {.tls = url.parsed.scheme == "https" ? &tls : nullptr});
    if (!conn) {
      if (cancel) cancel();
      return Fail(conn.error(), fmt::format("Get {}", Quote(state->url)));
    }
    state->conn = std::move(*conn);
    std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: Orvane-NVR/{}\r\n", url.target,
                                  url.authority, Version());
    if (!request.range.empty()) req += fmt::format("Range: {}\r\n", request.range);
    // Each connection carries a single request, so the server is asked to close after its answer.
    req += "Connection: close\r\n\r\n";
    if (auto s = state->conn->Write(limited, req); !s) {
      if (cancel) cancel();
      return Fail(s.error(), fmt::format("Get {}", Quote(state->url)));
    }
    if (auto s = state->ReadHeader(); !s) {
      if (cancel) cancel();
      return Fail(s.error());
    }
    const auto& head = state->parser.get();
    const int status = static_cast<int>(head.result_int());
    // A redirect status without a Location header is returned as a normal answer.
    if (IsRedirect(status) && head.find(http::field::location) != head.end()) {
      // hop counts the redirects already followed: a limit of 10 follows ten and fails on the
      // eleventh, and 0 fails on the first.
      if (hop >= request.max_redirects) {
        if (cancel) cancel();
        return Fail(fmt::format("Get {}: stopped after {} redirects", Quote(state->url), request.max_redirects));
      }
      auto next = Resolve(url, std::string_view(head[http::field::location]));
      if (!next) {
        if (cancel) cancel();
        return Fail(next.error());
      }
      url = *next;
      continue;  // the old connection closes with its state
    }
    auto response = std::unique_ptr<FeedResponse>(new FeedResponse(nullptr));
    response->status = status;
    response->status_text = fmt::format("{} {}", status, std::string_view(head.reason()));
    response->url = state->url;
    // From here the State owns the cancel function. Calling it now would end the context that
    // later body reads still use. It has to be stored before `state` is moved away.
    state->cancel = std::move(cancel);
    response->state_ = std::move(state);
    return response;
  }
}

}  // namespace orvane::update
