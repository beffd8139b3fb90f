// Content types, their entries and the authors, through the server process on
// each database: a schema with every field kind is created, changed where the
// stored entries allow it and refused where they do not, and deleted with its
// per-type grants; entries are checked against it (required and unique
// values, images and related entries that must exist), searched, sorted and
// paged, and a single type holds one entry; authors are created, edited,
// linked to users, shown in the account description and deleted with their
// credits moved.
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

// The server lives for a whole test, so this bounds all of its requests together, not a single
// call.
constexpr std::chrono::seconds kLimit{120};
// Given to the server as JWT_SECRET and to token_, which signs the session cookies. The two must
// be equal, or the server would not accept the sessions made here.
constexpr std::string_view kSecret = "k3stRune-test-secret-0123456789abcdefXYZ";
// The general 400 answer, used for malformed bodies and also for query parameters out of range.
// The final newline is part of the comparison.
constexpr std::string_view kBadBody = "The request cannot be processed due to a mismatch in the format of the body.\n";

// The server on a scratch database of one dialect, with the test's own
// handle on that database for seeding and for looking behind the API.
class Server {
 public:
  // port_ is still 0 when the environment is built, which lets the system pick a free port, so
  // servers of parallel runs do not collide. The real port is read back once the process reports
  // it.
  explicit Server(Dialect d) : scratch_(d) {
    Env env = {
        {"PORT", std::to_string(port_)},      {"ENVIRONMENT", "test"},         {"PUBLIC_URL", "http://localhost:8080"},
        {"JWT_SECRET", std::string(kSecret)}, {"SMTP_LOGIN", "mailer"},        {"SMTP_SENDER", "cms@example.com"},
        {"SMTP_PASSWORD", "mail-password"},   {"SMTP_HOST", "localhost"},      {"SMTP_PORT", "2525"},
        {"UPLOAD_DIR", dir_.File("uploads")}, {"DATA_DIR", dir_.File("data")},
    };
    // SQLite needs only the file name and no DB_DRIVER, so these runs also depend on it being the
    // default driver. The other two get the full connection settings of the scratch database.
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
    // Zero means that no listening port was found. The constructor does not fail then; the test
    // checks listening() and prints the log.
    port_ = testsupport::ListeningPort(*proc_);
    listening_ = port_ != 0;
    // The test creates no tables itself and relies on the server's start for them, so its own
    // handle is opened only after the server listens.
    if (listening_) db_ = scratch_.Open();
  }
  // The body of a destructor runs before the members are destroyed, so this handle is closed while
  // the process and the scratch database still exist.
  ~Server() {
    if (db_) db_->Close();
  }

  bool listening() const { return listening_; }
  std::string log() const { return proc_->Stderr(); }
  // Needs a server that listens: otherwise db_ is empty and must not be dereferenced. The tests
  // assert listening() before they seed anything.
  const sql::DB& db() const { return *db_; }
  platform::context::Context ctx() const { return platform::context::Background(); }

  // A verified user of the role, with a session cookie header.
  struct Person {
    // A default Person has an empty session, so its requests carry no cookie. The 401 check uses
    // that.
    uint32_t id = 0;
    std::string session;
  };
  // Writes the user straight to the database and signs the session here, so no login or
  // verification mail is involved and the password is never used. The role must already exist:
  // Admin and Writer are there after the start, others have to come from Role() first.
  Person User(const std::string& username, std::string_view roleName, std::string displayName = "") {
    repos::UserRepository users(db());
    domain::user::User u;
    u.Username = username;
    u.Email = username + "@example.com";
    u.DisplayName = std::move(displayName);
    u.Password = "unused";
    u.IsVerified = true;
    u.RoleID = repos::RoleRepository(db()).GetByName(ctx(), roleName).ID;
    // Copied out because the next line replaces u with what Create returns. The name is then set
    // by its own update, so it is stored whatever Create does with the field.
    const std::string name = u.DisplayName;
    u = users.Create(ctx(), u);
    if (!name.empty()) u = users.UpdateDisplayName(ctx(), u.ID, name);
    // Built from the row as last returned, after both writes, so the claims carry its current
    // token version. The numbers are doubles because claims are JSON values.
    std::string token = token_.Encode(api::pkg::authtoken::Claims{
        {"user_id", static_cast<double>(u.ID)}, {"token_version", static_cast<double>(u.TokenVersion)}});
    // A complete header line with its line end, so Do can append further headers directly.
    return Person{u.ID, "Cookie: jwt=" + token + "\r\n"};
  }

  uint32_t Role(std::string name, std::vector<role::Grant> grants) {
    role::Role r;
    r.Name = std::move(name);
    r.Grants = std::move(grants);
    return repos::RoleRepository(db()).Create(ctx(), r).ID;
  }
  // Returns the keys without their scopes. The tests compare the whole list, so a grant that
  // survives wrongly shows up as well as one that is lost.
  std::vector<std::string> GrantKeys(uint32_t roleID) {
    std::vector<std::string> out;
    for (const auto& g : repos::RoleRepository(db()).Get(ctx(), roleID).Grants) out.push_back(g.Key);
    return out;
  }

