/*
 * Parses a body fragment with Gumbo and lets callers walk the resulting tree through small Node
 * handles. Parse puts the Arena and the parser's output into one heap-allocated Impl; First gives
 * the way in, and FirstChild and NextSibling lead on from there. Handles are bare pointers into
 * memory the Arena frees with its Fragment. Node's accessors read through that pointer at once, so
 * test a handle for "no node" before calling them.
 */
#include "platform/html/html.h"

#include <gumbo.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/errors/errors.h"

namespace kestrune::platform::html {

namespace {

const GumboNode* asNode(const void* p) { return static_cast<const GumboNode*>(p); }

// Every block the parser allocates is linked into one list, so the whole
// tree is released in one loop. The parser's own release of its output
// recurses once per nesting level, which deep input turns into a stack
// overflow.
struct Block {
  Block* prev;
  Block* next;
};

// Room for the links, rounded up so the caller's block stays aligned.
constexpr size_t kHeader =
    (sizeof(Block) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

// The list is circular with head as its sentinel, which points at itself when empty. An Arena must
// therefore stay at one address; moving a Fragment moves only the pointer to its Impl.
struct Arena {
  Block head{&head, &head};

  static void* allocate(void* self, size_t size) {
    auto* a = static_cast<Arena*>(self);
    auto* b = static_cast<Block*>(std::malloc(kHeader + size));
    // The caller is C code, which an exception cannot be relied on to unwind, so running out of
    // memory ends the process.
    if (!b) std::abort();
    b->next = a->head.next;
    b->prev = &a->head;
    a->head.next->prev = b;
    a->head.next = b;
    return reinterpret_cast<char*>(b) + kHeader;
  }
  // Unlinks the block before freeing it, so the destructor does not meet it again; the sentinel
  // spares special cases for the first and last block.
  static void release(void*, void* ptr) {
    if (!ptr) return;
    auto* b = reinterpret_cast<Block*>(static_cast<char*>(ptr) - kHeader);
    b->prev->next = b->next;
    b->next->prev = b->prev;
    std::free(b);
  }
  ~Arena() {
    Block* b = head.next;
    while (b != &head) {
      Block* next = b->next;
      std::free(b);
      b = next;
    }
  }
};

}  // namespace

// output and root point into the arena's blocks, so they need no release of their own.
struct Fragment::Impl {
  Arena arena;
  GumboOutput* output = nullptr;
  const GumboNode* root = nullptr;
};

Fragment::Fragment(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Fragment::Fragment(Fragment&&) noexcept = default;
Fragment& Fragment::operator=(Fragment&&) noexcept = default;
Fragment::~Fragment() = default;

Fragment Fragment::Parse(std::string_view html) {
  auto impl = std::make_unique<Impl>();
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::allocate;
  options.deallocator = &Arena::release;
  options.userdata = &impl->arena;
  options.max_errors = 0;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  impl->output = gumbo_parse_with_options(&options, html.data(), html.size());
  // On this throw impl goes out of scope, and its arena frees whatever the parser had allocated.
  if (!impl->output || !impl->output->root) throw errors::New("html: the fragment could not be parsed");
  impl->root = impl->output->root;
  return Fragment(std::move(impl));
}

Node Fragment::First() const {
  // Here root is the element the parser wraps around the fragment, so its children are the
  // top-level nodes.
  const GumboVector& children = impl_->root->v.element.children;
  return children.length ? Node(children.data[0]) : Node();
}

NodeType Node::Type() const {
  switch (asNode(node_)->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      return NodeType::Text;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return NodeType::Element;
    default:
      return NodeType::Other;
  }
}

std::string Node::Tag() const {
  if (Type() != NodeType::Element) return {};
  const GumboElement& e = asNode(node_)->v.element;
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece name = e.original_tag;
  gumbo_tag_from_original_text(&name);
  std::string out(name.data ? name.data : "", name.length);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Node::Text() const {
  if (Type() != NodeType::Text) return {};
  const char* t = asNode(node_)->v.text.text;
  return t ? std::string_view(t) : std::string_view();
}

std::optional<std::string_view> Node::Attr(std::string_view name) const {
  if (Type() != NodeType::Element) return std::nullopt;
  const GumboVector& attrs = asNode(node_)->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    // Names must match in case too. An attribute without a value gives "", an absent one nullopt.
    if (a->name && name == a->name) return std::string_view(a->value ? a->value : "");
  }
  return std::nullopt;
}

Node Node::FirstChild() const {
  if (Type() != NodeType::Element) return Node();
  const GumboVector& children = asNode(node_)->v.element.children;
  return children.length ? Node(children.data[0]) : Node();
}

Node Node::NextSibling() const {
  const GumboNode* n = asNode(node_);
  const GumboNode* parent = n->parent;
  // v is a union, so the parent's type decides which member holds the children.
  if (!parent || (parent->type != GUMBO_NODE_ELEMENT && parent->type != GUMBO_NODE_TEMPLATE &&
                  parent->type != GUMBO_NODE_DOCUMENT)) {
    return Node();
  }
  const GumboVector& siblings =
      parent->type == GUMBO_NODE_DOCUMENT ? parent->v.document.children : parent->v.element.children;
  // For the last of three children, next is 3, not below length 3, so the walk ends with "no
  // node".
  size_t next = n->index_within_parent + 1;
  return next < siblings.length ? Node(siblings.data[next]) : Node();
}

}  // namespace kestrune::platform::html
