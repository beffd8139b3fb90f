// The media library through the server process on each database: an image
// used in an article body, as a cover and social image, as a site's default
// social image, an author's avatar and an entry's media field is counted and
// listed with each use, and a rename keeps its address.
#include <gtest/gtest.h>
#include <signal.h>

#include "api/pkg/authtoken/authtoken.h"
#include "internal/domain/audit/audit.h"
#include "internal/infrastructure/persistence/models/rows.h"
#include "internal/infrastructure/persistence/repositories/audit_event_repository.h"
#include "internal/infrastructure/persistence/repositories/image_repository.h"
#include "internal/infrastructure/persistence/repositories/role_repository.h"
#include "internal/infrastructure/persistence/repositories/row_statements.h"
#include "internal/infrastructure/persistence/repositories/user_repository.h"
#include "platform/http/testclient.h"
#include "platform/json/json.h"
#include "platform/sql/testsupport/scratch.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace kestrune {
namespace {

namespace sql = platform::sql;
namespace httptest = platform::http::testing;
namespace json = platform::json;
namespace repos = infrastructure::persistence::repositories;
namespace models = infrastructure::persistence::models;
namespace role = domain::role;
using sql::Dialect;
using testsupport::Process;
using testsupport::ProcessOptions;
using Env = std::map<std::string, std::string>;

constexpr std::chrono::seconds kLimit{120};
constexpr std::string_view kSecret = "k3stRune-test-secret-0123456789abcdefXYZ";
constexpr std::string_view kBadBody = "The request cannot be processed due to a mismatch in the format of the body.\n";

// The server on a scratch database of one dialect, with the test's own
// handle on that database for seeding and for looking behind the API.
class Server {
 public:
  explicit Server(Dialect d) : scratch_(d) {
    Env env = {
        {"PORT", std::to_string(port_)},      {"ENVIRONMENT", "test"},         {"PUBLIC_URL", "http://localhost:8080"},
        {"JWT_SECRET", std::string(kSecret)}, {"SMTP_LOGIN", "mailer"},        {"SMTP_SENDER", "cms@example.com"},
        {"SMTP_PASSWORD", "mail-password"},   {"SMTP_HOST", "localhost"},      {"SMTP_PORT", "2525"},
        {"UPLOAD_DIR", dir_.File("uploads")}, {"DATA_DIR", dir_.File("data")},
    };
    if (d == Dialect::kSQLite) {
      env["DB_FILE"] = scratch_.name();
    } else {
      auto s = scratch_.server();
      env["DB_DRIVER"] = d == Dialect::kMySQL ? "mysql" : "postgres";
      env["DB_HOST"] = s.host;
      env["DB_PORT"] = s.port;
      env["DB_USER"] = s.user;
      env["DB_PASSWORD"] = s.password;
      env["DB_NAME"] = s.name;
    }
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env.emplace("ASAN_OPTIONS", asan);
    ProcessOptions o;
    o.env = env;
    o.cwd = dir_.path();
    o.timeout = kLimit;
    proc_ = std::make_unique<Process>(KESTRUNE_BINARY, o);
    port_ = testsupport::ListeningPort(*proc_);
    listening_ = port_ != 0;
    if (listening_) db_ = scratch_.Open();
  }
  ~Server() {
    if (db_) db_->Close();
  }

  bool listening() const { return listening_; }
  std::string log() const { return proc_->Stderr(); }
  const sql::DB& db() const { return *db_; }
  platform::context::Context ctx() const { return platform::context::Background(); }

  // A verified user of the role, with a session cookie header.
  struct Person {
    uint32_t id = 0;
    std::string session;
  };
  Person User(const std::string& username, std::string_view roleName, std::string displayName = "") {
    repos::UserRepository users(db());
    domain::user::User u;
    u.Username = username;
    u.Email = username + "@example.com";
    u.DisplayName = std::move(displayName);
    u.Password = "unused";
    u.IsVerified = true;
    u.RoleID = repos::RoleRepository(db()).GetByName(ctx(), roleName).ID;
    const std::string name = u.DisplayName;
    u = users.Create(ctx(), u);
    if (!name.empty()) u = users.UpdateDisplayName(ctx(), u.ID, name);
    std::string token = token_.Encode(api::pkg::authtoken::Claims{
        {"user_id", static_cast<double>(u.ID)}, {"token_version", static_cast<double>(u.TokenVersion)}});
    return Person{u.ID, "Cookie: jwt=" + token + "\r\n"};
  }

