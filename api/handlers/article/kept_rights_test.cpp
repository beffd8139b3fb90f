// The kept article answers on the server's own stack (the root router, its
// middleware, the article handlers, the database), served as the server
// serves them: the reads tried at once on the thread that read them first.
// Whatever one caller made be kept, every other caller asking the same
// address gets exactly the answer a server with nothing kept gives it; a
// change of rights made right after an answer was kept is seen by the very
// next request. Where nothing is kept (PostgreSQL, MariaDB) the same must
// hold, trivially.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "api/container.h"
#include "api/repositories.h"
#include "api/router.h"
#include "api/testsupport/container.h"
#include "api/usecases.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/localization/localization.h"
#include "internal/infrastructure/hashing/hashing.h"
#include "platform/fsutil/fsutil.h"
#include "platform/http/router.h"
#include "platform/json/json.h"
#include "platform/sched/blocking.h"
#include "platform/sql/sql.h"
#include "platform/sql/testsupport/scratch.h"
#include "platform/timeutil/timeutil.h"
#include "testsupport/http_client.h"

namespace kestrune::api {
namespace {

namespace http = platform::http;
namespace httptest = platform::http::testing;
namespace json = platform::json;
namespace sql = platform::sql;
namespace role = domain::role;
namespace database = infrastructure::persistence::database;

// Who asks: the header lines of the request.
struct Caller {
  std::string name;
  std::string headers;
  // Through an API key, whose lookup reads the database on every request:
  // its requests are served on a worker, where its kept answers are found.
  bool viaKey = false;
};

// What a caller is told, as far as it follows from the data and the caller.
struct Answer {
  int status = 0;
  std::string type;
  std::string body;
  friend bool operator==(const Answer&, const Answer&) = default;
};
void PrintTo(const Answer& a, std::ostream* os) { *os << a.status << " " << a.type << " " << a.body; }

Answer answerOf(const httptest::Response& resp) {
  return Answer{resp.Status, resp.Header.Get("Content-Type"), resp.Body};
}

// As the server binds its routes (cmd/server's newServer), with a few
// threads: the places of the running handlers are more than one, so that a
// request asked after another is always tried at once even while the
// worker that served the one before still holds its place.
http::ServerOptions serverOptions(std::function<const http::Router&()> routes) {
  http::ServerOptions opt;
  opt.Immediate = [routes](const http::Request& r) { return routes().Immediate(r.Method, r.EscapedPathForRouting()); };
  opt.Attempt = [routes](const http::Request& r) { return routes().TriedAtOnce(r.Method, r.EscapedPathForRouting()); };
  opt.IOThreads = 1;
  opt.MaxRunning = 4;
  return opt;
}

// The server's wiring on a scratch database of one dialect, its routes
// served twice: by one server that keeps answers the whole test, and by one
// whose routes (and so its kept answers) are made anew for every request,
// which therefore answers as with nothing kept.
class Stack {
 public:
  explicit Stack(sql::Dialect d) : scratch_(d) {
    settings_ = testsupport::TestSettings(dir_);
    if (d == sql::Dialect::kSQLite) {
      settings_.DBFile = scratch_.name();
    } else {
      auto s = scratch_.server();
      // The pool as the settings' defaults size it: without idle
      // connections every statement would sign in anew.
      settings_.Database = {d == sql::Dialect::kMySQL ? "mysql" : "postgres",
                            s.host,
                            s.port,
                            s.user,
                            s.password,
                            s.name,
                            "false",
                            "disable",
                            10,
                            5,
                            std::chrono::seconds(300)};
    }
    connection_ = openDatabase(settings_);
    repositories_ = getRepositories(connection_, settings_);
    useCases_ = getUseCases(repositories_, settings_);
    useCases_->PublicReadClock = clock_;
    // The default site set up in English, so that its articles have a
    // public address.
    domain::localization::Row english;
    english.Tag = "en";
    english.IsDefault = english.Enabled = english.Confirmed = true;
    repositories_.LocalizationRepo->Replace(ctx_, repositories_.SiteRepo->GetDefault(ctx_).ID, {english});
    routes_ = InitRoutes(*useCases_, settings_);
    http::Handler root = routes_.Handler();
    // Counts the runs of each request: a request tried at once that had to
    // wait ran twice, once unwound and once on a worker.
    kept_ = std::make_unique<httptest::TestServer>(
        [this, root](http::ResponseWriter& w, http::Request& r) {
          runs_.fetch_add(1);
          // A connection scope for each request, as the server's handler
          // makes: the tables it tallies are those an answer is kept under.
          sql::ConnectionScope scope(r.Context());
          r.SetContext(scope.Context());
          root(w, r);
        },
        serverOptions([this]() -> const http::Router& { return routes_; }));
    fresh_ = std::make_unique<httptest::TestServer>(
        [this](http::ResponseWriter& w, http::Request& r) {
          sql::ConnectionScope scope(r.Context());
          r.SetContext(scope.Context());
          freshRoutes().ServeHTTP(w, r);
        },
        serverOptions([this]() -> const http::Router& { return freshRoutes(); }));
  }
  ~Stack() {
    kept_.reset();
    fresh_.reset();
    useCases_.reset();
    connection_.Close();
  }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  bool keeps() const { return scratch_.dialect() == sql::Dialect::kSQLite; }
  // The routes of the server that keeps answers, to serve on the test's
  // own thread too.
  const http::Router& routes() const { return routes_; }
  const platform::context::Context& ctx() const { return ctx_; }
  Repositories& repositories() { return repositories_; }

