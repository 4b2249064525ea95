// An RTSP/RTSPS client for pulling camera streams (RFC 2326): OPTIONS,
// DESCRIBE, SETUP of each media over interleaved TCP, PLAY, then one reading
// task that hands every RTP packet on with its presentation time, keeps the
// session alive and sends RTCP receiver reports.
//
//   rtsp::Client client({.read_timeout = 10s, .write_timeout = 10s});
//   ORVANE_TRY(client.Start(ctx, url));                 // dials; credentials come from url
//   ORVANE_TRY_ASSIGN(auto desc, client.Describe(ctx, url));
//   for (const auto& m : desc.session.medias) ORVANE_TRY(client.Setup(ctx, desc.base, m));
//   client.SetPacketHandler([&](const rtsp::Packet& p) { ... });
//   ORVANE_TRY(client.Play(ctx));
//   return client.Wait();                               // the error that ended the session
//
// Requests run on the caller's thread until Play; from then on a ReadLoop
// (Options::loop, shared by many clients, or one of the client's own) owns
// the connection: reading, keep-alives and receiver reports run there
// without ever blocking (a TLS connection is never driven by two threads).
// Close may be called from any thread at any time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/media/rtp_packet.hpp"
#include "internal/media/sdp.hpp"
#include "internal/net/conn.hpp"
#include "internal/rtsp/auth.hpp"
#include "internal/rtsp/message.hpp"
#include "internal/rtsp/read_loop.hpp"
#include "internal/rtsp/url.hpp"

namespace orvane::rtsp {

// A non-success answer. Texts read "DESCRIBE rtsp://host/path: 404 Not Found",
// never with credentials; a 401 wraps ErrUnauthorized as well.
inline const Error ErrBadStatus = NewError("bad RTSP status");
inline const Error ErrUnauthorized = WrapAs(ErrBadStatus, "401 Unauthorized");
// The server broke the protocol (a message that does not parse, a lost frame boundary).
inline const Error ErrProtocol = NewError("RTSP protocol error");

// A session description and the address its controls are relative to.
struct Description {
  media::Session session;
  Url base;  // Content-Base, else Content-Location, else the DESCRIBE address
};

// The codec names of every format of every media, in order ("H264",
// "MPEG-4 Audio", ...): what the stream status, the stream test and camera
// detection show.
std::vector<std::string> CodecNames(const media::Session& session);

// One received RTP packet, borrowed for the duration of the callback.
struct Packet {
  std::size_t media = 0;   // index in the order of the Setup calls
  std::size_t format = 0;  // index in that media's formats
  const media::Media* media_info = nullptr;
  const media::Format* format_info = nullptr;
  // The handler may take its payload (swap it with a spent buffer, which
  // the client fills with the next packet): it is not read again.
  media::RtpPacket* rtp = nullptr;
  // In the format's clock units since the session's time origin, which all
  // medias share: the recorder aligns audio to video on it. Each media is
  // placed by the arrival of its first packet until the camera's sender
  // reports say where it lies against the video; from then on by those.
  std::int64_t pts = 0;
  bool pts_known = false;
  // When the read that brought its last byte returned, on Options.now: not
  // later for the time the packet waited behind others of the same read.
  Time arrival{};
};

class Client : private ReadLoop::Reader {
 public:
  struct Options {
    Duration read_timeout = std::chrono::seconds(10);
    Duration write_timeout = std::chrono::seconds(10);
    std::string user_agent = "Orvane-NVR";
    net::TlsConfig tls;  // for rtsps:// addresses
    // Called on the reading task with the number of packets missing before
    // the one that just arrived.
    std::function<void(std::uint64_t lost)> on_packets_lost;
    // Called on the reading task for a packet that could not be read.
    std::function<void(const Error&)> on_decode_error;
    // The loop that reads the session once it plays; borrowed, outlives the
    // client. Null: a loop of the client's own (one thread) with
    // `read_pacing` as its period.
    ReadLoop* loop = nullptr;
    // For a loop of its own: the reading task waits this long after a wake
    // before it reads again, taking everything that came meanwhile at once.
    // A camera sends each picture as a burst of packets, and a thread
    // wake-up per burst costs more than the bytes; the price is at most this
    // much added latency. Zero: read as soon as data arrives.
    Duration read_pacing{};
    // The clock of Packet::arrival; empty: the current time.
    std::function<Time()> now;
    // How often RTCP receiver reports go out while playing (RFC 3550 section 6.2).
    Duration report_interval = std::chrono::seconds(5);
    // Asked on the reading task after each read: true while nobody needs
    // the packets as they come (they are only recorded). The session is
    // then read once `batch_bytes` wait in the socket or `batch_wait` has
    // passed since the last read, instead of at every wake of the loop: a
    // read costs a system call and an acknowledgement whatever it brings.
    // Not before every media has sent its first packet and `batch_after`
    // has passed, since the first packets' arrival places the medias
    // against each other and anchors the recording on the wall clock.
    std::function<bool()> may_batch;
    // Called on the reading task after a batched read handed on its packets.
    std::function<void()> on_batch;
    // The most one wake of the loop reads of this session before the
    // loop's other sessions get their turn; the rest waits for the next
    // wake. A camera that sends faster than we read would otherwise keep
    // its loop thread to itself. Far above what a camera sends per wake.
    std::size_t pump_budget_bytes = 1 << 20;
    std::size_t batch_bytes = 64 << 10;
    Duration batch_wait = std::chrono::milliseconds(250);
    Duration batch_after = std::chrono::seconds(2);
  };

