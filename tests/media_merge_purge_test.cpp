// Merging, deleting and purging images through the server's real wiring on
// each database, over HTTP on loopback. The image storage is the real
// local directory behind a seam the test can make refuse a delete, or hold
// one until the test lets it go, so the file steps can be failed and
// watched.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "api/repositories.h"
#include "api/router.h"
#include "api/testsupport/container.h"
#include "api/usecases.h"
#include "internal/domain/audit/audit.h"
#include "internal/infrastructure/auditing/recorder.h"
#include "internal/infrastructure/persistence/database/database.h"
#include "internal/infrastructure/persistence/models/rows.h"
#include "internal/infrastructure/persistence/repositories/row_statements.h"
#include "internal/infrastructure/storage/storage.h"
#include "platform/fsutil/fsutil.h"
#include "platform/http/testclient.h"
#include "platform/json/json.h"
#include "platform/sql/testsupport/scratch.h"
#include "testsupport/testsupport.h"

namespace kestrune {
namespace {

namespace sql = platform::sql;
namespace httptest = platform::http::testing;
namespace json = platform::json;
namespace image = domain::image;
namespace models = infrastructure::persistence::models;
namespace repos = infrastructure::persistence::repositories;
using sql::Dialect;

// Ends in a line break because Upload appends it to the cookie header. The boundary must be the
// one that form() writes.
const std::string kFormType = "Content-Type: multipart/form-data; boundary=kestrune-form\r\n";

// Read from the source tree, so the result does not depend on the directory the test is run from.
std::string fixture(const std::string& name) {
  return platform::fsutil::ReadFile(testsupport::SourceDir() + "/internal/infrastructure/imaging/testdata/" + name);
}

// The part's type follows the name: .webp or PNG.
std::string form(const std::string& filename, const std::string& content) {
  const std::string type = filename.ends_with(".webp") ? "image/webp" : "image/png";
  // In the body each boundary is preceded by two dashes, and the last one is also followed by two.
  // The blank line after the headers separates them from the content, which is inserted unchanged.
  return "--kestrune-form\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: " + type + "\r\n\r\n" + content + "\r\n--kestrune-form--\r\n";
}

// The real storage, with a hook that runs before the delete of one stored
// name: it may throw (the storage refuses) or wait (the delete is held).
class SeamStorage final : public image::Storage {
 public:
  explicit SeamStorage(std::shared_ptr<image::Storage> inner) : inner_(std::move(inner)) {}

  // The hook is taken out of the map under the lock but runs after the lock is released. A hook
  // may wait for a latch or send requests that reach this storage again; with the lock held, other
  // deletes and OnDelete would block until it ended. If the hook throws, the inner delete is never
  // reached and the file stays.
  void Delete(const platform::context::Context& ctx, std::string_view storedName) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      if (auto it = hooks_.find(std::string(storedName)); it != hooks_.end()) {
        hook = std::move(it->second);
        // Erased before it runs, so a second delete of the same name, even one made during the
        // hook, goes straight to the real storage.
        hooks_.erase(it);
      }
    }
    if (hook) hook();
    inner_->Delete(ctx, storedName);
  }
  image::Blob Open(const platform::context::Context& ctx, std::string_view storedName) override {
    return inner_->Open(ctx, storedName);
  }
  std::string Put(const platform::context::Context& ctx, std::string_view contentType, std::istream& in) override {
    return inner_->Put(ctx, contentType, in);
  }
  void Replace(const platform::context::Context& ctx, std::string_view storedName, std::istream& in) override {
    inner_->Replace(ctx, storedName, in);
  }

  // Runs once, at the next delete of that name.
  void OnDelete(const std::string& storedName, std::function<void()> hook) {
    // Tests register hooks from their own thread while requests delete files on the server's,
    // hence the lock. A second hook for the same name replaces one that has not run yet.
    std::lock_guard lock(mu_);
    hooks_[storedName] = std::move(hook);
  }

 private:
  std::shared_ptr<image::Storage> inner_;
  std::mutex mu_;
  std::map<std::string, std::function<void()>> hooks_;
};

