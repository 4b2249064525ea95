#include "internal/rtsp/client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <fmt/core.h>

#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/media/rtcp.hpp"

namespace orvane::rtsp {
namespace {

using namespace std::chrono_literals;

// Bounds on what a server can make us buffer.
constexpr std::size_t kBufferBytes = 256 << 10;     // also holds the largest interleaved frame (64 KiB + 4)
constexpr std::size_t kMaxHeadBytes = 64 << 10;
constexpr std::size_t kMaxBodyBytes = 128 << 10;    // session descriptions are a few KiB
constexpr Duration kTeardownTimeout = 2s;           // TEARDOWN is best effort
constexpr int kDefaultSessionTimeout = 60;          // RFC 2326 section 12.37
// Answers, keep-alives and reports the camera has not read yet: a camera that
// sends requests without reading the answers fails instead of growing this.
constexpr std::size_t kMaxPendingOutBytes = 256 << 10;
// What is moved to the front of the receive buffer before each read.
constexpr std::size_t kShortRestBytes = 4 << 10;
// How soon a write the socket did not take is tried again.
constexpr Duration kWriteRetry = 10ms;
// Sender reports that would move a media this far from where it arrived are not believed.
constexpr std::chrono::seconds kMaxPlacementShift{10};

std::int64_t ClockTicks(Duration d, int clock_rate) {
  // Whole seconds times the rate plus the rest, so long sessions do not overflow.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return secs.count() * clock_rate + (d - secs).count() * clock_rate / 1'000'000'000;
}

}  // namespace

std::vector<std::string> CodecNames(const media::Session& session) {
  std::vector<std::string> names;
  for (const auto& m : session.medias)
    for (const auto& f : m.formats) names.emplace_back(media::CodecName(f));
  return names;
}

struct Client::Track {
  media::Media media;
  int rtp_channel = 0;
  int rtcp_channel = 1;
  std::array<std::int16_t, 128> format_of_pt;  // payload type -> format index, -1 for none
  media::RtpPacket packet;                     // reused for every packet

  bool started = false;
  std::uint32_t ssrc = 0;
  std::uint16_t max_seq = 0;
  std::uint32_t cycles = 0;  // sequence-number wraps, in units of 2^16
  std::uint32_t base_seq = 0;
  std::uint64_t received = 0;
  std::uint64_t expected_prior = 0, received_prior = 0;

  int clock_rate = 90000;
  std::uint32_t last_ts = 0;
  std::int64_t ext_ts = 0;       // unwrapped with signed deltas: B-frames go backwards
  std::int64_t base_ext_ts = 0;
  std::int64_t offset_ticks = 0;  // this media's first packet, from the session's time origin

  double jitter = 0;
  std::int64_t last_transit = 0;

  bool has_sr = false;
  std::uint32_t last_sr = 0;  // middle 32 bits of the NTP time of the last sender report
  SteadyTime last_sr_arrival{};

  // The camera's own clock for this media, from its first sender report after
  // the first packet: NTP time (32.32) of the extended timestamp sr_ext_ts.
  bool has_mapping = false;
  std::uint64_t sr_ntp = 0;
  std::int64_t sr_ext_ts = 0;
  bool placed = false;  // offset_ticks comes from the sender reports
};

Client::Client(Options options) : options_(std::move(options)) {
  std::fill(std::begin(channel_track_), std::end(channel_track_), std::int16_t{-1});
  const std::string r = crypto::RandomBytes(4);
  std::memcpy(&own_ssrc_, r.data(), 4);
}

Client::~Client() { Close(); }

net::Conn* Client::conn() const {
  std::lock_guard lock(mu_);
  return conn_.get();
}

std::uint64_t Client::BytesReceived() const {
  std::lock_guard lock(mu_);
  return conn_ ? conn_->BytesReceived() : 0;
}

Status Client::Start(const Context& ctx, const Url& url) {
  if (stopping_.load()) return Fail(net::ErrClosed);
  if (url.host.empty()) return Fail(fmt::format("{}: no host in URL", url.String()));
  start_url_ = url;
  if (url.has_user) auth_.emplace(url.user, url.password);
  // Not cleared: a page is touched only once bytes reach it.
  buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferBytes);
  buf_size_ = kBufferBytes;
  return Connect(ctx);
}

