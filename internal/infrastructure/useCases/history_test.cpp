// The version history on real stores: the capture listener fed with activity
// events, the settings update and the cleanup driven with given instants.
#include <gtest/gtest.h>

#include "internal/infrastructure/auditing/recorder.h"
#include "internal/infrastructure/persistence/repositories/audit_event_repository.h"
#include "internal/infrastructure/persistence/repositories/content_type_repository.h"
#include "internal/infrastructure/persistence/repositories/entry_repository.h"
#include "internal/infrastructure/persistence/repositories/history_settings_repository.h"
#include "internal/infrastructure/persistence/repositories/history_version_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "internal/infrastructure/useCases/historyUseCases.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace history = domain::history;
namespace audit = domain::audit;
namespace json = platform::json;
namespace repos = persistence::repositories;
namespace rt = persistence::repositories::testsupport;
using platform::timeutil::Time;
using namespace std::chrono_literals;

// A fixed instant, so that ages and cutoffs come out the same on every run.
const Time kStart = Time::FromCivil(2026, 3, 1, 9);

// Wires the use cases to real repositories over the test database, with one content type "news".
// Versions appear when a test passes an event to Notice or appends them itself: the helpers write
// straight to the repositories, and the recorder is not connected to the capture listener.
class HistoryUseCasesTest : public rt::StoreTest {
 protected:
  void SetUp() override {
    rt::StoreTest::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself
    // before it uses the database.
    if (IsSkipped()) return;
    versions = std::make_shared<repos::HistoryVersionRepository>(db());
    settings = std::make_shared<repos::HistorySettingsRepository>(db());
    types = std::make_shared<repos::ContentTypeRepository>(db());
    entries = std::make_shared<repos::EntryRepository>(db());
    events = std::make_shared<repos::AuditEventRepository>(db());
    // The clock lambda reads the member at call time, so a test that moves now moves the recorder
    // with it; the one given to the listener works alike.
    recorder = std::make_shared<auditing::Recorder>(events, [this] { return now; });
    // The article repository is null, so tests must feed this listener entry events; an article
    // capture would dereference it.
    capture = std::make_shared<CaptureVersionUseCase>(
        versions, settings, nullptr, types, entries, [this] { return now; },
        [this](std::string_view line) { logged.emplace_back(line); });
    // The schema has the single field "title", which makes any other key in an entry's data one
    // that the snapshot must drop.
    domain::contenttype::ContentType ct;
    ct.Key = "news";
    ct.Name = "News";
    domain::contenttype::Field f;
    f.Key = "title";
    f.Label = "Title";
    f.Type = "text";
    ct.Fields.push_back(f);
    ct.CreatedAt = ct.UpdatedAt = kStart;
    news = types->Create(ctx(), ct);
  }

  // Creates the entry without an event, so it has no version until the test sends one.
  uint32_t entry(json::Object data) {
    domain::entry::Entry e;
    e.ContentTypeID = news.ID;
    e.Data = std::move(data);
    e.CreatedAt = e.UpdatedAt = now;
    return entries->Create(ctx(), e).ID;
  }
  // Replaces the whole data, not just the title: keys from before are gone unless passed again in
  // extra.
  void setTitle(uint32_t id, std::string title, json::Object extra = {}) {
    domain::entry::Entry e = entries->Get(ctx(), news.ID, id);
    e.Data = std::move(extra);
    e.Data["title"] = json::Value(std::move(title));
    entries->Update(ctx(), e);
  }
  // The content_type parameter is required here, as subjectOfEvent reads the type key of an entry
  // from it.
  audit::Event event(std::string action, uint32_t id, std::string outcome = "success") {
    audit::Event e = audit::NewEvent(std::move(action), "content");
    e.Target = {"entry", std::to_string(id), ""};
    e.Params["content_type"] = json::Value("news");
    e.Outcome = std::move(outcome);
    e.Actor = audit::Actor{"user", 4u, "Ann"};
    return e;
  }
  // "number action restored-from" of the entry's versions, newest first.
  std::vector<std::string> listed(uint32_t id) {
    std::vector<std::string> out;
    for (const auto& v : versions->List(ctx(), {"entry", "news", id}, {1, 100}).Items) {
      out.push_back(std::to_string(v.Number) + " " + v.Action + " " + std::to_string(v.RestoredFrom));
    }
    return out;
  }
  // Bypasses the update use case, so no settings event turns up among the system events that a
  // test counts.
  void saveSettings(bool enabled, int days, int mb, std::vector<std::string> excluded = {}) {
    history::Settings s;
    s.Enabled = enabled;
    s.RetentionDays = days;
    s.MaxMB = mb;
    s.ExcludedTypes = std::move(excluded);
    settings->Save(ctx(), s);
  }
  // Walks the page backwards to give the oldest event first, so back() is the latest.
  std::vector<std::string> actions(std::string_view category) {
    std::vector<std::string> out;
    auto page = events->List(ctx(), audit::Filter{});
    for (auto it = page.Items.rbegin(); it != page.Items.rend(); ++it) {
      if (it->Category == category) out.push_back(it->Action);
    }
    return out;
  }

