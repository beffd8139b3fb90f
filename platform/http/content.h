#pragma once
// Serving files and byte contents: the content type from the name's
// extension (or sniffed), Last-Modified, the conditional requests
// (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since with 304,
// If-Range), single and multiple byte ranges (206, 416), and HEAD without a
// body.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/embedfs/embedfs.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::platform::http {

// A modification time; the epoch (the default value) means none: no
// Last-Modified and no date-based condition.
using ModTime = std::chrono::system_clock::time_point;

// Random access to the bytes being served.
class Content {
 public:
  virtual ~Content() = default;
  virtual int64_t Size() = 0;
  // Reads up to n bytes at offset into p; returns how many (0 at the end).
  // Throws errors::Error on failure.
  virtual size_t ReadAt(char* p, size_t n, int64_t offset) = 0;
};

// Content held in memory (the bytes must outlive the call).
class BytesContent : public Content {
 public:
  explicit BytesContent(std::string_view data) : data_(data) {}
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }
  size_t ReadAt(char* p, size_t n, int64_t offset) override;

 private:
  std::string_view data_;
};

// Answers r with the content. A Content-Type already on the response is
// kept; otherwise it comes from name's extension, else from the first bytes.
// An ETag already on the response takes part in the conditions.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, ModTime modtime, Content& content);
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, ModTime modtime, std::string_view data);

// A handler serving the files of an embedded tree by the request's path:
// "/x/index.html" is redirected to "./", a directory to its name with "/"
// and then its index.html (a listing without one), a missing file answers
// 404 "404 page not found".
Handler FileServer(const embedfs::FS& files);

// The media type for a file extension (".css" -> "text/css; charset=utf-8"),
// compared without regard to case; empty when unknown.
std::string TypeByExtension(std::string_view ext);
// The extension of a path's last element, with its dot (".js"), or empty.
std::string_view Ext(std::string_view path);
// A media type guessed from the first bytes of a content.
std::string DetectContentType(std::string_view data);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPTime(ModTime t);
// Accepts that form, the RFC 850 form and the asctime form.
std::optional<ModTime> ParseHTTPTime(std::string_view s);

}  // namespace kestrune::platform::http
