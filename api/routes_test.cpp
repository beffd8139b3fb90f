#include "api/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/infrastructure/llmdocs/llmdocs.h"
#include "platform/json/json.h"

namespace kestrune::api {
namespace {

namespace json = platform::json;

TEST(DocumentedPath, DropsRegexpsAndTheSlashOfARootRoute) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"/v1/", "/v1"},
                                         {"/v1/site/", "/v1/site"},
                                         {"/v1/site/{id:[0-9]+}/default", "/v1/site/{id}/default"},
                                         {"/", "/"}}) {
    EXPECT_EQ(DocumentedPath(c.in), c.want) << c.in;
  }
}

// The embedded description and the routers must agree in both directions:
// a route added without rerunning `make docs`, or a description left behind
// by a removed route, fails here.
TEST(APIDescription, DescribesExactlyTheRoutesOfTheRouters) {
  std::set<std::string> routers;
  for (const auto& r : DescribeRoutes()) {
    if (r.Path.starts_with("/v1") && r.Method != "*") routers.insert(r.Method + " " + DocumentedPath(r.Path));
  }
  ASSERT_NE(infrastructure::llmdocs::GeneratedFS(), nullptr);
  auto text = infrastructure::llmdocs::GeneratedFS()->Read("openapi.json");
  ASSERT_TRUE(text);
  json::Value doc = json::Parse(*text);
  EXPECT_EQ(doc.Find("openapi")->AsString(), "3.1.0");
  std::set<std::string> described;
  for (const auto& [path, item] : doc.Find("paths")->AsObject()) {
    for (const auto& [method, op] : item.AsObject()) {
      std::string m = method;
      for (auto& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      described.insert(m + " " + path);
    }
  }
  std::vector<std::string> missing, extra;
  for (const auto& r : routers)
    if (!described.count(r)) missing.push_back(r);
  for (const auto& d : described)
    if (!routers.count(d)) extra.push_back(d);
  EXPECT_TRUE(missing.empty()) << "routes missing from openapi.json (run make docs): "
                               << testing::PrintToString(missing);
  EXPECT_TRUE(extra.empty()) << "openapi.json describes routes the routers lack: " << testing::PrintToString(extra);
}

// A route without its entry in the docs.json beside its handlers still
// shows, with the fallback summary and no answer; every route of the
// routers has its entry.
TEST(APIDescription, EveryRouteHasItsSummaryAndItsAnswers) {
  auto doc = json::Parse(*infrastructure::llmdocs::GeneratedFS()->Read("openapi.json"));
  std::vector<std::string> undescribed;
  for (const auto& [path, item] : doc.Find("paths")->AsObject()) {
    for (const auto& [method, op] : item.AsObject()) {
      std::string m = method;
      for (auto& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      const auto& responses = op.Find("responses")->AsObject();
      bool answered =
          std::any_of(responses.begin(), responses.end(), [](const auto& kv) { return kv.first[0] == '2'; });
      if (op.Find("summary")->AsString() == m + " " + path || !answered) undescribed.push_back(m + " " + path);
    }
  }
  EXPECT_TRUE(undescribed.empty())
      << "routes without a docs.json entry (write one beside the handler, then make docs): "
      << testing::PrintToString(undescribed);
}

// What the chains tell must reach the description: a key-accepting route is
// open to both schemes, and also to nobody when it reads for anonymous
// callers too; a session-only one is marked and open to the cookie only,
// and an anonymous one needs nothing.
TEST(APIDescription, SecurityFollowsTheChainOfEachRoute) {
  auto doc = json::Parse(*infrastructure::llmdocs::GeneratedFS()->Read("openapi.json"));
  const auto& paths = doc.Find("paths")->AsObject();
  int keyRoutes = 0, sessionRoutes = 0;
  std::vector<std::string> openKeyRoutes;
  for (const auto& r : DescribeRoutes()) {
    if (!r.Path.starts_with("/v1") || r.Method == "*") continue;
    std::string m = r.Method;
    for (auto& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto* item = paths.find(DocumentedPath(r.Path)) != paths.end() ? &paths.at(DocumentedPath(r.Path)) : nullptr;
    ASSERT_NE(item, nullptr) << r.Path;
    const json::Value* op = item->Find(m);
    ASSERT_NE(op, nullptr) << r.Method << " " << r.Path;
    const auto& security = op->Find("security")->AsArray();
    const json::Value* sessionOnly = op->Find("x-session-only");
    if (r.AcceptsAPIKey) {
      ++keyRoutes;
      const bool open = !r.SignedIn && r.Permission.empty();
      if (open) openKeyRoutes.push_back(r.Method + " " + DocumentedPath(r.Path));
      ASSERT_EQ(security.size(), open ? 3u : 2u) << r.Path;
      EXPECT_NE(security[0].Find("apiKey"), nullptr) << r.Path;
      EXPECT_NE(security[1].Find("session"), nullptr) << r.Path;
      if (open) {
        EXPECT_TRUE(security[2].AsObject().empty()) << r.Path;
      }
      EXPECT_EQ(sessionOnly, nullptr) << r.Path;
    } else if (r.SignedIn) {
      ++sessionRoutes;
      ASSERT_EQ(security.size(), 1u) << r.Path;
      EXPECT_NE(security[0].Find("session"), nullptr) << r.Path;
      ASSERT_NE(sessionOnly, nullptr) << r.Method << " " << r.Path;
      EXPECT_TRUE(sessionOnly->AsBool());
    } else {
      EXPECT_TRUE(security.size() == 1 && security[0].AsObject().empty()) << r.Path;
    }
    if (!r.Permission.empty()) {
      EXPECT_EQ(op->Find("x-permission")->AsString(), r.Permission) << r.Path;
    }
  }
  // The routers hold both kinds; a chain whose notes were lost would show
  // every route as anonymous.
  EXPECT_GT(keyRoutes, 0);
  EXPECT_GT(sessionRoutes, 0);
  // The article reads that anonymous readers may call as well.
  EXPECT_EQ(openKeyRoutes,
            (std::vector<std::string>{"GET /v1/article", "GET /v1/article/{id}", "GET /v1/article/{id}/seo"}));
  for (const char* key : {"apiKey", "session"}) {
    EXPECT_NE(doc.Find("components")->Find("securitySchemes")->Find(key), nullptr) << key;
  }
}

// Chains known from the route tables: keys accepted on reads, refused on
// changes of authors; the session-only API-key routes; the anonymous sign-in.
TEST(DescribeRoutes, ReadsPermissionAndKeysFromTheChains) {
  std::map<std::string, DescribedRoute> byRoute;
  for (auto& r : DescribeRoutes()) byRoute[r.Method + " " + r.Path] = r;
  struct Case {
    std::string route, permission;
    bool signedIn, key, sessionOnly;
  };
  for (const auto& c : std::vector<Case>{
           {"GET /v1/author/", "authors.view", true, true, false},
           {"POST /v1/author/", "authors.create", true, false, true},
           {"POST /v1/api-key/", "apikeys.create", true, false, true},
           {"POST /v1/auth/login", "", false, false, false},
           {"GET /healthz", "", false, false, false},
       }) {
    auto it = byRoute.find(c.route);
    ASSERT_NE(it, byRoute.end()) << c.route;
    EXPECT_EQ(it->second.Permission, c.permission) << c.route;
    EXPECT_EQ(it->second.SignedIn, c.signedIn) << c.route;
    EXPECT_EQ(it->second.AcceptsAPIKey, c.key) << c.route;
    EXPECT_EQ(it->second.SessionOnly, c.sessionOnly) << c.route;
  }
}

}  // namespace
}  // namespace kestrune::api
