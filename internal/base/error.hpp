// Errors as values. An Error is a shared, immutable chain: a message and an
// optional wrapped cause. Sentinels are compared by identity along the chain
// (Is), never by text, so wrapping never breaks a caller's test.
//
//   inline const Error ErrNotFound = NewError("not found");
//   Status s = Wrap(ErrNotFound, "camera \"door\"");   // "camera \"door\": not found"
//   if (Is(s.error(), ErrNotFound)) ...
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvane {

class Error {
 public:
  Error();  // an error with an empty text; prefer NewError
  // The full text: every prefix and the cause, joined by ": ".
  const std::string& what() const { return node_->text; }
  // The error this one wraps, or nullptr for a leaf.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

 private:
  struct Node {
    std::string text;
    std::unique_ptr<Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;

  friend Error NewError(std::string text);
  friend Error Wrap(const Error& cause, std::string_view prefix);
  friend Error WrapAs(const Error& cause, std::string text);
  friend bool Is(const Error& err, const Error& target);
};

// A value or the Error that kept it from being made. Must be used: a dropped
// Result or Status is a failure nobody heard of, so the compiler warns.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
// Success, or the Error that kept an operation from succeeding.
class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status() = default;
  Status(const std::expected<void, Error>& e) : std::expected<void, Error>(e) {}
  Status(std::expected<void, Error>&& e) : std::expected<void, Error>(std::move(e)) {}
};

// A leaf error: a sentinel or a one-off failure.
Error NewError(std::string text);
// "prefix: cause", keeping the cause testable with Is.
Error Wrap(const Error& cause, std::string_view prefix);
// An error whose whole text is `text` but which still wraps `cause` (Is sees it).
Error WrapAs(const Error& cause, std::string text);
// True when `target` is `err` or anything it wraps (identity, not text).
bool Is(const Error& err, const Error& target);

// Shorthands for returning failures.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(NewError(std::move(text))); }
inline std::unexpected<Error> Fail(const Error& cause, std::string_view prefix) {
  return std::unexpected(Wrap(cause, prefix));
}

}  // namespace orvane

// ORVANE_TRY(status_expr): returns the failure of a Status or Result from the
// enclosing function. ORVANE_TRY_ASSIGN(lhs, result_expr): unwraps a Result into lhs.
#define ORVANE_CONCAT_INNER_(a, b) a##b
#define ORVANE_CONCAT_(a, b) ORVANE_CONCAT_INNER_(a, b)
#define ORVANE_TRY(expr)                                                   \
  do {                                                                     \
    if (auto orvane_try_r_ = (expr); !orvane_try_r_)                       \
      return std::unexpected(std::move(orvane_try_r_).error());            \
  } while (0)
#define ORVANE_TRY_ASSIGN(lhs, expr) ORVANE_TRY_ASSIGN_IMPL_(ORVANE_CONCAT_(orvane_try_v_, __LINE__), lhs, expr)
#define ORVANE_TRY_ASSIGN_IMPL_(tmp, lhs, expr)                            \
  auto tmp = (expr);                                                       \
  if (!tmp) return std::unexpected(std::move(tmp).error());                \
  lhs = std::move(*tmp)