  // Creates only the database row; no file is written, which is enough for entries and avatars
  // that refer to an image by id.
  uint32_t Image(std::string filename) {
    domain::image::Image img;
    img.Path = "/static/uploadedImages/" + filename;
    // The name is moved from here, so the path that contains it has to be built first.
    img.Filename = std::move(filename);
    img.Size = 2048;
    img.ContentType = "image/png";
    img.Width = 640;
    // Zero stands for an unknown height, and the API must answer null for it, as the cover of the
    // first entry checks.
    img.Height = 0;
    img.SHA256 = std::string(64, 'a');
    img.CreatedAt = img.UpdatedAt = platform::timeutil::Now();
    return repos::ImageRepository(db()).Create(ctx(), img).ID;
  }

  // Inserts the article directly, with credits in the order of the given ids. An empty list gives
  // an article without credits.
  uint32_t CreditedArticle(const std::vector<uint32_t>& authorIDs) {
    models::Article row;
    row.CreatedAt = row.UpdatedAt = platform::timeutil::Now();
    // The counter is raised here and reused below, so this line must come first. The first article
    // gets "Article 1", "article-1" and story 1, the next one 2 in each place, which keeps slugs
    // and stories distinct.
    row.Title = "Article " + std::to_string(++articles_);
    row.Slug = "article-" + std::to_string(articles_);
    row.SiteID = 1;
    row.Lang = "en";
    row.StoryID = articles_;
    row.SEOStatus = "ready";
    auto id = static_cast<uint32_t>(repos::insertRow(db(), "articles", row));
    int position = 0;
    for (uint32_t a : authorIDs) {
      // Positions start at 0 and follow the vector, so Credits returns the ids in the order they
      // were given here.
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
    // The repository lists the newest event first, so the page is walked backwards. Only one page
    // with the default filter is read, so the events of a test must fit into it.
    for (auto it = page.Items.rbegin(); it != page.Items.rend(); ++it) {
      if (it->Category == category) out.push_back(it->Action + " " + it->Outcome);
    }
    return out;
  }

  httptest::Response Do(std::string_view method, std::string_view target, const Person& who,
                        std::string_view body = {}) {
    std::string headers = who.session;
    // A request without a body gets no content type. That matters for calls such as POST
    // /v1/author/me, which are made with no body at all.
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return httptest::Do(port_, method, target, headers, body);
  }

 private:
  // Members are destroyed in reverse order: the process goes before the scratch database and the
  // directory it works in. Moving proc_ above them would remove its files and database first.
  testsupport::TempDir dir_;
  sql::testsupport::ScratchDatabase scratch_;
  int port_ = 0;  // bound by the server, read from its listening line
  std::unique_ptr<Process> proc_;
  bool listening_ = false;
  // Empty until the server listens, and for good if it never does.
  std::optional<sql::DB> db_;
  api::pkg::authtoken::Auth token_{std::string(kSecret)};
  uint32_t articles_ = 0;
};

// For answers that carry JSON. Refusals are plain text and are compared through answer() instead.
json::Value parse(const httptest::Response& r) { return json::Parse(r.Body); }

// The data is inserted as it stands, so it must already be JSON: "{}" gives {"data":{}}.
std::string entryBody(std::string_view data) { return std::string(R"({"data":)") + std::string(data) + "}"; }

// An answer's status and body, for one comparison per case.
std::string answer(const httptest::Response& r) { return std::to_string(r.Status) + " " + r.Body; }

// Holds no state. Each test builds its own server and database, so no test sees the rows of
// another.
class ContentFlow : public ::testing::TestWithParam<Dialect> {};

// The steps build on each other: later ones count the entries and types made earlier, and the
// event list at the end covers them all. A request added in the middle that succeeds in changing
// content also needs its line in that list.
TEST_P(ContentFlow, SchemasEntriesAndSingleTypes) {
  KESTRUNE_REQUIRE_DIALECT(GetParam());
  Server s(GetParam());
  ASSERT_TRUE(s.listening()) << s.log();
  auto admin = s.User("admin", "Admin");
  auto writer = s.User("writer", "Writer");
  // Grants that an earlier "event" type left behind must not reach the new one.
  const uint32_t stale = s.Role("Stale", {{"content.read", "all"}, {"content.update:event", "all"}});

  // A target type first, then a type with every field kind.
  ASSERT_EQ(
      s.Do("POST", "/v1/content-type/", admin,
           R"({"key":"venue","name":"Venues","fields":[{"key":"name","label":"Name","type":"text","required":true}]})")
          .Status,
      201);
  // Later changes are made by searching this text, so the first "number" type must stay the price,
  // "many_to_many" must occur once and the closing bracket must stay last. The values used below
  // also depend on it: a unique title, a price up to 1000, a home that only one event may hold,
  // and a hidden code.
  const std::string eventFields =
      R"([{"key":"title","label":"Title","type":"text","required":true,"unique":true},)"
      R"({"key":"body","label":"Body","type":"richtext"},)"
      R"({"key":"price","label":"Price","type":"number","min":0,"max":1000},)"
      R"({"key":"free","label":"Free","type":"boolean"},)"
      R"({"key":"starts","label":"Starts","type":"date"},)"
      R"({"key":"level","label":"Level","type":"select","options":["beginner","expert"]},)"
      R"({"key":"cover","label":"Cover","type":"media"},)"
      R"({"key":"venues","label":"Venues","type":"relation","relation":{"content_type":"venue","kind":"many_to_many"}},)"
      R"({"key":"home","label":"Home","type":"relation","relation":{"content_type":"venue","kind":"one_to_one"}},)"
      R"({"key":"code","label":"Code","type":"text","cms_visibility":"hidden"}])";
  auto created = s.Do("POST", "/v1/content-type/", admin,
                      R"({"key":"event","name":"Events","icon":"calendar","fields":)" + eventFields + "}");
  ASSERT_EQ(created.Status, 201) << created.Body;
  json::Value event = parse(created);
  EXPECT_EQ(event.Find("fields")->AsArray().size(), 10u);
  // The field was sent without a visibility, so this is the default filled in by the server.
  EXPECT_EQ(event.Find("fields")->AsArray()[0].Find("cms_visibility")->AsString(), "editable");
  EXPECT_EQ(event.Find("icon")->AsString(), "calendar");
  // Creating the type removed the typed grant that carried its key, while the general one stayed.
  // Otherwise a role could gain rights on a new type from one deleted long ago.
  EXPECT_EQ(s.GrantKeys(stale), std::vector<std::string>{"content.read"});

  struct Refusal {
    std::string name;
    std::string body;
    std::string want;
  };
  // Several bodies break two rules, which fixes the order of the checks: a reserved key is
  // reported before the missing fields, and a missing name before the icon of the wrong type.
  // "article" is refused although no stored type has that key, because built-in types own theirs.
  const std::vector<Refusal> refusedTypes = {
      {"built-in key", R"({"key":"article","name":"A","fields":[{"key":"t","label":"T","type":"text"}]})",
       "409 content_type_key_taken\n"},
      {"taken key", R"({"key":"event","name":"Again","fields":[{"key":"t","label":"T","type":"text"}]})",
       "409 content_type_key_taken\n"},
      {"no fields", R"({"key":"talk","name":"T"})", "422 invalid_field\n"},
      {"reserved key", R"({"key":"new","name":"New"})", "400 invalid_content_type_key\n"},
      {"no target",
       R"({"key":"talk","name":"T","fields":[{"key":"at","label":"At","type":"relation","relation":{"content_type":"nowhere","kind":"one_to_many"}}]})",
       "422 invalid_field\n"},
      {"one-to-one to itself",
       R"({"key":"talk","name":"T","fields":[{"key":"at","label":"At","type":"relation","relation":{"content_type":"talk","kind":"one_to_one"}}]})",
       "422 invalid_field\n"},
      {"icon of the wrong type", R"({"key":"talk","name":"T","icon":5})", "400 invalid_icon\n"},
      {"no name, whatever the icon", R"({"key":"talk","icon":5})",
       "400 Key: 'PostContentType.Name' Error:Field validation for 'Name' failed on the 'required' tag\n"},
      {"blank name", R"({"key":"talk","name":"  "})", "400 " + std::string(kBadBody)},
  };
  for (const auto& c : refusedTypes) {
    EXPECT_EQ(answer(s.Do("POST", "/v1/content-type/", admin, c.body)), c.want) << c.name;
  }
  // Two types prove that none of the refused bodies left one behind. "event" comes first although
  // "venue" was created before it.
  auto listed = parse(s.Do("GET", "/v1/content-type/", admin));
  ASSERT_EQ(listed.AsArray().size(), 2u);
  EXPECT_EQ(listed.AsArray()[0].Find("key")->AsString(), "event");

  // Entries.
  auto venue = [&](std::string name) {
    // Each venue needs its name, the one required field. The check does not stop the test, because
    // the lambda has to return an id.
    auto r = s.Do("POST", "/v1/content-type/venue/entry", admin, entryBody(R"({"name":")" + name + R"("})"));
    EXPECT_EQ(r.Status, 201) << r.Body;
    return static_cast<uint32_t>(parse(r).Find("id")->AsNumber());
  };
  const uint32_t hall = venue("Hall"), park = venue("Park");
  const uint32_t poster = s.Image("poster.png");
  // Hall is used twice on purpose: in the list of venues, where sharing is allowed, and as home,
  // which makes it taken for every other event.
  const std::string first =
      R"({"title":"Café night","price":12.5,"free":false,"starts":"2026-03-01","level":"beginner","cover":)" +
      std::to_string(poster) + R"(,"venues":[)" + std::to_string(hall) + "," + std::to_string(park) + R"(],"home":)" +
      std::to_string(hall) + R"(,"code":"x1"})";
  auto e1 = s.Do("POST", "/v1/content-type/event/entry", admin, entryBody(first));
  ASSERT_EQ(e1.Status, 201) << e1.Body;
  json::Value one = parse(e1);
  const auto e1ID = static_cast<uint32_t>(one.Find("id")->AsNumber());
  EXPECT_EQ(one.Find("content_type")->AsString(), "event");
  // The answer resolves references next to the data: images under media, related entries under
  // relations, each by its field key. A list keeps the order of the ids sent, so Park is second,
  // and first_field shows the venue's name.
  EXPECT_EQ(one.Find("media")->Find("cover")->Find("filename")->AsString(), "poster.png");
  EXPECT_TRUE(one.Find("media")->Find("cover")->Find("height")->IsNull());
  ASSERT_EQ(one.Find("relations")->Find("venues")->AsArray().size(), 2u);
  EXPECT_EQ(one.Find("relations")->Find("venues")->AsArray()[1].Find("first_field")->Find("value")->AsString(), "Park");
  EXPECT_EQ(one.Find("relations")->Find("home")->Find("id")->AsNumber(), hall);

  // Conflicts with other entries answer 409, values that are wrong in themselves 422. A missing
  // image or related entry counts as a wrong type. Only one problem is named: with "zz" and "aa"
  // both unknown it is "aa", although "zz" comes first in the body.
  const std::vector<Refusal> refusedEntries = {
      {"required", R"({"price":1})", "422 invalid_entry: title: required\n"},
      {"unique", R"({"title":"Café night"})", "409 invalid_entry: title: unique\n"},
      {"one-to-one taken", R"({"title":"B","home":)" + std::to_string(hall) + "}", "409 invalid_entry: home: unique\n"},
      {"missing image", R"({"title":"B","cover":99999})", "422 invalid_entry: cover: type\n"},
      {"missing related entry", R"({"title":"B","venues":[99999]})", "422 invalid_entry: venues: type\n"},
      {"option", R"({"title":"B","level":"pro"})", "422 invalid_entry: level: options\n"},
      {"above the maximum", R"({"title":"B","price":1001})", "422 invalid_entry: price: max\n"},
      {"unknown keys", R"({"title":"B","zz":1,"aa":2})", "422 invalid_entry: aa: unknown_field\n"},
  };
  for (const auto& c : refusedEntries) {
    EXPECT_EQ(answer(s.Do("POST", "/v1/content-type/event/entry", admin, entryBody(c.body))), c.want) << c.name;
  }
  // The data must be a JSON object. Null, a missing key and an array all end in the same general
  // answer, before any field is looked at.
  for (std::string body : {R"({"data":null})", R"({"other":{}})", R"({"data":[]})"}) {
    EXPECT_EQ(answer(s.Do("POST", "/v1/content-type/event/entry", admin, body)), "400 " + std::string(kBadBody))
        << body;
  }
  // Entry bodies are capped at 1 MiB.
  std::string huge = entryBody(R"({"title":")" + std::string(size_t{1} << 20, 'x') + R"("})");
  // The title alone has 1048576 characters, exactly the limit, and the JSON around it pushes the
  // body over.
  EXPECT_EQ(s.Do("POST", "/v1/content-type/event/entry", admin, huge).Status, 413);

  // Made by the writer to show that the role may create entries. Its price equals that of the next
  // entry, which the schema change to a unique price relies on.
  ASSERT_EQ(
      s.Do("POST", "/v1/content-type/event/entry", writer, entryBody(R"({"title":"Jazz evening","price":2})")).Status,
      201);
  ASSERT_EQ(s.Do("POST", "/v1/content-type/event/entry", admin,
                 entryBody(R"({"title":"Quiet reading","body":"<p>CAFÉ sessions</p>","code":"café","price":2})"))
                .Status,
            201);

  // Search (trimmed, without regard to case, not in hidden fields), sort and
  // paging.
  auto titles = [&](std::string_view query) {
    // Returns the titles in the order of the answer, so the checks below cover filtering, sorting
    // and paging at once.
    auto r = s.Do("GET", std::string("/v1/content-type/event/entry?") + std::string(query), admin);
    EXPECT_EQ(r.Status, 200) << query << ": " << r.Body;
    std::vector<std::string> out;
    json::Value page = parse(r);
    for (const auto& item : page.Find("items")->AsArray()) {
      out.push_back(item.Find("data")->Find("title")->AsString());
    }
    return out;
  };
  // The query decodes to "café" with a space on each side. It finds the title of one entry and the
  // upper-case "CAFÉ" in the body of another, so folding case must also work beyond ASCII on each
  // database.
  EXPECT_EQ(titles("q=%20caf%C3%A9%20&sort=id:asc"), (std::vector<std::string>{"Café night", "Quiet reading"}));
  EXPECT_EQ(titles("sort=id:desc&size=5"), (std::vector<std::string>{"Quiet reading", "Jazz evening", "Café night"}));
  // A page past the end is an empty list with status 200, not an error.
  EXPECT_EQ(titles("sort=id:asc&size=5&page=2"), std::vector<std::string>{});
  auto page = parse(s.Do("GET", "/v1/content-type/event/entry?q=e&size=5&page=1", admin));
  // The total counts all matches, not the items of the page.
  EXPECT_EQ(page.Find("total")->AsNumber(), 3);
  EXPECT_EQ(page.Find("size")->AsNumber(), 5);
  // Sizes 5 and 100 are accepted in this test but 10 is not, so the size is not free within a
  // range. Pages count from 1, and a sort needs a direction and a sortable column.
  for (std::string bad : {"size=10", "page=0", "page=x", "sort=title:asc", "sort=id"}) {
    EXPECT_EQ(answer(s.Do("GET", "/v1/content-type/event/entry?" + bad, admin)), "400 " + std::string(kBadBody)) << bad;
  }

  // An update replaces the data but keeps the hidden field it leaves out.
  auto updated = s.Do("PUT", "/v1/content-type/event/entry/" + std::to_string(e1ID), admin,
                      entryBody(R"({"title":"Café night","price":20})"));
  ASSERT_EQ(updated.Status, 200) << updated.Body;
  json::Value after = parse(updated);
  // Marshalled keys come out in alphabetical order, so the text can be compared directly. The
  // level, the cover and the relations were left out of the update and are gone; only the hidden
  // code survives, because an editor who cannot see it could not send it back.
  EXPECT_EQ(json::Marshal(*after.Find("data")), R"({"code":"x1","price":20,"title":"Café night"})");
  EXPECT_EQ(json::Marshal(*after.Find("media")), "{}");

  // Schema changes against the stored entries.
  auto withFields = [&](std::string extra, std::string priceType = "number", std::string venuesKind = "many_to_many") {
    // Works on a copy, so each call starts from the original fields. With no changes asked for,
    // the result describes the type as it is stored.
    std::string fields = eventFields;
    fields.replace(fields.find(R"("type":"number")"), std::string(R"("type":"number")").size(),
                   R"("type":")" + priceType + "\"");
    fields.replace(fields.find("many_to_many"), std::string("many_to_many").size(), venuesKind);
    // Inserts before the closing bracket, which makes the extra field the last of the array.
    if (!extra.empty()) fields.insert(fields.size() - 1, "," + extra);
    return R"({"name":"Events","fields":)" + fields + "}";
  };
  // A field's type and relation kind cannot change at all, so those answer 422. The other three
  // depend on the entries and answer 409: none has a host, two share the price 2, and three are
  // too many for a single type. The position found in one result of withFields fits the other,
  // because equal arguments give equal text.
  const std::vector<Refusal> schemaChanges = {
      {"a changed field type", withFields("", "text"), "422 invalid_field\n"},
      {"a changed relation kind", withFields("", "number", "one_to_many"), "422 invalid_field\n"},
      {"a required field the entries lack",
       withFields(R"({"key":"host","label":"Host","type":"text","required":true})"), "409 schema_incompatible\n"},
      {"unique over equal values",
       withFields("").replace(withFields("").find(R"("label":"Price")"), 0, R"("unique":true,)"),
       "409 schema_incompatible\n"},
      {"single with three entries", withFields("").insert(1, R"("single":true,)"), "409 single_has_entries\n"},
  };
  for (const auto& c : schemaChanges)
    EXPECT_EQ(answer(s.Do("PUT", "/v1/content-type/event", admin, c.body)), c.want) << c.name;
  // The same required field as refused above, but with a default, which makes it acceptable for
  // entries that lack it.
  auto compatible = s.Do("PUT", "/v1/content-type/event", admin,
                         withFields(R"({"key":"host","label":"Host","type":"text","required":true,"default":"TBA"})"));
  ASSERT_EQ(compatible.Status, 200) << compatible.Body;
  EXPECT_TRUE(parse(compatible).Find("icon")->IsNull()) << "an update without icon removes it";
  // The stored entries keep their data.
  EXPECT_FALSE(
      parse(s.Do("GET", "/v1/content-type/event/entry/" + std::to_string(e1ID), admin)).Find("data")->Find("host"));

