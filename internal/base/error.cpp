/*
 * Builds errors as immutable nodes linked by cause, where each node stores its complete text and
 * copies share the node, which is what gives an error its identity.
 */
#include "internal/base/error.hpp"

namespace orvane {

Error::Error() : node_(std::make_shared<const Node>()) {}

Error NewError(std::string text) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), nullptr}));
}

Error WrapAs(const Error& cause, std::string text) {
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::move(text), std::make_unique<Error>(cause)}));
}

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string text;
  // cause.what() already contains the deeper prefixes, so one level is added; the 2 is room for ":
  // ".
  text.reserve(prefix.size() + 2 + cause.what().size());
  text.append(prefix).append(": ").append(cause.what());
  return WrapAs(cause, std::move(text));
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace orvane
