// The restore of article versions on real stores: the restore goes through
// the ordinary article edit with the real recorder and capture listener, so
// the version it saves, the events it records and the refusals of the edit
// are the ones a request would see.
#include <gtest/gtest.h>

#include "internal/domain/article/errors.h"
#include "internal/domain/author/author.h"
#include "internal/domain/role/role.h"
#include "internal/infrastructure/auditing/recorder.h"
#include "internal/infrastructure/markdown/converter.h"
#include "internal/infrastructure/persistence/repositories/article_story_repository.h"
#include "internal/infrastructure/persistence/repositories/audit_event_repository.h"
#include "internal/infrastructure/persistence/repositories/author_repository.h"
#include "internal/infrastructure/persistence/repositories/content_type_repository.h"
#include "internal/infrastructure/persistence/repositories/entry_repository.h"
#include "internal/infrastructure/persistence/repositories/history_settings_repository.h"
#include "internal/infrastructure/persistence/repositories/history_version_repository.h"
#include "internal/infrastructure/persistence/repositories/image_repository.h"
#include "internal/infrastructure/persistence/repositories/localization_repository.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/content.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "internal/infrastructure/persistence/repositories/transactor.h"
#include "internal/infrastructure/useCases/historyUseCases.h"
#include "internal/infrastructure/useCases/testsupport/articles.h"
#include "internal/infrastructure/useCases/versionHistoryUseCases.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace history = domain::history;
namespace audit = domain::audit;
namespace role = domain::role;
namespace json = platform::json;
namespace errors = platform::errors;
namespace repos = persistence::repositories;
namespace rt = persistence::repositories::testsupport;
using domain::access::ContentCaller;
using platform::timeutil::Time;
using testsupport::CallerWith;
using testsupport::Caught;
using testsupport::LanguageRow;

// Wires the article edit, recorder, capture listener and restore over one test database, with an
// article created by ada whose first version is already saved. Each test starts from that version
// 1, titled "One" and crediting one author.
class ArticleRestoreTest : public rt::StoreTest {
 protected:
  void SetUp() override {
    rt::StoreTest::SetUp();
    // A skip in the base setup does not end this function by itself, so it returns before touching
    // db().
    if (IsSkipped()) return;
    articles = repos::NewArticleListingRepository(db());
    std::shared_ptr<repos::SiteRepository> sites = repos::NewSiteRepository(db());
    std::shared_ptr<repos::LocalizationRepository> languages = repos::NewLocalizationRepository(db());
    auto contentTypes = std::make_shared<repos::ContentTypeRepository>(db());
    auto entries = std::make_shared<repos::EntryRepository>(db());
    authors = repos::NewAuthorRepository(db());
    versions = std::make_shared<repos::HistoryVersionRepository>(db());
    events = std::make_shared<repos::AuditEventRepository>(db());
    // The clock lambdas read the fixture's now at each call, so moving now forward in a test
    // changes the time seen by the recorder, the capture and the edit together.
    recorder = std::make_shared<auditing::Recorder>(events, [this] { return now; });
    capture = std::make_shared<CaptureVersionUseCase>(
        versions, std::make_shared<repos::HistorySettingsRepository>(db()), articles, contentTypes, entries,
        [this] { return now; }, [this](std::string_view line) { logged.emplace_back(line); });
    // Without this subscription edits would still be recorded, but no version would be saved and
    // every restore would report 0.
    recorder->Subscribe({capture});
    mover = std::make_shared<MoveStoryUseCase>(repos::NewTransactor(db()), articles, recorder);
    update = std::make_shared<UpdateArticleUseCase>(articles, std::make_shared<markdown::Converter>(), recorder, sites,
                                                    authors, repos::NewImageRepository(db()), languages, mover,
                                                    [this] { return now; });
    // The entry edit is null because these tests restore articles only; RestoreEntry would
    // dereference it.
    restore = std::make_shared<RestoreVersionUseCase>(versions, historyAccess{articles, contentTypes, entries}, update,
                                                      nullptr, recorder);
    ada = rt::InsertUser(db(), "ada");
    bob = rt::InsertUser(db(), "bob");
    credited = rt::InsertAuthor(db(), "Credited", "credited");
    const uint32_t site = rt::InsertSite(db(), "home");
    languages->Replace(ctx(), site, {LanguageRow("en", true)});
    rt::VersionSpec spec;
    spec.title = "One";
    spec.slug = "one";
    spec.siteID = site;
    spec.createdBy = ada;
    // Crediting an author in version 1 lets a later test delete that author and make the version
    // impossible to restore.
    spec.authorIDs = {credited};
    id = rt::CreateVersion(*articles, spec).ID;
    // The article was created straight through the repository, so no event triggered the capture.
    // Calling it by hand stores version 1 with action "create".
    capture->capture(ctx(), subject(), "create", audit::Actor{"user", ada, "ada"});
  }

