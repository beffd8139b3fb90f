#pragma once
// XML over expat, for documents from outside: no external DTD or entity is
// ever loaded, and entity expansion is bounded by expat's amplification
// limits.
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace kestrune::platform::xml {

extern const errors::Error ErrSyntax;          // "xml: syntax error"; the node's text says where
extern const errors::Error ErrNoElement;       // "xml: no element"
extern const errors::Error ErrEncoding;        // "xml: unsupported encoding"
extern const errors::Error ErrDoctype;         // "xml: document type declarations are not accepted"
extern const errors::Error ErrExternalEntity;  // "xml: external entities are not accepted"

struct Element {
  std::string Name;  // as written, with its prefix
  std::string Text;  // the character data directly inside
  std::vector<Element> Children;

  // The first child of that name, or nullptr.
  const Element* Child(std::string_view name) const;
  // The text of the first child of that name, or empty.
  std::string ChildText(std::string_view name) const;
};

// The document's root element with everything below it. Refuses a document
// type declaration (ErrDoctype).
Element Parse(std::string_view document);

// The local name (the part after any prefix) of the first element, found
// without reading further. The XML declaration, comments, processing
// instructions, text and a document type declaration are passed over; the
// latter is not followed outside the document, and an external entity
// declared in it is refused (ErrExternalEntity). A declared encoding other
// than UTF-8 gives ErrEncoding, no element at all ErrNoElement.
std::string RootName(std::string_view document);

}  // namespace kestrune::platform::xml