  // A verified user of the role.
  domain::user::User user(const std::string& name, uint32_t roleID) {
    domain::user::User u;
    u.Username = name;
    u.Email = name + "@example.com";
    u.Password = "not a login";
    u.IsVerified = true;
    u.RoleID = roleID;
    return repositories_.UserRepo->Create(ctx_, u);
  }
  uint32_t roleNamed(const std::string& name) { return repositories_.RoleRepo->GetByName(ctx_, name).ID; }
  uint32_t newRole(const std::string& name, std::vector<role::Grant> grants) {
    role::Role r;
    r.Name = name;
    r.Grants = std::move(grants);
    return repositories_.RoleRepo->Create(ctx_, r).ID;
  }
  // A new session of the user, as the sign-in gives one.
  Caller session(const domain::user::User& u, const std::string& name) {
    const std::string token = useCases_->Token->Encode(pkg::authtoken::Claims{
        {"user_id", static_cast<double>(u.ID)}, {"token_version", static_cast<double>(u.TokenVersion)}});
    return Caller{name, "Cookie: jwt=" + token + "\r\n"};
  }
  // A new API key of the user, and its id.
  std::pair<Caller, uint32_t> key(const domain::user::User& u, const std::string& name) {
    auto created = useCases_->CreateAPIKeyUseCase->CreateAPIKey(ctx_, u.ID, name, std::nullopt);
    // Used a moment ago, as far as its once-a-minute record of its last use
    // goes: else that record would be written on the first request of each
    // minute of the wall clock, dropping what was kept at a moment the test
    // does not choose.
    repositories_.APIKeyRepo->TouchLastUsed(ctx_, created.Key.ID,
                                            platform::timeutil::Now().Add(std::chrono::hours(24)));
    return {Caller{name, "Authorization: Bearer " + created.Plain + "\r\n", true}, created.Key.ID};
  }

