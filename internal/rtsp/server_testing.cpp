/*
 * Supplies the two ends that the RTSP server tests need: a live source and a player. On the source
 * side ffmpeg sends RTP to loopback UDP sockets, its SDP becomes a StreamDescription, and a
 * background thread forwards each datagram to whichever ServerStream is currently set. On the
 * player side a blocking TLS client gathers decrypted bytes in one buffer, from which both RTSP
 * answers and interleaved media frames are cut. A source must be started before its description
 * can be used to build a stream, and the stream is handed back to it afterwards. A self-signed
 * server certificate and a wait on GStreamer output complete the set.
 */
#include "internal/rtsp/server_testing.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>
#include <openssl/ec.h>
#include <openssl/ssl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/base/bytes.hpp"
#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/base/time.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/wait.hpp"


namespace orvane::rtsp::testing {

// Makes a fresh key and a self-signed certificate on each call, so no key files are needed on
// disk. The returned pointer frees the context with SSL_CTX_free.
std::shared_ptr<ssl_ctx_st> ServerTlsContext() {
  // The P-256 key serves twice: it is the certificate's public key and it signs that certificate.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from one hour ago (-3600 s) until one day ahead (86400 s), which leaves room for a small
  // clock difference at the start.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // The names cover both ways to reach the server, localhost and 127.0.0.1. X509_add_ext stores a
  // copy, so the extension is freed here.
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")) {
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after every field and extension is set, because the signature covers them; a
  // later change would invalidate it.
  X509_sign(x, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx, x);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to the certificate and key, so the local ones can go.
  X509_free(x);
  EVP_PKEY_free(key);
  return std::shared_ptr<ssl_ctx_st>(ctx, SSL_CTX_free);
}

namespace {

// Returns {descriptor, port}; on success the caller owns the descriptor and must close it.
Result<std::pair<int, int>> UdpSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ErrnoError("socket", "udp", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Asks for 4 MiB of receive buffer, so that packets can wait in the kernel while the reading
  // thread is late or not yet started.
  const int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::unexpected(ErrnoError("bind", "udp", errno));
  }
  // The bind used port 0, which lets the kernel choose a free port; getsockname reads back which
  // one it took.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return std::pair{fd, int(ntohs(a.sin_port))};
}

// Media sections of ffmpeg's SDP, made fit to describe again: port 0 and no
// connection line of their own.
Result<StreamDescription> DescriptionFromSdp(std::string_view sdp) {
  // Each "m=" line opens a new media, and the lines after it are added to that media until the
  // next "m=".
  StreamDescription d;
  StreamMedia* current = nullptr;
  while (!sdp.empty()) {
    const auto nl = sdp.find('\n');
    std::string line(TrimSpace(sdp.substr(0, nl)));
    sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
    if (line.starts_with("m=")) {
      // "m=video 5000 RTP/AVP 96" -> "m=video 0 RTP/AVP 96"
      const auto sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
      line = line.substr(0, sp1 + 1) + "0" + line.substr(sp2);
      current = &d.medias.emplace_back();
      // Stays 0 if the section has no usable rtpmap line, and ServerStream::New refuses a
      // description with a zero clock rate.
      current->clock_rate = 0;
    }
    // Lines before the first "m=" belong to the whole session and are dropped, as is every "c="
    // line.
    if (!current || line.starts_with("c=")) continue;
    if (line.starts_with("a=rtpmap:")) {
      const auto slash = line.find('/');
      // atoi stops at the first non-digit, so "a=rtpmap:97 MPEG4-GENERIC/48000/2" gives 48000 and
      // the channel count is ignored.
      if (slash != std::string::npos) current->clock_rate = std::atoi(line.c_str() + slash + 1);
    }
    current->sdp += line + "\r\n";
  }
  if (d.medias.empty()) return Fail("ffmpeg wrote no media description");
  return d;
}

}  // namespace

