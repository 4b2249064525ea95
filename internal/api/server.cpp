#include "internal/api/server.hpp"

namespace orvane::api {

struct Server::Impl {};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

HttpHandler Server::Handler() {
  started_ = Now();
  return [](ResponseWriter& w, Request&) { w.WriteHeader(404); };
}

}  // namespace orvane::api
