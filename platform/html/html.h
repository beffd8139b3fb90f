#pragma once
// HTML5 fragment parsing: markup as a browser would read it inside a <body>
// element, with the parser's tree repairs, exposed as a read-only node tree.
// Text comes with character references decoded; tag names are lower case;
// attributes keep their source order.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::platform::html {

enum class NodeType { Text, Element, Other };

// A node of a parsed fragment; valid while the Fragment lives. The zero
// value is "no node".
class Node {
 public:
  Node() = default;
  explicit operator bool() const { return node_ != nullptr; }

  NodeType Type() const;
  // The lower-case tag name of an element; empty for other nodes.
  std::string Tag() const;
  // The text of a text node (white space and CDATA included); empty
  // otherwise.
  std::string_view Text() const;
  // The value of the first attribute of that name, if the element has one.
  std::optional<std::string_view> Attr(std::string_view name) const;
  Node FirstChild() const;
  Node NextSibling() const;

 private:
  friend class Fragment;
  explicit Node(const void* node) : node_(node) {}
  const void* node_ = nullptr;
};

// The parsed fragment; owns every node.
class Fragment {
 public:
  // Parses html in the context of a body element; throws an error when the
  // parser fails.
  static Fragment Parse(std::string_view html);
  Fragment(Fragment&&) noexcept;
  Fragment& operator=(Fragment&&) noexcept;
  ~Fragment();

  // The first top-level node.
  Node First() const;

 private:
  struct Impl;
  explicit Fragment(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::platform::html