Status Client::Connect(const Context& ctx) {
  net::DialOptions dial{.timeout = options_.read_timeout, .tls = start_url_.Secure() ? &options_.tls : nullptr};
  auto dialed = net::Dial(ctx, start_url_.Address(), dial);
  if (!dialed) return std::unexpected(dialed.error());  // names the address already
  (*dialed)->SetReadTimeout(options_.read_timeout);
  (*dialed)->SetWriteTimeout(options_.write_timeout);
  begin_ = end_ = 0;
  last_data_ = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // A replaced connection stays allocated: Close may hold a pointer to it.
  if (conn_) retired_.push_back(std::move(conn_));
  conn_ = std::move(*dialed);
  if (stopping_.load()) conn_->Close();  // Close ran while we dialed
  return {};
}

Status Client::Send(const Context& ctx, std::string_view method, const std::string& uri, const ExtraHeaders& extra) {
  Headers headers;
  headers.Add("CSeq", std::to_string(++cseq_));
  headers.Add("User-Agent", options_.user_agent);
  if (auth_ && auth_->Ready()) headers.Add("Authorization", auth_->Authorization(method, uri));
  if (!session_id_.empty() && method != "OPTIONS" && method != "DESCRIBE") headers.Add("Session", session_id_);
  for (const auto& [k, v] : extra) headers.Add(k, v);
  const std::string text = FormatRequest(method, uri, headers);
  return Output(ctx, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Status Client::Output(const Context& ctx, std::span<const std::uint8_t> data) {
  if (on_loop_) {
    if (pending_out_.size() + data.size() > kMaxPendingOutBytes)
      return Fail(Wrap(net::ErrTimeout, "write"), "the camera reads nothing we send");
    if (pending_out_.empty()) pending_since_ = std::chrono::steady_clock::now();
    pending_out_.insert(pending_out_.end(), data.begin(), data.end());
    return Flush(std::chrono::steady_clock::now());
  }
  net::Conn* c = conn();
  if (!c) return Fail(net::ErrClosed);
  return c->Write(ctx, data);
}

Status Client::Flush(SteadyTime now) {
  net::Conn* c = conn();
  if (!c) return Fail(net::ErrClosed);
  std::size_t sent = 0;
  while (sent < pending_out_.size()) {
    auto n = c->TryWrite(std::span(pending_out_).subspan(sent));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    sent += *n;
  }
  pending_out_.erase(pending_out_.begin(), pending_out_.begin() + static_cast<std::ptrdiff_t>(sent));
  if (pending_out_.empty()) return {};
  if (sent > 0) pending_since_ = now;  // the camera reads, if slowly
  if (now - pending_since_ >= options_.write_timeout) return Fail(Wrap(net::ErrTimeout, "write"));
  return {};
}

Status Client::Fill(const Context& ctx) {
  // Keep room for a whole interleaved frame at the end, so reads stay large.
  if (begin_ > 0 && (begin_ == end_ || buf_size_ - end_ < (64 << 10) + 4)) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_size_) return Fail(Wrap(ErrProtocol, "message larger than the receive buffer"));
  net::Conn* c = conn();
  if (!c) return Fail(net::ErrClosed);
  const std::size_t room = buf_size_ - end_;
  auto n = c->Read(ctx, std::span(buf_.get() + end_, room));
  if (!n) return std::unexpected(n.error());
  end_ += *n;
  read_at_ = options_.now ? options_.now() : Now();
  last_data_ = std::chrono::steady_clock::now();
  return {};
}

Result<std::optional<Message>> Client::ReadNext(const Context& ctx) {
  for (;;) {
    ORVANE_TRY_ASSIGN(Unit unit, TakeUnit(ctx));
    if (unit.complete) return std::move(unit.response);
    ORVANE_TRY(Fill(ctx));
  }
}

Result<Client::Unit> Client::TakeUnit(const Context& ctx) {
  {
    // Some servers put stray line ends between messages.
    while (begin_ < end_ && (buf_[begin_] == '\r' || buf_[begin_] == '\n')) ++begin_;
    if (begin_ == end_) return Unit{};
    const std::uint8_t first = buf_[begin_];
    if (first == '$') {
      if (end_ - begin_ < 4) return Unit{};
      const std::size_t len = (std::size_t{buf_[begin_ + 2]} << 8) | buf_[begin_ + 3];
      if (end_ - begin_ < 4 + len) return Unit{};
      const int channel = buf_[begin_ + 1];
      const std::span<const std::uint8_t> data(buf_.get() + begin_ + 4, len);
      begin_ += 4 + len;
      ORVANE_TRY(HandleFrame(ctx, channel, data));
      return Unit{.complete = true, .response = std::nullopt};
    }
    if (first < 'A' || first > 'Z') {
      return Fail(WrapAs(ErrProtocol, fmt::format("lost the message boundary: unexpected byte 0x{:02x}", first)));
    }
    const std::string_view text(reinterpret_cast<const char*>(buf_.get() + begin_), end_ - begin_);
    std::size_t head_len = 0;
    const auto crlf = text.find("\r\n\r\n");
    const auto lf = text.find("\n\n");
    if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf + 2 <= lf)) {
      head_len = crlf + 4;
    } else if (lf != std::string_view::npos) {
      head_len = lf + 2;
    } else {
      if (text.size() > kMaxHeadBytes) return Fail(WrapAs(ErrProtocol, "message header too large"));
      return Unit{};
    }
    auto msg = ParseHead(text.substr(0, head_len));
    if (!msg) return Fail(WrapAs(ErrProtocol, fmt::format("{}: {}", ErrProtocol.what(), msg.error().what())));
    auto body_len = msg->ContentLength(kMaxBodyBytes);
    if (!body_len) return Fail(WrapAs(ErrProtocol, fmt::format("{}: {}", ErrProtocol.what(), body_len.error().what())));
    if (text.size() < head_len + *body_len) return Unit{};
    msg->body.assign(text.substr(head_len, *body_len));
    begin_ += head_len + *body_len;
    if (msg->status == 0) {
      ORVANE_TRY(AnswerServer(ctx, *msg));
      return Unit{.complete = true, .response = std::nullopt};
    }
    return Unit{.complete = true, .response = std::move(*msg)};
  }
}

