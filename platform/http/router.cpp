/*
 * Routes requests through a tree of path segments held in a Mux, which Router objects and the
 * handlers made from them share. Registration walks or creates nodes and stores handlers already
 * wrapped in their group middleware; serving runs the router-level middleware, which ends in the
 * tree lookup. Routers nest by mounting: the outer one puts the rest of the path into the
 * request's route context and calls the inner one. Match, the marks and the route list follow the
 * same tree and mounts without running a handler.
 */
#include "platform/http/router.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>

namespace kestrune::platform::http {

namespace {

// The methods a route may name, in the order Allow headers list them.
constexpr std::array<std::string_view, 9> kMethods = {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                                      "PATCH",   "POST",   "PUT", "TRACE"};

// The index is the slot in the per-method arrays of Endpoints. The comparison is exact, so "get"
// gives -1 just like an unknown method.
int MethodIndex(std::string_view m) {
  for (size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == m) return static_cast<int>(i);
  }
  return -1;
}

// Stands for a route that takes every method; kept apart from -1, which means an unknown method,
// and from the array slots.
constexpr int kAll = -2;

using Notes = std::map<std::string, std::string>;

// Where NoteRoute writes while a chain is being built for registration:
// per-thread building state, never a request's (routers are built before
// they serve, and a chain is built on the thread that registers it).
thread_local Notes* tl_notes = nullptr;

// Restores the previous target instead of clearing it, so a chain built while another is being
// built does not cut off the outer one's notes, and an exception from a middleware leaves no
// dangling pointer.
class NotesScope {
 public:
  explicit NotesScope(Notes* n) : prev_(tl_notes) { tl_notes = n; }
  ~NotesScope() { tl_notes = prev_; }
  NotesScope(const NotesScope&) = delete;
  NotesScope& operator=(const NotesScope&) = delete;

