// Server streams: one writer fanning shared packets out to the readers' queues.
#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "internal/rtsp/server.hpp"
#include "internal/rtsp/server_internal.hpp"

namespace orvane::rtsp {
namespace {

// Fans one writer's RTP packets out to many readers and adds RTCP sender reports. Queue copies a
// packet once into a shared buffer and puts a reference to it in the Outbox of the readers due to
// get it, from where TakeOrSleep hands it on. A session is attached first and starts reading
// later; closing the stream closes the sessions still attached. Locks nest in the order stream,
// session, outbox, and drop reports to the handler run after the stream's lock is released.
constexpr auto kSenderReportEvery = std::chrono::seconds(5);

std::uint32_t Read32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::string RenderSdp(const StreamDescription& d) {
  std::string out = fmt::format(
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns={}\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n", d.title);
  for (std::size_t i = 0; i < d.medias.size(); ++i) {
    std::string_view m = d.medias[i].sdp;
    out += m;
    // The control attribute below must start on a line of its own.
    if (!m.empty() && !m.ends_with("\r\n")) out += "\r\n";
    // The number is the media's index, in the form ParseTrack reads back from a request URL: the
    // second media is trackID=1.
    fmt::format_to(std::back_inserter(out), "a=control:trackID={}\r\n", i);
  }
  return out;
}

}  // namespace

// Never waits for room: a full or closed queue refuses the packet and returns false, so a slow
// reader cannot hold up the stream.
bool Outbox::Push(OutPacket packet, bool wake) {
  std::unique_lock lock(mu_);
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(packet));
  // With 8 places, the fourth quiet packet wakes the writer even without Wake. During a hold
  // nothing does, until Release.
  if (!held_ && (wake || items_.size() >= capacity_ / 2)) WakeLocked(lock);
  return true;
}

void Outbox::Wake() {
  std::unique_lock lock(mu_);
  if (!held_ && !items_.empty()) WakeLocked(lock);
}

// Appends up to `max` packets to `out` without clearing it. After false the writer must wait for
// wake_; sleeping_ is set under the lock Push takes, so a packet arriving right after the check
// still wakes it.
bool Outbox::TakeOrSleep(std::vector<OutPacket>& out, std::size_t max) {
  std::lock_guard lock(mu_);
  if (held_ || items_.empty()) {
    sleeping_ = true;
    return false;
  }
  const std::size_t n = std::min(max, items_.size());
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(items_.front()));
    items_.pop_front();
  }
  return true;
}

void Outbox::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void Outbox::Release() {
  std::unique_lock lock(mu_);
  held_ = false;
  // Packets pushed during the hold woke nobody, so that is made up for here.
  if (!items_.empty()) WakeLocked(lock);
}

void Outbox::Clear() {
  std::lock_guard lock(mu_);
  items_.clear();
}

// Unlike Clear, this also refuses later pushes. Queue asks Closed to tell such a refusal from an
// overflow.
void Outbox::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  items_.clear();
}

bool Outbox::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t Outbox::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// Wakes once per sleep: clearing the flag keeps further pushes silent until TakeOrSleep finds
// nothing again. The lock is released first so that the callback may use the outbox; callers must
// not touch guarded members afterwards.
void Outbox::WakeLocked(std::unique_lock<std::mutex>& lock) {
  if (!sleeping_) return;
  sleeping_ = false;
  lock.unlock();
  wake_();
}

const std::string& Session::Id() const { return core_->id; }
const std::string& Session::RemoteAddress() const { return core_->remote_address; }

// The returned pointer shares ownership, so the data outlives a SetData that replaces it
// meanwhile.
std::shared_ptr<Session::UserData> Session::Data() const {
  std::lock_guard lock(core_->mu);
  return core_->data;
}

void Session::SetData(std::shared_ptr<UserData> data) {
  std::lock_guard lock(core_->mu);
  core_->data = std::move(data);
}

void Session::Close() {
  if (core_->close) core_->close();
}

struct ServerStream::State {
  struct MediaStats {
    bool seen = false;
    std::uint32_t ssrc = 0;
    std::uint32_t rtp_timestamp = 0;
    Time wall{};
    std::uint32_t packets = 0;
    std::uint32_t octets = 0;
    std::chrono::steady_clock::time_point last_report{};
    // Needs the media's clock rate, so the constructor fills it; Note dereferences it unchecked.
    std::optional<SenderClock> clock;

