/*
 * An Error is a handle to an immutable, shared node, and its identity is that node's address.
 * Copies share the node, while wrapping makes a new node that holds a handle to the cause, which
 * keeps the whole chain alive for Is and Unwrap to walk.
 */
#include "internal/base/error.h"

namespace quarlex::base {

struct Error::Node {
  std::string message;
  std::shared_ptr<const Error> cause;
  std::optional<int64_t> code;
};

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, std::nullopt}));
}

Error Error::Wrap(std::string message, const Error& cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::make_shared<const Error>(cause), std::nullopt}));
}

Error Error::WrapWithCode(std::string message, const Error& cause, int64_t code) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::make_shared<const Error>(cause), code}));
}

std::optional<int64_t> Error::Code() const { return node_ ? node_->code : std::nullopt; }

const std::string& Error::Message() const {
  // A moved-from Error has a null node_; the static string gives the returned reference something
  // that outlives the call.
  static const std::string empty;
  return node_ ? node_->message : empty;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

const Error* Error::Unwrap() const { return node_ && node_->cause ? node_->cause.get() : nullptr; }

void Panic(std::string_view message) {
  // The view need not be null-terminated, so its length is passed explicitly.
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quarlex::base