Status Client::AnswerServer(const Context& ctx, const Message& request) {
  // Servers ask for little (a keep-alive check, an announcement); what we do
  // not implement is said so, never ignored, or the server waits for ever.
  const bool known = request.method == "OPTIONS" || request.method == "GET_PARAMETER";
  std::string answer = fmt::format("RTSP/1.0 {}\r\nCSeq: {}\r\nUser-Agent: {}\r\n\r\n",
                                   known ? "200 OK" : "501 Not Implemented", std::max(request.CSeq(), 0),
                                   options_.user_agent);
  return Output(ctx, std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
}

Result<Message> Client::Request(const Context& ctx, std::string_view method, const Url& url,
                                const ExtraHeaders& extra) {
  std::lock_guard request_lock(request_mu_);
  const std::string uri = url.String();
  const auto fail = [&](const Error& err) { return Fail(err, fmt::format("{} {}", method, uri)); };
  bool sent_login = false;
  for (int attempt = 0;; ++attempt) {
    if (stopping_.load()) return fail(net::ErrClosed);
    sent_login = auth_ && auth_->Ready();
    if (auto st = Send(ctx, method, uri, extra); !st) return fail(st.error());
    const int cseq = cseq_;
    const auto deadline = std::chrono::steady_clock::now() + options_.read_timeout;
    std::optional<Message> response;
    while (!response) {
      auto next = ReadNext(ctx);
      if (!next) {
        if (Is(next.error(), net::ErrInterrupted) && !stopping_.load()) continue;
        if (stopping_.load()) return fail(net::ErrClosed);
        return fail(next.error());
      }
      if (*next && ((*next)->CSeq() == cseq || (*next)->CSeq() < 0)) response = std::move(*next);
      // Interleaved data and answers to earlier requests do not end the wait, the deadline does.
      if (!response && std::chrono::steady_clock::now() > deadline) return fail(Wrap(net::ErrTimeout, "read"));
    }
    if (response->status == 401 && auth_ && attempt < 2) {
      auto stale = auth_->Learn(response->headers.GetAll("WWW-Authenticate"));
      if (!stale) {  // still a refused login for the caller
        return Fail(WrapAs(ErrUnauthorized, fmt::format("{} {}: 401 {}: {}", method, uri, response->reason,
                                                        stale.error().what())));
      }
      if (!sent_login || *stale) {  // first login, or only a fresh nonce wanted
        // Some cameras hang up after a 401: log in on a new connection.
        if (EqualFold(response->headers.Get("Connection").value_or(""), "close") && session_id_.empty()) {
          if (auto st = Connect(ctx); !st) return fail(st.error());
        }
        continue;
      }
    }
    if (response->status < 200 || response->status > 299) {
      const std::string text = fmt::format("{} {}: {} {}", method, uri, response->status, response->reason);
      return Fail(WrapAs(response->status == 401 ? ErrUnauthorized : ErrBadStatus, text));
    }
    return std::move(*response);
  }
}

Status Client::SendOptions(const Context& ctx, const Url& url) {
  ORVANE_TRY_ASSIGN(Message response, Request(ctx, "OPTIONS", url, {}));
  if (auto pub = response.headers.Get("Public")) {
    const auto methods = ParsePublic(*pub);
    get_parameter_ = std::find(methods.begin(), methods.end(), "GET_PARAMETER") != methods.end();
  }
  return {};
}

Result<Description> Client::Describe(const Context& ctx, const Url& url) {
  // Some cameras refuse OPTIONS or answer it oddly; DESCRIBE decides.
  if (auto st = SendOptions(ctx, url); !st) {
    if (stopping_.load() || ctx.Done() || Is(st.error(), net::ErrNetwork)) return std::unexpected(st.error());
  }
  ORVANE_TRY_ASSIGN(Message response, Request(ctx, "DESCRIBE", url, {{"Accept", "application/sdp"}}));
  auto session = media::ParseSdp(response.body);
  if (!session) return Fail(session.error(), fmt::format("DESCRIBE {}: session description", url.String()));
  Description desc{.session = std::move(*session), .base = url};
  for (const char* header : {"Content-Base", "Content-Location"}) {
    if (auto value = response.headers.Get(header)) {
      if (auto base = ParseUrl(TrimSpace(*value))) {
        desc.base = std::move(*base);
        break;
      }
    }
  }
  // A base that echoes the user information must not carry it further.
  desc.base.user.clear();
  desc.base.password.clear();
  desc.base.has_user = desc.base.has_password = false;
  return desc;
}

Status Client::Setup(const Context& ctx, const Url& base, const media::Media& media) {
  ORVANE_TRY_ASSIGN(Url url, ResolveControl(base, media.control));
  auto track = std::make_unique<Track>();
  track->media = media;
  track->format_of_pt.fill(-1);
  for (std::size_t i = 0; i < media.formats.size(); ++i) {
    auto& slot = track->format_of_pt[media.formats[i].payload_type & 0x7f];
    if (slot < 0) slot = static_cast<std::int16_t>(i);
  }
  if (!media.formats.empty() && media.formats[0].clock_rate > 0) track->clock_rate = media.formats[0].clock_rate;
  const int want = static_cast<int>(tracks_.size()) * 2;
  ORVANE_TRY_ASSIGN(Message response,
                    Request(ctx, "SETUP", url,
                            {{"Transport", fmt::format("RTP/AVP/TCP;unicast;interleaved={}-{}", want, want + 1)}}));
  const auto fail = [&](std::string_view why) { return Fail(fmt::format("SETUP {}: {}", url.String(), why)); };
  if (auto session = response.headers.Get("Session")) {
    auto parsed = ParseSessionHeader(*session);
    if (!parsed) return fail(parsed.error().what());
    session_id_ = parsed->id;
    session_timeout_s_ = parsed->timeout_s > 0 ? parsed->timeout_s : kDefaultSessionTimeout;
  } else if (session_id_.empty()) {
    return fail("no Session header in the answer");
  }
  Channels channels{want, want + 1};
  if (auto transport = response.headers.Get("Transport")) {
    auto chosen = ParseInterleaved(*transport);
    if (!chosen) return fail(chosen.error().what());
    if (*chosen) {
      channels = **chosen;
    } else if (transport->find("TCP") == std::string_view::npos) {
      return fail(fmt::format("the camera answered with another transport: {}", QuoteMax(*transport, 100)));
    }
  }
  // Our own choice runs out of channels after 128 media; the camera's was checked when parsed.
  if (channels.rtp > 255 || channels.rtcp > 255)
    return fail(fmt::format("no interleaved channels left for media {}", tracks_.size() + 1));
  if (channel_track_[channels.rtp] >= 0 || channel_track_[channels.rtcp] >= 0 || channels.rtp == channels.rtcp)
    return fail(fmt::format("the camera chose interleaved channels {}-{}, already in use", channels.rtp, channels.rtcp));
  track->rtp_channel = channels.rtp;
  track->rtcp_channel = channels.rtcp;
  const auto index = static_cast<std::int16_t>(tracks_.size());
  channel_track_[channels.rtp] = static_cast<std::int16_t>(index * 2);
  channel_track_[channels.rtcp] = static_cast<std::int16_t>(index * 2 + 1);
  tracks_.push_back(std::move(track));
  aggregate_url_ = base;
  return {};
}

Status Client::Play(const Context& ctx) {
  if (tracks_.empty()) return Fail("PLAY: no media was set up");
  ORVANE_TRY(Request(ctx, "PLAY", aggregate_url_, {{"Range", "npt=0.000-"}}));
  std::lock_guard lock(mu_);
  if (stopping_.load()) return Fail(net::ErrClosed);
  if (!conn_) return Fail(net::ErrClosed);
  fd_ = conn_->NativeHandle();
  keepalive_every_ = std::chrono::seconds(std::max(session_timeout_s_, 2)) / 2;
  const auto now = std::chrono::steady_clock::now();
  next_keepalive_ = now + keepalive_every_;
  next_report_ = now + options_.report_interval;
  last_data_ = last_media_ = now;
  played_at_ = pumped_at_ = now;
  pump_at_ = SteadyTime::min();  // at once: the answer to PLAY may have brought packets
  loop_ = options_.loop;
  if (loop_ == nullptr) {
    own_loop_ = std::make_unique<ReadLoop>(ReadLoop::Options{.threads = 1, .period = options_.read_pacing});
    loop_ = own_loop_.get();
  }
  on_loop_ = true;
  if (auto st = loop_->Add(*this); !st) {
    on_loop_ = false;
    return st;
  }
  reader_started_ = true;
  return {};
}

int Client::Fd() const { return fd_; }

SteadyTime Client::Due() const {
  SteadyTime due = std::min({pump_at_, std::min(last_data_, last_media_) + options_.read_timeout, next_keepalive_, next_report_});
  if (!pending_out_.empty()) due = std::min(due, std::chrono::steady_clock::now() + kWriteRetry);
  if (batching_) {
    // Every batching session falls due on the same instants (multiples of
    // batch_wait on the steady clock), so that one wake of the loop, and of a
    // recorder worker after it, serves them all rather than one each.
    const Duration step = options_.batch_wait;
    const auto half_on = (pumped_at_ + step / 2).time_since_epoch();
    due = std::min(due, SteadyTime((half_on / step + 1) * step));
  }
  return due;
}

bool Client::Pump(SteadyTime now) {
  auto st = PumpOnce(Background(), now);
  // Once Close has begun, it ends the session itself (with TEARDOWN).
  if (stopping_.load()) return false;
  if (st) return true;
  End(st.error());
  return false;
}

void Client::End(const Error& err) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  ended_ = true;
  end_error_ = err;
  ended_cv_.notify_all();
}