 private:
  Notes* prev_;
};

// Builds the chain of a route and keeps what its middleware noted.
Handler ChainNoting(const std::vector<Middleware>& middleware, Handler h, Notes& notes) {
  // The middleware functions run inside Chain, so this is the time in which their NoteRoute calls
  // land in notes. Calls made later, while serving, find no target.
  NotesScope scope(&notes);
  return Chain(middleware, std::move(h));
}

std::vector<std::string_view> SplitSegments(std::string_view path) {
  // "/" -> [""], "/a" -> ["a"], "/a/" -> ["a", ""].
  std::vector<std::string_view> out;
  // Skips the leading slash without looking at it. The path must not be empty, which the callers
  // ensure by using "/" instead, and must outlive the result, whose views point into it.
  size_t i = 1;
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(path.substr(i));
      break;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

namespace detail {

struct Node;

// What is registered at one place in the tree. The arrays share one index, that of MethodIndex,
// and an empty handler means no route for that method.
struct Endpoints {
  std::array<Handler, 9> by_method;
  std::array<std::string, 9> patterns;
  Handler all;  // a route for every method (Handle, Mount)
  std::string all_pattern;
  std::shared_ptr<Mux> mounted;  // the router mounted here, for Match
  bool is_mount = false;         // all is a mount (of a router or a handler)
  std::array<Notes, 9> notes;
  std::array<bool, 9> tried{};  // the handler was marked TryAtOnce
  Notes all_notes;
  bool any() const {
    if (all) return true;
    return std::any_of(by_method.begin(), by_method.end(), [](const Handler& h) { return static_cast<bool>(h); });
  }
};

// One "{name}" or "{name:regexp}" branch. For a plain parameter source is empty and re is null;
// the two kinds are kept in separate lists of the node.
struct ParamChild {
  std::string name;
  std::string source;
  std::unique_ptr<RE2> re;
  std::unique_ptr<Node> node;
};

struct Node {
  // The transparent comparison lets a lookup use a string_view without building a string for each
  // segment.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  // Both parameter lists keep the order of registration, and that is the order in which a lookup
  // tries them.
  std::vector<ParamChild> regexp_params;
  std::vector<ParamChild> params;
  std::unique_ptr<Endpoints> wildcard;  // "*" as the last segment
  std::unique_ptr<Endpoints> here;      // routes ending at this node
};

// The state behind a Router. Groups and mounts hold it by shared_ptr, so it lives on after the
// Router that created it.
struct Mux {
  std::vector<Middleware> middleware;
  Handler chained;
  Node root;
  bool has_routes = false;
  Handler not_found;
  Handler method_not_allowed;
  Notes notes;                       // noted by the router-level middleware
  bool middleware_immediate = true;  // every router-level middleware is

  // The result of a lookup. The pointers lead into the tree, so they hold only while the routes
  // stay unchanged; the parameter values are copies.
  struct Found {
    const Handler* handler = nullptr;
    const std::string* pattern = nullptr;
    const Endpoints* endpoints = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
  };

  // Builds the router-level chain anew from the whole middleware list. Each middleware function is
  // therefore called again, and the notes are cleared first so that only the current round counts.
  // The innermost handler holds a plain pointer to this Mux: a shared_ptr would keep the Mux alive
  // through itself. The Mux must not be moved or copied afterwards.
  void Rechain() {
    Mux* self = this;
    notes.clear();
    middleware_immediate =
        std::all_of(middleware.begin(), middleware.end(), [](const Middleware& m) { return IsImmediate(m); });
    chained = ChainNoting(
        middleware, [self](ResponseWriter& w, Request& r) { self->RouteHTTP(w, r); }, notes);
  }

  Endpoints& EndpointsFor(std::string_view pattern) {
    if (pattern.empty() || pattern[0] != '/') {
      throw errors::New("http: routing pattern must begin with '/': " + std::string(pattern));
    }
    auto segs = SplitSegments(pattern);
    Node* n = &root;
    for (size_t i = 0; i < segs.size(); ++i) {
      std::string_view s = segs[i];
      // Only a whole segment counts as the wildcard; "a*" is an ordinary static segment.
      if (s == "*") {
        if (i + 1 != segs.size())
          throw errors::New("http: wildcard '*' must be the last segment: " + std::string(pattern));
        if (!n->wildcard) n->wildcard = std::make_unique<Endpoints>();
        return *n->wildcard;
      }
      if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
        std::string_view inner = s.substr(1, s.size() - 2);
        std::string name(inner);
        std::string re_src;
        // Splits at the first colon, so the expression may contain colons itself. It cannot
        // contain a slash, because the pattern was already split there. "{id:}" has an empty
        // expression and becomes a plain parameter.
        if (auto colon = inner.find(':'); colon != std::string_view::npos) {
          name = std::string(inner.substr(0, colon));
          re_src = std::string(inner.substr(colon + 1));
        }
        if (name.empty()) throw errors::New("http: parameter without a name in " + std::string(pattern));
        auto& list = re_src.empty() ? n->params : n->regexp_params;
        // A branch is shared only when name and expression both agree. "/{id}/a" and "/{id}/b" use
        // one node, while "/{id}" and "/{name}" get two, tried one after the other.
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const ParamChild& c) { return c.name == name && c.source == re_src; });
        if (it == list.end()) {
          ParamChild c;
          c.name = name;
          c.source = re_src;
          if (!re_src.empty()) {
            c.re = std::make_unique<RE2>(re_src);
            if (!c.re->ok()) throw errors::New("http: invalid regexp in " + std::string(pattern));
          }
          c.node = std::make_unique<Node>();
          list.push_back(std::move(c));
          it = list.end() - 1;
        }
        // The node lives on the heap, so this pointer stays good when the list grows and moves its
        // entries.
        n = it->node.get();
        continue;
      }
      if (s.find('{') != std::string_view::npos || s.find('}') != std::string_view::npos) {
        throw errors::New("http: a parameter must fill a whole segment: " + std::string(pattern));
      }
      auto it = n->statics.find(s);
      if (it == n->statics.end()) it = n->statics.emplace(std::string(s), std::make_unique<Node>()).first;
      n = it->second.get();
    }
    if (!n->here) n->here = std::make_unique<Endpoints>();
    return *n->here;
  }

  void Add(int method, std::string_view pattern, Handler h, Notes route_notes, bool is_mount = false,
           std::shared_ptr<Mux> mounted = nullptr) {
    // Throws for a bad pattern before any route is stored. Registering the same method and pattern
    // again replaces the earlier handler.
    Endpoints& e = EndpointsFor(pattern);
    if (method == kAll) {
      e.all = std::move(h);
      e.all_pattern = std::string(pattern);
      e.mounted = std::move(mounted);
      e.is_mount = is_mount;
      e.all_notes = std::move(route_notes);
    } else {
      e.by_method[static_cast<size_t>(method)] = std::move(h);
      e.patterns[static_cast<size_t>(method)] = std::string(pattern);
      e.notes[static_cast<size_t>(method)] = std::move(route_notes);
    }
    has_routes = true;
  }