  // Permissions by type: a typed "none" hides one type only; "own" updaters
  // and missing permissions are refused.
  s.Role("Reader", {{"content.read", "all"}, {"content.read:venue", "none"}, {"schema.view", "all"}});
  auto reader = s.User("reader", "Reader");
  EXPECT_EQ(s.Do("GET", "/v1/content-type/event/entry", reader).Status, 200);
  // The typed "none" wins over the general "all". The header names the permission without the
  // type.
  auto hidden = s.Do("GET", "/v1/content-type/venue/entry", reader);
  EXPECT_EQ(answer(hidden), "403 missing_permission\n");
  EXPECT_EQ(hidden.Header.Get("X-Missing-Permission"), "content.read");
  EXPECT_EQ(
      s.Do("DELETE", "/v1/content-type/event/entry/" + std::to_string(e1ID), writer).Header.Get("X-Missing-Permission"),
      "content.delete");
  // The body has no fields either, but the permission is checked first, so the answer is 403 and
  // not a complaint about the body.
  EXPECT_EQ(s.Do("POST", "/v1/content-type/", writer, R"({"key":"x1","name":"X"})").Status, 403);
  // Without a session even an unknown path answers 401, so it does not tell which paths exist.
  EXPECT_EQ(s.Do("GET", "/v1/content-type/no/such/path", Server::Person{}).Status, 401);

