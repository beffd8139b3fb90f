#pragma once
// The system's own objects (articles, authors, sites, media, users) described
// to clients in the field form of content types, so that clients treat them
// like user-defined types. The catalogue describes; it validates nothing.
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/contenttype/contenttype.h"

namespace kestrune::domain::builtintype {

namespace errors = platform::errors;
namespace json = platform::json;

extern const errors::Error ErrBuiltInTypeNotFound;  // "built-in type not found"

struct Type {
  std::string Key;
  std::string Name;  // plural display name
  std::vector<contenttype::Field> Fields;

  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const Type&, const Type&) = default;
};

// A fresh copy of the five built-in types: article, author, site, media, user.
std::vector<Type> Catalogue();
// The type with exactly that key; throws ErrBuiltInTypeNotFound.
Type Find(std::string_view key);

}  // namespace kestrune::domain::builtintype
