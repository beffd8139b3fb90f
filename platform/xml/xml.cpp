/*
 * Reads an XML document held in memory, either into a tree of elements or just far enough to learn
 * the name of its first element. Each way creates a parser of its own and gives the callbacks a
 * state object derived from walk as user data. A callback that refuses the document records the
 * error there and stops the parser. The caller throws it once XML_Parse has returned, and looks at
 * it before expat's own status, which a stop turns into a failure as well.
 */
#include "platform/xml/xml.h"

#include <expat.h>

#include <memory>

#include "platform/text/text.h"

namespace kestrune::platform::xml {

const errors::Error ErrSyntax = errors::New("xml: syntax error");
const errors::Error ErrNoElement = errors::New("xml: no element");
const errors::Error ErrEncoding = errors::New("xml: unsupported encoding");
const errors::Error ErrDoctype = errors::New("xml: document type declarations are not accepted");
const errors::Error ErrExternalEntity = errors::New("xml: external entities are not accepted");

namespace {

struct parserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using Parser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, parserDeleter>;

// A parser that reads the bytes as UTF-8 whatever the document declares
// and never loads anything from outside.
Parser newParser() {
  Parser p(XML_ParserCreate("UTF-8"));
  if (!p) throw errors::New("xml: out of memory");
  XML_SetParamEntityParsing(p.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  return p;
}

errors::Error syntaxError(XML_Parser p) {
  std::string where = "xml: " + std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
                      std::to_string(XML_GetCurrentLineNumber(p));
  return errors::WithText(where, ErrSyntax);
}

bool isUTF8Name(std::string_view encoding) { return text::EqualFold(encoding, "utf-8"); }

struct walk {
  XML_Parser parser = nullptr;
  errors::Error refusal;
  void refuse(const errors::Error& e) {
    // The first reason wins, as expat may still deliver a callback after a stop. XML_FALSE makes
    // the stop final and not a pause that can be resumed.
    if (!refusal) refusal = e;
    XML_StopParser(parser, XML_FALSE);
  }
};

void checkDeclaration(void* data, const XML_Char*, const XML_Char* encoding, int) {
  auto* w = static_cast<walk*>(data);
  // encoding is null when the declaration names none, which passes. The parser reads UTF-8 in any
  // case, so a text declared in another encoding would be misread if it were let through.
  if (encoding && !isUTF8Name(encoding)) w->refuse(ErrEncoding);
}

void refuseExternalEntity(void* data, const XML_Char*, int isParameter, const XML_Char*, int, const XML_Char*,
                          const XML_Char* systemID, const XML_Char*, const XML_Char*) {
  auto* w = static_cast<walk*>(data);
  // An entity with its value written in place has a null systemID and passes. One that points
  // outside has a systemID and is refused, and so is a parameter entity, even an internal one.
  if (systemID || isParameter) w->refuse(ErrExternalEntity);
}

// checkDeclaration casts the same user data to walk, so walk has to stay the first base.
struct tree : walk {
  Element root;
  // The path from the root to the element being read. The pointers stay valid because a Children
  // vector grows only while its owner is the innermost open element, when the siblings it may move
  // are already closed.
  std::vector<Element*> open;
  bool started = false;
};

void treeStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* t = static_cast<tree*>(data);
  if (!t->started) {
    t->started = true;
    t->root.Name = name;
    t->open.push_back(&t->root);
    return;
  }
  Element* parent = t->open.back();
  parent->Children.push_back(Element{name, "", {}});
  t->open.push_back(&parent->Children.back());
}

void treeEnd(void* data, const XML_Char*) { static_cast<tree*>(data)->open.pop_back(); }

void treeText(void* data, const XML_Char* s, int len) {
  auto* t = static_cast<tree*>(data);
  if (!t->open.empty()) t->open.back()->Text.append(s, static_cast<size_t>(len));
}

void treeDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<tree*>(data)->refuse(ErrDoctype);
}

struct first : walk {
  std::string name;
  bool found = false;
};

void firstStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* f = static_cast<first*>(data);
  std::string_view n(name);
  auto colon = n.rfind(':');
  // With "a:svg" the colon is at 1 and substr(2) leaves "svg". The name is copied because expat's
  // string need not outlive the callback.
  f->name = std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
  f->found = true;
  XML_StopParser(f->parser, XML_FALSE);
}

bool parseAll(XML_Parser p, std::string_view document) {
  if (document.size() > static_cast<size_t>(INT32_MAX)) return false;
  return XML_Parse(p, document.data(), static_cast<int>(document.size()), XML_TRUE) == XML_STATUS_OK;
}

}  // namespace

const Element* Element::Child(std::string_view name) const {
  for (const Element& c : Children) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

std::string Element::ChildText(std::string_view name) const {
  const Element* c = Child(name);
  return c ? c->Text : "";
}

Element Parse(std::string_view document) {
  Parser p = newParser();
  tree t;
  t.parser = p.get();
  XML_SetUserData(p.get(), &t);
  XML_SetXmlDeclHandler(p.get(), checkDeclaration);
  XML_SetStartDoctypeDeclHandler(p.get(), treeDoctype);
  XML_SetElementHandler(p.get(), treeStart, treeEnd);
  XML_SetCharacterDataHandler(p.get(), treeText);
  bool ok = parseAll(p.get(), document);
  if (t.refusal) throw t.refusal;
  if (!ok) throw syntaxError(p.get());
  if (!t.started) throw ErrNoElement;
  return std::move(t.root);
}

std::string RootName(std::string_view document) {
  Parser p = newParser();
  first f;
  f.parser = p.get();
  XML_SetUserData(p.get(), &f);
  XML_SetXmlDeclHandler(p.get(), checkDeclaration);
  XML_SetEntityDeclHandler(p.get(), refuseExternalEntity);
  XML_SetStartElementHandler(p.get(), firstStart);
  bool ok = parseAll(p.get(), document);
  if (f.refusal) throw f.refusal;
  // Looked at before ok: firstStart stops the parser, so a name that was found arrives here with
  // ok false.
  if (f.found) return f.name;
  if (!ok) {
    // The end of the input before any element is reported as a syntax
    // error by expat; it is the more specific "no element".
    XML_Error code = XML_GetErrorCode(p.get());
    if (code == XML_ERROR_NO_ELEMENTS) throw ErrNoElement;
    throw syntaxError(p.get());
  }
  throw ErrNoElement;
}

}  // namespace kestrune::platform::xml