  explicit Client(Options options);
  ~Client();  // Close
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects to the address's host and port (TLS for rtsps://) and keeps its
  // user information for logins.
  [[nodiscard]] Status Start(const Context& ctx, const Url& url);
  // OPTIONS; remembers whether the server lists GET_PARAMETER for keep-alives.
  [[nodiscard]] Status SendOptions(const Context& ctx, const Url& url);
  // DESCRIBE (sends OPTIONS first; its failure is tolerated).
  [[nodiscard]] Result<Description> Describe(const Context& ctx, const Url& url);
  // SETUP of one media over interleaved TCP, its control resolved against `base`.
  [[nodiscard]] Status Setup(const Context& ctx, const Url& base, const media::Media& media);
  // Installs the packet callback; call before Play. It runs on the reading
  // task for every RTP packet and must not block.
  void SetPacketHandler(std::function<void(const Packet&)> handler) { on_packet_ = std::move(handler); }
  // PLAY from the start (Range: npt=0.000-); then the reading task runs.
  [[nodiscard]] Status Play(const Context& ctx);
  // Blocks until the reading task ends; its error (never success: a session
  // only ends by failure or Close, which gives net::ErrClosed).
  [[nodiscard]] Status Wait();
  // Stops the session from any thread: wakes a blocked read, joins the
  // reading task, sends TEARDOWN best effort and closes the connection.
  void Close();

  // Bytes received on the connection so far.
  std::uint64_t BytesReceived() const;

 private:
  struct Track;
  using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;