Status Client::PumpOnce(const Context& ctx, SteadyTime now) {
  if (stopping_.load(std::memory_order_relaxed)) return Fail(net::ErrClosed);
  net::Conn* c = conn();
  if (!c) return Fail(net::ErrClosed);
  pump_at_ = SteadyTime::max();
  bool got_bytes = false;
  std::size_t budget = options_.pump_budget_bytes;
  // What is buffered first, then everything the socket holds: a TLS socket
  // reads one record at a time and keeps what it decrypted out of the
  // loop's sight, so only a read that finds nothing ends the batch, or the
  // budget: then the session is due again at once, and the loop comes back
  // to it after its other sessions.
  for (bool read_more = true;;) {
    for (;;) {
      ORVANE_TRY_ASSIGN(Unit unit, TakeUnit(ctx));
      if (!unit.complete) break;
      if (unit.response && unit.response->status == 401 && auth_) {
        // A keep-alive refused for a stale nonce: the next one logs in afresh.
        (void)auth_->Learn(unit.response->headers.GetAll("WWW-Authenticate"));
      }
    }
    if (!read_more) break;
    if (budget == 0) {
      pump_at_ = SteadyTime::min();
      break;
    }
    // Keep room for a whole interleaved frame at the end, so reads stay
    // large; and move a short rest (a packet cut by the last read) to the
    // front at once, so that a session touches only as much of the buffer
    // as one wake brings, not all of it.
    if (begin_ > 0 && (end_ - begin_ <= kShortRestBytes || buf_size_ - end_ < (64 << 10) + 4)) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buf_size_) return Fail(Wrap(ErrProtocol, "message larger than the receive buffer"));
    const std::size_t room = std::min(buf_size_ - end_, budget);
    auto n = c->TryRead(std::span(buf_.get() + end_, room));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    end_ += *n;
    budget -= *n;
    got_bytes = true;
    read_at_ = options_.now ? options_.now() : Now();
    last_data_ = now;
    // A short plain read emptied the socket: spare the call that would say so.
    read_more = c->IsTls() || *n == room;
  }
  if (batching_ && got_bytes && options_.on_batch) options_.on_batch();
  now = std::chrono::steady_clock::now();
  pumped_at_ = now;
  if (options_.may_batch) ChooseReadSize(now);
  if (now - last_data_ >= options_.read_timeout)
    return Fail(Wrap(net::ErrTimeout, "read"),
                fmt::format("no data from {} for {}", start_url_.Address(), FormatDuration(options_.read_timeout)));
  if (now - last_media_ >= options_.read_timeout)
    return Fail(Wrap(net::ErrTimeout, "read"),
                fmt::format("no media from {} for {}", start_url_.Address(), FormatDuration(options_.read_timeout)));
  if (now >= next_keepalive_) {
    ORVANE_TRY(SendKeepAlive(ctx));
    next_keepalive_ = now + keepalive_every_;
  }
  if (now >= next_report_) {
    ORVANE_TRY(SendReceiverReports(ctx));
    next_report_ = now + options_.report_interval;
  }
  return Flush(now);
}