// The server's repositories and use cases on a scratch database of one
// dialect, its routes on a loopback port.
class Wired {
 public:
  // TestSettings is given dir_, so dir_ has to be constructed first. That order comes from the
  // declarations below, not from this list.
  explicit Wired(Dialect d) : scratch_(d), settings_(api::testsupport::TestSettings(dir_)) {
    // SQLite keeps the database that TestSettings configured. The other dialects are pointed at
    // the scratch server's database instead.
    if (d != Dialect::kSQLite) {
      auto s = scratch_.server();
      settings_.Database = {d == Dialect::kMySQL ? "mysql" : "postgres",
                            s.host,
                            s.port,
                            s.user,
                            s.password,
                            s.name,
                            "false",
                            "disable",
                            0,
                            0,
                            std::chrono::seconds(0)};
    }
    std::filesystem::create_directories(dir_.File("uploads"));
    // The use cases receive this very object, and tests reach it through the public member. That
    // is how a hook set by a test takes effect inside a request.
    storage = std::make_shared<SeamStorage>(infrastructure::storage::Open("local", settings_.UploadDir, {}));
    connection_ = api::openDatabase(settings_);
    repositories = api::getRepositories(connection_, settings_);
    useCases = api::getUseCases(repositories, settings_, storage);
    server_ = std::make_unique<httptest::TestServer>(api::InitRoutes(*useCases, settings_).Handler());
    // Comes last because session() needs both the repositories and the use cases.
    admin_ = session("admin", "Admin");
  }
  ~Wired() {
    // The server goes first, so that the connection is not closed while the server that uses it
    // still exists.
    server_.reset();
    connection_.Close();
  }

  const sql::DB& db() const { return connection_.DB; }
  platform::context::Context ctx() const { return platform::context::Background(); }

  // Creates the user directly in the repository and signs a token for it, without registration or
  // login. The role must already exist. The result is a complete header line with its line break,
  // ready to be joined with others, and can be passed to DoAs as the caller.
  std::string session(const std::string& username, const std::string& roleName) {
    domain::user::User u;
    u.Username = username;
    u.Email = username + "@example.com";
    u.Password = "unused";
    u.IsVerified = true;
    u.RoleID = repositories.RoleRepo->GetByName(ctx(), roleName).ID;
    // The stored user replaces the local one because the token needs the ID and token version it
    // holds.
    u = repositories.UserRepo->Create(ctx(), u);
    return "Cookie: jwt=" +
           useCases->Token->Encode(api::pkg::authtoken::Claims{
               {"user_id", static_cast<double>(u.ID)}, {"token_version", static_cast<double>(u.TokenVersion)}}) +
           "\r\n";
  }

  httptest::Response Do(std::string_view method, std::string_view target, std::string_view body = {}) {
    return DoAs(admin_, method, target, body);
  }
  httptest::Response DoAs(const std::string& who, std::string_view method, std::string_view target,
                          std::string_view body = {}) {
    std::string headers = who;
    // A request without a body carries no content type either.
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return httptest::Do(server_->Port(), method, target, headers, body);
  }

  struct Uploaded {
    uint32_t id = 0;
    std::string stored;
  };
  // Uploads as the admin. A refused upload is reported and gives id 0 with an empty name, so
  // callers check the id before they build on it. A fatal assertion cannot be used here, since it
  // would return from a function that has a value to return.
  Uploaded Upload(const std::string& filename, const std::string& content) {
    auto r = httptest::Do(server_->Port(), "POST", "/v1/media/", admin_ + kFormType, form(filename, content));
    EXPECT_EQ(r.Status, 201) << r.Body;
    if (r.Status != 201) return {};
    json::Value item = json::Parse(r.Body);
    // The answer holds the public address; the name used on disk is taken from it.
    return {static_cast<uint32_t>(item.Find("id")->AsNumber()), image::StoredName(item.Find("url")->AsString())};
  }
  bool FileExists(const std::string& stored) const {
    return std::filesystem::exists(std::filesystem::path(settings_.UploadDir) / stored);
  }
  // A row marked as deleted counts as gone, even though it is still in the table.
  bool RowExists(uint32_t imageID) const {
    return db().QueryRow("SELECT id FROM images WHERE id = ? AND deleted_at IS NULL", {imageID}).has_value();
  }