  // Events without an origin are dropped by the recorder, as they would be
  // outside a request.
  platform::context::Context req = audit::WithOrigin(platform::context::Background(), "user", 1u, "ada", "web", "", "");

  // Matches what the restore builds for the same article, so versions appended or listed by a test
  // are the ones the restore sees.
  history::Subject subject() const { return {"article", "article", id}; }

  // Each call that changes something saves one more version. Omitting authorIDs leaves the credits
  // alone, while an empty vector removes them.
  void edit(std::string title, std::optional<std::vector<uint32_t>> authorIDs = std::nullopt) {
    // Moving the clock by a minute gives each edit its own time.
    now = now.Add(std::chrono::minutes(1));
    UpdateArticleCommand cmd;
    cmd.Title = std::move(title);
    cmd.AuthorIDs = std::move(authorIDs);
    cmd.Format = "html";
    update->Update(req, id, editor, cmd);
  }

  // "number action restored-from", newest first.
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    // One page of 100 holds everything, as no test here saves more than six versions.
    for (const auto& v : versions->List(ctx(), subject(), {1, 100}).Items) {
      out.push_back(std::to_string(v.Number) + " " + v.Action + " " + std::to_string(v.RestoredFrom));
    }
    return out;
  }

  // The last stored events of the articles category as "action params".
  std::vector<std::string> lastEvents(size_t n) {
    std::vector<std::string> out;
    for (const auto& e : events->List(ctx(), audit::Filter{}).Items) {
      if (e.Category != audit::CategoryArticles) continue;
      out.insert(out.begin(), e.Action + " " + e.Outcome + " " + json::Marshal(json::Value(e.Params)));
      // The size is compared after an insertion, so n must be at least 1 for the loop to stop
      // early.
      if (out.size() == n) break;
    }
    return out;
  }

  Time now = Time::FromCivil(2026, 3, 1, 9);
  // Collects the lines the capture reports, so a test can assert that it had nothing to say.
  std::vector<std::string> logged;
  std::shared_ptr<repos::ArticleListingRepository> articles;
  std::shared_ptr<repos::AuthorRepository> authors;
  std::shared_ptr<repos::HistoryVersionRepository> versions;
  std::shared_ptr<repos::AuditEventRepository> events;
  std::shared_ptr<auditing::Recorder> recorder;
  std::shared_ptr<CaptureVersionUseCase> capture;
  std::shared_ptr<MoveStoryUseCase> mover;
  std::shared_ptr<UpdateArticleUseCase> update;
  std::shared_ptr<RestoreVersionUseCase> restore;
  // The user id 0 matches no creator in the fixture, so this caller passes on its "all" scopes
  // alone.
  ContentCaller editor = CallerWith(0, {{"content.read", "all"}, {"content.update", "all"}});
  uint32_t ada = 0, bob = 0, credited = 0, id = 0;
};

