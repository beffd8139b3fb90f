/*
 * Answers GET requests from an embedded file tree and falls back to the index page for paths that
 * name no file. ServeHTTP cleans the path, looks it up and picks serveAsset or serveIndex, which
 * set the cache rule before any content is written. For the index page, a content security policy
 * already on the response is widened with hashes computed from that page. The handler only borrows
 * the file tree, which must outlive the router.
 */
#include "api/handlers/frontend/frontend.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include "internal/infrastructure/assets/assets.h"
#include "platform/http/path.h"

namespace kestrune::api::handlers::frontend {

namespace {

// The s flag lets a body span lines, and the lazy (.*?) stops at the first closing tag, so two
// scripts are not read as one.
const RE2& InlineScriptPattern() {
  static const RE2 re(R"((?is)<script(\s[^>]*)?>(.*?)</script>)");
  return re;
}

// The leading whitespace keeps names that merely end in src, such as data-src, from matching.
const RE2& ScriptSrcPattern() {
  static const RE2 re(R"((?i)\ssrc\s*=)");
  return re;
}

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

std::string Sha256Base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  // Base64 gives 4 characters for every 3 bytes begun, plus one for the NUL that EVP_EncodeBlock
  // adds. For the 32 byte digest that is 4 * 11 + 1 = 45; the resize below drops the NUL and
  // leaves 44.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::vector<std::string> inlineScriptSources(std::string_view page) {
  std::vector<std::string> out;
  re2::StringPiece input(page.data(), page.size());
  re2::StringPiece attrs, body;
  while (RE2::FindAndConsume(&input, InlineScriptPattern(), &attrs, &body)) {
    // attrs has no data for a bare <script>, where the optional group took no part in the match.
    if (attrs.data() != nullptr && RE2::PartialMatch(attrs, ScriptSrcPattern())) continue;
    std::string_view b(body.data(), body.size());
    if (IsBlank(b)) continue;
    // The hash covers the exact body, outer whitespace included, because a browser hashes the same
    // text.
    out.push_back("'sha256-" + Sha256Base64(b) + "'");
  }
  return out;
}

std::string AllowInlineScripts(std::string_view policy, std::string_view page) {
  auto sources = inlineScriptSources(page);
  std::string p(policy);
  if (sources.empty()) return p;
  constexpr std::string_view directive = "script-src 'self'";
  auto at = p.find(directive);
  // A policy without this exact text is returned unchanged; no directive is added.
  if (at == std::string::npos) return p;
  std::string joined;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += sources[i];
  }
  p.replace(at, directive.size(), std::string(directive) + " " + joined);
  return p;
}

spaHandler::spaHandler(const platform::embedfs::FS* staticFS, http::ModTime modTime)
    : staticFS_(staticFS), modTime_(modTime), fileServer_(http::FileServer(*staticFS)) {}

std::string spaHandler::cleanPath(std::string_view path) {
  std::string rooted;
  rooted.reserve(path.size() + 1);
  rooted += '/';
  // The slash put in front makes the path rooted, so ".." cannot climb above the tree:
  // "/../../etc/passwd" becomes "etc/passwd".
  rooted.append(path);
  std::string cleaned = http::CleanPath(rooted);
  return cleaned.substr(1);
}

bool spaHandler::fileExists(const std::string& name) const {
  if (name.empty() || name == ".") return false;
  // A folder is not a file; the tree only holds regular files.
  return staticFS_->Read(name).has_value();
}

void spaHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  std::string name = cleanPath(r.Path);
  if (fileExists(name)) {
    serveAsset(w, r, name);
  } else {
    serveIndex(w, r);
  }
}

void spaHandler::serveAsset(http::ResponseWriter& w, http::Request& r, const std::string& name) const {
  w.Header().Set("Cache-Control",
                 name.starts_with("assets/") ? "public, max-age=31536000, immutable" : "public, max-age=3600");
  // The file server takes the path from the request; name only chose the cache rule.
  fileServer_(w, r);
}

void spaHandler::serveIndex(http::ResponseWriter& w, http::Request& r) const {
  auto page = staticFS_->Read("index.html");
  if (!page) {
    http::Error(w, "Index not found", 404);
    return;
  }
  w.Header().Set("Cache-Control", "no-store, no-cache, must-revalidate");
  if (w.Header().Has("Content-Security-Policy")) {
    w.Header().Set("Content-Security-Policy", AllowInlineScripts(w.Header().Get("Content-Security-Policy"), *page));
  }
  http::ServeContent(w, r, "index.html", modTime_, *page);
}

void serveDevNotice(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(404);
  (void)w.Write(
      "This build does not embed the administration application; run the application's own development server to "
      "use it.\n");
}

http::Router NewFrontendRouterFor(const platform::embedfs::FS* files) {
  http::Router r;
  if (files) {
    // The time of building the router serves as the index page's modification time, and the shared
    // pointer in the route keeps the handler alive.
    auto spa = std::make_shared<spaHandler>(files, std::chrono::system_clock::now());
    r.Get("/*", [spa](http::ResponseWriter& w, http::Request& req) { spa->ServeHTTP(w, req); });
  } else {
    r.Get("/*", serveDevNotice);
  }
  return r;
}

http::Router NewFrontendRouter() { return NewFrontendRouterFor(infrastructure::assets::DistFS()); }

}  // namespace kestrune::api::handlers::frontend