  // Writes the row straight to the database, so a test can combine any body with any images,
  // including a body that contains the stored name only inside a longer one.
  uint32_t Article(const std::string& body, std::optional<uint32_t> cover, std::optional<uint32_t> social) {
    models::Article row;
    row.CreatedAt = row.UpdatedAt = platform::timeutil::Now();
    // Incremented before its first use, so the first article gets "article-1" and story 1. Slug
    // and story stay distinct within one Wired.
    row.Title = "Article " + std::to_string(++articles_);
    row.Slug = "article-" + std::to_string(articles_);
    row.SiteID = 1;
    row.Lang = "en";
    row.StoryID = articles_;
    row.SEOStatus = "ready";
    row.Body = body;
    auto id = static_cast<uint32_t>(repos::insertRow(db(), "articles", row));
    db().Exec("UPDATE articles SET cover_image_id = ?, social_image_id = ? WHERE id = ?",
              {sql::Value(cover), sql::Value(social), id});
    return id;
  }
  // An author with the avatar, an entry whose media field holds it and the
  // default site showing it; answers the author's and the entry's ids.
  std::pair<uint32_t, uint32_t> UseEverywhereElse(uint32_t imageID) {
    auto author = Do("POST", "/v1/author/", R"({"name":"Ada Author","avatar_id":)" + std::to_string(imageID) + "}");
    EXPECT_EQ(author.Status, 201) << author.Body;
    // The content type has a fixed key and is created once per Wired; later calls only add entries
    // to it.
    if (!typeMade_) {
      auto type = Do("POST", "/v1/content-type/",
                     R"({"key":"gallery","name":"Gallery","fields":[{"key":"title","label":"Title","type":"text"},)"
                     R"({"key":"hero","label":"Hero","type":"media"}]})");
      EXPECT_EQ(type.Status, 201) << type.Body;
      typeMade_ = true;
    }
    auto entry = Do("POST", "/v1/content-type/gallery/entry",
                    R"({"data":{"title":"Front","hero":)" + std::to_string(imageID) + "}}");
    EXPECT_EQ(entry.Status, 201) << entry.Body;
    // There is no WHERE, so every site shows the image afterwards.
    db().Exec("UPDATE sites SET default_social_image_id = ?", {imageID});
    auto idOf = [](const httptest::Response& r) {
      // A failed creation gives 0. The expectation above has then already reported it.
      return r.Status == 201 ? static_cast<uint32_t>(json::Parse(r.Body).Find("id")->AsNumber()) : 0u;
    };
    return {idOf(author), idOf(entry)};
  }

  // What the references hold now, as one comparable line.
  std::string References(uint32_t articleID, uint32_t authorID, uint32_t entryID) {
    auto text = [](const sql::Value& v) { return v.IsNull() ? std::string("-") : std::to_string(v.As<int64_t>()); };
    auto a = db().QueryRow("SELECT cover_image_id, social_image_id FROM articles WHERE id = ?", {articleID}).value();
    auto s = db().QueryRow("SELECT default_social_image_id FROM sites WHERE id = 1").value();
    auto au = db().QueryRow("SELECT avatar_id FROM authors WHERE id = ?", {authorID}).value();
    auto entry = json::Parse(Do("GET", "/v1/content-type/gallery/entry/" + std::to_string(entryID)).Body);
    const json::Value* hero = entry.Find("data") ? entry.Find("data")->Find("hero") : nullptr;
    return "cover " + text(a[0]) + " social " + text(a[1]) + " site " + text(s[0]) + " avatar " + text(au[0]) +
           " entry " + (hero && hero->IsNumber() ? std::to_string(static_cast<int64_t>(hero->AsNumber())) : "-");
  }
  // The article must exist: value() throws when the query finds no row.
  std::string Body(uint32_t articleID) {
    return db().QueryRow("SELECT body FROM articles WHERE id = ?", {articleID}).value()[0].As<std::string>();
  }