void Client::ChooseReadSize(SteadyTime now) {
  bool batch = now - played_at_ >= options_.batch_after && options_.may_batch();
  for (const auto& t : tracks_) batch = batch && t->started;
  if (batch == batching_) return;
  // The socket itself holds off the loop until enough has come; a read
  // still takes whatever is there, so nothing waits past batch_wait.
  const int low_water = batch ? static_cast<int>(options_.batch_bytes) : 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &low_water, sizeof low_water) != 0) return;
  batching_ = batch;
}

Status Client::SendKeepAlive(const Context& ctx) {
  const char* method = get_parameter_ ? "GET_PARAMETER" : "OPTIONS";
  if (auto st = Send(ctx, method, aggregate_url_.String(), {}); !st)
    return Fail(st.error(), fmt::format("{} {}", method, aggregate_url_.String()));
  return {};
}

Status Client::HandleFrame(const Context&, int channel, std::span<const std::uint8_t> data) {
  const int slot = channel_track_[channel];
  if (slot < 0) return {};  // a channel we did not set up: nothing reads it
  Track& track = *tracks_[static_cast<std::size_t>(slot / 2)];
  const std::size_t media_index = static_cast<std::size_t>(slot / 2);
  const auto arrival = std::chrono::steady_clock::now();
  if (slot % 2 == 1) {
    auto rtcp = media::ParseRtcp(data);
    if (!rtcp) {
      if (options_.on_decode_error) options_.on_decode_error(Wrap(rtcp.error(), fmt::format("media {}: RTCP", media_index)));
      return {};
    }
    for (const auto& sr : rtcp->sender_reports) {
      if (track.started && sr.ssrc != track.ssrc) continue;
      track.has_sr = true;
      track.last_sr = static_cast<std::uint32_t>(sr.ntp_time >> 16);
      track.last_sr_arrival = arrival;
      if (track.started && !track.has_mapping) {  // unwrapped against the packets' timestamps
        track.has_mapping = true;
        track.sr_ntp = sr.ntp_time;
        track.sr_ext_ts = track.ext_ts + static_cast<std::int32_t>(sr.rtp_time - track.last_ts);
        PlaceBySenderReports();
      }
    }
    return {};
  }
  media::RtpPacket& packet = track.packet;
  if (auto st = packet.Unmarshal(data); !st) {
    if (options_.on_decode_error) options_.on_decode_error(Wrap(st.error(), fmt::format("media {}: RTP", media_index)));
    return {};
  }
  const int format_index = track.format_of_pt[packet.payload_type];
  if (format_index < 0) {
    if (options_.on_decode_error)
      options_.on_decode_error(NewError(fmt::format("media {}: RTP payload type {} is not in the session description",
                                                    media_index, packet.payload_type)));
    return {};
  }
  const media::Format& format = track.media.formats[static_cast<std::size_t>(format_index)];
  last_media_ = arrival;

  if (!track.started) {
    track.started = true;
    track.ssrc = packet.ssrc;
    track.max_seq = packet.sequence_number;
    track.base_seq = packet.sequence_number;
    if (format.clock_rate > 0) track.clock_rate = format.clock_rate;
    track.last_ts = packet.timestamp;
    track.ext_ts = track.base_ext_ts = packet.timestamp;
    // One origin for every media: the arrival of the session's first packet.
    if (!origin_) origin_ = arrival;
    track.offset_ticks = ClockTicks(arrival - *origin_, track.clock_rate);
  } else {
    const int delta = media::SequenceDelta(track.max_seq, packet.sequence_number);
    if (delta > 0) {
      if (packet.sequence_number < track.max_seq) track.cycles += 1;
      track.max_seq = packet.sequence_number;
      if (delta > 1 && options_.on_packets_lost) options_.on_packets_lost(static_cast<std::uint64_t>(delta - 1));
    }
    track.ext_ts += static_cast<std::int32_t>(packet.timestamp - track.last_ts);
    track.last_ts = packet.timestamp;
  }
  ++track.received;
  // Interarrival jitter (RFC 3550 appendix A.8).
  const std::int64_t transit = ClockTicks(arrival - *origin_, track.clock_rate) - track.ext_ts;
  if (track.received > 1) {
    const double d = std::fabs(static_cast<double>(transit - track.last_transit));
    track.jitter += (d - track.jitter) / 16.0;
  }
  track.last_transit = transit;

  if (on_packet_) {
    Packet p;
    p.media = media_index;
    p.format = static_cast<std::size_t>(format_index);
    p.media_info = &track.media;
    p.format_info = &format;
    p.rtp = &packet;
    p.pts = track.offset_ticks + (track.ext_ts - track.base_ext_ts);
    p.pts_known = true;
    p.arrival = read_at_;
    on_packet_(p);
  }
  return {};
}

