// The failure answers of the content, site and media families, over
// loopback HTTP through the server's own routes and wiring on a fresh SQLite
// database: per family a path id that is not one, and a failure its table
// maps, each answered by the guard in front of the family or of the route
// whose table differs.
#include <gtest/gtest.h>

#include "api/container.h"
#include "api/repositories.h"
#include "api/router.h"
#include "api/testsupport/container.h"
#include "api/usecases.h"
#include "testsupport/http_client.h"

namespace kestrune::api {
namespace {

namespace httptest = platform::http::testing;

// The expected texts are spelled out here instead of taken from the handlers' constants, so a
// change to what clients receive fails the test. The newline counts, because whole bodies are
// compared. This text also answers a bad list query: the size=7 case expects it on a GET that
// sends no body.
constexpr std::string_view kBadBody = "The request cannot be processed due to a mismatch in the format of the body.\n";
constexpr std::string_view kBadID =
    "The server expects the ID to be in the format of an unsigned 32-bit integer (uint32).\n";

// The members are initialised in the order they are declared, and most are built from the ones
// above: settings from dir, connection from settings, repos from connection, useCases from repos.
// Moving one above what it needs would read an unbuilt member.
struct Served {
  kestrune::testsupport::TempDir dir;
  infrastructure::config::Settings settings = testsupport::TestSettings(dir);
  infrastructure::persistence::database::Connection connection = openDatabase(settings);
  Repositories repos = getRepositories(connection, settings);
  std::shared_ptr<UseCases> useCases = getUseCases(repos, settings);
  std::unique_ptr<httptest::TestServer> server;
  platform::context::Context ctx = platform::context::Background();

  // The server starts in the constructor's body, when every member its handler relies on already
  // exists.
  Served() { server = std::make_unique<httptest::TestServer>(InitRoutes(*useCases, settings).Handler()); }
  // The server goes first so that no request is still being served when the connection closes. The
  // other members are destroyed only after this body, the directory last.
  ~Served() {
    server.reset();
    connection.Close();
  }

  // A verified user whose role grants every key given in full, as a session
  // header.
  std::string Person(const std::string& name, const std::vector<std::string>& keys) {
    // The role has to be stored before the user, whose RoleID is the ID that Create gives back.
    domain::role::Role r;
    r.Name = name + " role";
    for (const auto& k : keys) r.Grants.push_back({k, std::string(domain::role::ScopeAll)});
    domain::user::User u;
    u.Username = name;
    u.Email = name + "@example.com";
    // No case logs in with a password; the session comes from the token made below.
    u.Password = "not a login";
    u.IsVerified = true;
    u.RoleID = repos.RoleRepo->Create(ctx, r).ID;
    // The stored user replaces the local one, since the claims need the ID and TokenVersion it has
    // after creation.
    u = repos.UserRepo->Create(ctx, u);
    std::string token = useCases->Token->Encode(pkg::authtoken::Claims{
        {"user_id", static_cast<double>(u.ID)}, {"token_version", static_cast<double>(u.TokenVersion)}});
    // The line ends in CRLF so that Do can append a further header line to it.
    return "Cookie: jwt=" + token + "\r\n";
  }