// Covers both outcomes of a restore: one that changes the article and saves a version, and one
// whose content is already current.
TEST_P(ArticleRestoreTest, RestoreEditsBackAndReportsTheSavedVersion) {
  // Version 1 comes from the setup, so these four edits become versions 2 to 5 and version 2 holds
  // the title "Two".
  edit("Two");
  edit("Three");
  edit("Four");
  edit("Five");
  ASSERT_EQ(listed().front(), "5 edit 0");

  // Version 2 over a different current content: saved as 6, a restore of 2.
  auto [restored, saved] = restore->RestoreArticle(req, id, 2, editor, "markdown");
  // The newest number was 5 before the edit and 6 after it, so savedAs gives 6.
  EXPECT_EQ(saved, 6u);
  EXPECT_EQ(restored.Title, "Two");
  EXPECT_EQ(restored.Body, "body") << "the body comes back in the format asked for";
  EXPECT_EQ(articles->Get(ctx(), id).Title, "Two");
  // The capture marks the new version as a restore of 2 because the number travelled in the
  // context given to the edit.
  EXPECT_EQ(listed().front(), "6 restore 2");
  // The edit's event comes first, since Update records it before the restore records its own.
  EXPECT_EQ(lastEvents(2),
            (std::vector<std::string>{R"(article.edit success {"lang":"en"})",
                                      R"(article.restore success {"lang":"en","saved_as":6,"version":2})"}));

  // The current content again: nothing edited or saved, the restore recorded.
  auto [same, none] = restore->RestoreArticle(req, id, 6, editor, "html");
  // The newest number is 6 before and after, so savedAs gives 0 and the event below has no
  // saved_as.
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(same.Title, "Two");
  EXPECT_EQ(listed().size(), 6u);
  // No article.edit stands between the two restores: an edit that changes nothing records no
  // event.
  EXPECT_EQ(lastEvents(2),
            (std::vector<std::string>{R"(article.restore success {"lang":"en","saved_as":6,"version":2})",
                                      R"(article.restore success {"lang":"en","version":6})"}));
  EXPECT_TRUE(logged.empty());
}

// Runs restores that must fail at the edit, at decoding, at the access check and at the lookup,
// then checks that the article, its versions and its events are as they were.
TEST_P(ArticleRestoreTest, RefusalsChangeNothing) {
  // The first version credits an author deleted since: the edit refuses it.
  edit("Two", std::vector<uint32_t>{});
  // The current article no longer credits this author, but the data of version 1 still lists the
  // id, so the edit built from it names an author that does not exist.
  authors->DeleteUncrediting(ctx(), credited);
  // Counted after the setup edit and before the first refusal, so the final count shows what the
  // restores alone added.
  const size_t before = events->List(ctx(), audit::Filter{}).Items.size();
  auto gone = Caught([&] { restore->RestoreArticle(req, id, 1, editor, "html"); });
  EXPECT_TRUE(errors::Is(gone, domain::author::ErrAuthorNotFound)) << gone.Text();

  // Data that does not decode as article content fails before any edit.
  history::Version odd = history::NewVersion(subject(), "edit", json::Object{{"title", json::Value(5.0)}},
                                             audit::Actor{"user", ada, "ada"}, now);
  // Appended directly to the store, bypassing the capture, so it takes number 3 without an event
  // or a change to the article.
  const uint32_t oddNumber = versions->Append(ctx(), odd).Number;
  auto undecodable = Caught([&] { restore->RestoreArticle(req, id, oddNumber, editor, "html"); });
  EXPECT_TRUE(undecodable) << "a title that is a number";

  // One refused restore: who asks, for which article and version, and the error expected.
  struct Case {
    std::string name;
    ContentCaller caller;
    uint32_t article;
    uint32_t number;
    errors::Error want;
  };
  // The last two rows ask for the same missing article. The editor learns that it does not exist,
  // while the caller without scopes gets the permission error before any lookup.
  const std::vector<Case> cases = {
      {"no update scope", CallerWith(ada, {{"content.read", "all"}}), id, 1, role::ErrMissingPermission},
      {"own scope on another's article", CallerWith(bob, {{"content.read", "all"}, {"content.update", "own"}}), id, 1,
       role::ErrMissingPermission},
      {"no such version", editor, id, 99, history::ErrVersionNotFound},
      {"no such article", editor, id + 100, 1, domain::article::ErrArticleNotFound},
      {"no scope, no such article", CallerWith(ada, {}), id + 100, 1, role::ErrMissingPermission},
  };
  for (const auto& c : cases) {
    auto err = Caught([&] { restore->RestoreArticle(req, c.article, c.number, c.caller, "html"); });
    EXPECT_TRUE(errors::Is(err, c.want)) << c.name << ": " << err.Text();
  }
  // An own-scope caller restores their own article.
  auto [mine, saved] = restore->RestoreArticle(
      req, id, 2, CallerWith(ada, {{"content.read", "own"}, {"content.update", "own"}}), "html");
  // The newest number is 3, the appended version, both before and after, so the result is 0
  // although the restored version is 2.
  EXPECT_EQ(saved, 0u) << "version 2 is the current content";
  EXPECT_EQ(mine.Title, "Two");

  EXPECT_EQ(articles->Get(ctx(), id).Title, "Two");
  // Three versions remain: neither the refusals nor the restore of current content added one.
  EXPECT_EQ(listed(), (std::vector<std::string>{std::to_string(oddNumber) + " edit 0", "2 edit 0", "1 create 0"}));
  // Only the own caller's restore was recorded.
  auto after = events->List(ctx(), audit::Filter{}).Items;
  // Exactly one more event: the refused restores record nothing, and the edit inside the accepted
  // one changed nothing.
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.front().Action, "article.restore");
}