// Binds the sockets, starts ffmpeg towards them, polls for its SDP, and starts the forwarding
// thread last. On a failed return the unique_ptr destroys the half-built source, which closes the
// sockets opened so far.
Result<std::unique_ptr<FfmpegSource>> FfmpegSource::Start(Options options) {
  std::unique_ptr<FfmpegSource> src(new FfmpegSource());
  const int medias = options.audio ? 2 : 1;
  std::vector<int> ports;
  // Order matters: socket 0 gets video and socket 1 audio, the same order as the ffmpeg outputs
  // below. Loop passes the socket's index to Write as the media index, so it has to match the
  // order of the SDP sections.
  for (int i = 0; i < medias; ++i) {
    auto s = UdpSocket();
    if (!s) return std::unexpected(s.error());
    src->sockets_.push_back(s->first);
    ports.push_back(s->second);
  }
  char sdp_template[] = "/tmp/orvane-sdp-XXXXXX";
  // mkstemp creates the file and writes the unique name into the template. The file therefore
  // exists, empty, before ffmpeg runs, and the poll below has to judge its content instead of its
  // presence.
  const int sdp_fd = ::mkstemp(sdp_template);
  if (sdp_fd < 0) return std::unexpected(ErrnoError("mkstemp", sdp_template, errno));
  ::close(sdp_fd);
  const std::string sdp_path = sdp_template;
  // "-re" makes ffmpeg read its generated input at normal speed, as a live camera would deliver
  // it, instead of as fast as it can encode.
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                   fmt::format("testsrc=size={}:rate={}", options.size, options.fps)};
  if (options.audio) argv.insert(argv.end(), {"-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
  // "-g" equal to the frame rate gives a key frame at least once a second, which bounds how long a
  // new reader waits for a place to start.
  argv.insert(argv.end(), {"-map", "0:v", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                           "-pix_fmt", "yuv420p", "-g", std::to_string(options.fps)});
  // Equal minimum, maximum and target rates with a buffer of one second at that rate hold the
  // video at a constant bitrate. With an empty option the encoder chooses.
  if (!options.video_bitrate.empty())
    argv.insert(argv.end(), {"-b:v", options.video_bitrate, "-minrate", options.video_bitrate, "-maxrate",
                             options.video_bitrate, "-bufsize", options.video_bitrate, "-x264-params",
                             "nal-hrd=cbr:force-cfr=1"});
  // The rtp output format carries one stream each, so video and audio are separate outputs with
  // their own ports.
  argv.insert(argv.end(), {"-f", "rtp", "-pkt_size", "1200", fmt::format("rtp://127.0.0.1:{}", ports[0])});
  if (options.audio)
    argv.insert(argv.end(), {"-map", "1:a", "-c:a", "aac", "-b:a", "64k", "-f", "rtp", "-pkt_size", "1200",
                             fmt::format("rtp://127.0.0.1:{}", ports[1])});
  argv.insert(argv.end(), {"-sdp_file", sdp_path, "-y"});
  auto proc = orvane::testing::PeerProcess::Start(argv, kPlayerOptions);
  if (!proc) return std::unexpected(proc.error());
  src->ffmpeg_.emplace(std::move(*proc));
  // ffmpeg writes the SDP once every output has started.
  Result<StreamDescription> desc = Fail("no SDP from ffmpeg");
  // 200 rounds of 50 ms: about 10 s for ffmpeg to start.
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto text = ReadFile(sdp_path);
    // The file may be read while it is half written. It counts as complete only when the last
    // expected section is there (audio if enabled, else video) and the text ends with a newline.
    if (text && text->find("m=", text->find(options.audio ? "m=audio" : "m=video")) != std::string::npos &&
        text->ends_with("\n") && (!options.audio || text->find("m=audio") != std::string::npos)) {
      desc = DescriptionFromSdp(*text);
      if (desc) {
        src->sdp_text_ = *text;
        break;
      }
    }
    // Once ffmpeg has exited no SDP can follow, so the wait ends early. The check comes after the
    // read, so a file finished just before the exit is still used.
    if (src->ffmpeg_->Wait(std::chrono::milliseconds(0))) break;
  }
  ::unlink(sdp_path.c_str());
  // ffmpeg's own output is added to the error, since it usually names the cause.
  if (!desc) return Fail(fmt::format("{}: {}", desc.error().what(), src->ffmpeg_->Output()));
  desc->title = "Test source";
  src->description_ = std::move(*desc);
  // The thread keeps a raw pointer. That holds because the object stays at its heap address when
  // the unique_ptr is moved, and the destructor joins the thread.
  src->thread_ = std::jthread([s = src.get()] { s->Loop(); });
  return src;
}