  // Deleting: refused while related to or holding entries, then gone with
  // its typed grants.
  EXPECT_EQ(answer(s.Do("DELETE", "/v1/content-type/venue", admin)), "409 content_type_referenced\n");
  EXPECT_EQ(answer(s.Do("DELETE", "/v1/content-type/event", admin)), "409 content_type_has_entries\n");
  const uint32_t typed = s.Role("Typed", {{"content.read", "all"}, {"content.read:event", "none"}});
  // Size 100 brings all three entries on one page, read before anything is deleted. The value
  // needs a name: the loop refers into it, and a temporary would be gone by the first round.
  json::Value remaining = parse(s.Do("GET", "/v1/content-type/event/entry?size=100", admin));
  for (const auto& item : remaining.Find("items")->AsArray()) {
    auto id = std::to_string(static_cast<uint32_t>(item.Find("id")->AsNumber()));
    EXPECT_EQ(s.Do("DELETE", "/v1/content-type/event/entry/" + id, admin).Status, 204);
  }
  EXPECT_EQ(s.Do("DELETE", "/v1/content-type/event", admin).Status, 204);
  // Only the grant typed for event is removed with it; the role keeps its general one.
  EXPECT_EQ(s.GrantKeys(typed), std::vector<std::string>{"content.read"});
  EXPECT_EQ(answer(s.Do("GET", "/v1/content-type/event", admin)), "404 content_type_not_found\n");

