// Answers that outlive their handler: held answers (woken by a publisher,
// ticked on a worker) and pulled answers (made piece by piece on workers),
// both written by the connection's coroutine under the write limit; and
// connections handed over to their handler (upgrades).
#include <algorithm>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "internal/api/http_conn.hpp"

namespace orvane::api::wire {

void Conn::Hold(std::shared_ptr<HeldAnswer> answer, std::chrono::nanoseconds tick, bool chunked) {
  held_.emplace(Held{.answer = std::move(answer), .tick = tick, .chunked = chunked});
  // Wakes from a publisher post one strand job, not one per notice: the flag
  // stays set until RunHeld pulls. Weak: a wake may come after the end.
  held_->answer->Start([woken = held_->woken, weak = weak_from_this()] {
    if (woken->exchange(true)) return;
    if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->ResumeHeld(); });
  });
}

asio::awaitable<void> Conn::WaitHeld() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) { held_waiter_.emplace(std::move(handler)); }, asio::use_awaitable);
}

void Conn::ResumeHeld() {
  if (!held_waiter_) return;
  auto resume = std::move(*held_waiter_);
  held_waiter_.reset();
  std::move(resume)();  // on the strand already: RunHeld goes on from here
}

void Conn::ArmTick(SteadyClock::time_point at) {
  tick_timer_.expires_at(at);
  tick_timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closed_) return;
    self->tick_due_ = true;
    self->ResumeHeld();
  }));
}

void Conn::ArmWriteTimer(SteadyClock::time_point at) {
  write_timer_armed_ = true;
  write_timer_.expires_at(at);
  write_timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
    self->write_timer_armed_ = false;
    if (ec || self->closed_ || !self->held_writing_) return;
    const auto due = self->write_started_ + std::chrono::nanoseconds(self->write_limit_ns_.load());
    if (SteadyClock::now() >= due) self->CloseNow();  // the write on its way fails with the socket
    else self->ArmWriteTimer(due);
  }));
}

asio::awaitable<bool> Conn::WriteLimited(OutChunk& chunk) {
  const auto limit_ns = write_limit_ns_.load();
  if (limit_ns > 0) {
    write_started_ = SteadyClock::now();
    if (!write_timer_armed_) ArmWriteTimer(write_started_ + std::chrono::nanoseconds(limit_ns));
  }
  held_writing_ = true;
  const bool ok = co_await WriteNow(chunk);
  held_writing_ = false;
  co_return ok;
}

asio::awaitable<void> Conn::RunHeld() {
  HeldAnswer& answer = *held_->answer;
  const auto tick = held_->tick;
  auto next_tick = SteadyClock::now() + tick;
  ArmTick(next_tick);
  bool more = true;
  std::string body;
  while (more && !closed_ && !ClientLeft()) {
    body.clear();
    if (tick_due_) {
      // Ticks may block (the store): on a worker, counted as a handler so
      // that Shutdown waits for it; pulls wait meanwhile.
      tick_due_ = false;
      struct TickResult {
        bool done = false, more = true;
        std::string out;
      };
      auto result = std::make_shared<TickResult>();
      srv_->Run(static_cast<int>(Lane::kOrdinary), [self = shared_from_this(), answer = held_->answer, result,
                                                    ctx = req_ctx_] {
        std::string out;
        const bool more = answer->Tick(ctx, out);
        asio::post(self->strand_, [self, result, more, out = std::move(out)]() mutable {
          result->more = more;
          result->out = std::move(out);
          result->done = true;
          self->ResumeHeld();
        });
      });
      while (!result->done) co_await WaitHeld();
      more = result->more;
      body = std::move(result->out);
      next_tick = std::max(next_tick + tick, SteadyClock::now());
      if (more && !closed_) ArmTick(next_tick);
    } else if (held_->woken->exchange(false)) {
      more = answer.Pull(body);
    } else {
      co_await WaitHeld();
      continue;
    }
    if (closed_ || ClientLeft()) break;
    // The last chunk carries the end of the chunks.
    if (body.empty() && (more || !held_->chunked)) continue;
    OutChunk chunk;
    if (held_->chunked) {
      if (!body.empty()) chunk.data = fmt::format("{:x}\r\n{}\r\n", body.size(), body);
      if (!more) chunk.data += "0\r\n\r\n";
    } else {
      chunk.data = std::move(body);
      body = std::string();
    }
    if (!co_await WriteLimited(chunk)) break;
  }
  tick_timer_.cancel();
  write_timer_.cancel();
  answer.Stop();
}

void Conn::Pull(std::shared_ptr<PulledAnswer> answer, bool chunked) {
  pulled_.emplace(Pulled{.answer = std::move(answer), .chunked = chunked});
}

