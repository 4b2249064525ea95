// Reading a request on the I/O side: its head, then, as its admission
// allows, its body before any worker is taken, each under its deadline.
#include <algorithm>
#include <array>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "internal/api/http_conn.hpp"
#include "internal/base/text.hpp"

// g++ 12 pairs the aligned_alloc inside Asio's coroutine frame allocator
// with the frame's sized delete, which frees it with the same allocator:
// a false alarm, raised in this file only once inlining sees both.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::api::wire {

namespace {

// The body of the current request: what was read on the I/O side, then,
// for a long body, the rest from the connection (read from the worker).
class ConnBody final : public BodySource {
 public:
  // `rest`: the handler may read past what came ahead.
  ConnBody(std::shared_ptr<Conn> conn, BodyAhead ahead, bool rest)
      : conn_(std::move(conn)), ahead_(std::move(ahead)), rest_(rest) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (at_ < ahead_.bytes.size()) {
      const std::size_t n = std::min(buf.size(), ahead_.bytes.size() - at_);
      std::copy_n(ahead_.bytes.data() + at_, n, buf.data());
      at_ += n;
      if (at_ == ahead_.bytes.size()) {
        ahead_.bytes = std::string();
        ahead_.hold.Reset();
      }
      return n;
    }
    if (ahead_.complete) return 0;
    if (ahead_.error) return Fail(*ahead_.error);
    if (!rest_) return Fail(ErrBodyTooLarge);
    return conn_->ReadBody(buf);
  }
  void SetReadDeadline(std::optional<SteadyClock::time_point> d) override { conn_->SetReadDeadline(d); }

 private:
  std::shared_ptr<Conn> conn_;
  BodyAhead ahead_;
  const bool rest_;
  std::size_t at_ = 0;
};

std::string SimpleAnswer(int status, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, StatusText(status), text.size(), text);
}

// The framing a request may have (RFC 9112 6.1, 6.3, 3.2): a
// Transfer-Encoding other than exactly "chunked" would leave the body to be
// read as the next request, and an HTTP/1.1 request names its one Host.
template <class Message>
bool FramingOK(const Message& msg) {
  const auto te = msg.count(http::field::transfer_encoding);
  if (te > 1) return false;
  if (te == 1 && !EqualFold(TrimSpace(std::string_view(msg[http::field::transfer_encoding])), "chunked")) return false;
  if (msg.version() >= 11 && msg.count(http::field::host) != 1) return false;
  return true;
}

}  // namespace

