#pragma once
// A request router with mounted sub-routers, route groups, router-level and
// per-route middleware, URL parameters and a trailing wildcard.
//
// Patterns are made of "/"-separated segments; a segment is literal text,
// "{name}" (one non-empty segment, read with URLParam), "{name:regexp}" (the
// same, matching the whole segment) or, as the last segment, "*" (the rest
// of the path, possibly empty, read as URLParam "*"). A literal segment wins
// over a parameter, a parameter with a regexp over one without, and both
// over the wildcard; when a branch fails further down the next one is tried.
// "/a" and "/a/" are different routes.
//
// The chain of a route is, outermost first: the middleware of every router
// above it (each in the order added; they also run for answers 404 and 405),
// the middleware of the groups it was registered in (outer first), and the
// middleware given for the route itself (With).
//
// A router that matches the path but not the method answers 405 with one
// Allow header per method registered for the path; no match answers 404
// "404 page not found". Routers are built once, then only read: building is
// not safe for concurrent use, serving is.
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::platform::http {

namespace detail {
struct Mux;
}

// One registered route as the documentation sees it: the method ("*" for a
// route of every method), the full pattern seen from the router asked, and
// what the middleware of its chain noted about it while it was registered.
struct RouteInfo {
  std::string Method;
  std::string Pattern;
  std::map<std::string, std::string> Notes;
};

// Called by a middleware while it wraps the handler of a route being
// registered (or, as router-level middleware, of every route of a router):
// records a fact about the route, such as the permission it checks. The
// last value for a key wins. Outside registration it does nothing.
void NoteRoute(std::string_view key, std::string_view value);

class Router {
 public:
  // A new, empty router.
  Router();

  // Adds router-level middleware (on a group: middleware of the group).
  // Router-level middleware must come before the first route or mount;
  // adding one later throws errors::Error.
  void Use(Middleware m);
  void Use(std::initializer_list<Middleware> ms);

  // A route for one method.
  void Method(std::string_view method, std::string_view pattern, http::Handler h);
  void Get(std::string_view pattern, http::Handler h) { Method("GET", pattern, std::move(h)); }
  void Head(std::string_view pattern, http::Handler h) { Method("HEAD", pattern, std::move(h)); }
  void Post(std::string_view pattern, http::Handler h) { Method("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, http::Handler h) { Method("PUT", pattern, std::move(h)); }
  void Patch(std::string_view pattern, http::Handler h) { Method("PATCH", pattern, std::move(h)); }
  void Delete(std::string_view pattern, http::Handler h) { Method("DELETE", pattern, std::move(h)); }
  void Options(std::string_view pattern, http::Handler h) { Method("OPTIONS", pattern, std::move(h)); }
  // A route for every method.
  void Handle(std::string_view pattern, http::Handler h);

  // A group sharing this router's routes with extra middleware for the
  // routes registered through it.
  Router With(std::initializer_list<Middleware> ms) const;
  Router With(std::vector<Middleware> ms) const;
  // Calls fn with a group of this router (With and no middleware yet).
  void Group(const std::function<void(Router&)>& fn) const;
  // Builds a new router, lets fn fill it and mounts it at pattern.
  void Route(std::string_view pattern, const std::function<void(Router&)>& fn);

  // Mounts a handler (typically another router) at pattern: it answers the
  // pattern itself, the pattern followed by "/" and everything below, for
  // every method, and routes only the rest of the path ("/" for the first
  // two). Mounting twice at one pattern throws errors::Error.
  void Mount(std::string_view pattern, http::Handler h);
  void Mount(std::string_view pattern, const Router& sub);

  // Replaces the default 404 and 405 answers of this router.
  void NotFound(http::Handler h);
  void MethodNotAllowed(http::Handler h);

  // Whether a route of this router (or of the routers mounted below) takes
  // the method and path.
  bool Match(std::string_view method, std::string_view path) const;

  // Whether the route that takes the method and path answers at once: its
  // handler and every middleware on its way (of this router, of the
  // routers it is mounted in below this one, of its groups) were marked
  // with Immediate or ImmediateMiddleware. False when no route takes them.
  bool Immediate(std::string_view method, std::string_view path) const;

  // Whether the handler of the route that takes the method and path was
  // marked with TryAtOnce (the middleware on its way need not be: what
  // would wait unwinds). False when no route takes them.
  bool TriedAtOnce(std::string_view method, std::string_view path) const;

  // Every route of this router and of the routers mounted below it, with
  // the mount prefixes joined to the patterns. A route's notes are those of
  // its own chain, of the mounts above it and of every router above it. A
  // handler mounted without a router shows as one route "*" at "prefix/*".
  std::vector<RouteInfo> Routes() const;

  // Serves one request.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The router as a handler (shares the router).
  http::Handler Handler() const;

 private:
  Router(std::shared_ptr<detail::Mux> mux, std::vector<Middleware> group_mws, bool is_group);
  void MountImpl(std::string_view pattern, http::Handler h, std::shared_ptr<detail::Mux> sub);
  std::shared_ptr<detail::Mux> mux_;
  std::vector<Middleware> group_mws_;  // middleware of this group
  bool is_group_ = false;
};

// The HEAD fallback: a HEAD request that no route takes as HEAD is routed as
// GET (the server then sends the GET route's status and headers without the
// body). Add it as router-level middleware.
Middleware GetHead();

// Caps the request body at limit bytes for the routes behind it: a declared
// Content-Length above the cap answers 413 before the handler runs; a
// longer chunked body fails the handler's read with MaxBytesError, which the
// server answers with 413 when the handler lets it through unanswered.
Middleware LimitBody(int64_t limit);

}  // namespace kestrune::platform::http