  // The activity whose action starts so, oldest first, as "action
  // outcome[: reason]".
  std::vector<std::string> Events(std::string_view actionPrefix) {
    auto page = repositories.AuditRepo->List(ctx(), domain::audit::Filter{});
    std::vector<std::string> out;
    // Walked backwards because the repository lists the newest first. Only the page returned for
    // an empty filter is read.
    for (auto it = page.Items.rbegin(); it != page.Items.rend(); ++it) {
      if (!it->Action.starts_with(actionPrefix)) continue;
      out.push_back(it->Action + " " + it->Outcome + (it->FailureReason ? ": " + *it->FailureReason : ""));
    }
    return out;
  }

  std::shared_ptr<SeamStorage> storage;
  api::Repositories repositories;
  std::shared_ptr<api::UseCases> useCases;

 private:
  // The order matters. settings_ is built from dir_ and must follow it, and since members are
  // destroyed in reverse, the server and the connection go before the scratch database and the
  // directory they use.
  testsupport::TempDir dir_;
  sql::testsupport::ScratchDatabase scratch_;
  infrastructure::config::Settings settings_;
  infrastructure::persistence::database::Connection connection_;
  std::unique_ptr<httptest::TestServer> server_;
  std::string admin_;
  uint32_t articles_ = 0;
  bool typeMade_ = false;
};

std::string answer(const httptest::Response& r) { return std::to_string(r.Status) + " " + r.Body; }
std::string idText(uint32_t id) { return std::to_string(id); }

class MediaMergePurge : public ::testing::TestWithParam<Dialect> {
 protected:
  // The check sits in SetUp so that it runs before a test body builds its Wired.
  void SetUp() override { KESTRUNE_REQUIRE_DIALECT(GetParam()); }
};

TEST_P(MediaMergePurge, MergeRewritesEveryReferenceInOneTransactionAndDiscardsTheCopyAfterTheCommit) {
  Wired s(GetParam());
  // The same bytes are uploaded twice, which makes kept and copy identical. The third image
  // differs, and so cannot be merged with them.
  const std::string png = fixture("photo.png");
  auto kept = s.Upload("kept.png", png);
  auto copy = s.Upload("copy.png", png);
  auto other = s.Upload("other.webp", fixture("photo.webp"));
  ASSERT_NE(copy.id, 0u);
  // The body names the copy twice: once exactly, and once inside a longer name that the merge must
  // leave alone.
  const uint32_t article =
      s.Article("![a](/static/uploadedImages/" + copy.stored + ") and x" + copy.stored + "-2", copy.id, copy.id);
  const auto [author, entry] = s.UseEverywhereElse(copy.id);
  const std::string c = idText(copy.id), k = idText(kept.id);
  // Confirms that all five references point at the copy, so the comparison after the merge proves
  // they were moved.
  ASSERT_EQ(s.References(article, author, entry),
            "cover " + c + " social " + c + " site " + c + " avatar " + c + " entry " + c);

  // Refused merges change nothing.
  struct refused {
    std::string body;
    std::string answer;
  };
  const std::string invalid = "400 Choose an image to keep and at least one other image to merge into it.\n";
  // The first six bodies are malformed requests: an empty list, id 0, no image to keep, no JSON, a
  // repeated id, and the kept image among those to merge. The remaining three are well formed but
  // name an unknown image to keep, an unknown copy, and an image with different content.
  for (const refused& r : std::vector<refused>{
           {R"({"keep_id":)" + k + R"(,"merge_ids":[]})", invalid},
           {R"({"keep_id":)" + k + R"(,"merge_ids":[0]})", invalid},
           {R"({"merge_ids":[)" + c + "]}", invalid},
           {"not json", invalid},
           {R"({"keep_id":)" + k + R"(,"merge_ids":[)" + c + "," + c + "]}", invalid},
           {R"({"keep_id":)" + k + R"(,"merge_ids":[)" + k + "]}", invalid},
           {R"({"keep_id":999999,"merge_ids":[)" + c + "]}", "404 Image not found\n"},
           {R"({"keep_id":)" + k + R"(,"merge_ids":[999999]})",
            "409 Some of the images to merge changed. Refresh and try again.\n"},
           {R"({"keep_id":)" + k + R"(,"merge_ids":[)" + idText(other.id) + "]}",
            "409 Some of the images to merge changed. Refresh and try again.\n"},
       }) {
    EXPECT_EQ(answer(s.Do("POST", "/v1/media/merge", r.body)), r.answer) << r.body;
  }
  EXPECT_TRUE(s.RowExists(copy.id));

  // When the copy's file goes, its row is already gone for everyone else:
  // the files are touched only after the commit.
  std::optional<bool> rowSeenAtDelete;
  // Runs on the server's side while the merge request is still open. RowExists asks the database,
  // so it sees only what has been committed by then.
  s.storage->OnDelete(copy.stored, [&] { rowSeenAtDelete = s.RowExists(copy.id); });
  auto merged = s.Do("POST", "/v1/media/merge", R"({"keep_id":)" + k + R"(,"merge_ids":[)" + c + "]}");
  ASSERT_EQ(merged.Status, 200) << merged.Body;
  // The article counts once, although its body, cover and social image all changed. The entry is
  // rewritten too but has no count in the answer.
  EXPECT_EQ(merged.Body, R"({"articles_updated":1,"sites_updated":1,"authors_updated":1,"merged":1})");
  ASSERT_TRUE(rowSeenAtDelete.has_value()) << "the copy's file was not deleted";
  EXPECT_FALSE(*rowSeenAtDelete);
  EXPECT_EQ(s.References(article, author, entry),
            "cover " + k + " social " + k + " site " + k + " avatar " + k + " entry " + k);
  EXPECT_EQ(s.Body(article), "![a](/static/uploadedImages/" + kept.stored + ") and x" + copy.stored + "-2")
      << "only the whole name is rewritten";
  EXPECT_FALSE(s.FileExists(copy.stored));
  EXPECT_TRUE(s.FileExists(kept.stored));
  // The merged copy is gone for the API as well, not just from the disk.
  EXPECT_EQ(answer(s.Do("GET", "/v1/media/" + c)), "404 Image not found\n");
  const auto events = s.Events("media.merge");
  // Guards the access to the last but one event below.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), "media.merge success");
  // Left by the last refused merge, the one with different content; no event was recorded between
  // it and the success.
  EXPECT_EQ(events[events.size() - 2], "media.merge failed: The images are not identical copies.");
}

