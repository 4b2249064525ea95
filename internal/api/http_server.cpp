#include "internal/api/http_server.hpp"

#include "internal/net/listener.hpp"
#include "internal/net/runtime.hpp"

namespace orvane::api {

struct HttpServer::Impl {
  net::Runtime& runtime;
  std::shared_ptr<ssl_ctx_st> tls;
  HttpHandler handler;
  Options options;
};

HttpServer::HttpServer(net::Runtime& runtime, std::shared_ptr<ssl_ctx_st> tls, HttpHandler handler, Options options)
    : impl_(std::make_shared<Impl>(Impl{runtime, std::move(tls), std::move(handler), options})) {}
HttpServer::~HttpServer() = default;
Status HttpServer::Serve(net::Listener&) { return Fail(ErrServerClosed); }
Status HttpServer::Shutdown(std::chrono::nanoseconds) { return {}; }
std::size_t HttpServer::ConnectionCount() const { return 0; }

}  // namespace orvane::api
