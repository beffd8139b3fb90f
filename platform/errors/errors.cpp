/*
 * Implements errors as shared, read-only nodes: an Error points to its Node and keeps the node's
 * text. New, Wrap, WithText and Join build the nodes, and Is and As search the tree that Unwrap
 * exposes, through detail::Walk. An Error without a node means no error. From and
 * FromCurrentException bring other exceptions into this form.
 */
#include "platform/errors/errors.h"

namespace kestrune::platform::errors {

// By default a node is a leaf, where a walk goes no deeper.
std::vector<Error> Node::Unwrap() const { return {}; }
// By default only identity makes an error equal to a target.
bool Node::Matches(const Error&) const { return false; }

namespace {

class TextNode : public Node {
 public:
  explicit TextNode(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// Serves both Wrap and WithText. The caller composes the full text, so the causes matter only for
// walking the chain.
class WrapNode : public Node {
 public:
  WrapNode(std::string text, std::vector<Error> causes) : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Unwrap() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

class JoinNode : public Node {
 public:
  explicit JoinNode(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Text();
    }
    return out;
  }
  std::vector<Error> Unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

// A local static gives Text something to return by reference for a nil Error, even while other
// files' statics are being initialised.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}

// Visits err before its causes and the causes from left to right, stopping at the first hit. The
// depth limit bounds the recursion; anything nested deeper than 100 levels counts as not found.
bool WalkImpl(const Error& err, bool (*visit)(const Error&, void*), void* ctx, int depth) {
  if (!err || depth > 100) return false;
  if (visit(err, ctx)) return true;
  for (const auto& cause : err.node()->Unwrap()) {
    if (WalkImpl(cause, visit, ctx, depth + 1)) return true;
  }
  return false;
}

}  // namespace

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {
  // Message runs once, here, and copies of the Error share the result. That lets what() return a
  // pointer without building a string, and it means later changes in a node would not show in the
  // text.
  if (node_) text_ = std::make_shared<const std::string>(node_->Message());
}

const std::string& Error::Text() const { return text_ ? *text_ : EmptyText(); }

const char* Error::what() const noexcept { return Text().c_str(); }

Error New(std::string text) { return Error(std::make_shared<const TextNode>(std::move(text))); }

Error Wrap(std::string_view context, const Error& cause) {
  if (!cause) return Error();
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return Error(std::make_shared<const WrapNode>(std::move(text), std::vector<Error>{cause}));
}

Error WithText(std::string text, const Error& cause) {
  std::vector<Error> causes;
  // A nil cause is left out but the result is still an error, unlike with Wrap.
  if (cause) causes.push_back(cause);
  return Error(std::make_shared<const WrapNode>(std::move(text), std::move(causes)));
}

Error WithText(std::string text, const Error& first, const Error& second) {
  std::vector<Error> causes;
  if (first) causes.push_back(first);
  if (second) causes.push_back(second);
  return Error(std::make_shared<const WrapNode>(std::move(text), std::move(causes)));
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  for (const auto& e : errs) {
    if (e) kept.push_back(e);
  }
  if (kept.empty()) return Error();
  return Error(std::make_shared<const JoinNode>(std::move(kept)));
}

bool Is(const Error& err, const Error& target) {
  // Nil equals only nil. Returning here also guarantees that the walk below starts from a real
  // node.
  if (!err || !target) return err == target;
  return detail::Walk(
      err,
      [](const Error& e, void* t) {
        // The visitor is a plain function pointer and cannot capture, so the target comes in
        // through the void pointer and is only read.
        return e == *static_cast<const Error*>(t) || e.node()->Matches(*static_cast<const Error*>(t));
      },
      const_cast<Error*>(&target));
}

Error FromCurrentException() {
  try {
    // Rethrows the exception being handled so that the clauses below can sort it by type. With
    // none in flight this would end the program.
    throw;
  } catch (const Unwind&) {
    // Unwind is no std::exception, so without this clause it would end up in the catch-all and
    // become an ordinary error.
    throw;
  } catch (const Error& e) {
    // Must come before the std::exception clause: Error derives from it, and going through New
    // would keep the text but lose the node that Is and As look for.
    return e;
  } catch (const std::exception& e) {
    return New(e.what());
  } catch (...) {
    // The converter itself: what is no std::exception has no text to give.
    return New("unknown error");
  }
}

Error From(const std::exception& e) {
  // The cast recovers an Error caught through its base class, with its node and so its identity
  // and causes.
  if (const auto* err = dynamic_cast<const Error*>(&e)) return *err;
  return New(e.what());
}

namespace detail {
bool Walk(const Error& err, bool (*visit)(const Error&, void*), void* ctx) { return WalkImpl(err, visit, ctx, 0); }
}  // namespace detail

}  // namespace kestrune::platform::errors