  uint32_t Role(std::string name, std::vector<role::Grant> grants) {
    role::Role r;
    r.Name = std::move(name);
    r.Grants = std::move(grants);
    return repos::RoleRepository(db()).Create(ctx(), r).ID;
  }
  std::vector<std::string> GrantKeys(uint32_t roleID) {
    std::vector<std::string> out;
    for (const auto& g : repos::RoleRepository(db()).Get(ctx(), roleID).Grants) out.push_back(g.Key);
    return out;
  }

  uint32_t Image(std::string filename) {
    domain::image::Image img;
    img.Path = "/static/uploadedImages/" + filename;
    img.Filename = std::move(filename);
    img.Size = 2048;
    img.ContentType = "image/png";
    img.Width = 640;
    img.Height = 0;
    img.SHA256 = std::string(64, 'a');
    img.CreatedAt = img.UpdatedAt = platform::timeutil::Now();
    return repos::ImageRepository(db()).Create(ctx(), img).ID;
  }

  uint32_t CreditedArticle(const std::vector<uint32_t>& authorIDs) {
    models::Article row;
    row.CreatedAt = row.UpdatedAt = platform::timeutil::Now();
    row.Title = "Article " + std::to_string(++articles_);
    row.Slug = "article-" + std::to_string(articles_);
    row.SiteID = 1;
    row.Lang = "en";
    row.StoryID = articles_;
    row.SEOStatus = "ready";
    auto id = static_cast<uint32_t>(repos::insertRow(db(), "articles", row));
    int position = 0;
    for (uint32_t a : authorIDs) {
      db().Exec("INSERT INTO article_authors (article_id, author_id, position) VALUES (?, ?, ?)", {id, a, position++});
    }
    return id;
  }
  std::vector<uint32_t> Credits(uint32_t articleID) {
    std::vector<uint32_t> out;
    for (auto rows =
             db().Query("SELECT author_id FROM article_authors WHERE article_id = ? ORDER BY position", {articleID});
         rows.Next();) {
      out.push_back(rows[0].As<uint32_t>());
    }
    return out;
  }

  // The activity log, oldest first, as "action outcome".
  std::vector<std::string> Events(std::string_view category) {
    repos::AuditEventRepository events(db());
    domain::audit::Filter f;
    auto page = events.List(ctx(), f);
    std::vector<std::string> out;
    for (auto it = page.Items.rbegin(); it != page.Items.rend(); ++it) {
      if (it->Category == category) out.push_back(it->Action + " " + it->Outcome);
    }
    return out;
  }

  httptest::Response Do(std::string_view method, std::string_view target, const Person& who,
                        std::string_view body = {}) {
    std::string headers = who.session;
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return httptest::Do(port_, method, target, headers, body);
  }

