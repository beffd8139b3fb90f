/*
 * Turns the routes registered in the root router into plain sorted records and tidies their
 * patterns for the API description. DescribeRoutes reads the notes attached to each route to learn
 * who may call it. DocumentedPath needs nothing but the pattern.
 */
#include "api/routes.h"

#include <algorithm>

#include "api/router.h"

namespace kestrune::api {

std::vector<DescribedRoute> DescribeRoutes() {
  UseCases useCases;
  infrastructure::config::Settings settings;
  http::Router root = InitRoutes(useCases, settings);
  std::vector<DescribedRoute> out;
  for (auto& route : root.Routes()) {
    DescribedRoute d;
    d.Method = route.Method;
    d.Path = route.Pattern;
    // A missing note reads as an empty string, so a flag below is set only by a note with some
    // text in it.
    auto note = [&](const char* key) {
      auto it = route.Notes.find(key);
      return it == route.Notes.end() ? std::string() : it->second;
    };
    d.Permission = note("permission");
    d.PermissionScope = note("permission-scope");
    d.SessionOnly = !note("session-only").empty();
    // Session-only wins when a route carries both notes.
    d.AcceptsAPIKey = !note("api-key").empty() && !d.SessionOnly;
    d.SignedIn = !note("signed-in").empty();
    out.push_back(std::move(d));
  }
  std::sort(out.begin(), out.end(), [](const DescribedRoute& a, const DescribedRoute& b) {
    return std::tie(a.Path, a.Method) < std::tie(b.Path, b.Method);
  });
  return out;
}

std::string DocumentedPath(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      size_t end = pattern.find('}', i);
      // For "{id:[0-9]+}" inner is "id:[0-9]+" and the part before ':' is "id"; without a colon
      // the whole name stays.
      std::string_view inner = pattern.substr(i + 1, end - i - 1);
      out.append("{").append(inner.substr(0, inner.find(':'))).append("}");
      i = end;
      continue;
    }
    out += pattern[i];
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace kestrune::api