void Client::PlaceBySenderReports() {
  // Each media starts out placed by the arrival of its first packet, which
  // puts audio late or early by however long the camera's encoders and
  // buffers hold one medium longer than the other. Sender reports give each
  // media's timestamps on the camera's one clock: the video keeps its place
  // (the recorder's files are cut on its time line) and every other media
  // moves to where the camera says it belongs, once, as its first report
  // comes; without reports the arrival stays.
  Track* ref = nullptr;
  bool video = false;
  for (auto& t : tracks_) {
    video = video || t->media.type == "video";
    if (t->has_mapping && (!ref || (t->media.type == "video" && ref->media.type != "video"))) ref = t.get();
  }
  if (!ref || (video && ref->media.type != "video")) return;  // nothing moves before the video's report
  const double ref_at = static_cast<double>(ref->offset_ticks + ref->sr_ext_ts - ref->base_ext_ts) / ref->clock_rate;
  for (auto& t : tracks_) {
    if (t.get() == ref || !t->has_mapping || t->placed) continue;
    t->placed = true;
    const double apart = static_cast<double>(static_cast<std::int64_t>(t->sr_ntp - ref->sr_ntp)) / 4294967296.0;
    const double at = (ref_at + apart) * t->clock_rate;
    // Medias whose reports come from clocks that do not belong together
    // (some cameras stamp one from the wall clock, another from uptime) would
    // be moved by hours: arrival is the better guess then.
    if (!std::isfinite(at) || std::fabs(at - static_cast<double>(t->offset_ticks + t->sr_ext_ts - t->base_ext_ts)) >
                                  kMaxPlacementShift.count() * static_cast<double>(t->clock_rate))
      continue;
    t->offset_ticks = static_cast<std::int64_t>(std::llround(at)) - (t->sr_ext_ts - t->base_ext_ts);
  }
}