 private:
  testsupport::TempDir dir_;
  sql::testsupport::ScratchDatabase scratch_;
  int port_ = 0;  // bound by the server, read from its listening line
  std::unique_ptr<Process> proc_;
  bool listening_ = false;
  std::optional<sql::DB> db_;
  api::pkg::authtoken::Auth token_{std::string(kSecret)};
  uint32_t articles_ = 0;
};

json::Value parse(const httptest::Response& r) { return json::Parse(r.Body); }

std::string entryBody(std::string_view data) { return std::string(R"({"data":)") + std::string(data) + "}"; }

// An answer's status and body, for one comparison per case.

// An answer's status and body, for one comparison per case.
std::string answer(const httptest::Response& r) { return std::to_string(r.Status) + " " + r.Body; }

class MediaLibrary : public ::testing::TestWithParam<Dialect> {};

TEST_P(MediaLibrary, ListsEveryUseAndRenamesInPlace) {
  Server s(GetParam());
  ASSERT_TRUE(s.listening()) << s.log();
  auto admin = s.User("admin", "Admin");
  const uint32_t used = s.Image("11111111-2222-4333-8444-555555555555.png");
  const uint32_t unused = s.Image("99999999-2222-4333-8444-555555555555.png");
  const std::string stored = "11111111-2222-4333-8444-555555555555.png";

  const uint32_t article = s.CreditedArticle({});
  s.db().Exec("UPDATE articles SET body = ?, cover_image_id = ?, social_image_id = ? WHERE id = ?",
              {"See /static/uploadedImages/" + stored + ".", used, used, article});
  // Only a longer name: no use.
  const uint32_t other = s.CreditedArticle({});
  s.db().Exec("UPDATE articles SET body = ? WHERE id = ?", {"x" + stored + "-2", other});
  s.db().Exec("UPDATE sites SET default_social_image_id = ?", {used});
  ASSERT_EQ(
      s.Do("POST", "/v1/author/", admin, R"({"name":"Ada Author","avatar_id":)" + std::to_string(used) + "}").Status,
      201);
  ASSERT_EQ(s.Do("POST", "/v1/content-type/", admin,
                 R"({"key":"gallery","name":"Gallery","fields":[{"key":"title","label":"Title","type":"text"},)"
                 R"({"key":"hero","label":"Hero","type":"media"}]})")
                .Status,
            201);
  auto entry = s.Do("POST", "/v1/content-type/gallery/entry", admin,
                    entryBody(R"({"title":"Front","hero":)" + std::to_string(used) + "}"));
  ASSERT_EQ(entry.Status, 201) << entry.Body;

  auto usage = s.Do("GET", "/v1/media/" + std::to_string(used) + "/usage", admin);
  ASSERT_EQ(usage.Status, 200) << usage.Body;
  json::Value items = parse(usage);
  ASSERT_EQ(items.AsArray().size(), 4u) << usage.Body;
  std::vector<std::string> got;
  for (const auto& u : items.AsArray()) {
    std::string places;
    for (const auto& f : u.Find("fields")->AsArray()) places += " " + f.AsString();
    got.push_back(u.Find("type")->AsString() + places);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"article body cover social", "author avatar", "site default_social_image",
                                           "entry hero"}));
  EXPECT_EQ(items.AsArray()[3].Find("first_field")->Find("value")->AsString(), "Front");

  auto list = s.Do("GET", "/v1/media/?filter=unused", admin);
  ASSERT_EQ(list.Status, 200) << list.Body;
  json::Value page = parse(list);
  ASSERT_EQ(page.Find("items")->AsArray().size(), 1u);
  EXPECT_EQ(page.Find("items")->AsArray()[0].Find("id")->AsNumber(), unused);
  EXPECT_EQ(page.Find("counts")->Find("all")->AsNumber(), 2);
  EXPECT_EQ(page.Find("counts")->Find("unused")->AsNumber(), 1);
  auto one = parse(s.Do("GET", "/v1/media/" + std::to_string(used), admin));
  EXPECT_EQ(one.Find("used_in")->AsNumber(), 4);

  struct row {
    std::string query;
    int status;
  };
  for (const row& r : std::vector<row>{{"size=10", 400},
                                       {"page=0", 400},
                                       {"variants=", 400},
                                       {"sort=size", 400},
                                       {"q=", 200},
                                       {"hash=" + std::string(64, 'A'), 200}}) {
    EXPECT_EQ(s.Do("GET", "/v1/media/?" + r.query, admin).Status, r.status) << r.query;
  }

  auto renamed = s.Do("PATCH", "/v1/media/" + std::to_string(used), admin, R"({"filename":"  harbour-view "})");
  ASSERT_EQ(renamed.Status, 200) << renamed.Body;
  EXPECT_EQ(parse(renamed).Find("filename")->AsString(), "harbour-view.png");
  EXPECT_EQ(parse(renamed).Find("url")->AsString(), "/static/uploadedImages/" + stored);
  EXPECT_EQ(parse(renamed).Find("used_in")->AsNumber(), 4);
  EXPECT_EQ(answer(s.Do("PATCH", "/v1/media/" + std::to_string(used), admin, R"({"filename":"a.b"})")),
            "400 Enter a filename.\n");
  EXPECT_EQ(answer(s.Do("GET", "/v1/media/0", admin)), "404 Image not found\n");
  EXPECT_EQ(s.Events("media"), (std::vector<std::string>{"media.rename success", "media.rename failed"}));
}

INSTANTIATE_TEST_SUITE_P(Dialects, MediaLibrary, sql::testsupport::AllDialects(), sql::testsupport::DialectName);

}  // namespace
}  // namespace kestrune