  Time now = kStart;
  std::vector<std::string> logged;
  std::shared_ptr<repos::HistoryVersionRepository> versions;
  std::shared_ptr<repos::HistorySettingsRepository> settings;
  std::shared_ptr<repos::ContentTypeRepository> types;
  std::shared_ptr<repos::EntryRepository> entries;
  std::shared_ptr<repos::AuditEventRepository> events;
  std::shared_ptr<auditing::Recorder> recorder;
  std::shared_ptr<CaptureVersionUseCase> capture;
  domain::contenttype::ContentType news;
};

TEST_P(HistoryUseCasesTest, CapturesChangedEntriesAndMarksRestores) {
  // The "gone" key is stored with the entry but has no field in the schema.
  const uint32_t id = entry({{"title", json::Value("One")}, {"gone", json::Value("not in the schema")}});
  capture->Notice(ctx(), event("entry.create", id));
  // Identical data, a failed edit and an unrelated action save nothing.
  capture->Notice(ctx(), event("entry.edit", id));
  // The title changes before the failed edit and the unrelated action, so the data does differ
  // from version 1 and only the outcome and the action can be what stops them.
  setTitle(id, "Two");
  capture->Notice(ctx(), event("entry.edit", id, "failed"));
  capture->Notice(ctx(), event("entry.restore", id));
  EXPECT_EQ(listed(id), (std::vector<std::string>{"1 create 0"}));
  // The same data with a successful edit is now kept, as version 2.
  capture->Notice(ctx(), event("entry.edit", id));
  // Back to the data of version 1, which still makes a new version because the comparison is with
  // version 2.
  setTitle(id, "One");
  capture->Notice(history::WithRestore(ctx(), 1), event("entry.edit", id));
  EXPECT_EQ(listed(id), (std::vector<std::string>{"3 restore 1", "2 edit 0", "1 create 0"}));
  // Keys outside the schema are not kept.
  auto first = versions->Get(ctx(), {"entry", "news", id}, 1);
  EXPECT_EQ(json::Marshal(json::Value(first.Data)), R"({"title":"One"})");
  EXPECT_EQ(first.Actor.Name, "Ann");

  // A deleted entry is no error; a bad id is logged and nothing else.
  capture->Notice(ctx(), event("entry.edit", id + 100));
  // The id "abc" fails to parse before any store is touched. The edit of the missing entry above
  // must leave no line, so one line in total covers both cases.
  audit::Event bad = event("entry.delete", 0);
  bad.Target.ID = "abc";
  capture->Notice(ctx(), bad);
  // Asserted, not just expected, because the next check reads logged[0].
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("history: could not keep the version of entry abc after entry.delete: "))
      << logged[0];

  // A delete takes the entry's whole history, all three versions.
  capture->Notice(ctx(), event("entry.delete", id));
  EXPECT_TRUE(listed(id).empty());
}

TEST_P(HistoryUseCasesTest, RecordingOffOrExcludedSavesNothingButDeletesStillForget) {
  const uint32_t id = entry({{"title", json::Value("One")}});
  capture->Notice(ctx(), event("entry.create", id));
  // want is the running total of versions, not the number a case adds. It starts at 1 from the
  // create, stays there for the first two cases and reaches 2 when only articles are excluded.
  struct Case {
    std::string name;
    bool enabled;
    std::vector<std::string> excluded;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"off", false, {}, 1},
      {"news excluded", true, {"news"}, 1},
      {"only articles excluded", true, {"article"}, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    saveSettings(c.enabled, 90, 100, c.excluded);
    // A new title for each case, so a missing version cannot be put down to unchanged data.
    setTitle(id, "Title " + std::to_string(++n));
    capture->Notice(ctx(), event("entry.edit", id));
    EXPECT_EQ(listed(id).size(), c.want) << c.name;
  }
  // Recording is switched off again to show that forgetting does not depend on it.
  saveSettings(false, 90, 100);
  audit::Event dropped = audit::NewEvent("content_type.delete", "content");
  // The target holds the type's ID; the key that selects the versions to delete is in the
  // parameters.
  dropped.Target = {"content_type", std::to_string(news.ID), ""};
  dropped.Params["content_type"] = json::Value("news");
  capture->Notice(ctx(), dropped);
  EXPECT_TRUE(listed(id).empty());
}