  // A single type holds one entry.
  ASSERT_EQ(
      s.Do("POST", "/v1/content-type/", admin,
           R"({"key":"footer","name":"Footer","single":true,"fields":[{"key":"text","label":"Text","type":"text"}]})")
          .Status,
      201);
  // A single type without its entry is an ordinary state with its own 404. The first PUT then
  // creates the entry and answers 201, and the second replaces it and answers 200.
  EXPECT_EQ(answer(s.Do("GET", "/v1/content-type/footer/single", admin)), "404 entry_not_found\n");
  EXPECT_EQ(s.Do("PUT", "/v1/content-type/footer/single", admin, entryBody(R"({"text":"one"})")).Status, 201);
  auto second = s.Do("PUT", "/v1/content-type/footer/single", admin, entryBody(R"({"text":"two"})"));
  EXPECT_EQ(second.Status, 200);
  EXPECT_EQ(parse(s.Do("GET", "/v1/content-type/footer/single", reader)).Find("data")->Find("text")->AsString(), "two");
  // The ordinary way of creating is closed once the entry exists, and the single path is refused
  // for types that are not single.
  EXPECT_EQ(answer(s.Do("POST", "/v1/content-type/footer/entry", admin, entryBody("{}"))), "409 single_entry_exists\n");
  EXPECT_EQ(answer(s.Do("GET", "/v1/content-type/venue/single", admin)), "409 content_type_not_single\n");
  // The path names the type a replacement changes; its key never changes.
  auto renamed = s.Do("PUT", "/v1/content-type/footer", admin,
                      R"({"key":"other","name":"Site footer","fields":[{"key":"text","label":"Text","type":"text"}]})");
  EXPECT_EQ(parse(renamed).Find("key")->AsString(), "footer");
  EXPECT_TRUE(parse(renamed).Find("single")->AsBool()) << "an absent single flag keeps it";
  auto head = s.Do("HEAD", "/v1/content-type/footer", admin);
  // HEAD gives the status of the GET without its body.
  EXPECT_EQ(head.Status, 200);
  EXPECT_TRUE(head.Body.empty());