    // `payload_bytes` is the sum over all `count` packets, not the size of one. Timestamp and wall
    // time change together because a report pairs them. The totals wrap at 2^32.
    void Note(std::uint32_t packet_ssrc, std::uint32_t timestamp, std::size_t payload_bytes, Time packet_wall,
              std::uint32_t count = 1) {
      seen = true;
      ssrc = packet_ssrc;
      rtp_timestamp = timestamp;
      wall = clock->Observe(timestamp, packet_wall);
      packets += count;
      octets += static_cast<std::uint32_t>(payload_bytes);
    }
  };
  mutable std::mutex mu;
  bool closed = false;
  std::vector<std::shared_ptr<SessionCore>> attached;  // set up on this stream
  std::vector<std::shared_ptr<SessionCore>> readers;   // playing it
  std::vector<MediaStats> stats;                       // per media
  std::vector<KeyGate> gates;                          // per media
  // The writer's own scratch (one writer at a time): readers whose queue was full.
  std::vector<std::shared_ptr<SessionCore>> dropped;
};

// sdp_ is rendered from description_, so description_ must be declared before it in the class:
// members are initialised in declaration order.
ServerStream::ServerStream(StreamDescription description)
    : description_(std::move(description)), sdp_(RenderSdp(description_)), state_(std::make_unique<State>()) {
  state_->stats.resize(description_.medias.size());
  for (std::size_t i = 0; i < description_.medias.size(); ++i)
    state_->stats[i].clock.emplace(description_.medias[i].clock_rate);
  for (const auto& m : description_.medias) state_->gates.push_back(KeyGateFor(m.sdp));
}

ServerStream::~ServerStream() = default;

Result<std::shared_ptr<ServerStream>> ServerStream::New(StreamDescription description) {
  if (description.medias.empty()) return Fail("stream without media");
  for (std::size_t i = 0; i < description.medias.size(); ++i) {
    const auto& m = description.medias[i];
    // SenderClock divides by the rate, so zero must not get through.
    if (m.clock_rate <= 0) return Fail(fmt::format("media {}: clock rate {} is not above 0", i, m.clock_rate));
    if (!m.sdp.starts_with("m=")) return Fail(fmt::format("media {}: description does not start with \"m=\"", i));
  }
  return std::shared_ptr<ServerStream>(new ServerStream(std::move(description)));
}

Status ServerStream::Write(std::size_t media, std::span<const std::uint8_t> packet, Time wall) {
  return Queue(media, packet, wall, true);
}

// Meant for bursts: call Flush after the last packet, or a sleeping writer starts only when its
// queue is half full or a report is pushed.
Status ServerStream::Buffer(std::size_t media, std::span<const std::uint8_t> packet, Time wall) {
  return Queue(media, packet, wall, false);
}

// Advances the totals and the clock as Queue does, but needs no packet bytes, so a reader who
// joins later still gets complete counts.
Status ServerStream::Count(std::size_t media, std::uint32_t ssrc, std::uint32_t rtp_timestamp,
                           std::size_t payload_bytes, Time wall, std::uint32_t packets) {
  if (media >= description_.medias.size())
    return Fail(fmt::format("write media {} of a stream with {}", media, description_.medias.size()));
  std::lock_guard lock(state_->mu);
  if (state_->closed) return std::unexpected(ErrStreamClosed);
  state_->stats[media].Note(ssrc, rtp_timestamp, payload_bytes, wall, packets);
  return {};
}

// Read without the lock, so the answer may already be out of date; Queue checks the readers again
// under it.
bool ServerStream::Watched() const { return watched_.load(std::memory_order_relaxed); }

void ServerStream::Flush() {
  std::lock_guard lock(state_->mu);
  // Wake callbacks run with the stream's lock held, here and in Queue, so they must not call
  // methods that take it.
  for (const auto& reader : state_->readers) reader->outbox->Wake();
}