asio::awaitable<void> Conn::RunPulled() {
  // Room for the longest chunk size line ("ffffffffffffffff\r\n") before
  // each piece, so that framing never moves the piece.
  constexpr std::size_t kRoom = 18;
  const bool chunked = pulled_->chunked;
  struct Piece {
    bool done = false, more = true, failed = false;
    std::string out;
  };
  // One piece is made on a worker while the one before is written. The
  // worker keeps the answer and the piece alive; the coroutine waits for a
  // piece in the making before it leaves, so no worker outlives the request.
  const auto make = [&](std::string buffer) {
    auto piece = std::make_shared<Piece>();
    piece->out = std::move(buffer);
    piece->out.assign(kRoom, ' ');
    srv_->Run(HttpPool::kPieceLane, [self = shared_from_this(), answer = pulled_->answer, piece, ctx = req_ctx_] {
      const Result<bool> next = answer->Next(ctx, piece->out);
      asio::post(self->strand_, [self, piece, more = next && *next, failed = !next] {
        piece->more = more;
        piece->failed = failed;
        piece->done = true;
        self->ResumeHeld();
      });
    });
    return piece;
  };
  std::shared_ptr<Piece> next = make({});
  std::string spare;
  while (!closed_ && !ClientLeft()) {
    while (!next->done && !closed_ && !ClientLeft()) co_await WaitHeld();
    if (closed_ || ClientLeft()) break;
    std::shared_ptr<Piece> piece = std::move(next);
    if (piece->failed) {
      // No end of the body: the client must see a cut transfer, not a whole file.
      CloseNow();
      break;
    }
    if (piece->more) next = make(std::move(spare));
    OutChunk chunk{std::move(piece->out), kRoom};
    const std::size_t n = chunk.size();
    if (chunked) {
      if (n > 0) {
        char line[kRoom];
        const auto end = fmt::format_to(line, "{:x}\r\n", n);
        const auto len = static_cast<std::size_t>(end - line);
        chunk.offset = kRoom - len;
        chunk.data.replace(chunk.offset, len, line, len);
        chunk.data += "\r\n";
      }
      if (!piece->more) chunk.data += "0\r\n\r\n";
    }
    if (chunk.size() > 0 && !co_await WriteLimited(chunk)) break;
    spare = TakeSpare();
    if (!piece->more) break;
  }
  write_timer_.cancel();
  if (next && !next->done) {
    // Its request ends here: a piece in the making sees its context end.
    req_cancel_();
    while (!next->done) co_await WaitHeld();
  }
}

Status Conn::StopWatch() {
  auto op = std::make_shared<OpState>();
  asio::post(strand_, [self = shared_from_this(), op] {
    if (self->closed_) return op->Finish(asio::error::operation_aborted, 0);
    if (!self->watching_ || self->watch_done_) return op->Finish({}, 0);
    // What the watch read so far stays in the buffer for ReadRaw.
    self->unwatched_ = op;
    boost::system::error_code ignored;
    beast::get_lowest_layer(self->stream_).socket().cancel(ignored);
  });
  if (!op->Wait(req_ctx_) || op->ec) return Fail(ErrClientGone);
  return {};
}

Result<std::size_t> Conn::ReadRaw(std::span<char> buf) {
  auto op = std::make_shared<OpState>();
  op->data.resize(buf.size());
  asio::post(strand_, [self = shared_from_this(), op] {
    if (self->closed_ || self->handler_done_) return op->Finish(asio::error::operation_aborted, 0);
    if (self->buffer_.size() > 0) {
      const std::size_t n = asio::buffer_copy(asio::buffer(op->data), self->buffer_.data());
      self->buffer_.consume(n);
      return op->Finish({}, n);
    }
    self->stream_.async_read_some(asio::buffer(op->data),
                                  asio::bind_executor(self->strand_, [op](boost::system::error_code ec, std::size_t n) {
                                    op->Finish(ec, n);
                                  }));
  });
  std::optional<SteadyClock::time_point> deadline;
  if (const auto ns = raw_deadline_ns_.load(); ns != 0)
    deadline = SteadyClock::time_point(SteadyClock::duration(ns));
  bool timed_out = false;
  if (!op->WaitUntil(req_ctx_, deadline, timed_out)) {
    if (!timed_out) return Fail(ErrClientGone);
    Close(true);  // the pending read ends with the connection
    return Fail(ErrBodyTimeout);
  }
  if (op->ec) return Fail(WrapAs(ErrClientGone, op->ec.message()));
  std::copy_n(op->data.data(), op->bytes, buf.data());
  return op->bytes;
}

}  // namespace orvane::api::wire
