/*
 * Checks routing by building routers in memory and handing requests straight to ServeHTTP, with a
 * recorder in place of a connection. Serve turns a method and a path into a recorded status, body
 * and headers; Text and Tag supply handlers and middleware whose effect shows up in the body or in
 * a shared trace. Most tests register routes first, then walk a table of requests and expected
 * answers. Others ask the router without serving: Routes for the notes left during registration,
 * Immediate and TriedAtOnce for the marks on a route.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrune::platform::http {
namespace {

struct Served {
  int code;
  std::string body;
  Header header;
};

// Runs one request through the router on the calling thread and returns what the recorder kept.
// Only Method and Path are set, so a test that needs RawPath has to build its own Request.
Served Serve(const Router& r, std::string method, std::string path) {
  Request req;
  req.Method = std::move(method);
  // Without a '?' find gives npos and substr keeps the whole path; with one, the query is cut off
  // and not passed on.
  auto q = path.find('?');
  req.Path = path.substr(0, q);
  ResponseRecorder w;
  r.ServeHTTP(w, req);
  return {w.Code(), w.Body(), w.Result()};
}

// The text is captured by value, so the handler can outlive the argument. It sets no status, and
// the tests expect 200 for it.
Handler Text(std::string s) {
  return [s](ResponseWriter& w, Request&) { (void)w.Write(s); };
}

// The name is pushed before next runs, so the trace reads from the outermost middleware inwards.
// Recording happens per request, not while the route is registered, and the vector behind the
// pointer must outlive every router holding the middleware.
Middleware Tag(std::string name, std::vector<std::string>* trace) {
  return [name, trace](Handler next) -> Handler {
    return [name, trace, next](ResponseWriter& w, Request& r) {
      trace->push_back(name);
      next(w, r);
    };
  };
}

TEST(Router, MatchesLiteralsParametersAndWildcards) {
  Router r;
  r.Get("/", Text("root"));
  r.Get("/healthz", Text("health"));
  r.Get("/a/", Text("a-slash"));
  r.Get("/a", Text("a"));
  r.Get("/items/{id}", [](ResponseWriter& w, Request& q) { (void)w.Write("item " + URLParam(q, "id")); });
  // Registered after /items/{id} on purpose: /items/new must still reach the literal route, so
  // precedence cannot depend on the order of registration.
  r.Get("/items/new", Text("new item"));
  r.Get("/num/{n:[0-9]+}", [](ResponseWriter& w, Request& q) { (void)w.Write("num " + URLParam(q, "n")); });
  // Takes what the regexp route refuses. For /num/12a the pattern [0-9]+ covers only "12" and not
  // the whole segment, so the answer is "name 12a", while /num/123 stays with the regexp route.
  r.Get("/num/{name}", [](ResponseWriter& w, Request& q) { (void)w.Write("name " + URLParam(q, "name")); });
  r.Get("/files/*", [](ResponseWriter& w, Request& q) { (void)w.Write("files [" + URLParam(q, "*") + "]"); });
  // Reads a parameter the pattern does not have as well; it comes back empty, which is why
  // /x/1/y/2 gives "1,2," with a trailing comma.
  r.Get("/x/{a}/y/{b}", [](ResponseWriter& w, Request& q) {
    (void)w.Write(URLParam(q, "a") + "," + URLParam(q, "b") + "," + URLParam(q, "missing"));
  });

  struct Case {
    std::string path;
    int code;
    std::string body;
  };
  // The near misses fix the edges: a parameter refuses an empty segment (/items/) and does not
  // span two (/items/42/more), and the wildcard may be empty (/files/) but needs its slash
  // (/files).
  std::vector<Case> cases = {
      {"/", 200, "root"},
      {"/healthz", 200, "health"},
      {"/healthz/", 404, "404 page not found\n"},
      {"/healthzX", 404, "404 page not found\n"},
      {"/a", 200, "a"},
      {"/a/", 200, "a-slash"},
      {"/items/42", 200, "item 42"},
      {"/items/new", 200, "new item"},
      {"/items/", 404, "404 page not found\n"},
      {"/items/42/more", 404, "404 page not found\n"},
      {"/num/123", 200, "num 123"},
      {"/num/12a", 200, "name 12a"},
      {"/files/", 200, "files []"},
      {"/files/a/b/c.txt", 200, "files [a/b/c.txt]"},
      {"/files", 404, "404 page not found\n"},
      {"/x/1/y/2", 200, "1,2,"},
      {"/nothing", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto got = Serve(r, "GET", c.path);
    EXPECT_EQ(got.code, c.code) << c.path;
    EXPECT_EQ(got.body, c.body) << c.path;
  }
  auto nf = Serve(r, "GET", "/nothing");
  EXPECT_EQ(nf.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nf.header.Get("X-Content-Type-Options"), "nosniff");
}

TEST(Router, MethodNotAllowedListsEveryMethodOfThePath) {
  Router r;
  r.Post("/thing", Text("post"));
  r.Get("/thing", Text("get"));
  r.Delete("/thing", Text("delete"));
  r.Get("/other", Text("other"));

  auto got = Serve(r, "PUT", "/thing");
  EXPECT_EQ(got.code, 405);
  EXPECT_EQ(got.body, "");
  // The methods were registered as POST, GET, DELETE but are expected in alphabetical order, each
  // as its own header value. The GET of /other adds nothing to the list.
  EXPECT_EQ(got.header.Values("Allow"), (std::vector<std::string>{"DELETE", "GET", "POST"}));

  // An unknown method is refused without guessing.
  auto odd = Serve(r, "BREW", "/thing");
  EXPECT_EQ(odd.code, 405);
  EXPECT_TRUE(odd.header.Values("Allow").empty());

  // With no route at the path under any method the answer is 404; 405 is kept for paths that
  // exist.
  EXPECT_EQ(Serve(r, "PUT", "/missing").code, 404);
}

TEST(Router, WrongMethodFallsThroughToAWildcardThatTakesIt) {
  Router r;
  r.Get("/healthz", Text("health"));
  r.Handle("/*", Text("anything"));
  auto got = Serve(r, "POST", "/healthz");
  EXPECT_EQ(got.code, 200);
  EXPECT_EQ(got.body, "anything");
}

TEST(Router, MountSeesTheRestOfThePath) {
  Router api;
  api.Get("/", Text("hello"));
  api.Get("/settings/", Text("settings-slash"));
  api.Get("/items/{id}", [](ResponseWriter& w, Request& q) { (void)w.Write("item " + URLParam(q, "id")); });
  Router sub;
  sub.Get("/", Text("sub root"));
  sub.Get("/{id}", [](ResponseWriter& w, Request& q) { (void)w.Write("sub " + URLParam(q, "id")); });
  api.Mount("/sub", sub);

  Router root;
  root.Get("/healthz", Text("ok"));
  root.Mount("/v1", api);
  Router app;
  app.Get("/*", [](ResponseWriter& w, Request& q) { (void)w.Write("app " + q.Path); });
  // Takes whatever the more specific entries leave. /v1x lands here because a mount prefix must
  // end at a segment boundary, whereas /v1/nothing stays inside api and gets its 404 instead of
  // falling back to app.
  root.Mount("/", app);

  struct Case {
    std::string method, path;
    int code;
    std::string body;
  };
  std::vector<Case> cases = {
      {"GET", "/v1", 200, "hello"},
      {"GET", "/v1/", 200, "hello"},
      {"GET", "/v1/items/7", 200, "item 7"},
      {"GET", "/v1/sub", 200, "sub root"},
      {"GET", "/v1/sub/", 200, "sub root"},
      {"GET", "/v1/sub/9", 200, "sub 9"},
      {"GET", "/v1/nothing", 404, "404 page not found\n"},
      {"GET", "/healthz", 200, "ok"},
      {"GET", "/", 200, "app /"},
      {"GET", "/articles/42", 200, "app /articles/42"},
      {"GET", "/v1x", 200, "app /v1x"},
      {"POST", "/articles/42", 405, ""},
      {"POST", "/v1/", 405, ""},
  };
  for (const auto& c : cases) {
    auto got = Serve(root, c.method, c.path);
    EXPECT_EQ(got.code, c.code) << c.method << " " << c.path;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.path;
  }
  EXPECT_THROW(root.Mount("/v1", api), errors::Error);
}

TEST(Router, MiddlewareOrderRouterThenGroupThenRoute) {
  std::vector<std::string> trace;
  Router root;
  root.Use(Tag("root1", &trace));
  root.Use(Tag("root2", &trace));
  Router api;
  api.Use(Tag("api", &trace));
  api.Get("/plain", [&](ResponseWriter& w, Request&) {
    trace.push_back("handler");
    (void)w.Write("x");
  });
  // The group is opened after /plain was registered, and its middleware applies only to what is
  // registered through it: /plain shows no "group" in its trace, and the late Use is accepted
  // because it is not router-level.
  api.Group([&](Router& g) {
    g.Use(Tag("group", &trace));
    g.Group([&](Router& inner) {
      inner.Use(Tag("inner", &trace));
      // With returns a temporary group, which may go at the end of the statement because the route
      // is stored in the routes it shares with api.
      inner.With({Tag("route", &trace)}).Get("/deep", [&](ResponseWriter&, Request&) { trace.push_back("handler"); });
    });
    Router mounted;
    mounted.Use(Tag("mounted", &trace));
    mounted.Get("/", [&](ResponseWriter&, Request&) { trace.push_back("handler"); });
    // Mounting through the group puts the group's middleware around the whole mounted router, so
    // /v1/m passes "group" before "mounted".
    g.Mount("/m", mounted);
  });
  root.Mount("/v1", api);

  struct Case {
    std::string path;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"/v1/plain", {"root1", "root2", "api", "handler"}},
      {"/v1/deep", {"root1", "root2", "api", "group", "inner", "route", "handler"}},
      {"/v1/m", {"root1", "root2", "api", "group", "mounted", "handler"}},
      // Router-level middleware also runs for answers that find no route.
      {"/v1/none", {"root1", "root2", "api"}},
      {"/none", {"root1", "root2"}},
  };
  for (const auto& c : cases) {
    // Every request appends to the same vector, so it is emptied before each case.
    trace.clear();
    Serve(root, "GET", c.path);
    EXPECT_EQ(trace, c.want) << c.path;
  }
  // The mount above already counts as an entry of root, so router-level middleware is refused from
  // here on.
  EXPECT_THROW(root.Use(Tag("late", &trace)), errors::Error);
}

TEST(Router, HeadFallbackRoutesHeadAsGet) {
  Router r;
  r.Use(GetHead());
  r.Get("/page", [](ResponseWriter& w, Request& q) {
    // Records both views of the method: the request still says HEAD while the matched route says
    // GET, hence "HEAD/GET" below.
    w.Header().Set("X-Seen", q.Method + "/" + q.Route().RouteMethod);
    (void)w.Write("body");
  });
  r.Get("/both", Text("get"));
  r.Head("/both", Text("head"));
  Router sub;
  sub.Use(GetHead());
  sub.Get("/", Text("sub"));
  r.Mount("/sub", sub);

  auto page = Serve(r, "HEAD", "/page");
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.header.Get("X-Seen"), "HEAD/GET");
  // A route registered for HEAD comes before the fallback to GET.
  EXPECT_EQ(Serve(r, "HEAD", "/both").body, "head");
  // The body is visible because the recorder keeps what the handler writes; leaving it out of a
  // HEAD answer is the server's part.
  EXPECT_EQ(Serve(r, "HEAD", "/sub/").body, "sub");
  EXPECT_EQ(Serve(r, "HEAD", "/missing").code, 404);

  Router without;
  without.Get("/page", Text("x"));
  auto refused = Serve(without, "HEAD", "/page");
  EXPECT_EQ(refused.code, 405);
  EXPECT_EQ(refused.header.Values("Allow"), std::vector<std::string>{"GET"});
}

// An encoded slash must not split a segment. The decoded path /docs/a/b.md has one segment too
// many for /docs/{page}, so the match succeeds only on the raw path, and the parameter is handed
// over still encoded.
TEST(Router, RoutesTheRawPathWhenItDiffersFromTheDecodedOne) {
  Router r;
  r.Get("/docs/{page}", [](ResponseWriter& w, Request& q) { (void)w.Write(URLParam(q, "page")); });
  Request req;
  req.Path = "/docs/a/b.md";
  req.RawPath = "/docs/a%2Fb.md";
  ResponseRecorder w;
  r.ServeHTTP(w, req);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "a%2Fb.md");
}

// In turn: no leading slash, a wildcard before the last segment, a parameter mixed with literal
// text in one segment, and an unknown method. The same method in a request is no error but is
// answered with 405.
TEST(Router, RefusesBadPatterns) {
  Router r;
  EXPECT_THROW(r.Get("nope", Text("")), errors::Error);
  EXPECT_THROW(r.Get("/a/*/b", Text("")), errors::Error);
  EXPECT_THROW(r.Get("/a/x{id}", Text("")), errors::Error);
  EXPECT_THROW(r.Method("BREW", "/a", Text("")), errors::Error);
}