  // Appends the routes below n, each pattern after prefix and with the
  // notes inherited from above.
  void Collect(const Node& n, const std::string& prefix, const Notes& above, std::vector<RouteInfo>& out) const {
    // Later layers win on the same key: notes from the outer routers, then this router's own, then
    // the route's.
    auto merged = [&](const Notes& own) {
      Notes all = above;
      for (const auto& [k, v] : notes) all[k] = v;
      for (const auto& [k, v] : own) all[k] = v;
      return all;
    };
    auto endpoints = [&](const Endpoints* e) {
      if (!e) return;
      for (size_t m = 0; m < e->by_method.size(); ++m) {
        if (e->by_method[m]) out.push_back({std::string(kMethods[m]), prefix + e->patterns[m], merged(e->notes[m])});
      }
      if (!e->all) return;
      if (!e->is_mount) {
        out.push_back({"*", prefix + e->all_pattern, merged(e->all_notes)});
        return;
      }
      // A mount sits at "p", "p/" and "p/*": list it once, from the last.
      if (!e->all_pattern.ends_with("/*")) return;
      std::string below = prefix + e->all_pattern.substr(0, e->all_pattern.size() - 2);
      if (e->mounted) {
        // The mount's merged notes become the outer layer for the inner router, so its routes
        // inherit them.
        e->mounted->Collect(e->mounted->root, below, merged(e->all_notes), out);
      } else {
        out.push_back({"*", prefix + e->all_pattern, merged(e->all_notes)});
      }
    };
    endpoints(n.here.get());
    for (const auto& [_, child] : n.statics) Collect(*child, prefix, above, out);
    for (const auto& c : n.regexp_params) Collect(*c.node, prefix, above, out);
    for (const auto& c : n.params) Collect(*c.node, prefix, above, out);
    endpoints(n.wildcard.get());
  }

  // Looks for a route; on a path match with the wrong method, collects the
  // methods the path takes.
  bool Find(const Node& n, const std::vector<std::string_view>& segs, size_t i, int method, Found& out,
            std::vector<int>& allowed) const {
    // All segments are used up. "/a/" has an empty last segment and so ends at another node than
    // "/a".
    if (i == segs.size()) return TakeEndpoint(n.here.get(), method, out, allowed);
    std::string_view s = segs[i];
    // Static segments go first, but a dead end below them falls through to the parameters. With
    // routes "/users/me/x" and "/users/{id}/y", the path "/users/me/y" enters "me", fails there,
    // and then matches with id = "me".
    if (auto it = n.statics.find(s); it != n.statics.end()) {
      if (Find(*it->second, segs, i + 1, method, out, allowed)) return true;
    }
    if (!s.empty()) {
      for (const auto& c : n.regexp_params) {
        if (!RE2::FullMatch(re2::StringPiece(s.data(), s.size()), *c.re)) continue;
        out.params.emplace_back(c.name, std::string(s));
        if (Find(*c.node, segs, i + 1, method, out, allowed)) return true;
        // Takes back the value of a branch that failed, so only parameters on the successful way
        // are left.
        out.params.pop_back();
      }
      for (const auto& c : n.params) {
        out.params.emplace_back(c.name, std::string(s));
        if (Find(*c.node, segs, i + 1, method, out, allowed)) return true;
        out.params.pop_back();
      }
    }
    if (n.wildcard) {
      std::string rest;
      for (size_t k = i; k < segs.size(); ++k) {
        if (k > i) rest += '/';
        rest.append(segs[k]);
      }
      out.params.emplace_back("*", std::move(rest));
      if (TakeEndpoint(n.wildcard.get(), method, out, allowed)) return true;
      out.params.pop_back();
    }
    return false;
  }

  // A route for the exact method wins over one for every method. Without either, the methods
  // present are added to allowed and the search goes on elsewhere, so another branch can still
  // take the request. Several branches may fit one path, hence the check for duplicates.
  static bool TakeEndpoint(const Endpoints* e, int method, Found& out, std::vector<int>& allowed) {
    if (!e) return false;
    if (method >= 0 && e->by_method[static_cast<size_t>(method)]) {
      out.handler = &e->by_method[static_cast<size_t>(method)];
      out.pattern = &e->patterns[static_cast<size_t>(method)];
      out.endpoints = e;
      return true;
    }
    if (method >= 0 && e->all) {
      out.handler = &e->all;
      out.pattern = &e->all_pattern;
      out.endpoints = e;
      return true;
    }
    for (size_t m = 0; m < e->by_method.size(); ++m) {
      if (e->by_method[m] && std::find(allowed.begin(), allowed.end(), static_cast<int>(m)) == allowed.end()) {
        allowed.push_back(static_cast<int>(m));
      }
    }
    return false;
  }