// The thread is joined before the sockets are closed, so Loop never polls a closed descriptor. It
// notices stop_ within about 100 ms, its poll timeout.
FfmpegSource::~FfmpegSource() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ffmpeg_.reset();
  for (int fd : sockets_) ::close(fd);
}

// May be called while Loop runs. Until a stream is set, packets are read and counted but go
// nowhere; a null stream returns to that state.
void FfmpegSource::SetStream(std::shared_ptr<ServerStream> stream) {
  std::lock_guard lock(mu_);
  stream_ = std::move(stream);
}

void FfmpegSource::Loop() {
  std::vector<pollfd> fds;
  for (int fd : sockets_) fds.push_back({fd, POLLIN, 0});
  // Large enough for any UDP datagram, so none is cut short.
  std::vector<std::uint8_t> buf(65536);
  while (!stop_) {
    // The timeout lets the loop look at stop_ even when no packet arrives.
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      packets_++;
      bytes_ += static_cast<std::uint64_t>(n);
      std::shared_ptr<ServerStream> stream;
      {
        // Only the pointer is copied under the lock. Write then runs without it, so SetStream need
        // not wait for it, and the copy keeps the stream alive if it is replaced meanwhile.
        std::lock_guard lock(mu_);
        stream = stream_;
      }
      // A refused packet, for example after the stream was closed, is dropped on purpose: the
      // source keeps draining its sockets.
      if (stream) (void)stream->Write(i, {buf.data(), static_cast<std::size_t>(n)}, Now());
    }
  }
}

Result<std::unique_ptr<TestClient>> TestClient::Connect(const std::string& address, int receive_buffer_bytes) {
  const auto colon = address.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1)));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr);
  std::unique_ptr<TestClient> c(new TestClient());
  c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because the TCP window scale is agreed in the handshake. A small value
  // such as 4096 makes a client that does not read fill up soon.
  if (receive_buffer_bytes > 0)
    ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
  // Bounds each blocking receive to 10 s, so a silent server cannot hang the handshake for good.
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return std::unexpected(ErrnoError("connect", address, errno));
  // A client context does not verify the peer by default, which is why the self-signed test
  // certificate is accepted.
  c->ctx_ = SSL_CTX_new(TLS_client_method());
  c->ssl_ = SSL_new(c->ctx_);
  SSL_set_fd(c->ssl_, c->fd_);
  if (SSL_connect(c->ssl_) != 1) return Fail(fmt::format("TLS handshake with {} failed", address));
  return c;
}

TestClient::~TestClient() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

// Moves one batch of decrypted bytes to the end of in_. Returns the byte count, 0 when the
// connection has ended, or -1 when nothing came yet and the caller may try again.
int TestClient::Fill() {
  char buf[16384];
  // Bytes that OpenSSL has already decrypted are invisible to poll, so waiting on the socket while
  // some are pending could cost 200 ms for data already here.
  if (SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) == 0) return -1;
  }
  const int n = SSL_read(ssl_, buf, sizeof buf);
  if (n > 0) {
    in_.append(buf, static_cast<std::size_t>(n));
    return n;
  }
  const int err = SSL_get_error(ssl_, n);
  if (err == SSL_ERROR_ZERO_RETURN) return 0;
  if (err == SSL_ERROR_WANT_READ) return -1;
  return 0;  // reset or broken: the end as far as the test is concerned
}