Status ServerStream::Queue(std::size_t media, std::span<const std::uint8_t> packet, Time wall, bool wake) {
  if (media >= description_.medias.size())
    return Fail(fmt::format("write media {} of a stream with {}", media, description_.medias.size()));
  // 12 bytes is the fixed RTP header, and 0xffff the most a two-byte interleaved length can
  // express.
  if (packet.size() < 12 || (packet[0] >> 6) != 2 || packet.size() > 0xffff)
    return Fail(fmt::format("write media {}: not an RTP packet ({} bytes)", media, packet.size()));
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return std::unexpected(ErrStreamClosed);
    auto& st = s.stats[media];
    // Done before the check for readers, so packets nobody receives still count. A 16-byte packet
    // adds 4 octets.
    st.Note(Read32(packet.data() + 8), Read32(packet.data() + 4), packet.size() - 12, wall);
    if (s.readers.empty()) return {};
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(packet.begin(), packet.end());
    const auto now = std::chrono::steady_clock::now();
    std::shared_ptr<const std::vector<std::uint8_t>> sr;
    // Built at most once per call and shared among readers. It follows Note, so it already counts
    // this packet.
    auto report = [&] {
      if (!sr)
        sr = std::make_shared<const std::vector<std::uint8_t>>(
            SenderReport(st.ssrc, st.wall, st.rtp_timestamp, st.packets, st.octets));
      return sr;
    };
    const bool report_due = now - st.last_report >= kSenderReportEvery;
    if (report_due) st.last_report = now;
    const bool key_start = StartsKeyFrame(s.gates[media], packet);
    for (const auto& reader : s.readers) {
      int channel;
      {
        std::lock_guard session_lock(reader->mu);
        channel = reader->ChannelFor(media);
        if (channel < 0) continue;
        // The wait is per media, so audio flows while video holds back for a key frame.
        if (media < reader->await_key.size() && reader->await_key[media]) {
          if (!key_start) continue;  // a player joining mid-picture-group could not decode this
          reader->await_key[media] = false;
        }
        if (media < reader->await_report.size() && reader->await_report[media]) {
          // Queued ahead of the packet, so the player learns the time mapping first. If the queue
          // is full the flag stays set and the next packet tries again. RTCP uses the channel
          // after the RTP one.
          if (reader->outbox->Push({report(), static_cast<std::uint8_t>(channel + 1)}))
            reader->await_report[media] = false;
        }
      }
      // A closed outbox refuses too, but that is an ended connection and not a drop. The pointer
      // in `dropped` keeps the session alive once the lock is gone.
      if (!reader->outbox->Push({shared, static_cast<std::uint8_t>(channel)}, wake) && !reader->outbox->Closed())
        s.dropped.push_back(reader);
      if (report_due) reader->outbox->Push({report(), static_cast<std::uint8_t>(channel + 1)});  // lost when full
    }
  }
  if (!s.dropped.empty()) {
    // Reported outside the lock: the handler may log.
    for (const auto& reader : s.dropped) {
      if (!reader->BeginReport()) continue;  // closing: its close callback may already have run
      Session session(reader);
      // The handler must not write to this stream from here, as that could change `dropped` while
      // the loop walks it.
      reader->handler->OnStreamWriteError(session, ErrQueueFull);
      reader->EndReport();
    }
    s.dropped.clear();
  }
  return {};
}

void ServerStream::Close() {
  std::vector<std::shared_ptr<SessionCore>> attached;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    // Taken out under the lock but closed after it: a close callback that calls Detach would
    // otherwise deadlock on this mutex.
    attached.swap(state_->attached);
    state_->readers.clear();
    watched_.store(false, std::memory_order_relaxed);
  }
  for (const auto& session : attached)
    if (session->close) session->close();
}

bool ServerStream::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

std::size_t ServerStream::ReaderCount() const {
  std::lock_guard lock(state_->mu);
  return state_->readers.size();
}

// False means the stream closed first. Attaching a session twice keeps one entry.
bool ServerStream::Attach(const std::shared_ptr<SessionCore>& session) {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return false;
  if (std::ranges::find(state_->attached, session) == state_->attached.end()) state_->attached.push_back(session);
  return true;
}

// Also ends reading. A session in neither list is fine, as after Close, which empties both.
void ServerStream::Detach(const SessionCore* session) {
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->attached, [&](const auto& s) { return s.get() == session; });
  std::erase_if(state_->readers, [&](const auto& s) { return s.get() == session; });
  watched_.store(!state_->readers.empty(), std::memory_order_relaxed);
}

// Each new start sets the waits again, so a session resuming after StopReading begins with a
// report and, for gated video, a key frame. A repeated call while reading changes nothing.
void ServerStream::StartReading(const std::shared_ptr<SessionCore>& session) {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  if (std::ranges::find(state_->readers, session) != state_->readers.end()) return;
  {
    std::lock_guard session_lock(session->mu);
    session->await_key.assign(state_->gates.size(), false);
    session->await_report.assign(state_->gates.size(), true);
    for (std::size_t i = 0; i < state_->gates.size(); ++i) session->await_key[i] = state_->gates[i] != KeyGate::kNone;
  }
  state_->readers.push_back(session);
  watched_.store(true, std::memory_order_relaxed);
}

// The session stays attached, so it can start again and Close still reaches it.
void ServerStream::StopReading(const SessionCore* session) {
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->readers, [&](const auto& s) { return s.get() == session; });
  watched_.store(!state_->readers.empty(), std::memory_order_relaxed);
}

}  // namespace orvane::rtsp
