// The handler's side of a request: its worker (in the request's lane), the
// ResponseWriter it writes through, and what the connection does once it
// returns.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "internal/api/http_conn.hpp"
#include "internal/base/text.hpp"

namespace orvane::api::wire {

namespace {

bool NoBodyStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// A field that would break the head's framing (a line break, or a colon in
// the name) is left out. One pass over each text: find_first_of with a set
// calls memchr once per character, about 500 calls for a dozen headers.
bool UnsafeField(std::string_view name, std::string_view value) {
  for (const char c : name)
    if (c == '\r' || c == '\n' || c == ':') return true;
  for (const char c : value)
    if (c == '\r' || c == '\n') return true;
  return false;
}

// The handler's answer: buffered until the handler returns, Flush, or 64 KiB.
// A flushed buffer is handed to the connection as it is (no copy): the body
// is gathered after kRoom spare bytes, where the chunk's size line goes.
class ConnWriter final : public ResponseWriter {
 public:
  // `quick`: for a QuickHandler on the connection's own strand, where
  // nothing may wait for the connection: Flush only buffers, Upgrade fails.
  ConnWriter(Conn& conn, HttpPool& pool, bool head, int version, bool& keep_alive, bool quick = false)
      : conn_(conn), pool_(pool), head_(head), version_(version), keep_alive_(keep_alive), quick_(quick) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status < 100 || status > 999 ? 500 : status;
    sent_header_ = header_;
  }
  Status Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return Fail(*failed_);
    if (NoBodyStatus(status_)) return {};
    written_ += data.size();
    if (head_) return {};
    if (body_.empty()) body_.assign(kRoom, ' ');
    body_.append(data);
    if (body_.size() - kRoom >= 64 * 1024) return Flush();
    return {};
  }
  Status Flush() override { return FlushOut(true); }
  Status Hold(const Context& ctx, std::shared_ptr<HeldAnswer> answer, std::chrono::nanoseconds tick) override {
    (void)ctx;  // the connection's own context governs the held answer
    if (quick_ || upgraded_ || held_) return Fail(ErrNotUpgradable);
    // The handler returns right after: its slot is not given away.
    if (auto s = FlushOut(false); !s) return s;
    if (head_ || NoBodyStatus(status_)) return {};  // no body to go on with
    held_ = true;
    conn_.Hold(std::move(answer), tick, chunked_);
    return {};
  }
  Status Stream(const Context& ctx, std::shared_ptr<PulledAnswer> answer) override {
    (void)ctx;  // the connection's own context governs the answer
    if (quick_ || upgraded_ || held_) return Fail(ErrNotUpgradable);
    // The handler returns right after: its slot is not given away.
    if (auto s = FlushOut(false); !s) return s;
    if (head_ || NoBodyStatus(status_)) return {};  // no body to go on with
    held_ = true;
    conn_.Pull(std::move(answer), chunked_);
    return {};
  }
  Status FlushOut(bool detach) {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return Fail(*failed_);
    if (quick_) return {};
    if (!streaming_) {
      streaming_ = true;
      if (detach) pool_.Detach();  // a long-lived answer: its worker slot goes to other requests
      const bool has_length = sent_header_.Has("Content-Length");
      chunked_ = !has_length && !head_ && !NoBodyStatus(status_) && version_ >= 11;
      if (!has_length && !chunked_ && !head_ && !NoBodyStatus(status_)) keep_alive_ = false;  // ends at close
      std::string head = Head(chunked_ ? "Transfer-Encoding: chunked\r\n" : "");
      if (BodySize() < 16 * 1024) {
        // One record for a small first piece, as the events' first answer.
        OutChunk body = TakeBody(false);
        head.append(body.data, body.offset);
        return Send({std::move(head)});
      }
      if (auto s = Send({std::move(head)}); !s) return s;
    }
    if (BodySize() == 0) return {};
    return Send(TakeBody(false));
  }
  // After the handler returned: the bytes not sent yet, which the
  // connection writes itself (the worker does not wait for them).
  Result<OutChunk> Finish() {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return Fail(*failed_);
    if (upgraded_ || held_) return OutChunk{};  // a held answer ends its own chunks
    if (!streaming_) {
      std::string length;
      if (!NoBodyStatus(status_) && !sent_header_.Has("Content-Length"))
        length = fmt::format("Content-Length: {}\r\n", written_);
      std::string out = Head(length);
      if (!body_.empty()) out.append(body_, kRoom);
      body_.clear();
      return OutChunk{std::move(out)};
    }
    return TakeBody(true);
  }
  Result<UpgradedStream*> Upgrade() override {
    if (quick_ || status_ != 0 || streaming_) return Fail(ErrNotUpgradable);
    status_ = 101;
    sent_header_ = header_;
    streaming_ = true;
    keep_alive_ = false;  // after the handler, the connection is done
    pool_.Detach();
    if (auto s = conn_.StopWatch(); !s) return Fail(s.error());
    std::string head = fmt::format("HTTP/1.1 101 {}\r\n", StatusText(101));
    for (const auto& [k, v] : sent_header_.All()) {
      if (UnsafeField(k, v)) continue;
      head += k + ": " + v + "\r\n";
    }
    head += "\r\n";
    if (auto s = conn_.Send({std::move(head)}, true); !s) {
      failed_ = s.error();
      return Fail(s.error());
    }
    upgraded_ = std::make_unique<Raw>(conn_);
    return upgraded_.get();
  }
  void SetWriteLimit(std::chrono::nanoseconds limit) override { conn_.SetWriteLimit(limit); }
  int status() const { return status_; }