  // Inside a mount the route context holds the rest of the path, which takes precedence over the
  // request's full path.
  static std::string RoutePathOf(const Request& r) {
    const auto& rc = r.Route();
    std::string p = rc.RoutePath;
    if (p.empty()) p = r.EscapedPathForRouting();
    if (p.empty()) p = "/";
    return p;
  }

  void Serve(ResponseWriter& w, Request& r) const {
    // Set before the chain runs, so router-level middleware such as GetHead can ask this router
    // about its routes. A mounted router puts itself here in turn.
    r.Route().CurrentRouter = this;
    chained(w, r);
  }

  void RouteHTTP(ResponseWriter& w, Request& r) const {
    auto& rc = r.Route();
    std::string path = RoutePathOf(r);
    // A middleware may have chosen another method for routing, as GetHead does; the request's own
    // method is left untouched.
    if (rc.RouteMethod.empty()) rc.RouteMethod = r.Method;
    int method = MethodIndex(rc.RouteMethod);
    Found found;
    std::vector<int> allowed;
    if (method >= 0 && Find(root, SplitSegments(path), 0, method, found, allowed)) {
      // Parameters are appended to those of outer routers. The mount handler relies on this when
      // it looks for "*" at the end.
      for (auto& [k, v] : found.params) rc.AddParam(std::move(k), std::move(v));
      rc.RoutePatterns.push_back(*found.pattern);
      (*found.handler)(w, r);
      return;
    }
    // An unknown method is answered 405 even when no route has the path, and then without an Allow
    // header, since no search was made.
    if (method < 0 || !allowed.empty()) {
      if (method_not_allowed) {
        method_not_allowed(w, r);
        return;
      }
      // Index order is the alphabetical order of the method table; the search collected them in
      // tree order.
      std::sort(allowed.begin(), allowed.end());
      for (int m : allowed) w.Header().Add("Allow", std::string(kMethods[static_cast<size_t>(m)]));
      w.WriteHeader(405);
      return;
    }
    if (not_found) {
      not_found(w, r);
      return;
    }
    NotFound(w, r);
  }

  bool Match(std::string_view method_name, std::string_view path) const {
    int method = MethodIndex(method_name);
    if (method < 0) return false;
    Found found;
    std::vector<int> allowed;
    std::string p = path.empty() ? std::string("/") : std::string(path);
    if (!Find(root, SplitSegments(p), 0, method, found, allowed)) return false;
    // Comparing the handler's address tells whether the mount was taken or a method route
    // registered at the same place. Only the mount leads on to the inner router.
    if (found.endpoints->mounted && found.handler == &found.endpoints->all) {
      std::string rest = "/";
      if (!found.params.empty() && found.params.back().first == "*") rest += found.params.back().second;
      return found.endpoints->mounted->Match(method_name, rest);
    }
    return true;
  }