// Removes one whole interleaved frame from the front of in_ and counts it by channel; otherwise
// leaves in_ untouched and returns false. A frame is '$', a channel byte, a two-byte big-endian
// length and the payload: length bytes 0x04 0xB0 mean 1200, so 1204 bytes must be present.
bool TestClient::TakeFrame(std::map<int, int>& counts) {
  if (in_.size() < 4 || in_[0] != '$') return false;
  const std::size_t len = (std::size_t(std::uint8_t(in_[2])) << 8) | std::uint8_t(in_[3]);
  if (in_.size() < 4 + len) return false;
  counts[std::uint8_t(in_[1])]++;
  in_.erase(0, 4 + len);
  return true;
}

// Sends one request and blocks until its answer is complete. Media frames that arrive ahead of the
// answer are thrown away, so they are missing from later ReadFrames counts.
Result<TestClient::Answer> TestClient::Send(const std::string& method, const std::string& url,
                                            const std::string& auth,
                                            std::vector<std::pair<std::string, std::string>> headers) {
  std::string req = fmt::format("{} {} RTSP/1.0\r\nCSeq: {}\r\n", method, url, ++cseq_);
  if (!auth.empty()) req += fmt::format("Authorization: Basic {}\r\n", Base64Encode(auth));
  for (const auto& [n, v] : headers) req += fmt::format("{}: {}\r\n", n, v);
  req += "\r\n";
  if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) return Fail("write request");
  std::map<int, int> skipped;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    while (TakeFrame(skipped)) {
    }
    const auto head_end = in_.find("\r\n\r\n");
    // A leading '$' here is a frame still incomplete. Its payload could contain the blank-line
    // pattern by chance, so no answer is looked for until the frame is gone.
    if ((in_.empty() || in_[0] != '$') && head_end != std::string::npos) {
      Answer a;
      std::string_view head(in_.data(), head_end);
      const auto first_end = head.find("\r\n");
      std::string_view first = head.substr(0, first_end);
      // Takes the number after the first space: "RTSP/1.0 200 OK" gives 200.
      a.status = std::atoi(std::string(first.substr(first.find(' ') + 1)).c_str());
      head = first_end == std::string_view::npos ? std::string_view() : head.substr(first_end + 2);
      while (!head.empty()) {
        const auto nl = head.find("\r\n");
        std::string_view line = head.substr(0, nl);
        head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 2);
        const auto colon = line.find(':');
        a.headers.Add(std::string(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
      }
      // An answer without Content-Length has no body.
      const std::size_t body_len = std::atoi(std::string(a.headers.Get("Content-Length").value_or("0")).c_str());
      while (in_.size() < head_end + 4 + body_len) {
        if (Fill() == 0) return Fail("connection closed in a body");
      }
      a.body = in_.substr(head_end + 4, body_len);
      // Removes exactly this answer; bytes behind it, such as the first media frames after PLAY,
      // stay for the next read.
      in_.erase(0, head_end + 4 + body_len);
      if (a.headers.Get("CSeq") != std::to_string(cseq_)) return Fail("answer with another CSeq");
      return a;
    }
    const int n = Fill();
    if (n == 0) return Fail("connection closed");
    if (std::chrono::steady_clock::now() > end) return Fail("no answer within 20 s");
  }
}