Status Client::SendReceiverReports(const Context& ctx) {
  net::Conn* c = conn();
  if (!c) return Fail(net::ErrClosed);
  const auto now = std::chrono::steady_clock::now();
  for (auto& t : tracks_) {
    if (!t->started) continue;
    media::ReceiverReport rr;
    rr.ssrc = own_ssrc_;
    media::ReceptionReport r;
    r.ssrc = t->ssrc;
    const std::uint64_t highest = (std::uint64_t{t->cycles} << 16) | t->max_seq;
    const std::uint64_t expected = highest - t->base_seq + 1;
    const std::int64_t lost = static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(t->received);
    r.cumulative_lost = static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -0x800000, 0x7fffff));
    const std::uint64_t expected_interval = expected - t->expected_prior;
    const std::uint64_t received_interval = t->received - t->received_prior;
    t->expected_prior = expected;
    t->received_prior = t->received;
    if (expected_interval > 0 && expected_interval > received_interval)
      r.fraction_lost = static_cast<std::uint8_t>(((expected_interval - received_interval) << 8) / expected_interval);
    r.highest_sequence = static_cast<std::uint32_t>(highest);
    r.jitter = static_cast<std::uint32_t>(t->jitter);
    if (t->has_sr) {
      r.last_sr = t->last_sr;
      const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - t->last_sr_arrival).count();
      r.delay_since_last_sr = static_cast<std::uint32_t>(since * 65536 / 1'000'000);
    }
    rr.reports.push_back(r);
    out_.assign({'$', static_cast<std::uint8_t>(t->rtcp_channel), 0, 0});
    media::MarshalReceiverReport(rr, out_);
    const std::size_t len = out_.size() - 4;
    out_[2] = static_cast<std::uint8_t>(len >> 8);
    out_[3] = static_cast<std::uint8_t>(len);
    if (auto st = Output(ctx, out_); !st) return Fail(st.error(), "RTCP receiver report");
  }
  return {};
}