// A middleware that leaves a note on the routes it wraps.
Middleware Noting(std::string key, std::string value) {
  return [key, value](Handler next) -> Handler {
    // Runs while the route is being wrapped, not when a request arrives. The handler is returned
    // unchanged, so the note costs nothing at serving time.
    NoteRoute(key, value);
    return next;
  };
}

TEST(Router, RoutesListsEveryRouteBelowTheMountsWithTheNotesOfItsChain) {
  Router sub;
  sub.Use(Noting("router", "sub"));
  sub.Get("/", Text(""));
  // With covers this one route: the DELETE on the same pattern, registered through the group
  // below, carries "session" but no "permission".
  sub.With({Noting("permission", "items.view")}).Get("/{id}", Text(""));
  sub.Group([](Router& g) {
    g.Use(Noting("session", "only"));
    g.Delete("/{id}", Text(""));
  });

  Router root;
  root.Use(Noting("router", "root"));
  root.Get("/healthz", Text(""));
  root.Handle("/any", Text(""));
  root.With({Noting("mount", "yes")}).Mount("/v1/items", sub);
  root.Mount("/static", Text(""));
  NoteRoute("outside", "registration");  // no route is being registered: ignored

  // Keyed by method and pattern, so the comparison does not depend on the order in which Routes
  // lists them, yet still fails on a missing or an extra route.
  std::map<std::string, std::map<std::string, std::string>> got;
  for (const auto& route : root.Routes()) got[route.Method + " " + route.Pattern] = route.Notes;
  std::map<std::string, std::map<std::string, std::string>> want = {
      {"GET /healthz", {{"router", "root"}}},
      {"* /any", {{"router", "root"}}},
      // The sub-router's own router-level note replaces the root's.
      {"GET /v1/items/", {{"router", "sub"}, {"mount", "yes"}}},
      {"GET /v1/items/{id}", {{"router", "sub"}, {"mount", "yes"}, {"permission", "items.view"}}},
      {"DELETE /v1/items/{id}", {{"router", "sub"}, {"mount", "yes"}, {"session", "only"}}},
      {"* /static/*", {{"router", "root"}}},
  };
  EXPECT_EQ(got, want);
}