  // The marks of the route that takes the method and path: immediate when
  // it and every middleware on its way were marked (Immediate,
  // ImmediateMiddleware), tried when its own handler was (TryAtOnce).
  struct Marks {
    bool immediate = false;
    bool tried = false;
  };
  // Follows the same lookup as serving but calls nothing. An unknown method, or a path without a
  // route, carries no marks apart from the HEAD case below.
  Marks MarksOf(std::string_view method_name, std::string_view path) const {
    int method = MethodIndex(method_name);
    if (method < 0) return {};
    Found found;
    std::vector<int> allowed;
    auto segs = SplitSegments(path.empty() ? std::string_view("/") : path);
    bool as_get = false;
    if (!Find(root, segs, 0, method, found, allowed)) {
      // A HEAD that no route takes is routed as GET by the HEAD fallback,
      // or answered 405 by the default answer, which is immediate too. Only
      // a request its own route takes is tried.
      if (method_name != "HEAD" || method_not_allowed) return {};
      method_name = "GET";
      found = {};
      if (!Find(root, segs, 0, MethodIndex(method_name), found, allowed)) return {};
      as_get = true;
    }
    const Endpoints& e = *found.endpoints;
    // The stored handler includes the group middleware, so it shows the mark only if each of them
    // was marked as well.
    const bool immediate = middleware_immediate && IsImmediate(*found.handler);
    if (e.mounted && found.handler == &e.all) {
      std::string rest = "/";
      if (!found.params.empty() && found.params.back().first == "*") rest += found.params.back().second;
      const Marks below = e.mounted->MarksOf(method_name, rest);
      // Immediate needs both levels, since a request passes through the outer chain too. Tried
      // depends on the inner route alone.
      return {immediate && below.immediate, !as_get && below.tried};
    }
    // A handler inside the method array belongs to a route for that method, and its distance from
    // the start is the slot in tried. Routes for every method have no such slot and are not tried.
    const Handler* first = e.by_method.data();
    const bool own = found.handler >= first && found.handler < first + e.by_method.size();
    return {immediate, !as_get && own && e.tried[static_cast<size_t>(found.handler - first)]};
  }
};

}  // namespace detail

// Builds the chain right away, so that a router without middleware can serve too.
Router::Router() : mux_(std::make_shared<detail::Mux>()) { mux_->Rechain(); }

// Makes a view on an existing Mux: routes added through it go into the same tree, wrapped in
// group_mws.
Router::Router(std::shared_ptr<detail::Mux> mux, std::vector<Middleware> group_mws, bool is_group)
    : mux_(std::move(mux)), group_mws_(std::move(group_mws)), is_group_(is_group) {}

void Router::Use(Middleware m) {
  // A group may take middleware at any time. It applies to routes registered through this group
  // afterwards, because a route's chain is built when it is added.
  if (is_group_) {
    group_mws_.push_back(std::move(m));
    return;
  }
  if (mux_->has_routes) throw errors::New("http: all middleware must be added before the routes of a router");
  mux_->middleware.push_back(std::move(m));
  mux_->Rechain();
}

void Router::Use(std::initializer_list<Middleware> ms) {
  for (const auto& m : ms) Use(m);
}

void Router::Method(std::string_view method, std::string_view pattern, http::Handler h) {
  int m = MethodIndex(method);
  if (m < 0) throw errors::New("http: method not supported by the router: " + std::string(method));
  Notes notes;
  // Read before the chain is built, as the middleware around the handler hides the mark.
  const bool tried = IsTriedAtOnce(h);
  http::Handler chained = ChainNoting(group_mws_, std::move(h), notes);
  mux_->Add(m, pattern, std::move(chained), std::move(notes));
  // Finds the Endpoints that Add has just filled. Setting the flag on each registration also
  // overwrites that of a replaced route.
  mux_->EndpointsFor(pattern).tried[static_cast<size_t>(m)] = tried;
}

void Router::Handle(std::string_view pattern, http::Handler h) {
  Notes notes;
  http::Handler chained = ChainNoting(group_mws_, std::move(h), notes);
  mux_->Add(kAll, pattern, std::move(chained), std::move(notes));
}

Router Router::With(std::initializer_list<Middleware> ms) const { return With(std::vector<Middleware>(ms)); }

Router Router::With(std::vector<Middleware> ms) const {
  // Starts from a copy, so this router's own list stays as it is and its middleware runs outside
  // the added ones.
  std::vector<Middleware> all = group_mws_;
  for (auto& m : ms) all.push_back(std::move(m));
  return Router(mux_, std::move(all), true);
}

// The group object ends with this call, but its routes stay, since they were stored in the shared
// Mux.
void Router::Group(const std::function<void(Router&)>& fn) const {
  Router g = With(std::vector<Middleware>{});
  fn(g);
}

void Router::Route(std::string_view pattern, const std::function<void(Router&)>& fn) {
  // The local Router may go away after mounting: the mounted handler and the mount's entry both
  // hold its Mux.
  Router sub;
  fn(sub);
  Mount(pattern, sub);
}

void Router::Mount(std::string_view pattern, http::Handler h) { MountImpl(pattern, std::move(h), nullptr); }

void Router::Mount(std::string_view pattern, const Router& sub) { MountImpl(pattern, sub.Handler(), sub.mux_); }

