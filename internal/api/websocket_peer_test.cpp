// The WebSocket framing against a client of another make (the `ws` npm
// package) over the real HTTPS server and TLS.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "internal/api/http_server.hpp"
#include "internal/api/websocket.hpp"
#include "internal/base/address.hpp"
#include "internal/base/exec.hpp"
#include "internal/net/listener.hpp"
#include "internal/net/runtime.hpp"
#include "internal/tlsutil/certificate.hpp"
#include "internal/tlsutil/config.hpp"
#include "internal/tlsutil/current.hpp"
#include "internal/tlsutil/peer_testing.hpp"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;

// The client script's whole output is compared, so the expected text also fixes the order of
// events, from the pong to the final close 1009 caused by the read limit of 1 MiB set in the
// handler.
TEST(WebSocketPeer, NodeWsClientOverTls) {
  const char* src = std::getenv("ORVANE_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string client = std::string(src) + "/tests/web/ws_echo_client.mjs";
  if (!std::filesystem::exists(std::string(src) + "/tests/web/node_modules/ws"))
    GTEST_SKIP() << "the ws package is not installed (scripts/deps)";
  // Writing to a connection the client has already closed would otherwise raise SIGPIPE and end
  // the test process.
  std::signal(SIGPIPE, SIG_IGN);
  tlsutil::peer::TempDir dir;
  auto cert = tlsutil::Load("", "", dir.path(), {"localhost"});
  ASSERT_TRUE(cert) << cert.error().what();
  tlsutil::Current current(std::move(*cert));
  auto tls = tlsutil::ServerConfig(current);
  ASSERT_TRUE(tls);
  std::shared_ptr<ssl_ctx_st> ctx(tls->release(), tlsutil::SslCtxFree{});

  // Echoes what kind of message came and its size (binary) or text.
  HttpHandler echo = [](ResponseWriter& w, Request& r) {
    if (!ws::CheckHandshake(r)) return w.WriteHeader(400);
    auto conn = ws::Accept(w, r);
    if (!conn) return;
    (*conn)->SetReadLimit(1 << 20);
    for (;;) {
      auto m = (*conn)->ReadMessage();
      if (!m) return;
      const std::string reply = m->binary ? "binary:" + std::to_string(m->data.size()) : "text:" + m->data;
      if (!(*conn)->WriteText(reply)) return;
    }
  };
  net::Runtime runtime;
  // Port 0 lets the system pick a free port; the URL below takes the real one from Addr().
  auto ln = net::ListenSwap("127.0.0.1:0");
  ASSERT_TRUE(ln);
  net::TlsOrRedirect front(runtime, **ln);
  HttpServer https(runtime, ctx, echo);
  https.ErrorLog = [](std::string_view) {};
  // Serve runs on its own thread while this one waits for the client. It uses https and front by
  // reference, so it has to be joined before they go out of scope.
  auto serving = std::async(std::launch::async, [&] { return https.Serve(front); });
  const std::string url = "wss://127.0.0.1:" + SplitHostPort((*ln)->Addr())->port + "/echo";

  auto run = tlsutil::peer::RunCommand({"node", client, url});
  EXPECT_EQ(run.output,
            "open\npong are you there\nmessage text:hi\nmessage binary:3000\nmessage text:hello\nclose 1009\n")
      << run.output;
  (void)https.Shutdown(2s);
  (void)serving.get();
  // Stopped last, after Shutdown and the join, because the server and the front were both built on
  // this runtime.
  runtime.Stop();
}

}  // namespace
}  // namespace orvane::api