  // The answer of the server that keeps answers, and whether it was given
  // at once, on the thread that read the request.
  std::pair<Answer, bool> askKept(const std::string& target, const Caller& who) {
    nextMinute();
    runs_.store(0);
    Answer a = answerOf(httptest::Do(kept_->Port(), "GET", target, who.headers));
    return {a, runs_.load() == 1};
  }
  Answer askFresh(const std::string& target, const Caller& who) {
    {
      std::lock_guard lock(mu_);
      fresh_routes_ = std::make_shared<const http::Router>(InitRoutes(*useCases_, settings_));
    }
    nextMinute();
    return answerOf(httptest::Do(fresh_->Port(), "GET", target, who.headers));
  }
  // A change through the API (not tried at once: it changes data).
  httptest::Response send(std::string_view method, const std::string& target, const Caller& who,
                          const std::string& body = {}) {
    std::string headers = who.headers;
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return httptest::Do(kept_->Port(), method, target, headers, body);
  }

 private:
  // Both servers share the public read budget of the loopback address,
  // which the rows spend many times over: every request is asked in a
  // window of its own.
  void nextMinute() { clock_->Advance(std::chrono::seconds(61)); }
  const http::Router& freshRoutes() {
    std::lock_guard lock(mu_);
    return *fresh_routes_;
  }