 private:
  // Room for the longest size line ("ffffffffffffffff\r\n").
  static constexpr std::size_t kRoom = 18;

  class Raw final : public UpgradedStream {
   public:
    explicit Raw(Conn& c) : c_(c) {}
    Result<std::size_t> Read(std::span<char> buf) override { return c_.ReadRaw(buf); }
    Status Write(std::string_view data) override { return c_.WriteRaw(std::string(data)); }
    void SetReadDeadline(std::optional<SteadyClock::time_point> d) override { c_.SetRawReadDeadline(d); }

   private:
    Conn& c_;
  };

  std::size_t BodySize() const { return body_.empty() ? 0 : body_.size() - kRoom; }
  // The body gathered so far as one piece of a streamed answer (framed when
  // chunked; with `last`, followed by the end of the chunks); body_ starts
  // over in a buffer the connection gives back.
  OutChunk TakeBody(bool last) {
    OutChunk out;
    const std::size_t n = BodySize();
    if (n > 0) {
      out.offset = kRoom;
      if (chunked_) {
        char line[kRoom];
        const auto end = fmt::format_to(line, "{:x}\r\n", n);
        const auto len = static_cast<std::size_t>(end - line);
        out.offset = kRoom - len;
        body_.replace(out.offset, len, line, len);
        body_ += "\r\n";
      }
      out.data = std::move(body_);
      body_ = quick_ ? std::string() : conn_.TakeSpare();
    } else {
      body_.clear();
    }
    if (last && chunked_) out.data += "0\r\n\r\n";
    return out;
  }

  std::string Head(std::string_view framing) {
    if (!sent_header_.Get("Connection").empty() && EqualFold(sent_header_.Get("Connection"), "close"))
      keep_alive_ = false;
    // A body left unread ends the connection after this answer: the client
    // must be told, or it takes the close for a failure and may never read
    // the answer.
    if (!quick_ && !conn_.BodyDone()) keep_alive_ = false;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
    for (const auto& [k, v] : sent_header_.All()) {
      if (EqualFold(k, "Connection") || EqualFold(k, "Transfer-Encoding")) continue;
      if (UnsafeField(k, v)) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (!NoBodyStatus(status_) && !sent_header_.Has("Content-Type") && written_ > 0)
      out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += framing;
    if (!keep_alive_) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
  }
  Status Send(OutChunk chunk) {
    auto s = conn_.Send(std::move(chunk), false);
    if (!s) failed_ = s.error();
    return s;
  }

  Conn& conn_;
  HttpPool& pool_;
  const bool head_;
  const int version_;
  bool& keep_alive_;
  const bool quick_;
  Headers header_, sent_header_;
  int status_ = 0;
  bool streaming_ = false, chunked_ = false, held_ = false;
  std::string body_;  // empty, or kRoom spare bytes and then the body gathered so far
  std::size_t written_ = 0;
  std::optional<Error> failed_;
  std::unique_ptr<Raw> upgraded_;
};

}  // namespace