asio::awaitable<bool> Conn::Serve1() {
  auto& tcp_stream = beast::get_lowest_layer(stream_);
  const auto start = SteadyClock::now();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(srv_->options.max_header_bytes));
  parser_->body_limit(boost::none);
  tcp_stream.expires_after(srv_->options.header_timeout);
  auto [ec, n] = co_await http::async_read_header(stream_, buffer_, *parser_, kTuple);
  tcp_stream.expires_never();
  if (ec) {
    std::string answer;
    if (ec == http::error::header_limit) answer = SimpleAnswer(431, "431 Request Header Fields Too Large");
    else if (ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
             ec != http::error::partial_message)
      answer = SimpleAnswer(400, "400 Bad Request");
    if (!answer.empty()) {
      tcp_stream.expires_after(srv_->options.header_timeout);
      OutChunk out{std::move(answer)};
      co_await WriteNow(out);
    }
    co_return false;
  }

  auto& msg = parser_->get();
  if (!FramingOK(msg)) {
    OutChunk out{SimpleAnswer(400, "400 Bad Request")};
    if (co_await WriteNow(out)) co_await Linger();
    co_return false;
  }
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version();
  for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  if (const auto q = req.target.find('?'); q != std::string::npos) {
    req.path = req.target.substr(0, q);
    req.raw_query = req.target.substr(q + 1);
  } else {
    req.path = req.target;
  }
  if (!req.path.starts_with('/')) {
    // Absolute form: only its path counts.
    if (const auto s = req.path.find("://"); s != std::string::npos) {
      const auto slash = req.path.find('/', s + 3);
      req.path = slash == std::string::npos ? "/" : req.path.substr(slash);
    }
  }
  req.remote_address = remote_;
  const bool has_body = !parser_->is_done();
  const bool keep_alive = msg.keep_alive();
  // Who asks and for what is decided on the head: an outsider's body is
  // not read further than the route takes from an outsider.
  admission_ = co_await AdmitRequest(req, has_body);
  if (closed_) co_return false;
  req.identity = std::move(admission_.identity);
  if (has_body) {
    // The body comes in here, not on a worker: a client that sends it
    // slowly holds no worker, only its connection, until the deadline.
    body_timed_out_ = false;
    ArmBodyTimer(start + srv_->options.request_timeout);
    const auto declared = parser_->content_length();
    const bool refused =
        admission_.refused || (!admission_.body_rest && declared && *declared > admission_.body_ahead);
    BodyAhead ahead;
    if (!refused) {
      if (msg.version() >= 11 && EqualFold(req.headers.Get("Expect"), "100-continue")) {
        OutChunk go{"HTTP/1.1 100 Continue\r\n\r\n"};
        if (!co_await WriteNow(go)) co_return false;
      }
      ahead = co_await ReadBodyAhead(admission_.body_ahead);
      if (closed_) co_return false;
      if (ahead.over_budget) {
        OutChunk out{SimpleAnswer(503, "503 Service Unavailable: too many requests are sending bodies; try again")};
        if (co_await WriteNow(out)) co_await Linger();
        co_return false;
      }
    }
    // A refused request's handler answers without its body, which is left
    // unread: the answer then closes the connection (Linger).
    req.body = std::make_shared<ConnBody>(shared_from_this(), std::move(ahead), admission_.body_rest && !refused);
  }
  co_return co_await Answer(std::move(req), keep_alive);
}

asio::awaitable<Admission> Conn::AdmitRequest(const Request& req, bool has_body) {
  if (!srv_->admit) co_return Admission{.body_ahead = kBodyAheadBytes, .body_rest = true};
  Admission first = srv_->admit(req, has_body, false);
  if (!first.needs_worker) co_return first;
  // The store decides: a short job of the ordinary lane, before any body.
  std::optional<Admission> got;
  auto self = shared_from_this();
  srv_->Run(static_cast<int>(Lane::kOrdinary), [self, &req, has_body, &got] {
    Admission a;
    try {
      a = self->srv_->admit(req, has_body, true);
    } catch (const std::exception& e) {
      self->srv_->ErrorLog(fmt::format("http: panic admitting {}: {}", self->remote_, e.what()));
      a.refused = true;
    }
    a.needs_worker = false;
    asio::post(self->strand_, [self, &got, a = std::move(a)]() mutable {
      got = std::move(a);
      self->wake_.cancel();
    });
  });
  while (!got) co_await WaitWake();
  co_return std::move(*got);
}

asio::awaitable<BodyAhead> Conn::ReadBodyAhead(std::size_t limit) {
  BodyAhead out;
  out.hold = BudgetHold(&srv_->read_ahead);
  if (const auto declared = parser_->content_length(); declared && *declared <= limit)
    out.bytes.reserve(static_cast<std::size_t>(*declared));
  // Grows with what arrives, not with what the client announces.
  std::string piece(std::min<std::size_t>(16 * 1024, std::max<std::size_t>(limit, 1)), '\0');
  while (!parser_->is_done() && out.bytes.size() < limit) {
    auto& body = parser_->get().body();
    body.data = piece.data();
    body.size = std::min(piece.size(), limit - out.bytes.size());
    body.more = true;
    const std::size_t asked = body.size;
    if (!srv_->Reserve(asked)) {
      out.over_budget = true;
      co_return out;
    }
    auto [ec, n] = co_await http::async_read(stream_, buffer_, *parser_, kTuple);
    const std::size_t got = asked - parser_->get().body().size;
    out.bytes.append(piece.data(), got);
    out.hold.Add(got);
    srv_->read_ahead.fetch_sub(asked - got);
    if (ec == http::error::need_buffer) continue;
    if (ec) {
      out.error = body_timed_out_ ? ErrBodyTimeout : WrapAs(ErrClientGone, ec.message());
      co_return out;
    }
  }
  out.complete = parser_->is_done();
  co_return out;
}