// Ends the request once an article edit is recorded, as a client that goes
// away the moment the edit is in; subscribed after the capture, so the
// version is stored by then.
class LeavesOnceRecorded final : public audit::Listener {
 public:
  // Takes the cancel function of the request the test passes to the restore, so calling it ends
  // that request from inside the edit.
  explicit LeavesOnceRecorded(platform::context::CancelFunc leave) : leave_(std::move(leave)) {}
  void Notice(const platform::context::Context&, const audit::Event& event) override {
    // Reacting to the edit alone places the cancellation between the stored edit and the restore's
    // second look at the newest version.
    if (event.Action == "article.edit") leave_();
  }

 private:
  platform::context::CancelFunc leave_;
};

// Guards the switch to the after-commit context: a newest-version read that failed with the ended
// request would count as 0 and the saved version would go unreported.
TEST_P(ArticleRestoreTest, AClientThatLeavesOnceTheEditIsInStillGetsTheSavedVersionRecorded) {
  edit("Two");
  // Derived from req, so the request keeps the origin without which the recorder would drop its
  // events.
  auto [request, leave] = platform::context::WithCancel(req);
  // Subscribed after the first edit, so that edit does not end the request early.
  recorder->Subscribe({std::make_shared<LeavesOnceRecorded>(leave)});

  auto [restored, saved] = restore->RestoreArticle(request, id, 1, editor, "html");
  // Asserted first, because the checks below prove nothing unless the request really ended during
  // the restore.
  ASSERT_TRUE(request.Done()) << "the client left during the restore";
  // The newest number went from 2 to 3, and the 3 was still read after the cancellation.
  EXPECT_EQ(saved, 3u);
  EXPECT_EQ(restored.Title, "One");
  EXPECT_EQ(listed().front(), "3 restore 1");
  EXPECT_EQ(lastEvents(2),
            (std::vector<std::string>{R"(article.edit success {"lang":"en"})",
                                      R"(article.restore success {"lang":"en","saved_as":3,"version":1})"}));
}

// What an entry restore sends, over a schema that changed since the version.
TEST(RestoredData, TakesTheVersionsValuesOfTheFieldsTheSchemaStillDeclares) {
  // Only the key matters to restoredData; the label and type just fill out the field.
  auto field = [](std::string key) {
    domain::contenttype::Field f;
    f.Key = std::move(key);
    f.Label = f.Key;
    f.Type = "text";
    return f;
  };
  // Each field stands for one case: title is in both objects, tag only in the current data, note
  // is null in the version, and extra is in neither.
  const std::vector<domain::contenttype::Field> schema = {field("title"), field("tag"), field("note"), field("extra")};
  const json::Object current = {{"title", json::Value("now")},
                                {"tag", json::Value("current")},
                                {"note", json::Value("kept")},
                                {"stored", json::Value("outside the schema")}};
  // The null for note must win over the current "kept", and "gone" must not return because no
  // field declares it.
  const json::Object version = {
      {"title", json::Value("then")}, {"note", json::Value()}, {"gone", json::Value("removed from the schema")}};
  // title and a stored null come back; tag was added after the version and
  // keeps its value; extra stays absent; keys outside the schema are dropped.
  EXPECT_EQ(json::Marshal(json::Value(restoredData(schema, current, version))),
            R"({"note":null,"tag":"current","title":"then"})");
}

// Runs the fixture's parameterized tests on the store dialects; the RestoredData test is a plain
// TEST and needs no database.
KESTRUNE_STORE_TEST_DIALECTS(ArticleRestoreTest);

}  // namespace
}  // namespace kestrune::infrastructure::useCases
