/*
 * Provides the parts of HTTP that don't depend on a socket: header lookup, decoding of query,
 * cookies and body, and the loops that feed long answers to a writer. Hold sleeps until an answer
 * wakes it or a tick is due, while Stream keeps asking for the next piece. Both send through the
 * writer's own Write and Flush and stop once the context is done. NewRequest and RecordedResponse
 * let a handler run entirely in memory.
 */
#include "internal/api/http.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "internal/base/text.hpp"

namespace orvane::api {

// Returns the first match when Add has stored a name several times. A missing field and an empty
// one both give "", which Has tells apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  // Removes all fields of that name in any letter case, so exactly one remains, now at the end of
  // the list.
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

namespace {

class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // Once everything is read this is 0, which ReadBody takes as the end of the body.
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes, "%41" becoming 4 * 16 + 1 = 65, the letter A. A cut or non-hex escape
// refuses the whole text instead of passing it through.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must exist: in "a%4" the sign is at 1 and 1 + 2 reaches the size 3, so it is
      // refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// A plus sign stays a plus in a path; only query text uses it for a space.
std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

Result<std::string> Request::ReadBody(std::size_t limit) {
  std::string out;
  if (!body) return out;
  char buf[16384];
  for (;;) {
    auto n = body->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so `out` never grows past the limit; a body of exactly `limit`
    // bytes is accepted.
    if (out.size() + *n > limit) return Fail(ErrBodyTooLarge);
    out.append(buf, *n);
  }
}

// The first pair with this name decides: for "b=x%20y&b=z", asking for b gives "x y". A missing
// name, a name without a value and a value that can't be decoded all give "".
std::string Request::Query(std::string_view name) const {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    // A key that can't be decoded only loses its own pair; the search goes on.
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return {};
    return Unescape(pair.substr(eq + 1), true).value_or("");
  }
  return {};
}

std::string Request::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& [k, v] : headers.All()) {
    if (!EqualFold(k, "cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view part = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      // Cookie names compare by exact letter case, unlike the header's name above.
      if (TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = TrimSpace(part.substr(eq + 1));
      // At least two characters are needed, so a lone quote isn't taken for both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

Request NewRequest(std::string method, std::string target, std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  r.remote_address = "192.0.2.1:1234";
  // An empty body leaves the pointer null, which ReadBody answers with an empty string.
  if (!body.empty()) r.body = std::make_shared<StringBody>(std::move(body));
  return r;
}

void RecordedResponse::WriteHeader(int status) {
  if (sent_) return;
  sent_ = true;
  status_ = status;
  // Keeps the headers as they were at this moment, so changes the handler makes afterwards don't
  // show up as sent.
  sent_header_ = header_;
}

Status ResponseWriter::Hold(const Context& ctx, std::shared_ptr<HeldAnswer> answer, std::chrono::nanoseconds tick) {
  // Sends what is already written before the first wait, which may last a whole tick.
  if (auto s = Flush(); !s) return s;
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  // Shared with both callbacks, so the state stays valid for as long as either is kept.
  auto waker = std::make_shared<Waker>();
  answer->Start([waker] {
    {
      std::lock_guard lock(waker->mu);
      waker->woken = true;
    }
    waker->cv.notify_one();
  });
  // Stops the answer on each way out below, including failed writes.
  struct StopAtEnd {
    HeldAnswer& a;
    ~StopAtEnd() { a.Stop(); }
  } stop{*answer};
  auto on_cancel = ctx.OnCancel([waker] {
    // Nothing is changed under this lock, but it keeps the notify from falling between the
    // waiter's check of the context and its sleep, where it would be lost.
    std::lock_guard lock(waker->mu);
    waker->cv.notify_all();
  });
  auto next_tick = std::chrono::steady_clock::now() + tick;
  std::string out;
  for (;;) {
    bool woken = false, tick_due = false;
    {
      std::unique_lock lock(waker->mu);
      waker->cv.wait_until(lock, next_tick, [&] { return waker->woken || ctx.Done(); });
      // A due tick goes first (the wake stays pending), so a busy stream still ticks.
      tick_due = std::chrono::steady_clock::now() >= next_tick;
      // Cleared before Pull runs, so a wake arriving during Pull causes another round. Several
      // wakes before this point become a single Pull.
      if (!tick_due) woken = std::exchange(waker->woken, false);
    }
    if (ctx.Done()) return Fail(ErrClientGone);
    out.clear();
    bool more = true;
    if (tick_due) {
      // Counts from the planned time, not from now: with a 50 ms tick, one due at 50 but handled
      // at 170 is followed at once by those due at 100 and 150.
      next_tick += tick;
      more = answer->Tick(ctx, out);
    } else if (woken) {
      more = answer->Pull(out);
    } else {
      continue;
    }
    if (!out.empty()) {
      if (auto s = Write(out); !s) return s;
      if (auto s = Flush(); !s) return s;
    }
    // Tested after the write, so the last text of an ending answer still goes out.
    if (!more) return {};
  }
}

Status ResponseWriter::Stream(const Context& ctx, std::shared_ptr<PulledAnswer> answer) {
  std::string out;
  for (bool more = true; more;) {
    if (ctx.Done()) return Fail(ErrClientGone);
    out.clear();
    ORVANE_TRY_ASSIGN(more, answer->Next(ctx, out));
    // An empty piece isn't written, but the loop still ends if `more` came back false.
    if (out.empty()) continue;
    if (auto s = Write(out); !s) return s;
    if (auto s = Flush(); !s) return s;
  }
  // Needed when no piece had any text, as nothing has been flushed by then.
  return Flush();
}

Status RecordedResponse::Stream(const Context& ctx, std::shared_ptr<PulledAnswer> answer) {
  Status st = ResponseWriter::Stream(ctx, std::move(answer));
  // A client that left isn't a fault of the answer, so only other errors mark the response as
  // broken.
  if (!st && !Is(st.error(), ErrClientGone)) broken_ = true;
  return st;
}

Status RecordedResponse::Write(std::string_view data) {
  if (!sent_) WriteHeader(200);
  body_.append(data);
  return {};
}

// A code not listed gives an empty text, so callers must cope with a missing reason phrase.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace orvane::api
