/*
 * Serves the API documentation out of an embedded file set, filling the running version and the
 * base address into each document as it is sent. Register binds three fixed names and one page
 * pattern; both kinds of route end in write, which reads the document, chooses plain or
 * JSON-escaped values by content type and sends the result. A null file set, a document that is
 * not found and a refused page name give the same 404 notice. The handler's fields are set at
 * construction and only read afterwards.
 */
#include "api/handlers/llms/handler.h"

#include "platform/json/json.h"

namespace kestrune::api::handlers::llms {

namespace {
constexpr std::string_view kVersion = "{{VERSION}}";
constexpr std::string_view kBaseURL = "{{BASE_URL}}";

// The text as it stands inside a JSON string: the placeholders of the JSON
// document sit between quotes, so a quote or backslash in PUBLIC_URL must not
// end the string early.
std::string JSONStringContent(std::string_view s) {
  platform::json::Writer w;
  w.String(s);
  std::string quoted = w.Take();
  // The writer puts one quote at each end and both are cut off: a"b is written as "a\"b" and
  // returned as a\"b.
  return quoted.substr(1, quoted.size() - 2);
}
}  // namespace

Handler::Handler(const platform::embedfs::FS* docs, std::string version, std::string_view baseURL)
    : docs_(docs), version_(std::move(version)) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  // The documents write {{BASE_URL}}/path, so a slash kept here would be doubled in each link.
  baseURL_ = std::string(baseURL);
}

Handler NewHandler(const platform::embedfs::FS* docs, std::string version, std::string_view baseURL) {
  return Handler(docs, std::move(version), baseURL);
}

std::string FillPlaceholders(std::string_view text, std::string_view version, std::string_view baseURL) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t brace = text.find("{{", i);
    if (brace == std::string_view::npos) break;
    out.append(text.substr(i, brace - i));
    std::string_view rest = text.substr(brace);
    if (rest.starts_with(kVersion)) {
      out.append(version);
      i = brace + kVersion.size();
    } else if (rest.starts_with(kBaseURL)) {
      out.append(baseURL);
      i = brace + kBaseURL.size();
    } else {
      // Only one brace is passed over, so a placeholder starting at the second brace is still
      // found: "{{{VERSION}}}" gives "{", then the version, then "}".
      out += '{';
      i = brace + 1;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

void Handler::Register(http::Router& r) const {
  r.Get("/llms.txt", serve("llms.txt", "text/plain; charset=utf-8"));
  r.Get("/llms-full.txt", serve("llms-full.txt", "text/plain; charset=utf-8"));
  r.Get("/openapi.json", serve("openapi.json", "application/json"));
  // The routes keep copies of the handler, so it may be a temporary. The copies share the docs
  // pointer, so the file set must outlive the router.
  Handler self = *this;
  r.Get("/llms/{page}", [self](http::ResponseWriter& w, http::Request& req) { self.page(w, req); });
}

http::Handler Handler::serve(std::string name, std::string contentType) const {
  Handler self = *this;
  return [self, name = std::move(name), contentType = std::move(contentType)](http::ResponseWriter& w, http::Request&) {
    self.write(w, name, contentType);
  };
}

void Handler::page(http::ResponseWriter& w, http::Request& r) const {
  std::string name = http::URLParam(r, "page");
  // Separators are refused, so the name looked up stays directly under llms/.
  if (name.size() <= 2 || !name.ends_with(".md") || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos) {
    notFound(w);
    return;
  }
  write(w, "llms/" + name, "text/markdown; charset=utf-8");
}

void Handler::write(http::ResponseWriter& w, const std::string& name, std::string_view contentType) const {
  if (!docs_) {
    notFound(w);
    return;
  }
  auto data = docs_->Read(name);
  if (!data) {
    notFound(w);
    return;
  }
  std::string body = contentType == "application/json"
                         ? FillPlaceholders(*data, JSONStringContent(version_), JSONStringContent(baseURL_))
                         : FillPlaceholders(*data, version_, baseURL_);
  w.Header().Set("Content-Type", std::string(contentType));
  w.Header().Set("Cache-Control", "public, max-age=300");
  w.WriteHeader(200);
  (void)w.Write(body);
}

void Handler::notFound(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(404);
  (void)w.Write(
      "The LLM documentation was not generated for this build. Run `make docs` to generate it into the generated "
      "folder of the source tree, then rebuild, which embeds it.");
}

}  // namespace kestrune::api::handlers::llms
