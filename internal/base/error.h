#pragma once
// Errors are values. An Error is a message with an optional wrapped cause.
// Fixed error values (declared once, e.g. `inline const Error ErrNotFound =
// Error::Fixed("store: not found")`) keep their identity when wrapped, so a
// caller can ask `err.Is(ErrNotFound)` after any number of "context: %w" layers.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarlex::base {

class Error {
 public:
  // A fresh error with its own identity (compares equal only to copies of itself).
  static Error New(std::string message);
  // Alias of New for fixed values declared at namespace scope.
  static Error Fixed(std::string message) { return New(std::move(message)); }
  // An error whose text is `message` and whose cause (for Is/Unwrap) is `cause`.
  // The message normally already contains the cause's text ("store block: <cause>").
  static Error Wrap(std::string message, const Error& cause);
  // Like Wrap, with an integer attached to this layer (a ban score, a status
  // code) that callers read back with Code while walking the chain.
  static Error WrapWithCode(std::string message, const Error& cause, int64_t code);

  const std::string& Message() const;
  // Same as Message(); lets Error print through %s and %v.
  const std::string& String() const { return Message(); }
  // True when this error or any error in its cause chain is `target` itself.
  bool Is(const Error& target) const;
  // The wrapped cause, or nullptr.
  const Error* Unwrap() const;
  // The integer attached to this layer by WrapWithCode, if any.
  std::optional<int64_t> Code() const;

  // Identity comparison of the outermost value.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected<Error>(e); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}
inline Status Ok() { return {}; }

// Writes the message to standard error and aborts: for broken invariants that
// must stop the program.
[[noreturn]] void Panic(std::string_view message);

}  // namespace quarlex::base