TEST_P(MediaMergePurge, DeletionClearsReferencesAndRestoresThemWhenTheStorageRefuses) {
  Wired s(GetParam());
  const std::string png = fixture("photo.png");
  auto img = s.Upload("harbour.png", png);
  auto another = s.Upload("another.webp", fixture("photo.webp"));
  ASSERT_NE(img.id, 0u);
  // Used again after the deletions to show that the text of the article is not touched.
  const std::string body = "See /static/uploadedImages/" + img.stored + ".";
  const uint32_t article = s.Article(body, img.id, img.id);
  const auto uses = s.UseEverywhereElse(img.id);
  const uint32_t author = uses.first, entry = uses.second;
  const std::string i = idText(img.id), o = idText(another.id);

  // The storage refuses; meanwhile another request gives the author a
  // different avatar, which the restore leaves alone.
  s.storage->OnDelete(img.stored, [&] {
    // A full request to the same server from within the pending deletion. By now the deletion has
    // cleared the avatar, so this stores a new value in an empty place.
    auto changed = s.Do("PATCH", "/v1/author/" + idText(author), R"({"avatar_id":)" + o + "}");
    EXPECT_EQ(changed.Status, 200) << changed.Body;
    // Leaves SeamStorage::Delete before the real delete is called, so the file survives.
    throw platform::errors::New("the storage refused the delete");
  });
  EXPECT_EQ(answer(s.Do("DELETE", "/v1/media/" + i)), "500 Internal server error\n");
  // The article, the site and the entry show the image as before, but the avatar is the other one.
  // The restore fills only what is still empty and does not overwrite the newer choice.
  EXPECT_EQ(s.References(article, author, entry),
            "cover " + i + " social " + i + " site " + i + " avatar " + o + " entry " + i);
  EXPECT_TRUE(s.RowExists(img.id));
  EXPECT_TRUE(s.FileExists(img.stored));

  // Once the file is gone nothing is restored: the row going away under
  // the deletion leaves the references cleared.
  s.storage->OnDelete(img.stored, [&] {
    // The hook returns normally, so the file is deleted right after the row has been marked as
    // deleted. The deletion then finds no row of its own to remove, which gives the 404 below.
    s.db().Exec("UPDATE images SET deleted_at = ? WHERE id = ?", {platform::timeutil::Now(), img.id});
  });
  EXPECT_EQ(answer(s.Do("DELETE", "/v1/media/" + i)), "404 Image not found\n");
  // The avatar has belonged to the other image since the first attempt and is not affected. The
  // entry still names the deleted image, because a deletion does not rewrite entries.
  EXPECT_EQ(s.References(article, author, entry), "cover - social - site - avatar " + o + " entry " + i);
  EXPECT_FALSE(s.FileExists(img.stored));
  EXPECT_EQ(s.Body(article), body);

  // A plain deletion: every reference cleared, the body and the entry keep
  // naming the image.
  s.db().Exec("UPDATE sites SET default_social_image_id = ?", {another.id});
  // With the avatar set earlier, the other image now has three uses to clear: cover, site and
  // author.
  s.db().Exec("UPDATE articles SET cover_image_id = ? WHERE id = ?", {another.id, article});
  ASSERT_EQ(s.Do("DELETE", "/v1/media/" + o).Status, 204);
  EXPECT_EQ(s.References(article, author, entry), "cover - social - site - avatar - entry " + i);
  EXPECT_FALSE(s.FileExists(another.stored));
  // A second deletion of the same image is an ordinary 404.
  EXPECT_EQ(answer(s.Do("DELETE", "/v1/media/" + o)), "404 Image not found\n");
  // Four deletions were requested but two are recorded: the one the storage refused and the plain
  // one. The two that ended in 404 leave no event.
  EXPECT_EQ(s.Events("media.delete"),
            (std::vector<std::string>{"media.delete failed: Something went wrong on our side. Please try again.",
                                      "media.delete success"}));
}