TEST_P(HistoryUseCasesTest, CleanupRemovesByAgeThenOldestInBatchesDownToTheLimit) {
  // 30 versions of about 40 KiB each, one a day: 1.2 MB in all.
  const std::string filler(40 * 1024, 'x');
  // Version i is dated i - 1 days after the start, so the dates run from day 0 to day 29.
  for (uint32_t i = 1; i <= 30; ++i) {
    versions->Append(ctx(), history::NewVersion({"entry", "news", i}, "edit", {{"title", json::Value(filler)}},
                                                audit::Actor{"user", 4u, "Ann"}, kStart.Add(24h * (i - 1))));
  }
  // Day 36 less 30 days puts the cutoff at day 6. Days 0 to 5 lie before it, which makes six
  // versions; the one of day 6 sits exactly on the cutoff and stays.
  const Time later = kStart.Add(24h * 36);
  CleanupHistoryUseCase cleanup(versions, settings, recorder);
  cleanup.WithBatchSize(4);

  // Age alone: the versions of days 0 to 5 are older than 30 days.
  saveSettings(true, 30, 0);
  EXPECT_EQ(cleanup.Tick(later).Removed, 6);
  // A second run at the same instant finds nothing more, and so records no event.
  EXPECT_EQ(cleanup.Tick(later).Removed, 0);
  // 24 versions of 40 KiB fit in 10 MB: nothing goes and nothing is recorded.
  saveSettings(true, 30, 10);
  EXPECT_EQ(cleanup.Tick(later).Removed, 0);
  // Recording off keeps the limits. Ten versions of 1 MiB push the total
  // past 10 MB: the 24 small ones go first, 4 at a time, then one batch of
  // the large ones, as ten of them are still a little above the limit.
  saveSettings(false, 0, 10);
  const std::string big(1024 * 1024, 'y');
  // Dated 100 to 109 seconds after later, which makes them newer than the small ones and last in
  // line for deletion.
  for (uint32_t i = 100; i < 110; ++i) {
    versions->Append(ctx(), history::NewVersion({"entry", "news", i}, "edit", {{"title", json::Value(big)}},
                                                audit::Actor{"user", 4u, "Ann"}, later.Add(1s * i)));
  }
  // Six batches of 4 clear the 24 small versions. Ten large ones make 10 MiB of text plus their
  // JSON wrapping, just over the limit, so a seventh batch takes 4 of them: 24 + 4 = 28, and 6
  // remain.
  EXPECT_EQ(cleanup.Tick(later).Removed, 28);
  const history::Stats after = versions->Stats(ctx());
  EXPECT_EQ(after.Versions, 6);
  EXPECT_LE(after.SizeBytes, 10 * 1024 * 1024);
  // Four runs but two events, as the runs that removed nothing record none.
  EXPECT_EQ(actions("system"), (std::vector<std::string>{"system.history_cleanup", "system.history_cleanup"}));
}

TEST_P(HistoryUseCasesTest, SettingsUpdateChecksSortsAndRecordsChanges) {
  UpdateHistorySettingsUseCase update(settings, types, recorder);
  const auto request = audit::WithOrigin(ctx(), "user", 4u, "Ann", "web", "127.0.0.1", "test");
  struct Refusal {
    std::string name;
    HistorySettingsPatch patch;
  };
  // The patch values are given by position: enabled, retention days, size in MB, excluded types.
  // Each row sets one of them to a value that must be refused.
  const std::vector<Refusal> refused = {
      {"size", {std::nullopt, std::nullopt, 25, std::nullopt}},
      {"days", {std::nullopt, 14, std::nullopt, std::nullopt}},
      {"unknown type", {std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{"nowhere"}}},
  };
  for (const auto& c : refused) {
    // The inner catch checks which error it is and throws it again, because EXPECT_THROW can test
    // the type but not the kind.
    EXPECT_THROW(
        {
          try {
            update.Update(request, c.patch);
          } catch (const platform::errors::Error& e) {
            EXPECT_TRUE(platform::errors::Is(e, history::ErrInvalidHistorySettings)) << c.name;
            throw;
          }
        },
        platform::errors::Error)
        << c.name;
  }
  HistorySettingsPatch p;
  // Out of order and with a duplicate, to show both the sorting and the merging in the returned
  // and the stored settings.
  p.ExcludedTypes = std::vector<std::string>{"news", "article", "news"};
  EXPECT_EQ(update.Update(request, p).ExcludedTypes, (std::vector<std::string>{"article", "news"}));
  EXPECT_EQ(settings->Get(ctx()).ExcludedTypes, (std::vector<std::string>{"article", "news"}));
  update.Update(request, p);  // unchanged: no event
  auto page = events->List(ctx(), audit::Filter{});
  // A single event after three refusals, one change and one repeat: neither refused nor unchanged
  // updates are recorded.
  ASSERT_EQ(page.Items.size(), 1u);
  ASSERT_EQ(page.Items[0].Changes.size(), 1u);
  EXPECT_EQ(page.Items[0].Changes[0].Field, "excluded_types");
  EXPECT_EQ(page.Items[0].Changes[0].After, "article, news");

  PurgeHistoryUseCase purge(versions, recorder);
  // There are no versions to remove, yet the purge is recorded.
  EXPECT_EQ(purge.PurgeType(request, "news"), 0);
  EXPECT_EQ(actions("system").back(), "system.history_purge");
}

// TEST_P bodies do not run until the suite is instantiated, which this line takes care of.
KESTRUNE_STORE_TEST_DIALECTS(HistoryUseCasesTest);

}  // namespace
}  // namespace kestrune::infrastructure::useCases