// Runs DESCRIBE, one SETUP for each media, then PLAY, and returns the session id. Any status other
// than 200 ends it with an error.
Result<std::string> TestClient::Play(const std::string& url, const std::string& auth) {
  ORVANE_TRY_ASSIGN(Answer d, Send("DESCRIBE", url, auth));
  if (d.status != 200) return Fail(fmt::format("DESCRIBE answered {}", d.status));
  int medias = 0;
  for (std::size_t at = d.body.find("m="); at != std::string::npos; at = d.body.find("\nm=", at + 1)) ++medias;
  std::string session;
  for (int i = 0; i < medias; ++i) {
    // Media i gets channels 2i for RTP and 2i+1 for RTCP, so a second media uses 2-3. Tests that
    // read count [0] rely on this.
    std::vector<std::pair<std::string, std::string>> h = {
        {"Transport", fmt::format("RTP/AVP/TCP;unicast;interleaved={}-{}", 2 * i, 2 * i + 1)}};
    // The first SETUP creates the session; the later ones name it, so that all medias join the
    // same one.
    if (!session.empty()) h.emplace_back("Session", session);
    ORVANE_TRY_ASSIGN(Answer s, Send("SETUP", fmt::format("{}/trackID={}", url, i), auth, h));
    if (s.status != 200) return Fail(fmt::format("SETUP answered {}", s.status));
    std::string_view sv = s.headers.Get("Session").value_or("");
    // Drops parameters after the id: "abc;timeout=60" becomes "abc".
    session = std::string(sv.substr(0, sv.find(';')));
  }
  ORVANE_TRY_ASSIGN(Answer p, Send("PLAY", url, auth, {{"Session", session}}));
  if (p.status != 200) return Fail(fmt::format("PLAY answered {}", p.status));
  return session;
}

// Repeats the request without reading any answer until max_bytes is reached or a write fails, and
// returns the bytes of the requests written in full. Both the ignored SIGPIPE, which applies to
// the whole process, and the send timeout remain in force afterwards.
std::size_t TestClient::Flood(const std::string& request, std::size_t max_bytes, std::chrono::milliseconds stall) {
  ::signal(SIGPIPE, SIG_IGN);  // the server may close first: a failed write, not the end of the test
  // A write that finds the socket full for `stall` fails with a time-out.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(stall).count();
  // Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{.tv_sec = static_cast<time_t>(us / 1'000'000), .tv_usec = static_cast<suseconds_t>(us % 1'000'000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  while (sent < max_bytes && SSL_write(ssl_, request.data(), static_cast<int>(request.size())) > 0)
    sent += request.size();
  return sent;
}

// Counts frames by channel for about the given time; the last Fill may run over it. Frames that
// this last Fill brought in remain in in_ and are counted by the next call, so adding up
// successive calls loses none.
std::map<int, int> TestClient::ReadFrames(std::chrono::milliseconds duration) {
  std::map<int, int> counts;
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    while (TakeFrame(counts)) {
    }
    if (Fill() == 0) break;
  }
  return counts;
}

// Returns an empty string if the peer sent no certificate or it could not be encoded.
std::string TestClient::PeerCertificateDer() const {
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (!cert) return "";
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free after
  // the copy.
  const int n = i2d_X509(cert, &der);
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)) : "";
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// The end of a connection shows only after the data before it has been read, so this keeps reading
// and discards frames on the way. Returns false if the connection is still open at the timeout.
bool TestClient::WaitClosed(std::chrono::milliseconds timeout) {
  std::map<int, int> ignored;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    while (TakeFrame(ignored)) {
    }
    if (Fill() == 0) return true;
  }
  return false;
}

// Returns when both sinks have received data, when an error is printed, or at the limit. The
// result does not say which, so the caller has to check the returned output.
std::string WaitForSinks(const orvane::testing::PeerProcess& gst, std::chrono::milliseconds limit) {
  orvane::testing::WaitUntil(
      [&] {
        const std::string o = gst.Output();
        return o.find("ERROR") != std::string::npos ||
               (o.find("/GstFakeSink:video: last-message = chain") != std::string::npos &&
                o.find("/GstFakeSink:audio: last-message = chain") != std::string::npos);
      },
      limit);
  return gst.Output();
}

}  // namespace orvane::rtsp::testing
