#pragma once
// Test-only: the server process on a scratch database of one dialect, bound
// to port 0, with the test's own handle on that database for seeding users,
// roles, images and articles and for looking behind the API (the activity
// log). People sign in with a session cookie signed by the server's secret.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/pkg/authtoken/authtoken.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/role/role.h"
#include "internal/infrastructure/persistence/models/rows.h"
#include "internal/infrastructure/persistence/repositories/audit_event_repository.h"
#include "internal/infrastructure/persistence/repositories/image_repository.h"
#include "internal/infrastructure/persistence/repositories/role_repository.h"
#include "internal/infrastructure/persistence/repositories/row_statements.h"
#include "internal/infrastructure/persistence/repositories/user_repository.h"
#include "platform/context/context.h"
#include "platform/http/testclient.h"
#include "platform/sql/sql.h"
#include "platform/sql/testsupport/scratch.h"
#include "platform/timeutil/timeutil.h"
#include "tests/testsupport/server_env.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace kestrune::tests::testsupport {

class ContentServer {
 public:
  static constexpr std::string_view kSecret = "k3stRune-test-secret-0123456789abcdefXYZ";
  // A guard against a hung child, not a measurement.
  static constexpr std::chrono::seconds kLimit{120};

  explicit ContentServer(platform::sql::Dialect d) : scratch_(d) {
    Env env = ServerEnv(dir_, "0", "test");
    env["PUBLIC_URL"] = "http://localhost:8080";
    env["DATA_DIR"] = dir_.File("data");
    UseDatabase(env, scratch_);
    kestrune::testsupport::ProcessOptions o;
    o.env = env;
    o.cwd = dir_.path();
    o.timeout = kLimit;
    proc_ = std::make_unique<kestrune::testsupport::Process>(KESTRUNE_BINARY, o);
    port_ = kestrune::testsupport::ListeningPort(*proc_);
    if (port_ != 0) db_ = scratch_.Open();
  }
  ~ContentServer() {
    if (db_) db_->Close();
  }
  ContentServer(const ContentServer&) = delete;
  ContentServer& operator=(const ContentServer&) = delete;

  bool listening() const { return port_ != 0; }
  // Ends the server at once, as a crash or a power cut would (no shutdown
  // step runs), and waits until it is gone.
  void Kill() {
    proc_->Signal(SIGKILL);
    proc_->Wait();
  }
  // Asks the server to stop, as its supervisor would, and answers its exit
  // status.
  int Stop() {
    proc_->Signal(SIGTERM);
    return proc_->Wait().status;
  }
  int port() const { return port_; }
  std::string log() const { return proc_->Stderr(); }
  const platform::sql::DB& db() const { return *db_; }
  const platform::sql::testsupport::ScratchDatabase& scratch() const { return scratch_; }
  platform::context::Context ctx() const { return platform::context::Background(); }

  // A verified user of the role, with a session cookie header.
  struct Person {
    uint32_t id = 0;
    std::string session;
  };
  Person User(const std::string& username, std::string_view roleName, std::string displayName = "") {
    namespace repos = infrastructure::persistence::repositories;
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

  uint32_t Role(std::string name, std::vector<domain::role::Grant> grants) {
    domain::role::Role r;
    r.Name = std::move(name);
    r.Grants = std::move(grants);
    return infrastructure::persistence::repositories::RoleRepository(db()).Create(ctx(), r).ID;
  }
  std::vector<std::string> GrantKeys(uint32_t roleID) {
    std::vector<std::string> out;
    for (const auto& g : infrastructure::persistence::repositories::RoleRepository(db()).Get(ctx(), roleID).Grants) {
      out.push_back(g.Key);
    }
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
    return infrastructure::persistence::repositories::ImageRepository(db()).Create(ctx(), img).ID;
  }

  // An article of the default site credited to the authors, in order.
  uint32_t CreditedArticle(const std::vector<uint32_t>& authorIDs) {
    infrastructure::persistence::models::Article row;
    row.CreatedAt = row.UpdatedAt = platform::timeutil::Now();
    row.Title = "Article " + std::to_string(++articles_);
    row.Slug = "article-" + std::to_string(articles_);
    row.SiteID = 1;
    row.Lang = "en";
    row.StoryID = articles_;
    row.SEOStatus = "ready";
    auto id = static_cast<uint32_t>(infrastructure::persistence::repositories::insertRow(db(), "articles", row));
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

  // The stored activity events of a category, oldest first.
  std::vector<domain::audit::Event> EventsOf(std::string_view category) {
    infrastructure::persistence::repositories::AuditEventRepository events(db());
    auto page = events.List(ctx(), domain::audit::Filter{});
    std::vector<domain::audit::Event> out;
    for (auto it = page.Items.rbegin(); it != page.Items.rend(); ++it) {
      if (it->Category == category) out.push_back(*it);
    }
    return out;
  }
  // The same as "action outcome".
  std::vector<std::string> Events(std::string_view category) {
    std::vector<std::string> out;
    for (const auto& e : EventsOf(category)) out.push_back(e.Action + " " + e.Outcome);
    return out;
  }

  platform::http::testing::Response Do(std::string_view method, std::string_view target, const Person& who,
                                       std::string_view body = {}) {
    std::string headers = who.session;
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return platform::http::testing::Do(port_, method, target, headers, body);
  }

 private:
  kestrune::testsupport::TempDir dir_;
  platform::sql::testsupport::ScratchDatabase scratch_;
  std::unique_ptr<kestrune::testsupport::Process> proc_;
  int port_ = 0;
  std::optional<platform::sql::DB> db_;
  api::pkg::authtoken::Auth token_{std::string(kSecret)};
  uint32_t articles_ = 0;
};

}  // namespace kestrune::tests::testsupport
