// RTSP/1.0 messages (RFC 2326 section 6, 7): header lists, requests as the
// client writes them, responses and server requests as cameras send them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace orvane::rtsp {

// Header fields in their order; names compared without regard to case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  void Add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
  // Continues the last field's value (an obsolete folded header line).
  void AppendToLast(std::string_view more) {
    if (!fields_.empty()) fields_.back().value.append(" ").append(more);
  }
  // The first field of that name.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> GetAll(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// A response, or a request the server sent on the connection (RFC 2326 allows
// both directions); `status` is 0 for a request.
struct Message {
  int status = 0;
  std::string reason;
  std::string method;  // requests only
  std::string uri;     // requests only
  Headers headers;
  std::string body;

  // The Content-Length header; 0 when absent. Errors for a bad number or one past `max`.
  [[nodiscard]] Result<std::size_t> ContentLength(std::size_t max) const;
  // The CSeq header as a number; -1 when absent or not a number.
  int CSeq() const;
};

// Parses the start line and headers of a message, the text up to and
// including the blank line (CRLF or bare LF line ends, folded lines joined).
[[nodiscard]] Result<Message> ParseHead(std::string_view head);

// "METHOD uri RTSP/1.0" with the headers in order, then the body.
std::string FormatRequest(std::string_view method, std::string_view uri, const Headers& headers,
                          std::string_view body = {});

// The fields of a Session header: "id;timeout=60". timeout_s is 0 when not given.
struct SessionHeader {
  std::string id;
  int timeout_s = 0;
};
[[nodiscard]] Result<SessionHeader> ParseSessionHeader(std::string_view value);

// The interleaved channels of a Transport header ("...;interleaved=2-3");
// nullopt when it has none.
struct Channels {
  int rtp = 0;
  int rtcp = 1;
};
[[nodiscard]] Result<std::optional<Channels>> ParseInterleaved(std::string_view transport);

// The methods of a Public header, upper case.
std::vector<std::string> ParsePublic(std::string_view value);

}  // namespace orvane::rtsp