asio::awaitable<bool> Conn::Answer(Request req, bool keep_alive) {
  const bool head = req.method == "HEAD";
  // A quick answer on this strand: no worker, no watch, no body deadline.
  // The handler finishes before the next read, so the client leaving shows
  // at that read, and the connection's context is the request's.
  if (!req.body && srv_->quick) {
    req.ctx = ctx_;
    const bool as_sent = keep_alive;
    bool failed = false;
    std::optional<OutChunk> out = TryQuick(req, head, keep_alive, failed);
    if (failed) co_return false;
    if (out) {
      if (!co_await WriteNow(*out)) co_return false;
      ReleaseBuffers();
      co_return keep_alive;
    }
    // Not answered: the worker starts from the request as it came.
    keep_alive = as_sent;
    req.params.clear();
    req.identity.reset();
  }

  std::tie(req_ctx_, req_cancel_) = WithCancel(ctx_);
  req.ctx = req_ctx_;
  // The handler on a worker; this coroutine waits on wake_ meanwhile, and
  // notices a client that leaves once the body is read.
  handler_done_ = false;
  watching_ = false;
  watch_done_ = false;
  if (parser_->is_done()) StartWatch();
  auto self = shared_from_this();
  std::optional<Error> finish_error;
  OutChunk tail;
  auto job = [self, &keep_alive, head, &finish_error, &tail](Request& req) {
    ConnWriter w(*self, self->srv_->pool, head, req.version, keep_alive);
    try {
      self->srv_->handler(w, req);
    } catch (const std::exception& e) {
      self->srv_->ErrorLog(fmt::format("http: panic serving {}: {}", self->remote_, e.what()));
      keep_alive = false;
    }
    if (auto rest = w.Finish(); rest) tail = std::move(*rest);
    else finish_error = rest.error();
    req.body.reset();
    asio::post(self->strand_, [self] {
      self->handler_done_ = true;
      self->wake_.cancel();
    });
  };
  // The request is kept here until a worker takes it: a share that is full
  // sends it to an ordinary worker instead, marked, to be answered busy.
  auto shared = std::make_shared<Request>(std::move(req));
  if (!srv_->Run(static_cast<int>(admission_.lane), std::move(admission_.shares),
                 [shared, job]() mutable { job(*shared); })) {
    shared->share_full = true;
    srv_->Run(static_cast<int>(Lane::kOrdinary), [shared, job]() mutable { job(*shared); });
  }
  shared.reset();  // the worker's copy goes with its job
  admission_ = {};
  while (!handler_done_) co_await WaitWake();
  body_timer_.cancel();
  if (finish_error || closed_) {
    req_cancel_();
    if (held_) {
      held_->answer->Stop();
      held_.reset();
    }
    pulled_.reset();
    co_return false;
  }
  // Also when nothing is left: what the handler handed over must be on the
  // socket before the connection closes or the watch below is cancelled.
  const bool tail_written = co_await WriteNow(tail);
  if (held_) {
    if (tail_written) co_await RunHeld();
    else held_->answer->Stop();
    held_.reset();
  }
  if (pulled_) {
    if (tail_written) co_await RunPulled();
    pulled_.reset();
  }
  // A held answer's ticks use the request's context until here.
  req_cancel_();
  if (!tail_written || closed_) co_return false;
  ReleaseBuffers();
  // A body the handler left unread would be taken for the next request.
  if (!parser_->is_done()) {
    co_await Linger();
    co_return false;
  }
  if (watching_) {
    // Stop watching; what it read belongs to the next request.
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream_).socket().cancel(ignored);
    while (!watch_done_) co_await WaitWake();
  }
  if (watch_ec_ && watch_ec_ != asio::error::operation_aborted) co_return false;
  co_return keep_alive;
}

std::optional<OutChunk> Conn::TryQuick(Request& req, bool head, bool& keep_alive, bool& failed) {
  ConnWriter w(*this, srv_->pool, head, req.version, keep_alive, true);
  try {
    if (!srv_->quick(w, req)) return std::nullopt;
  } catch (const std::exception& e) {
    srv_->ErrorLog(fmt::format("http: panic serving {}: {}", remote_, e.what()));
    failed = true;
    return std::nullopt;
  }
  auto rest = w.Finish();
  if (!rest) {
    failed = true;
    return std::nullopt;
  }
  return std::move(*rest);
}

}  // namespace orvane::api::wire
