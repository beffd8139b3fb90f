#pragma once
// Request context, passed explicitly: cancellation (the client went away, the
// server is stopping, a deadline passed) and request-scoped values (audit
// origin, caller, current user). A Context is a cheap handle; copies share
// state. Values are keyed by type: WithValue<Key>(ctx, v) / Value<Key>(ctx).
#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>
#include <vector>

#include "platform/errors/errors.h"

namespace kestrune::platform::context {

// Err() of a cancelled context.
extern const errors::Error ErrCanceled;          // "context canceled"
extern const errors::Error ErrDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct State;
struct ValueNode;
}  // namespace detail

class Context {
 public:
  // A context that is never cancelled and holds no values.
  Context();

  // Nil while the context is live; ErrCanceled or ErrDeadlineExceeded after.
  errors::Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // Throws Err() when the context is done.
  void ThrowIfDone() const;
  // Waits up to d or until the context is done; returns true when done.
  bool WaitFor(std::chrono::nanoseconds d) const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Registers f to run once when the context is done (at once if it already
  // is). Callbacks run on the thread that ends the context; keep them short.
  void OnDone(std::function<void()> f) const;
  // Like OnDone, for a callback wanted only for a while (one statement, one
  // wait): Unwatch withdraws it, so contexts that live long do not collect
  // callbacks. Returns 0 when f ran at once.
  uint64_t Watch(std::function<void()> f) const;
  void Unwatch(uint64_t id) const;

  template <typename Key>
  const typename Key::type* Value() const;

  // Internals used by the free functions below.
  Context(std::shared_ptr<detail::State> state, std::shared_ptr<const detail::ValueNode> values);
  const std::shared_ptr<detail::State>& state() const { return state_; }
  const std::shared_ptr<const detail::ValueNode>& values() const { return values_; }

 private:
  const std::any* Lookup(std::type_index key) const;
  std::shared_ptr<detail::State> state_;
  std::shared_ptr<const detail::ValueNode> values_;
};

Context Background();

class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::State> s) : state_(std::move(s)) {}
  void operator()() const;

 private:
  std::shared_ptr<detail::State> state_;
};

struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

// A child that is done when the parent is, or when cancel is called.
WithCancelResult WithCancel(const Context& parent);
// A child that is also done once the deadline passes.
WithCancelResult WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// A child that keeps the parent's values but is never cancelled by it (for
// work that must finish after the request ends).
Context WithoutCancel(const Context& parent);

namespace detail {
struct ValueNode {
  std::type_index key;
  std::any value;
  std::shared_ptr<const ValueNode> parent;
};
}  // namespace detail

// Key types declare `using type = T;`.
template <typename Key>
Context WithValue(const Context& parent, typename Key::type value) {
  auto node = std::make_shared<const detail::ValueNode>(
      detail::ValueNode{std::type_index(typeid(Key)), std::any(std::move(value)), parent.values()});
  return Context(parent.state(), std::move(node));
}

template <typename Key>
const typename Key::type* Context::Value() const {
  const std::any* v = Lookup(std::type_index(typeid(Key)));
  if (!v) return nullptr;
  return std::any_cast<typename Key::type>(v);
}

}  // namespace kestrune::platform::context
