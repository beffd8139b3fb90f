#pragma once
// The route table of the root router as the API description needs it, read
// from routers built on an empty use-case record (nothing is served, no
// store is opened). Every route registered in InitRoutes shows, whether or
// not anyone wrote a description of it.
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::api {

struct DescribedRoute {
  std::string Method;           // "GET", ...; "*" for a handler that takes every method
  std::string Path;             // the full pattern, as "/v1/site/{id}"
  std::string Permission;       // the permission key checked; empty when none
  std::string PermissionScope;  // "all" (full scope only), "type" (per content type) or empty
  bool SignedIn = false;        // the route refuses anonymous callers
  bool AcceptsAPIKey = false;   // a bearer API key authenticates the caller
  bool SessionOnly = false;     // a bearer API key is refused
};

// Every route of the root router, sorted by path, then method.
std::vector<DescribedRoute> DescribeRoutes();

// A route pattern as the API description writes it: "{id:[0-9]+}" becomes
// "{id}", and the trailing "/" of a sub-router's root route (which answers
// with and without it) is dropped.
std::string DocumentedPath(std::string_view pattern);

}  // namespace kestrune::api
