// The update feed's HTTP client: a GET over HTTPS (or plain HTTP) that
// checks the certificate chain and host name like any public web client,
// follows redirects, and hands out the body as a byte stream. Unlike the
// camera clients, whose peers sign their own certificates, the feed is a
// public service: a certificate for another host is refused.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "internal/base/bufio.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace orvane::update {

struct FeedRequest {
  std::string url;
  std::string range;      // the "Range" header's value; empty: none
  Duration timeout{};     // for the whole exchange, the body included; zero: the context's only
  int max_redirects = 10;
};

// One answer. Read gives the body (chunked encoding undone) and 0 at its
// end; a connection that ends before the body does is an error. The
// connection closes when the object goes. Not thread-safe.
class FeedResponse final : public ByteSource {
 public:
  ~FeedResponse() override;
  int status = 0;
  std::string status_text;  // the status line's code and reason: "404 Not Found"
  std::string url;          // after redirects
  orvane::Result<std::size_t> Read(std::span<char> buf) override;

 private:
  struct State;
  explicit FeedResponse(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend orvane::Result<std::unique_ptr<FeedResponse>> FeedGet(const Context& ctx, const FeedRequest& request);
};

// Sends the request and reads the answer's header, following redirects
// (301, 302, 303, 307, 308). Transport failures are returned as
// "Get %q: %v" with the address and the cause.
[[nodiscard]] orvane::Result<std::unique_ptr<FeedResponse>> FeedGet(const Context& ctx, const FeedRequest& request);

}  // namespace orvane::update
