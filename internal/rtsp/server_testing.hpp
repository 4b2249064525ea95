// Test helpers for the RTSP server and the programs built on it: a
// self-signed certificate, waiting for a GStreamer player, and a live source
// made by ffmpeg that feeds a ServerStream. Test-only (linked by tests
// and benchmarks, never by the program).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/rtsp/server.hpp"
#include "internal/testing/process.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace orvane::rtsp::testing {

// Server TLS settings with a new EC P-256 key and a self-signed certificate
// for "localhost" and 127.0.0.1.
std::shared_ptr<ssl_ctx_st> ServerTlsContext();

// How the tests run players and sources: both outputs collected, no input.
inline const orvane::testing::PeerOptions kPlayerOptions{.collect = orvane::testing::PeerOptions::Collect::kBoth,
                                                         .input = orvane::testing::PeerOptions::Stdin::kNull};

// Waits up to `limit` until a `gst-launch-1.0 -v` pipeline ending in fakesinks
// named "video" and "audio" has passed data to both (or printed an error);
// then its output.
std::string WaitForSinks(const orvane::testing::PeerProcess& gst, std::chrono::milliseconds limit);

// A live source: ffmpeg encodes a test picture (H.264) and a tone (AAC) in
// real time and sends RTP to two local UDP ports; a thread reads them and
// writes each packet to the stream. The description comes from ffmpeg's SDP.
class FfmpegSource {
 public:
  struct Options {
    std::string size = "320x240";
    int fps = 25;
    std::string video_bitrate;  // e.g. "4M"; empty: the encoder's default
    bool audio = true;
  };
  [[nodiscard]] static Result<std::unique_ptr<FfmpegSource>> Start(Options options);
  ~FfmpegSource();
  const StreamDescription& Description() const { return description_; }
  const std::string& SdpText() const { return sdp_text_; }  // as ffmpeg wrote it
  // Where the packets go; set and replaced at any time (null: dropped).
  void SetStream(std::shared_ptr<ServerStream> stream);
  std::uint64_t Packets() const { return packets_.load(); }
  std::uint64_t Bytes() const { return bytes_.load(); }

 private:
  FfmpegSource() = default;
  void Loop();
  StreamDescription description_;
  std::string sdp_text_;
  std::optional<orvane::testing::PeerProcess> ffmpeg_;
  std::vector<int> sockets_;
  std::mutex mu_;
  std::shared_ptr<ServerStream> stream_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> packets_{0}, bytes_{0};
  std::jthread thread_;
};

// A bare RTSP-over-TLS client that checks answers exactly and can stop
// reading on purpose. Blocking, with a timeout on every read; not thread-safe.
class TestClient {
 public:
  struct Answer {
    int status = 0;
    Headers headers;
    std::string body;
  };
  // `receive_buffer_bytes` above 0 shrinks the socket's receive buffer.
  [[nodiscard]] static Result<std::unique_ptr<TestClient>> Connect(const std::string& address,
                                                                   int receive_buffer_bytes = 0);
  ~TestClient();
  // Sends a request (CSeq added; `auth` "user:password" as Basic when not
  // empty) and reads its answer, skipping interleaved frames before it.
  [[nodiscard]] Result<Answer> Send(const std::string& method, const std::string& url, const std::string& auth,
                                    std::vector<std::pair<std::string, std::string>> headers = {});
  // DESCRIBE, SETUP of every media, PLAY; the session id.
  [[nodiscard]] Result<std::string> Play(const std::string& url, const std::string& auth);
  // Reads interleaved frames for `duration` (or until the server closes);
  // frames per channel.
  std::map<int, int> ReadFrames(std::chrono::milliseconds duration);
  // Sends `request` again and again without reading any answer, until
  // `max_bytes` went out or no byte could be written for `stall` (the server
  // stopped reading, or closed); the bytes sent.
  std::size_t Flood(const std::string& request, std::size_t max_bytes, std::chrono::milliseconds stall);
  // The server's certificate (DER), as presented in the handshake.
  std::string PeerCertificateDer() const;
  // True when the server closed the connection within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  TestClient() = default;
  int Fill();  // reads more input: bytes read, 0 at the end, -1 on timeout or error
  bool TakeFrame(std::map<int, int>& counts);
  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  ssl_ctx_st* ctx_ = nullptr;
  std::string in_;
  int cseq_ = 0;
};

}  // namespace orvane::rtsp::testing
