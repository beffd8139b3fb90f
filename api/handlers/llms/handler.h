#pragma once
// Serves the embedded API documentation with the running version and the
// public base address filled in, so links and examples point at the server
// that serves them.
#include <string>
#include <string_view>

#include "platform/embedfs/embedfs.h"
#include "platform/http/router.h"

namespace kestrune::api::handlers::llms {

namespace http = platform::http;

class Handler {
 public:
  // docs may be nullptr (a build without documentation); every trailing "/"
  // is removed from baseURL.
  Handler(const platform::embedfs::FS* docs, std::string version, std::string_view baseURL);

  // GET /llms.txt, /llms-full.txt, /openapi.json and /llms/{page}.
  void Register(http::Router& r) const;

  // The document with the placeholders replaced, or the 404 notice.
  void write(http::ResponseWriter& w, const std::string& name, std::string_view contentType) const;
  void page(http::ResponseWriter& w, http::Request& r) const;
  static void notFound(http::ResponseWriter& w);

  const std::string& baseURL() const { return baseURL_; }

 private:
  http::Handler serve(std::string name, std::string contentType) const;

  const platform::embedfs::FS* docs_;
  std::string version_;
  std::string baseURL_;
};

Handler NewHandler(const platform::embedfs::FS* docs, std::string version, std::string_view baseURL);

// Replaces every "{{VERSION}}" and "{{BASE_URL}}" in one pass from left to
// right; inserted text is not searched again.
std::string FillPlaceholders(std::string_view text, std::string_view version, std::string_view baseURL);

}  // namespace kestrune::api::handlers::llms