  [[nodiscard]] Status Connect(const Context& ctx);
  [[nodiscard]] Result<Message> Request(const Context& ctx, std::string_view method, const Url& url,
                                        const ExtraHeaders& extra);
  [[nodiscard]] Status Send(const Context& ctx, std::string_view method, const std::string& uri,
                            const ExtraHeaders& extra);
  // Reads one unit from the connection: an interleaved frame (handled here,
  // nullopt), a server request (answered here, nullopt) or a response.
  [[nodiscard]] Result<std::optional<Message>> ReadNext(const Context& ctx);
  // One unit of what is buffered, handled as ReadNext does; `complete`
  // false when the buffer ends before the unit does.
  struct Unit {
    bool complete = false;
    std::optional<Message> response;
  };
  [[nodiscard]] Result<Unit> TakeUnit(const Context& ctx);
  [[nodiscard]] Status Fill(const Context& ctx);
  // Sends `data`: blocking before Play and after the loop let go; on the
  // loop, queued and written as the socket takes it.
  [[nodiscard]] Status Output(const Context& ctx, std::span<const std::uint8_t> data);
  [[nodiscard]] Status Flush(SteadyTime now);
  [[nodiscard]] Status HandleFrame(const Context& ctx, int channel, std::span<const std::uint8_t> data);
  [[nodiscard]] Status AnswerServer(const Context& ctx, const Message& request);
  // ReadLoop::Reader, on the loop's thread once playing.
  int Fd() const override;
  bool Pump(SteadyTime now) override;
  SteadyTime Due() const override;
  [[nodiscard]] Status PumpOnce(const Context& ctx, SteadyTime now);
  void End(const Error& err);
  [[nodiscard]] Status SendKeepAlive(const Context& ctx);
  [[nodiscard]] Status SendReceiverReports(const Context& ctx);
  void PlaceBySenderReports();
  // Sets batching_ from may_batch, telling the socket when to wake the loop.
  void ChooseReadSize(SteadyTime now);
  void Teardown();
  net::Conn* conn() const;

  const Options options_;
  std::function<void(const Packet&)> on_packet_;

  mutable std::mutex mu_;  // guards conn_ (set once), reader_ and the end state
  std::unique_ptr<net::Conn> conn_;
  std::vector<std::unique_ptr<net::Conn>> retired_;  // replaced after a 401 that closed the connection
  std::unique_ptr<ReadLoop> own_loop_;  // when Options::loop is null
  ReadLoop* loop_ = nullptr;            // set by Play
  std::condition_variable ended_cv_;
  bool reader_started_ = false;
  bool ended_ = false;
  std::optional<Error> end_error_;
  std::atomic<bool> stopping_{false};
  std::mutex request_mu_;  // held by the thread driving a request before Play
  std::mutex close_mu_;

  // The connection's state: used by the caller's thread until Play, then by the reading task only.
  std::optional<Authenticator> auth_;
  Url start_url_;
  int cseq_ = 0;
  std::string session_id_;
  int session_timeout_s_ = 60;
  bool get_parameter_ = false;
  Url aggregate_url_;  // the base of the last SETUP, for PLAY, keep-alives and TEARDOWN
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t buf_size_ = 0;
  std::size_t begin_ = 0, end_ = 0;
  std::vector<std::unique_ptr<Track>> tracks_;
  std::int16_t channel_track_[256];  // -1: no track; else track index * 2 + (1 for RTCP)
  std::optional<SteadyTime> origin_;  // arrival of the session's first packet
  SteadyTime last_data_{};           // the last bytes received, for the read timeout
  // The last RTP packet of a set-up media: a camera whose session and RTCP
  // reports go on without media is as dead as a silent one.
  SteadyTime last_media_{};
  Time read_at_{};                   // when the last read returned, on Options.now
  // Set by Play before the loop takes the connection, cleared once it let go.
  bool on_loop_ = false;
  int fd_ = -1;
  Duration keepalive_every_{};
  SteadyTime next_keepalive_{}, next_report_{};
  SteadyTime pump_at_ = SteadyTime::min();  // when the next Pump is due regardless of the rest
  SteadyTime played_at_{};                  // when PLAY was answered
  SteadyTime pumped_at_{};                  // the last Pump
  bool batching_ = false;                   // the socket wakes the loop only for batch_bytes
  // Bytes the socket did not take yet, oldest first; since when it waits.
  std::vector<std::uint8_t> pending_out_;
  SteadyTime pending_since_{};
  std::uint32_t own_ssrc_ = 0;
  std::vector<std::uint8_t> out_;  // RTCP scratch
};

}  // namespace orvane::rtsp
