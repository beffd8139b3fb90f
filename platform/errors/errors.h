#pragma once
// Errors as values, with the semantics the rest of the code relies on:
//
//  * A sentinel (errors::New) has a fixed text and is compared by identity:
//    two sentinels with the same text are different errors.
//  * A typed error is a subclass of Node that carries data; it can declare that
//    it "is" a sentinel (override Matches), so callers test for the sentinel
//    and, when they need the data, use As<T>.
//  * Wrap/Wrapf add context in the "context: cause" form and keep the cause
//    reachable; Join combines several errors, its text one per line.
//  * Is and As walk the whole chain (depth first, through joins).
//
// Error is also the exception type: failures are thrown as Error and caught
// by value or reference. A default-constructed Error is "no error".
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace kestrune::platform::errors {

class Error;

// The behaviour behind an Error. Subclass it for typed errors.
class Node {
 public:
  virtual ~Node() = default;
  virtual std::string Message() const = 0;
  // Errors directly wrapped by this one (none, one, or several for a join).
  virtual std::vector<Error> Unwrap() const;
  // Whether this error should be treated as equal to target (besides identity).
  virtual bool Matches(const Error& target) const;
};

class Error : public std::exception {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const Node> node);

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // The full text of the error (empty for no error).
  const std::string& Text() const;
  const char* what() const noexcept override;

  const Node* node() const { return node_.get(); }
  const std::shared_ptr<const Node>& shared_node() const { return node_; }

  // Identity: the same error value (not a textual comparison).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const Node> node_;
  std::shared_ptr<const std::string> text_;
};

// A new sentinel error with a fixed text.
Error New(std::string text);

// "context: cause", unwrapping to cause. A nil cause gives a nil error.
Error Wrap(std::string_view context, const Error& cause);

// An error with the exact text given that unwraps to cause; for the
// "%s ... %w ..." forms where the cause's text is not at the end. The text
// must already contain the cause's text where the format puts it.
Error WithText(std::string text, const Error& cause);

// Two causes (Go's "%w ... %w"): text given, unwraps to both.
Error WithText(std::string text, const Error& first, const Error& second);

// Joins the non-nil errors; nil when there are none. Text is one line each.
Error Join(const std::vector<Error>& errs);

// Whether err or any error in its chain is target or matches it.
bool Is(const Error& err, const Error& target);

// The first error in err's chain whose node is a T, or nullptr.
template <typename T>
const T* As(const Error& err);

// Builds a typed error.
template <typename T, typename... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// Thrown to unwind a call that is to start over elsewhere, not to report a
// failure (sched::WouldWait): nothing turns it into an Error.
class Unwind {
 public:
  virtual ~Unwind() = default;
};

// Converts any exception in flight into an Error: an Error as it is, another
// std::exception as a new error with its what() text. Use inside a catch-all.
// An Unwind is thrown on instead.
Error FromCurrentException();

// The Error a caught exception stands for: an Error as it is, another
// std::exception as a new error with its what() text. For a
// `catch (const std::exception& e)`, which an Unwind (no std::exception)
// passes by construction.
Error From(const std::exception& e);

namespace detail {
// Visits err and its causes depth first until visit returns true; reports whether it did.
bool Walk(const Error& err, bool (*visit)(const Error&, void*), void* ctx);
}  // namespace detail

template <typename T>
const T* As(const Error& err) {
  const T* found = nullptr;
  detail::Walk(
      err,
      [](const Error& e, void* ctx) {
        if (auto* p = dynamic_cast<const T*>(e.node())) {
          *static_cast<const T**>(ctx) = p;
          return true;
        }
        return false;
      },
      &found);
  return found;
}

}  // namespace kestrune::platform::errors
