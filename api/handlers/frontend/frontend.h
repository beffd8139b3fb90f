#pragma once
// Serves the embedded administration application: a path that names one of
// its files gets that file, every other path the application's index page
// (whose script shows the view for the path). Hashed files under "assets/"
// are cached for a year, other files for an hour, the index page never.
#include <string>
#include <string_view>
#include <vector>

#include "platform/embedfs/embedfs.h"
#include "platform/http/content.h"
#include "platform/http/router.h"

namespace kestrune::api::handlers::frontend {

namespace http = platform::http;

// The application router: one route, GET "/*".
http::Router NewFrontendRouter();
// The same over a chosen tree (nullptr: a build without the application).
http::Router NewFrontendRouterFor(const platform::embedfs::FS* files);

class spaHandler {
 public:
  spaHandler(const platform::embedfs::FS* staticFS, http::ModTime modTime);
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

  // "/a/../b//c" -> "b/c"; the root gives the empty text.
  static std::string cleanPath(std::string_view path);
  bool fileExists(const std::string& name) const;

 private:
  void serveAsset(http::ResponseWriter& w, http::Request& r, const std::string& name) const;
  void serveIndex(http::ResponseWriter& w, http::Request& r) const;

  const platform::embedfs::FS* staticFS_;
  http::ModTime modTime_;
  http::Handler fileServer_;
};

// Widens "script-src 'self'" of a content security policy with the hashes
// of the page's inline scripts; unchanged when there are none.
std::string AllowInlineScripts(std::string_view policy, std::string_view page);
// "'sha256-...'" for every inline script with a body, in page order.
std::vector<std::string> inlineScriptSources(std::string_view page);

// The answer of a build without the application.
void serveDevNotice(http::ResponseWriter& w, http::Request& r);

}  // namespace kestrune::api::handlers::frontend