TEST_P(MediaMergePurge, PurgeMergesIdenticalUploadsOneRunAtATime) {
  Wired s(GetParam());
  const std::string png = fixture("photo.png");
  auto first = s.Upload("first.png", png);
  auto second = s.Upload("second.png", png);
  // A second identical pair, with no use at all. It must neither appear in the preview nor be
  // merged.
  auto unusedA = s.Upload("unused-a.webp", fixture("photo.webp"));
  auto unusedB = s.Upload("unused-b.webp", fixture("photo.webp"));
  ASSERT_NE(second.id, 0u);
  // The later upload has two uses (an article's cover, the site's social
  // image) to the earlier one's one (that article's body), so it is kept.
  const uint32_t article = s.Article("/static/uploadedImages/" + first.stored, second.id, std::nullopt);
  s.db().Exec("UPDATE sites SET default_social_image_id = ?", {second.id});

  auto preview = s.Do("GET", "/v1/media/purge-preview");
  ASSERT_EQ(preview.Status, 200) << preview.Body;
  json::Value p = json::Parse(preview.Body);
  EXPECT_EQ(p.Find("groups")->AsNumber(), 1) << "identical copies nothing uses form no group";
  // Counts the images that would go, not the size of the group: two identical images make one
  // copy.
  EXPECT_EQ(p.Find("copies")->AsNumber(), 1);
  // Only the article's body names the image that goes. Its cover already shows the one that stays.
  EXPECT_EQ(p.Find("articles")->AsNumber(), 1);
  ASSERT_EQ(p.Find("list")->AsArray().size(), 1u);
  EXPECT_EQ(p.Find("list")->AsArray()[0].Find("keep_id")->AsNumber(), second.id);
  // The two uses of the kept image, the cover and the site's social image.
  EXPECT_EQ(p.Find("list")->AsArray()[0].Find("used_in")->AsNumber(), 2);
  // Sent back with the purge, which is carried out only while it still matches the library.
  const std::string fingerprint = p.Find("fingerprint")->AsString();
  EXPECT_EQ(fingerprint.size(), 64u);

  const std::string changed = "409 The library changed, so nothing was purged. Check the new summary and try again.\n";
  const std::string badBody = "400 The request cannot be processed due to a mismatch in the format of the body.\n";
  struct refused {
    std::string body;
    std::string answer;
  };
  // An empty fingerprint is valid JSON that does not match the library. Text after the object, an
  // array and a number are errors of format. The last body is 65537 spaces, one byte more than 64
  // KiB, and is refused for its size.
  for (const refused& r :
       std::vector<refused>{{R"({"fingerprint":""})", changed},
                            {R"({"fingerprint":"x"} {})", badBody},
                            {"[1]", badBody},
                            {R"({"fingerprint":7})", badBody},
                            {std::string(64 * 1024 + 1, ' '), "413 http: request body too large\n"}}) {
    // The message is cut to 40 characters so that a failure does not print the oversized body.
    EXPECT_EQ(answer(s.Do("POST", "/v1/media/purge", r.body)), r.answer) << r.body.substr(0, 40);
  }
  EXPECT_TRUE(s.RowExists(first.id));

  // The first run is held at its file step; a second run and the automatic
  // job meanwhile find one running.
  std::latch entered(1), release(1);
  s.storage->OnDelete(first.stored, [&] {
    entered.count_down();
    release.wait();
  });
  // The launch policy is needed: a deferred task would start only at running.get(), and
  // entered.wait() would never return.
  auto running = std::async(std::launch::async, [&] {
    return s.Do("POST", "/v1/media/purge", R"({"fingerprint":")" + fingerprint + R"("})");
  });
  entered.wait();
  // Sent without a fingerprint, yet refused because of the running purge and not because of the
  // body.
  EXPECT_EQ(answer(s.Do("POST", "/v1/media/purge")), "409 A purge is already running.\n");
  domain::purge::Settings due = s.repositories.PurgeSettingsRepo->Get(s.ctx());
  due.AutoPurgeEnabled = true;
  // 400 days ago is longer than the largest interval allowed, 365 days, so the automatic purge is
  // due whatever interval is stored.
  due.EnabledAt = platform::timeutil::Now().Add(-std::chrono::hours(24 * 400));
  s.repositories.PurgeSettingsRepo->Save(s.ctx(), due);
  // Built around the server's own RunPurgeUseCase, so that the job and the HTTP routes share one
  // notion of a running purge.
  infrastructure::useCases::PurgeSchedulerUseCase job(
      s.repositories.PurgeSettingsRepo, s.useCases->RunPurgeUseCase,
      std::make_shared<infrastructure::auditing::Recorder>(s.repositories.AuditRepo,
                                                           [] { return platform::timeutil::Now(); }));
  try {
    job.Tick(s.ctx(), platform::timeutil::Now());
    // Reached only if the tick returns without the expected error.
    ADD_FAILURE() << "the tick ran beside the held purge";
  } catch (const platform::errors::Error& e) {
    EXPECT_TRUE(platform::errors::Is(e, domain::purge::ErrPurgeRunning)) << e.Text();
  }
  release.count_down();
  auto done = running.get();
  ASSERT_EQ(done.Status, 200) << done.Body;
  // The article counts because its body was rewritten to the kept name. The site already showed
  // the kept image, so sites_updated is 0.
  EXPECT_EQ(done.Body, R"({"groups_total":1,"groups_purged":1,"merged":1,"articles_updated":1,"sites_updated":0,)"
                       R"("authors_updated":0,"failed_groups":0})");
  EXPECT_FALSE(s.RowExists(first.id));
  EXPECT_FALSE(s.FileExists(first.stored));
  // The identical pair without uses is still complete.
  EXPECT_TRUE(s.RowExists(unusedA.id) && s.RowExists(unusedB.id));
  EXPECT_EQ(s.Body(article), "/static/uploadedImages/" + second.stored);

  // The totals of the run are kept with the settings, and survive even though the test saved those
  // settings while the run was held.
  auto settings = json::Parse(s.Do("GET", "/v1/media/purge-settings").Body);
  EXPECT_EQ(settings.Find("last_purge_merged")->AsNumber(), 1);
  EXPECT_EQ(settings.Find("last_purge_articles_updated")->AsNumber(), 1);
  EXPECT_FALSE(settings.Find("last_purge_at")->IsNull());
  // 0 and 366 lie just outside the range and get the message about days. A fraction and a string
  // are not whole numbers at all and count as a malformed body.
  for (const refused& r : std::vector<refused>{
           {R"({"auto_purge_interval_days":0})", "400 Enter a whole number of days between 1 and 365.\n"},
           {R"({"auto_purge_interval_days":366})", "400 Enter a whole number of days between 1 and 365.\n"},
           {R"({"auto_purge_interval_days":1.5})", badBody},
           {R"({"auto_purge_interval_days":"30"})", badBody}}) {
    EXPECT_EQ(answer(s.Do("PATCH", "/v1/media/purge-settings", r.body)), r.answer) << r.body;
  }
  // Automatic purging was switched on above for the tick, so this turns a real schedule off;
  // without one there is no next date.
  auto off = json::Parse(s.Do("PATCH", "/v1/media/purge-settings", R"({"auto_purge_enabled":false})").Body);
  EXPECT_TRUE(off.Find("next_purge_at")->IsNull());
  auto on = s.Do("PATCH", "/v1/media/purge-settings", R"({"auto_purge_enabled":true,"auto_purge_interval_days":7})");
  ASSERT_EQ(on.Status, 200) << on.Body;
  EXPECT_FALSE(json::Parse(on.Body).Find("next_purge_at")->IsNull());
  EXPECT_EQ(json::Parse(on.Body).Find("auto_purge_interval_days")->AsNumber(), 7);

  // The order is that of the outcomes: the second request was refused while the first was still
  // held, so its failure precedes the success. The malformed bodies are not recorded.
  EXPECT_EQ(s.Events("media.purge"),
            (std::vector<std::string>{"media.purge failed: The library changed since the preview. Review it again.",
                                      "media.purge failed: A purge is already running.", "media.purge success"}));
  EXPECT_TRUE(s.Events("system.").empty()) << "a tick beside a running purge records nothing";
}