void Conn::ArmBodyTimer(std::optional<SteadyClock::time_point> deadline) {
  body_timer_.cancel();
  body_deadline_ = deadline;
  body_timed_out_ = false;
  if (!deadline || closed_) return;
  body_timer_.expires_at(*deadline);
  body_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closed_) return;
    // Only the read gives up: the handler may still answer (503).
    self->body_timed_out_ = true;
    if (self->parser_ && !self->parser_->is_done()) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().cancel(ignored);
    }
  });
}

void Conn::SetReadDeadline(std::optional<SteadyClock::time_point> deadline) {
  asio::post(strand_, [self = shared_from_this(), deadline] { self->ArmBodyTimer(deadline); });
}

Result<std::size_t> Conn::ReadBody(std::span<char> buf) {
  auto op = std::make_shared<OpState>();
  op->data.resize(buf.size());
  asio::post(strand_, [self = shared_from_this(), op] {
    if (self->closed_ || self->handler_done_) return op->Finish(asio::error::operation_aborted, 0);
    if (!self->parser_ || self->parser_->is_done()) return op->Finish({}, 0);
    // A deadline that passed while the handler was between two reads.
    if (self->body_timed_out_ || (self->body_deadline_ && SteadyClock::now() >= *self->body_deadline_))
      return op->Finish(asio::error::timed_out, 0);
    auto& body = self->parser_->get().body();
    body.data = op->data.data();
    body.size = op->data.size();
    body.more = true;
    http::async_read(self->stream_, self->buffer_, *self->parser_,
                     asio::bind_executor(self->strand_, [self, op](boost::system::error_code ec, std::size_t) {
                       const std::size_t n = op->data.size() - self->parser_->get().body().size;
                       if (ec == http::error::need_buffer) ec = {};
                       if (ec && self->body_timed_out_) ec = asio::error::timed_out;
                       if (!ec && self->parser_->is_done()) self->StartWatch();
                       op->Finish(ec, n);
                     }));
  });
  if (!op->Wait(req_ctx_)) return Fail(ErrClientGone);
  if (op->ec == asio::error::timed_out) return Fail(ErrBodyTimeout);
  if (op->ec) return Fail(WrapAs(ErrClientGone, op->ec.message()));
  std::copy_n(op->data.data(), op->bytes, buf.data());
  return op->bytes;
}

asio::awaitable<void> Conn::Linger() {
  if (closed_) co_return;
  auto& tcp_stream = beast::get_lowest_layer(stream_);
  boost::system::error_code ignored;
  tcp_stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  tcp_stream.expires_after(srv_->options.linger_timeout);
  std::array<char, 4096> scratch;
  for (std::size_t dropped = 0; dropped < srv_->options.linger_bytes;) {
    auto [ec, n] = co_await tcp_stream.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
    dropped += n;
  }
  tcp_stream.expires_never();
}

// A read of the next bytes while the handler runs: an error means the
// client left (its context is cancelled); data is kept for the next request.
void Conn::StartWatch() {
  if (watching_ || closed_) return;
  watching_ = true;
  stream_.async_read_some(buffer_.prepare(4096),
                          asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec,
                                                                                   std::size_t n) {
                            self->buffer_.commit(n);
                            self->watch_ec_ = ec;
                            self->watch_done_ = true;
                            if (ec && ec != asio::error::operation_aborted) self->req_cancel_();
                            if (auto op = std::move(self->unwatched_)) op->Finish({}, 0);
                            self->wake_.cancel();
                            self->ResumeHeld();
                          }));
}

}  // namespace orvane::api::wire