TEST(Router, ImmediateHoldsOnlyWhenTheRouteAndEveryMiddlewareOnItsWayAreMarked) {
  std::vector<std::string> trace;
  Middleware marked = ImmediateMiddleware(Tag("marked", &trace));
  Middleware plain = Tag("plain", &trace);

  Router api;
  api.Use(marked);
  api.Get("/", Immediate(Text("hello")));
  api.Get("/slow", Text("slow"));
  api.With({plain}).Get("/guarded", Immediate(Text("guarded")));
  api.With({marked}).Get("/grouped", Immediate(Text("grouped")));
  api.Post("/", Immediate(Text("posted")));

  Router guarded;
  guarded.Use(plain);
  guarded.Get("/", Immediate(Text("behind plain")));

  Router root;
  root.Use(marked);
  // Must itself count as immediate, or no route below root could. It also serves the mounted
  // routers: HEAD /v1/ is expected to be immediate although api has no fallback of its own.
  root.Use(GetHead());
  root.Get("/healthz", Immediate(Text("ok")));
  root.Get("/items/{id}", Immediate(Text("item")));
  root.Mount("/v1", api);
  root.Mount("/guarded", guarded);
  root.Mount("/static", Immediate(Text("static")));
  root.Mount("/files", Text("files"));

  // False has two causes here: something unmarked on the way (/v1/slow by its handler, /v1/guarded
  // and /guarded/ by a middleware) or no route for the request (/missing, POST /healthz).
  struct Case {
    std::string method, path;
    bool want;
  } cases[] = {
      {"GET", "/healthz", true},     {"HEAD", "/healthz", true},   {"POST", "/healthz", false},
      {"GET", "/items/7", true},     {"GET", "/v1/", true},        {"GET", "/v1", true},
      {"POST", "/v1/", true},        {"HEAD", "/v1/", true},       {"GET", "/v1/slow", false},
      {"GET", "/v1/guarded", false}, {"GET", "/v1/grouped", true}, {"GET", "/v1/missing", false},
      {"GET", "/guarded/", false},   {"GET", "/static/a/b", true}, {"GET", "/files/a", false},
      {"GET", "/missing", false},    {"BREW", "/healthz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(root.Immediate(c.method, c.path), c.want) << c.method << " " << c.path;

  // A plain middleware above makes every route below it wait-capable.
  Router outer;
  outer.Use(plain);
  outer.Mount("/", root);
  EXPECT_FALSE(outer.Immediate("GET", "/healthz"));

  // The marks do not change what the chain does.
  trace.clear();
  EXPECT_EQ(Serve(root, "GET", "/v1/grouped").body, "grouped");
  // One entry each from root, api and the With around /grouped; GetHead leaves no trace.
  EXPECT_EQ(trace, (std::vector<std::string>{"marked", "marked", "marked"}));
}

TEST(Router, TriedAtOnceFollowsTheMarkOfTheRoutesOwnHandler) {
  std::vector<std::string> trace;
  Router items;
  items.Use(Tag("plain", &trace));  // marked or not, middleware does not count
  items.Get("/{id}", TryAtOnce(Text("item")));
  items.Get("/{id}/history", Text("history"));
  items.Post("/{id}", TryAtOnce(Text("posted")));
  Router root;
  root.Get("/kept", TryAtOnce(Text("kept")));
  root.Mount("/v1/items", items);
  // A handler mounted without a router does not report this mark: /files/a is expected false,
  // unlike the Immediate mark of /static/a/b in the test above.
  root.Mount("/files", TryAtOnce(Text("files")));

  // HEAD /kept is false because this root has no GetHead, and /v1/items/ because {id} refuses an
  // empty segment.
  struct Case {
    std::string method, path;
    bool want;
  } cases[] = {
      {"GET", "/kept", true},
      {"HEAD", "/kept", false},
      {"POST", "/kept", false},
      {"GET", "/v1/items/7", true},
      {"GET", "/v1/items/7/history", false},
      {"POST", "/v1/items/7", true},
      {"PUT", "/v1/items/7", false},
      {"GET", "/v1/items/", false},
      {"GET", "/files/a", false},
      {"GET", "/missing", false},
      {"BREW", "/kept", false},
  };
  for (const auto& c : cases) EXPECT_EQ(root.TriedAtOnce(c.method, c.path), c.want) << c.method << " " << c.path;
  EXPECT_EQ(Serve(root, "GET", "/v1/items/7").body, "item");
  // The trace was not cleared after the queries, so the single entry, from the one request served,
  // also shows that asking TriedAtOnce runs no middleware.
  EXPECT_EQ(trace, (std::vector<std::string>{"plain"}));
}

}  // namespace
}  // namespace kestrune::platform::http