// media.delete may be granted for one's own images only; the routes that
// act on the whole library want it for all.
TEST(MediaMergePurgeRights, LibraryWideRoutesNeedTheFullScopeOfMediaDelete) {
  Wired s(Dialect::kSQLite);
  domain::role::Role own;
  own.Name = "Own media";
  // The role sees all media but may delete only its own, which is the distinction tested here.
  own.Grants = {{"media.view", std::string(domain::role::ScopeAll)},
                {"media.delete", std::string(domain::role::ScopeOwn)}};
  // Must precede session(), which looks the role up by its name.
  s.repositories.RoleRepo->Create(s.ctx(), own);
  const std::string who = s.session("owner-of-some", "Own media");
  // Upload always uses the admin's cookie, so the image does not belong to the restricted user.
  auto img = s.Upload("mine.png", fixture("photo.png"));
  struct route {
    std::string method, target, body;
  };
  // Only one image was uploaded, so the merge names one that does not exist. The answer is still
  // 403, which shows that the right is checked before the images are looked up.
  for (const route& r : std::vector<route>{{"DELETE", "/v1/media/" + idText(img.id), ""},
                                           {"POST", "/v1/media/merge", R"({"keep_id":1,"merge_ids":[2]})"},
                                           {"GET", "/v1/media/purge-preview", ""},
                                           {"POST", "/v1/media/purge", ""}}) {
    auto resp = s.DoAs(who, r.method, r.target, r.body);
    EXPECT_EQ(answer(resp), "403 missing_permission\n") << r.method << " " << r.target;
    // The header names the right that is lacking. The role holds media.delete, but only in its
    // narrower scope, and that counts as missing here.
    EXPECT_EQ(resp.Header.Get("X-Missing-Permission"), "media.delete") << r.method << " " << r.target;
  }
  // The settings route asks for a different right, which this role does not have at all.
  EXPECT_EQ(s.DoAs(who, "GET", "/v1/media/purge-settings").Header.Get("X-Missing-Permission"), "settings.view");
  EXPECT_TRUE(s.RowExists(img.id));
}

INSTANTIATE_TEST_SUITE_P(Dialects, MediaMergePurge, sql::testsupport::AllDialects(), sql::testsupport::DialectName);

}  // namespace
}  // namespace kestrune