void Client::Teardown() {
  if (session_id_.empty()) return;
  net::Conn* c = conn();
  if (!c || c->Closed()) return;
  auto [ctx, cancel] = WithTimeout(Background(), kTeardownTimeout);
  // What the loop left unsent goes first: a TLS record may be half written.
  if (!pending_out_.empty() && c->Write(ctx, pending_out_)) pending_out_.clear();
  if (pending_out_.empty()) (void)Send(ctx, "TEARDOWN", aggregate_url_.String(), {});
  cancel();
}

Status Client::Wait() {
  std::unique_lock lock(mu_);
  if (!reader_started_) return Fail("the session is not playing");
  ended_cv_.wait(lock, [&] { return ended_; });
  return std::unexpected(*end_error_);
}

void Client::Close() {
  std::lock_guard close_lock(close_mu_);
  stopping_.store(true);
  net::Conn* c;
  bool reader;
  {
    std::lock_guard lock(mu_);
    c = conn_.get();
    reader = reader_started_;
  }
  if (!c) return;
  if (reader) {
    // After Remove no Pump runs, unless this is one: then the loop drops the
    // session when it returns, and it ends without TEARDOWN. Either way the
    // owner's own Close (or destructor) waits in Remove for that Pump.
    if (!loop_->Remove(*this)) {
      End(net::ErrClosed);
    } else {
      on_loop_ = false;
      bool ended;
      {
        std::lock_guard lock(mu_);
        ended = ended_;
      }
      if (!ended) {
        Teardown();
        End(net::ErrClosed);
      }
    }
  } else if (request_mu_.try_lock()) {
    // No request under way on another thread: the connection is ours to use.
    Teardown();
    request_mu_.unlock();
  }
  c->Close();
}

}  // namespace orvane::rtsp