  httptest::Response Do(std::string_view method, std::string_view target, std::string headers = {},
                        std::string_view body = {}) {
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return httptest::Do(server->Port(), method, target, headers, body);
  }
};

// One caller holds every key the routes need, so a case fails for its id or its missing row and
// not for a lacking permission. The database is fresh, so 999999 names no row in any table.
TEST(FamilyAnswers, ABadIDAndAMappedFailureOfEveryFamily) {
  Served s;
  const std::string admin = s.Person(
      "ada", {"content.read", "content.create", "content.update", "content.delete", "content.publish", "schema.view",
              "schema.edit", "schema.delete", "authors.view", "authors.edit", "authors.delete", "settings.view",
              "settings.manage_sites", "settings.edit_general", "media.view", "media.upload", "media.delete"});
  // The public story case needs a site that exists, which leaves the story id as the only thing
  // wrong with its path.
  const std::string site = s.repos.SiteRepo->GetDefault(s.ctx).Key;

  struct Case {
    std::string name, method, target, body;
    int status;
    std::string want;  // the whole body
  };
  // Some cases also fix which check comes first: the entry with id x under the type nosuch has two
  // faults, and the 400 for the id must win over the type's 404. The PATCH cases send a
  // well-formed body so that only the site is at fault.
  const std::vector<Case> cases = {
      // Tried on the reading thread first.
      {"one article, bad id", "GET", "/v1/article/x", "", 400, std::string(kBadID)},
      {"one article, missing", "GET", "/v1/article/999999", "", 404, "Article not found\n"},
      {"article list, bad size", "GET", "/v1/article?size=7", "", 400, std::string(kBadBody)},
      {"public read, no such site", "GET", "/v1/public/site/nosuch/lang/en/article/none", "", 404, "site_not_found\n"},
      {"public story, bad id", "GET", "/v1/public/site/" + site + "/story/x", "", 400, std::string(kBadID)},
      // The article routes with a table of their own.
      {"delete, missing", "DELETE", "/v1/article/999999", "", 404, "Article not found\n"},
      {"restore, bad id", "POST", "/v1/article/x/versions/1/restore", "", 400, std::string(kBadID)},
      {"schedule, missing", "DELETE", "/v1/article/999999/schedule", "", 404, "Article not found\n"},
      {"seo, bad id", "GET", "/v1/article/x/seo", "", 400, std::string(kBadID)},
      {"history, bad id", "GET", "/v1/article/x/history", "", 400, std::string(kBadID)},
      {"versions, missing", "GET", "/v1/article/999999/versions", "", 404, "Article not found\n"},
      {"story, bad id", "DELETE", "/v1/story/x", "", 400, std::string(kBadID)},
      {"story, missing", "DELETE", "/v1/story/999999", "", 404, "Article not found\n"},
      {"site, bad id", "PATCH", "/v1/site/x", R"({"name":"Other"})", 400, std::string(kBadID)},
      {"site, missing", "PATCH", "/v1/site/999999", R"({"name":"Other"})", 404, "site_not_found\n"},
      {"site languages, missing", "GET", "/v1/site/nosuch/languages", "", 404, "site_not_found\n"},
      {"content type, missing", "GET", "/v1/content-type/nosuch", "", 404, "content_type_not_found\n"},
      {"entry, bad id", "GET", "/v1/content-type/nosuch/entry/x", "", 400, std::string(kBadID)},
      {"entry, missing type", "GET", "/v1/content-type/nosuch/entry/1", "", 404, "content_type_not_found\n"},
      {"built-in type, missing", "GET", "/v1/builtin-type/nosuch", "", 404, "builtin_type_not_found\n"},
      {"author, bad id", "DELETE", "/v1/author/x", "", 400, std::string(kBadID)},
      {"author, missing", "DELETE", "/v1/author/999999", "", 404, "author_not_found\n"},
      {"media, bad id", "GET", "/v1/media/x", "", 400, std::string(kBadID)},
      {"media, missing", "GET", "/v1/media/999999", "", 404, "Image not found\n"},
      {"media variants, missing", "GET", "/v1/media/999999/variants", "", 404, "Image not found\n"},
      {"image variant, missing", "DELETE", "/v1/image-variants/nosuch", "", 404, "Variant not found\n"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every failing case by name.
  // The status check prints the body too, which shows what was answered instead.
  for (const auto& c : cases) {
    auto r = s.Do(c.method, c.target, admin, c.body);
    EXPECT_EQ(r.Status, c.status) << c.name << ": " << r.Body;
    EXPECT_EQ(r.Body, c.want) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::api