void Router::MountImpl(std::string_view pattern, http::Handler h, std::shared_ptr<detail::Mux> sub) {
  std::string p(pattern);
  std::string wild = (!p.empty() && p.back() == '/') ? p + "*" : p + "/*";
  // A second mount at the same place is a wiring mistake.
  if (mux_->EndpointsFor(wild).all) throw errors::New("http: a handler is already mounted at " + p);
  // The mounted handler routes only the rest of the path.
  // A mounted router is asked about its own routes (Immediate).
  bool immediate = sub || IsImmediate(h);
  http::Handler mount = [h = std::move(h)](ResponseWriter& w, Request& r) {
    auto& rc = r.Route();
    std::string rest = "/";
    // The entry is emptied after use for the sake of nested mounts. For "/api/v1", with "/v1"
    // mounted inside "/api", the outer mount passes on "/v1"; the inner match adds no "*" of its
    // own, finds the emptied outer one and passes on "/" instead of "/v1" again.
    if (!rc.Keys.empty() && rc.Keys.back() == "*") {
      rest += rc.Values.back();
      rc.Values.back().clear();
    }
    rc.RoutePath = std::move(rest);
    h(w, r);
  };
  // Has to happen before the chain is built, because a marked middleware passes the mark on only
  // if it finds it.
  if (immediate) mount = http::Immediate(std::move(mount));
  Notes notes;
  http::Handler chained = ChainNoting(group_mws_, std::move(mount), notes);
  if (p.empty() || p.back() != '/') {
    mux_->Add(kAll, p, chained, notes, true, sub);
    mux_->Add(kAll, p + "/", chained, notes, true, sub);
  }
  mux_->Add(kAll, wild, chained, notes, true, sub);
}

// Both fallbacks run inside the router-level middleware but outside that of groups. A mounted
// router uses its own, not those of the router around it.
void Router::NotFound(http::Handler h) { mux_->not_found = std::move(h); }
void Router::MethodNotAllowed(http::Handler h) { mux_->method_not_allowed = std::move(h); }

bool Router::Match(std::string_view method, std::string_view path) const { return mux_->Match(method, path); }

bool Router::Immediate(std::string_view method, std::string_view path) const {
  return mux_->MarksOf(method, path).immediate;
}

bool Router::TriedAtOnce(std::string_view method, std::string_view path) const {
  return mux_->MarksOf(method, path).tried;
}

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  mux_->Collect(mux_->root, "", {}, out);
  return out;
}

// Does nothing unless a chain is being built on this thread, so a middleware may call it without
// knowing how it is being used.
void NoteRoute(std::string_view key, std::string_view value) {
  if (tl_notes) (*tl_notes)[std::string(key)] = std::string(value);
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const { mux_->Serve(w, r); }

http::Handler Router::Handler() const {
  // The handler holds the Mux itself, so it keeps working after the Router is gone.
  auto mux = mux_;
  return [mux](ResponseWriter& w, Request& r) { mux->Serve(w, r); };
}

// Lets GET routes answer HEAD. It has to be router-level middleware: it changes the method used
// for the lookup, which is already over when group middleware runs.
Middleware GetHead() {
  return ImmediateMiddleware([](http::Handler next) -> http::Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      auto& rc = r.Route();
      if (r.Method == "HEAD" && (rc.RouteMethod.empty() || rc.RouteMethod == "HEAD")) {
        std::string path = rc.RoutePath.empty() ? r.EscapedPathForRouting() : rc.RoutePath;
        // A route that takes HEAD itself keeps the request. Match looks through mounted routers
        // too, so such a route deeper down also counts.
        if (!rc.CurrentRouter || !rc.CurrentRouter->Match("HEAD", path)) rc.RouteMethod = "GET";
      }
      next(w, r);
    };
  });
}

// Refuses a body by its declared length before the handler runs; otherwise the limit is set on the
// request and takes effect while the handler reads. The middleware is not marked immediate, so
// neither are the routes behind it.
Middleware LimitBody(int64_t limit) {
  return [limit](http::Handler next) -> http::Handler {
    return [limit, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (r.ContentLength > limit) {
        r.MaxBytes(limit);  // marks the connection for closing after the answer
        // The read is made for its effect on the connection. An error from it is dropped, as the
        // 413 below is the answer either way.
        try {
          char c;
          (void)r.Read(&c, 1);
        } catch (const errors::Error&) {
        }
        Error(w, "http: request body too large", 413);
        return;
      }
      r.MaxBytes(limit);
      next(w, r);
    };
  };
}

}  // namespace kestrune::platform::http
