#pragma once
// Article bodies in the reader's format: the stored HTML as it is, Markdown,
// or a JSON array of blocks. The HTML is read as a browser reads a body
// fragment and reduced to headings, paragraphs, lists, quotes, code, rules
// and images with bold, italic, code and link marks; nothing of the source
// markup passes through to Markdown or JSON.
#include <string>

#include "internal/domain/article/article.h"
#include "internal/domain/article/repository.h"

namespace kestrune::infrastructure::markdown {

class Converter final : public domain::article::BodyRenderer {
 public:
  // "html" unchanged, "markdown" and "json" converted; ErrUnsupportedBodyFormat
  // for anything else.
  std::string Render(const std::string& body, const domain::article::BodyFormat& format) override;
};

// The link target kept for an href, or "" when it makes no link.
std::string safeHref(std::string_view href);

}  // namespace kestrune::infrastructure::markdown