  kestrune::testsupport::TempDir dir_;
  sql::testsupport::ScratchDatabase scratch_;
  infrastructure::config::Settings settings_;
  database::Connection connection_;
  Repositories repositories_;
  std::shared_ptr<UseCases> useCases_;
  platform::context::Context ctx_ =
      domain::audit::WithOrigin(platform::context::Background(), domain::audit::ActorAnonymous, std::nullopt, "",
                                domain::audit::SourceWeb, "192.0.2.7", "test");
  std::shared_ptr<platform::timeutil::FakeClock> clock_ =
      std::make_shared<platform::timeutil::FakeClock>(platform::timeutil::Time::FromUnix(1772359200));
  http::Router routes_;
  std::atomic<int> runs_{0};
  std::mutex mu_;
  std::shared_ptr<const http::Router> fresh_routes_ = std::make_shared<const http::Router>();
  std::unique_ptr<httptest::TestServer> kept_;
  std::unique_ptr<httptest::TestServer> fresh_;
};

class KeptRights : public ::testing::TestWithParam<sql::Dialect> {};

// The grants of a role that may read (and write) only its own drafts.
std::vector<role::Grant> ownDrafts() { return {{"content.read", "own"}, {"content.create", "all"}}; }

struct Article {
  uint32_t id = 0;
  std::string slug, lang;
};

// A draft of the caller's, through the API.
Article draft(Stack& s, const Caller& author, const std::string& title) {
  auto resp = s.send(
      "POST", "/v1/article/", author,
      json::Marshal(json::Value(json::Object{{"title", title}, {"body", "The body of " + title}, {"lang", "en"}})));
  EXPECT_EQ(resp.Status, 201) << author.name << ": " << resp.Body;
  json::Value v = json::Parse(resp.Body);
  return Article{static_cast<uint32_t>(v.Find("id")->AsNumber()), v.Find("slug")->AsString(),
                 v.Find("lang")->AsString()};
}

std::string articleAt(uint32_t id) { return "/v1/article/" + std::to_string(id); }
std::string publicAt(Stack& s, const Article& a) {
  return "/v1/public/site/" + s.repositories().SiteRepo->GetDefault(s.ctx()).Key + "/lang/" + a.lang + "/article/" +
         a.slug;
}

// The caller asks twice: the second answer is the one kept, given at once
// where anything is kept (else the rows below would test nothing). Only
// answers that are found are kept.
Answer keep(Stack& s, const std::string& target, const Caller& who) {
  auto [made, _] = s.askKept(target, who);
  auto [kept, atOnce] = s.askKept(target, who);
  EXPECT_EQ(kept, made) << who.name << " " << target;
  if (s.keeps() && kept.status == 200 && !who.viaKey) {
    EXPECT_TRUE(atOnce) << who.name << " " << target << ": not given from what was kept";
  }
  return kept;
}

TEST_P(KeptRights, AnAnswerKeptForOneCallerIsNeverAnotherCallersAnswer) {
  KESTRUNE_REQUIRE_DIALECT(GetParam());
  Stack s(GetParam());
  const uint32_t ownRole = s.newRole("Own drafts", ownDrafts());
  const uint32_t readerRole = s.newRole("Readers", {{"content.read", "all"}});
  const uint32_t noReadRole = s.newRole("No reading", {{"media.view", "all"}});
  auto owner = s.user("owner", s.roleNamed("Admin"));
  auto writer = s.user("writer", ownRole);
  auto otherWriter = s.user("other-writer", ownRole);
  auto reader = s.user("reader", readerRole);
  auto noRead = s.user("no-read", noReadRole);

  const Caller ownerSession = s.session(owner, "the owner");
  const Caller writerSession = s.session(writer, "a writer of own drafts");
  const Caller otherSession = s.session(otherWriter, "another writer of own drafts");
  const Caller ownerKey = s.key(owner, "the owner's key").first;

  const Article ownerDraft = draft(s, ownerSession, "The owner's draft");
  const Article online = draft(s, ownerSession, "The owner's online article");
  ASSERT_EQ(s.send("PATCH", articleAt(online.id) + "/publish", ownerSession).Status, 200);
  const Article writerDraft = draft(s, writerSession, "The writer's draft");
  draft(s, otherSession, "The other writer's draft");

  // Revoked before anything is asked: they ask as nobody, or are refused.
  Caller revokedSession = s.session(owner, "a revoked session of the owner");
  {
    auto out = s.send("POST", "/v1/auth/logout", revokedSession);
    ASSERT_EQ(out.Status, 200) << out.Body;
  }
  const auto [revokedKey, revokedKeyID] = s.key(owner, "a revoked key of the owner");
  ASSERT_EQ(s.send("DELETE", "/v1/api-key/" + std::to_string(revokedKeyID), ownerSession).Status, 204);

  const std::vector<Caller> callers = {
      {"anonymous", ""},
      ownerSession,
      ownerKey,
      writerSession,
      otherSession,
      s.session(reader, "a reader of everything"),
      s.session(noRead, "a user without content.read"),
      s.key(noRead, "a key of a user without content.read").first,
      revokedSession,
      revokedKey,
  };
  // Found at its public address: else that row would test nothing.
  ASSERT_EQ(s.askFresh(publicAt(s, online), {"anonymous", ""}).status, 200);
  const std::vector<std::string> addresses = {
      "/v1/article/",           "/v1/article/?status=draft", "/v1/article/?size=5&sort=title:asc",
      articleAt(ownerDraft.id), articleAt(writerDraft.id),   articleAt(online.id) + "?format=html",
      publicAt(s, online),      publicAt(s, ownerDraft),
  };
  // The first list of new articles writes their summaries: read once
  // before, so that the data stays the same over the rows.
  ASSERT_EQ(s.askFresh("/v1/article/", ownerSession).status, 200);
  // Those who make the answers be kept: whoever may see most, and the
  // one who sees only their own.
  const std::vector<Caller> makers = {ownerSession, ownerKey, writerSession};

  for (const auto& target : addresses) {
    for (const auto& maker : makers) {
      SCOPED_TRACE("kept for " + maker.name + ": GET " + target);
      const Answer kept = keep(s, target, maker);
      EXPECT_EQ(kept, s.askFresh(target, maker));
      for (const auto& other : callers) {
        EXPECT_EQ(s.askKept(target, other).first, s.askFresh(target, other)) << other.name;
      }
      // And the maker's own answer is still its own.
      EXPECT_EQ(s.askKept(target, maker).first, kept);
    }
  }
}

// A change of what a caller may see, made right after an answer was kept for
// it: the very next request of that caller sees the change.
TEST_P(KeptRights, AChangeOfRightsRightAfterAKeepIsSeenByTheNextRequest) {
  KESTRUNE_REQUIRE_DIALECT(GetParam());
  Stack s(GetParam());
  auto owner = s.user("owner", s.roleNamed("Admin"));
  const Caller ownerSession = s.session(owner, "the owner");
  const Article ownerDraft = draft(s, ownerSession, "The owner's draft");
  const uint32_t noReadRole = s.newRole("No reading", {{"media.view", "all"}});
  // The first list of a new article writes its summary.
  ASSERT_EQ(s.askFresh("/v1/article/", ownerSession).status, 200);

  // The role's grants replaced through the API.
  auto putGrants = [&](uint32_t roleID, const std::vector<role::Grant>& grants) {
    role::Role r = s.repositories().RoleRepo->Get(s.ctx(), roleID);
    json::Array list;
    for (const auto& g : grants) list.push_back(json::Value(json::Object{{"key", g.Key}, {"scope", g.Scope}}));
    auto resp = s.send("PUT", "/v1/role/" + std::to_string(roleID), ownerSession,
                       json::Marshal(json::Value(json::Object{{"name", r.Name},
                                                              {"description", ""},
                                                              {"grants", json::Value(std::move(list))},
                                                              {"version", static_cast<double>(r.Version)}})));
    ASSERT_EQ(resp.Status, 200) << resp.Body;
  };

  struct Case {
    std::string name;
    std::string target;
    // Who asks, and the change made right after their answer was kept.
    std::function<std::pair<Caller, std::function<void()>>()> prepare;
    int statusAfter;
  };
  int n = 0;
  auto fresh = [&](std::string_view what) { return std::string(what) + "-" + std::to_string(++n); };
  const std::vector<Case> cases = {
      {"its role loses content.read", articleAt(ownerDraft.id),
       [&] {
         uint32_t r = s.newRole(fresh("Readers"), {{"content.read", "all"}});
         return std::pair{s.session(s.user(fresh("reader"), r), "a reader"), std::function<void()>([&, r] {
                            putGrants(r, {{"media.view", "all"}});
                          })};
       },
       404},
      {"its role loses content.read, on the list of drafts", "/v1/article/?status=draft",
       [&] {
         uint32_t r = s.newRole(fresh("Readers"), {{"content.read", "all"}});
         return std::pair{s.session(s.user(fresh("reader"), r), "a reader"),
                          std::function<void()>([&, r] { putGrants(r, {}); })};
       },
       200},
      {"its role's read narrows to its own", "/v1/article/",
       [&] {
         uint32_t r = s.newRole(fresh("Readers"), {{"content.read", "all"}});
         return std::pair{s.session(s.user(fresh("reader"), r), "a reader"),
                          std::function<void()>([&, r] { putGrants(r, ownDrafts()); })};
       },
       200},
      {"its role gains content.read", articleAt(ownerDraft.id),
       [&] {
         uint32_t r = s.newRole(fresh("Own drafts"), ownDrafts());
         return std::pair{s.session(s.user(fresh("writer"), r), "a writer of own drafts"),
                          std::function<void()>([&, r] {
                            putGrants(r, {{"content.read", "all"}});
                          })};
       },
       200},
      {"it is moved to a role without content.read", articleAt(ownerDraft.id),
       [&] {
         auto u = s.user(fresh("reader"), s.roleNamed("Writer"));
         return std::pair{s.session(u, "a writer"), std::function<void()>([&, id = u.ID] {
                            auto resp = s.send("PUT", "/v1/user/" + std::to_string(id) + "/role", ownerSession,
                                               R"({"role_id":)" + std::to_string(noReadRole) + "}");
                            ASSERT_EQ(resp.Status, 200) << resp.Body;
                          })};
       },
       404},
      {"its session is revoked", articleAt(ownerDraft.id),
       [&] {
         Caller c = s.session(owner, "a session of the owner");
         return std::pair{c, std::function<void()>([&, c] {
                            auto resp = s.send("POST", "/v1/auth/logout", c);
                            ASSERT_EQ(resp.Status, 200) << resp.Body;
                          })};
       },
       404},
      {"its key is revoked", articleAt(ownerDraft.id),
       [&] {
         auto [c, id] = s.key(owner, "a key of the owner");
         return std::pair{c, std::function<void()>([&, id = id] {
                            auto resp = s.send("DELETE", "/v1/api-key/" + std::to_string(id), ownerSession);
                            ASSERT_EQ(resp.Status, 204) << resp.Body;
                          })};
       },
       401},
      {"its key's owner loses content.read", "/v1/article/?status=draft",
       [&] {
         uint32_t r = s.newRole(fresh("Readers"), {{"content.read", "all"}});
         return std::pair{s.key(s.user(fresh("reader"), r), "a key of a reader").first,
                          std::function<void()>([&, r] { putGrants(r, {}); })};
       },
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": GET " + c.target);
    auto [who, change] = c.prepare();
    const Answer before = keep(s, c.target, who);
    change();
    const Answer after = s.askKept(c.target, who).first;
    EXPECT_EQ(after, s.askFresh(c.target, who));
    EXPECT_EQ(after.status, c.statusAfter) << after.body;
    // Else the change would not show whether anything kept outlived it.
    EXPECT_NE(after, before);
  }
}

// Counts the waits marked on the thread (sched::Blocking) while it is set.
class WaitCounter final : public platform::sched::Observer {
 public:
  void Blocked() override { ++waits; }
  void Unblocked() override {}
  int waits = 0;
};

// How one request went on the test's thread.
struct Served {
  Answer answer;
  bool yielded = false;  // it would have waited, and unwound
  int waits = 0;         // waits begun all the same
};

// The request as the server hands it to the routes.
http::Request requestFor(const std::string& target, const Caller& who) {
  http::Request r;
  r.RequestURI = target;
  const size_t query = target.find('?');
  r.Path = target.substr(0, query);
  if (query != std::string::npos) r.RawQuery = target.substr(query + 1);
  r.Host = "localhost";
  r.RemoteAddr = "127.0.0.1:40000";
  r.SetContext(platform::context::Background());
  std::string_view lines = who.headers;
  while (!lines.empty()) {
    const size_t end = lines.find("\r\n");
    std::string_view line = lines.substr(0, end);
    const size_t colon = line.find(": ");
    r.Header.Add(line.substr(0, colon), std::string(line.substr(colon + 2)));
    lines.remove_prefix(end + 2);
  }
  return r;
}

// Serves the request as a try of the server does: on a thread that must
// not wait (sched::AtOnce), counting the waits it begins nonetheless. A wait
// marked as one must be told of first (sched::BeforeWait), which unwinds
// there; one that begins under AtOnce was not, and would have held the
// thread that reads the requests of many connections. In a debug or test
// build such a wait stops the run, whether it is marked (sched::Blocking)
// or only said (sched::AssertMayWait, as the disk, the hashing and the
// clients of other servers say it).
Served tryAtOnce(const http::Handler& routes, const std::string& target, const Caller& who) {
  http::Request r = requestFor(target, who);
  http::ResponseRecorder w;
  WaitCounter counter;
  Served out;
  platform::sched::SetObserver(&counter);
  {
    platform::sched::AtOnce atOnce;
    try {
      routes(w, r);
    } catch (const platform::sched::WouldWait&) {
    }
    out.yielded = atOnce.Yielded();
  }
  platform::sched::SetObserver(nullptr);
  out.waits = counter.waits;
  out.answer = Answer{w.Code(), w.Result().Get("Content-Type"), w.Body()};
  return out;
}

// Serves the request as a worker does, where waiting is allowed.
Answer serve(const http::Handler& routes, const std::string& target, const Caller& who) {
  http::Request r = requestFor(target, who);
  http::ResponseRecorder w;
  routes(w, r);
  return Answer{w.Code(), w.Result().Get("Content-Type"), w.Body()};
}

// Every caller asks each kept-answer route as the server tries it, once to
// make the answer and once to be given what was kept, through routes (the
// stack's own, or the stack's with something added on the way).
void walkKeptRoutes(Stack& s, const http::Handler& routes) {
  auto owner = s.user("owner", s.roleNamed("Admin"));
  auto writer = s.user("writer", s.newRole("Own drafts", ownDrafts()));
  const Caller ownerSession = s.session(owner, "the owner");
  const Caller writerSession = s.session(writer, "a writer of own drafts");
  const Article ownerDraft = draft(s, ownerSession, "The owner's draft");
  const Article online = draft(s, ownerSession, "The owner's online article");
  ASSERT_EQ(s.send("PATCH", articleAt(online.id) + "/publish", ownerSession).Status, 200);
  // Found at its public address: else that row would test nothing.
  ASSERT_EQ(s.askFresh(publicAt(s, online), {"anonymous", ""}).status, 200);
  ASSERT_EQ(s.askFresh("/v1/article/", ownerSession).status, 200);

  const std::vector<Caller> callers = {
      {"anonymous", ""}, ownerSession, writerSession, s.key(owner, "the owner's key").first};
  const std::vector<std::string> addresses = {
      "/v1/article/",      "/v1/article/?status=draft", articleAt(ownerDraft.id), articleAt(online.id) + "?format=html",
      publicAt(s, online),
  };
  for (const auto& target : addresses) {
    for (const auto& who : callers) {
      SCOPED_TRACE(who.name + ": GET " + target);
      const Served first = tryAtOnce(routes, target, who);
      EXPECT_EQ(first.waits, 0);
      const Answer made = first.yielded ? serve(routes, target, who) : first.answer;
      const Served again = tryAtOnce(routes, target, who);
      EXPECT_EQ(again.waits, 0);
      if (s.keeps() && made.status == 200 && !who.viaKey) {
        // Given from what was kept: else the way to it was not walked.
        EXPECT_FALSE(again.yielded);
        EXPECT_EQ(again.answer, made);
      }
    }
  }
}

// What would wait on the way of a kept-answer route, from the middleware to
// the handler, is told of before it waits: a call added there that waits
// without it (a hash, a file, a request to another server) fails here.
TEST_P(KeptRights, NothingOnTheWayOfAKeptAnswerWaitsWithoutSayingSoFirst) {
  KESTRUNE_REQUIRE_DIALECT(GetParam());
  Stack s(GetParam());
  walkKeptRoutes(s, [&s](http::ResponseWriter& w, http::Request& r) { s.routes().ServeHTTP(w, r); });
}

// And the walk above does fail so: with a wait that says nothing first put
// on the way to the list of articles, it stops at the first request there.
// SQLite is the dialect whose answers are kept, on whose way most is walked
// at once.
TEST(KeptRightsWalk, AWaitAddedOnTheWayOfAKeptAnswerStopsTheWalk) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled out of release builds";
#endif
  // Each death runs the test afresh in a process of its own, which ends
  // there without cleaning up: its files go where this process removes them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kestrune::testsupport::TempDir left;
  kestrune::testsupport::ScopedEnv tmp({{"TMPDIR", left.path()}});
  Stack s(sql::Dialect::kSQLite);
  const platform::context::Context ctx = platform::context::Background();
  struct Added {
    std::string name;
    std::function<void()> wait;
  };
  const std::vector<Added> added = {
      {"a password compared", [ctx] { infrastructure::hashing::BcryptHasher().Compare(ctx, "not a hash", "secret"); }},
      {"a file read", [] { platform::fsutil::ReadFile("/proc/self/stat"); }},
  };
  for (const auto& a : added) {
    SCOPED_TRACE(a.name);
    EXPECT_DEATH(walkKeptRoutes(s,
                                [&](http::ResponseWriter& w, http::Request& r) {
                                  if (r.Path == "/v1/article/") a.wait();
                                  s.routes().ServeHTTP(w, r);
                                }),
                 "a wait began under AtOnce without BeforeWait");
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, KeptRights, sql::testsupport::AllDialects(), sql::testsupport::DialectName);

}  // namespace
}  // namespace kestrune::api