  // The built-in types.
  EXPECT_EQ(parse(s.Do("GET", "/v1/builtin-type/", reader)).AsArray().size(), 5u);
  EXPECT_EQ(parse(s.Do("GET", "/v1/builtin-type/author", reader)).Find("key")->AsString(), "author");
  EXPECT_EQ(answer(s.Do("GET", "/v1/builtin-type/nope", reader)), "404 builtin_type_not_found\n");

  // The seventeen events are the successful changes in order: two types, two venues, three events,
  // and so on. The PUTs on the single type count as a create and then an edit. None of the
  // refusals above is recorded in this category.
  EXPECT_EQ(s.Events("content"),
            (std::vector<std::string>{
                "content_type.create success", "content_type.create success", "entry.create success",
                "entry.create success", "entry.create success", "entry.create success", "entry.create success",
                "entry.edit success", "content_type.edit success", "entry.delete success", "entry.delete success",
                "entry.delete success", "content_type.delete success", "content_type.create success",
                "entry.create success", "entry.edit success", "content_type.edit success"}));
}

// The order matters here as well: who is linked to whom and which slugs are taken decides the
// answers further down, and the event list at the end follows the same sequence.
TEST_P(ContentFlow, AuthorsLinksAndCredits) {
  KESTRUNE_REQUIRE_DIALECT(GetParam());
  Server s(GetParam());
  ASSERT_TRUE(s.listening()) << s.log();
  auto admin = s.User("admin", "Admin");
  auto bea = s.User("bea", "Writer", "Bea Stone");
  // The blanks around the name are deliberate: trimmed, it equals that of the author created next
  // and leads to the same slug.
  auto namesake = s.User("ada2", "Writer", "  Ada Park ");
  auto loner = s.User("loner", "Writer");

  auto ada = s.Do(
      "POST", "/v1/author/", admin,
      R"({"name":" Ada Park ","bio":"Writes.","website":"https://ada.example","social_links":[{"type":"github","url":"https://github.com/ada"}]})");
  ASSERT_EQ(ada.Status, 201) << ada.Body;
  json::Value adaJSON = parse(ada);
  const auto adaID = static_cast<uint32_t>(adaJSON.Find("id")->AsNumber());
  // The name is stored without its leading blank, and as no slug was sent, it is derived from the
  // name.
  EXPECT_EQ(adaJSON.Find("name")->AsString(), "Ada Park");
  EXPECT_EQ(adaJSON.Find("slug")->AsString(), "ada-park");
  EXPECT_FALSE(adaJSON.Find("is_linked")->AsBool());

  // The second body sends no slug, and the one derived from its name is refused as taken instead
  // of being altered. The bio of 281 characters is one above the limit of 280, and a website must
  // use https. These nine refusals leave only two failed events.
  const std::vector<std::pair<std::string, std::string>> refusedCreates = {
      {R"({"name":"Other","slug":"ada-park"})", "409 author_slug_taken\n"},
      {R"({"name":"Ada Park"})", "409 author_slug_taken\n"},
      {R"({"name":"X","slug":"deleted-user-7"})", "400 invalid_slug\n"},
      {R"({"name":"X","bio":")" + std::string(281, 'b') + R"("})", "422 bio_too_long\n"},
      {R"({"name":"X","website":"http://plain.example"})", "422 invalid_url\n"},
      {R"({"name":"X","avatar_id":4242})", "400 image_not_found\n"},
      {R"({"name":"X","user_id":4242})", "404 user_not_found\n"},
      {R"({"name":"X","avatar_id":0})",
       "400 Key: 'PostAuthor.AvatarID' Error:Field validation for 'AvatarID' failed on the 'min' tag\n"},
      {R"({"name":"X","social_links":[{"type":"myspace","url":"https://m.example"}]})",
       "400 Key: 'PostAuthor.SocialLinks[0].Type' Error:Field validation for 'Type' failed on the 'socialtype' tag\n"},
  };
  for (const auto& [body, want] : refusedCreates)
    EXPECT_EQ(answer(s.Do("POST", "/v1/author/", admin, body)), want) << body;

  // Own authors, named after the account.
  auto mine = s.Do("POST", "/v1/author/me", bea);
  ASSERT_EQ(mine.Status, 201) << mine.Body;
  EXPECT_EQ(parse(mine).Find("slug")->AsString(), "bea-stone");
  EXPECT_FALSE(parse(mine).Find("slug_adjusted")->AsBool());
  const auto beaAuthor = static_cast<uint32_t>(parse(mine).Find("id")->AsNumber());
  // A user can have only one author, so a second request is refused instead of returning the
  // existing one.
  EXPECT_EQ(answer(s.Do("POST", "/v1/author/me", bea)), "409 user_already_linked\n");
  // Here a taken slug is not refused: "ada-park" belongs to the first author, so this one gets
  // "-2" and the flag says so. The user never chose the slug and could not correct it in the
  // request.
  auto adjusted = parse(s.Do("POST", "/v1/author/me", namesake));
  EXPECT_EQ(adjusted.Find("slug")->AsString(), "ada-park-2");
  EXPECT_TRUE(adjusted.Find("slug_adjusted")->AsBool());
  // Searched as text, up to the "access" key that follows, so this also fixes the order of the
  // fields and how empty ones appear: an empty bio as "", a missing avatar and website as null.
  EXPECT_NE(
      s.Do("GET", "/v1/auth/me", bea)
          .Body.find(
              R"("author":{"id":)" + std::to_string(beaAuthor) +
              R"(,"name":"Bea Stone","slug":"bea-stone","bio":"","avatar_id":null,"website":null,"social_links":[],"article_count":0},"access":)"),
      std::string::npos);
  EXPECT_TRUE(parse(s.Do("GET", "/v1/auth/me", loner)).Find("author")->IsNull());

  // Edits: "own" reaches only one's own author and never the user link.
  const std::string beaPath = "/v1/author/" + std::to_string(beaAuthor);
  const std::string adaPath = "/v1/author/" + std::to_string(adaID);
  EXPECT_EQ(parse(s.Do("PATCH", beaPath, bea, R"({"bio":"Mine."})")).Find("bio")->AsString(), "Mine.");
  EXPECT_EQ(answer(s.Do("PATCH", adaPath, bea, R"({"bio":"Not mine."})")), "403 author_rights\n");
  // Refused although the author is her own: a right limited to "own" does not include the link,
  // not even to remove it.
  EXPECT_EQ(answer(s.Do("PATCH", beaPath, bea, R"({"user_id":null})")), "403 author_rights\n");
  // A patch needs at least one known field, and a wrong kind of value gets the general answer.
  // Null is refused for the name, while for the website it is a valid way to clear it.
  for (std::string body : {"{}", R"({"other":1})", R"({"name":null})", R"({"avatar_id":"7"})"}) {
    EXPECT_EQ(answer(s.Do("PATCH", adaPath, admin, body)), "400 " + std::string(kBadBody)) << body;
  }
  EXPECT_EQ(answer(s.Do("PATCH", adaPath, admin, R"({"slug":""})")), "400 invalid_slug\n");
  EXPECT_EQ(answer(s.Do("PATCH", adaPath, admin, R"({"name":"  "})")),
            "400 Key: 'PatchAuthor.Name' Error:Field validation for 'Name' failed on the 'authorname' tag\n");
  // The author is still unlinked here, so the refusal comes from the user, who already has one.
  EXPECT_EQ(answer(s.Do("PATCH", adaPath, admin, R"({"user_id":)" + std::to_string(bea.id) + "}")),
            "409 user_already_linked\n");
  // Needed because an avatar must name an existing image.
  const uint32_t avatar = s.Image("ada.png");
  auto linked = s.Do(
      "PATCH", adaPath, admin,
      R"({"user_id":)" + std::to_string(loner.id) + R"(,"website":null,"avatar_id":)" + std::to_string(avatar) + "}");
  ASSERT_EQ(linked.Status, 200) << linked.Body;
  json::Value l = parse(linked);
  EXPECT_TRUE(l.Find("is_linked")->AsBool());
  EXPECT_EQ(l.Find("user_email")->AsString(), "loner@example.com");
  EXPECT_TRUE(l.Find("website")->IsNull());
  EXPECT_EQ(l.Find("avatar_id")->AsNumber(), avatar);
  // The same request as before the link, with another answer: the author now has a user of its
  // own, and that is reported before the state of the requested user.
  EXPECT_EQ(answer(s.Do("PATCH", adaPath, admin, R"({"user_id":)" + std::to_string(bea.id) + "}")),
            "409 author_already_linked\n");

  // Listing with search and its total.
  auto found = s.Do("GET", "/v1/author/?q=STONE", bea);
  // The search ignores case, and the total is also sent as a header.
  EXPECT_EQ(found.Header.Get("X-Total-Count"), "1");
  json::Value foundJSON = parse(found);
  ASSERT_EQ(foundJSON.Find("items")->AsArray().size(), 1u);
  EXPECT_FALSE(foundJSON.Find("items")->AsArray()[0].Find("user_email")) << "writers do not view users";
  EXPECT_EQ(s.Do("GET", "/v1/author/?size=10", admin).Status, 400);
  json::Value all = parse(s.Do("GET", "/v1/author/", admin));
  // 25 is the size used when none is given; 10 is refused here too.
  EXPECT_EQ(all.Find("size")->AsNumber(), 25);
  EXPECT_EQ(all.Find("total")->AsNumber(), 3);

  // Deleting moves or removes the credits.
  const uint32_t shared = s.CreditedArticle({adaID, beaAuthor});
  const uint32_t solo = s.CreditedArticle({adaID});
  // With credits left, the deletion needs to be told what to do with them. The author itself and a
  // negative id are no valid targets, and all three refusals leave the credits untouched.
  EXPECT_EQ(answer(s.Do("DELETE", adaPath, admin)), "409 author_has_articles\n");
  EXPECT_EQ(answer(s.Do("DELETE", adaPath + "?reassign_to=" + std::to_string(adaID), admin)), "400 invalid_reassign\n");
  EXPECT_EQ(answer(s.Do("DELETE", adaPath + "?reassign_to=-1", admin)), "400 invalid_reassign\n");
  EXPECT_EQ(s.Do("DELETE", adaPath + "?reassign_to=" + std::to_string(beaAuthor), admin).Status, 204);
  // The target was credited here already, so the moved credit must not add a second row for the
  // same author.
  EXPECT_EQ(s.Credits(shared), std::vector<uint32_t>{beaAuthor});
  EXPECT_EQ(s.Credits(solo), std::vector<uint32_t>{beaAuthor});
  // The word none drops the credits instead of moving them. The articles stay, now without an
  // author.
  EXPECT_EQ(s.Do("DELETE", beaPath + "?reassign_to=none", admin).Status, 204);
  EXPECT_TRUE(s.Credits(shared).empty());
  auto otherID = std::to_string(static_cast<uint32_t>(adjusted.Find("id")->AsNumber()));
  EXPECT_EQ(s.Do("DELETE", "/v1/author/" + otherID + "?reassign_to=x", admin).Status, 204)
      << "an uncredited author goes whatever the reassignment";
  EXPECT_EQ(answer(s.Do("DELETE", adaPath, admin)), "404 author_not_found\n");
  EXPECT_EQ(s.Do("POST", "/v1/author/me", bea).Status, 201) << "the user is free again";

  // Refusals are recorded from the first check that reads the stores on;
  // body rules, quiet errors and unknown authors leave no failed event.
  EXPECT_EQ(s.Events("authors"),
            (std::vector<std::string>{
                "author.create success", "author.create failed", "author.create failed", "author.create success",
                "author.create failed", "author.create success", "author.edit success", "author.edit failed",
                "author.edit failed", "author.edit failed", "author.edit success", "author.edit failed",
                "author.delete failed", "author.delete failed", "author.delete failed", "author.delete success",
                "author.delete success", "author.delete success", "author.create success"}));
}

// Runs both tests once per dialect, with the dialect in the test's name.
INSTANTIATE_TEST_SUITE_P(Dialects, ContentFlow, sql::testsupport::AllDialects(), sql::testsupport::DialectName);

}  // namespace
}  // namespace kestrune
