/*
 * Exercises both webhook repositories against a test database, with the whole suite repeated for
 * each SQL dialect. The fixture gives every test its own database object and two repositories
 * built on the same handle, so a webhook created through one can own deliveries created through
 * the other. Times are offsets from the fixed instant t0 and are passed in explicitly, which lets
 * claims run out without any waiting. The cases cover stored fields, paging, pruning, the order in
 * which deliveries fall due, and several threads competing for one queue.
 */
#include "internal/infrastructure/persistence/repositories/webhook_repository.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "internal/infrastructure/persistence/repositories/accounts_test_database.h"

namespace kestrune::infrastructure::persistence::repositories {
namespace {

namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
namespace webhook = domain::webhook;
namespace sqltest = platform::sql::testsupport;
using platform::context::Context;
using platform::sql::Dialect;
using testdb::AccountsTestDatabase;
using testdb::Caught;
using webhook::Delivery;
using webhook::Webhook;

const Context ctx;
const timeutil::Time t0 = timeutil::Time::FromUnix(1'700'000'000);

// Both times are set to t0 so that Create keeps them instead of filling in the clock, and tests
// can compare them exactly.
Webhook newWebhook(const std::string& name, bool enabled = true) {
  Webhook w;
  w.Name = name;
  w.URL = "https://hooks.example.com/" + name;
  w.Events = {"article.published", "entry.created"};
  w.ContentTypes = {"news"};
  w.Secret = "kwsec_ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  w.Enabled = enabled;
  w.CreatedBy = 3;
  w.CreatedAt = t0;
  w.UpdatedAt = t0;
  return w;
}

// The due time and the creation time are separate arguments because Due sorts by the first and
// then by the second. The event ID and the payload are derived from id, so a row read back can be
// matched to its delivery.
Delivery newDelivery(const std::string& id, uint32_t webhookID, timeutil::Time due, timeutil::Time created) {
  Delivery d = webhook::NewDelivery(id, webhookID, "ev-" + id, "article.published", "{\"id\":\"" + id + "\"}", due);
  d.CreatedAt = created;
  return d;
}

// Keeps the order of the input, so comparing the result checks the sorting as well as the
// contents.
std::vector<std::string> idsOf(const std::vector<Delivery>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.ID);
  return out;
}

// The members are optional because they can only be built once the dialect is known, in SetUp.
// tdb_ is declared first and so destroyed last, after the repositories that use its handle.
class WebhookStoresTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_DIALECT(GetParam());
    tdb_.emplace(GetParam());
    webhooks_.emplace(tdb_->db);
    deliveries_.emplace(tdb_->db);
  }
  const sql::DB& db() { return tdb_->db; }

  std::optional<AccountsTestDatabase> tdb_;
  std::optional<WebhookRepository> webhooks_;
  std::optional<WebhookDeliveryRepository> deliveries_;
};

// Follows three webhooks through create, read, update and delete. The steps build on each other: a
// is edited, b is deleted, and c is damaged last because List fails from then on.
TEST_P(WebhookStoresTest, Webhooks) {
  EXPECT_EQ(webhooks_->Count(ctx), 0);
  Webhook a = webhooks_->Create(ctx, newWebhook("a"));
  Webhook b = webhooks_->Create(ctx, newWebhook("b", false));
  Webhook c = webhooks_->Create(ctx, newWebhook("c"));
  EXPECT_NE(a.ID, 0u);
  EXPECT_EQ(webhooks_->Count(ctx), 3);
  Webhook got = webhooks_->Get(ctx, a.ID);
  EXPECT_EQ(got.Events, a.Events);
  EXPECT_EQ(got.ContentTypes, (std::vector<std::string>{"news"}));
  EXPECT_EQ(got.CreatedAt, t0);
  EXPECT_EQ(got.CreatedBy, 3u);
  EXPECT_FALSE(got.LastDeliveryAt);

  auto ids = [](const std::vector<Webhook>& ws) {
    std::vector<uint32_t> out;
    for (const auto& w : ws) out.push_back(w.ID);
    return out;
  };
  // List returns the highest ID first, whereas ListEnabled returns the lowest first and leaves out
  // b, which was created disabled.
  EXPECT_EQ(ids(webhooks_->List(ctx)), (std::vector<uint32_t>{c.ID, b.ID, a.ID}));
  EXPECT_EQ(ids(webhooks_->ListEnabled(ctx)), (std::vector<uint32_t>{a.ID, c.ID}));

  // Update writes the record as given, zero and empty values included.
  Webhook edit = got;
  edit.SetEnabled(false);
  edit.ContentTypes = {};
  edit.LastDeliveryAt = t0.Add(std::chrono::minutes(5));
  edit.ConsecutiveFailures = 2;
  edit.CreatedBy = 99;  // never written
  Webhook returned = webhooks_->Update(ctx, edit);
  EXPECT_EQ(returned.CreatedBy, 99u);  // as passed, not read back
  Webhook stored = webhooks_->Get(ctx, a.ID);
  EXPECT_FALSE(stored.Enabled);
  EXPECT_EQ(stored.DisabledReason, "manual");
  EXPECT_TRUE(stored.ContentTypes.empty());
  EXPECT_EQ(stored.ConsecutiveFailures, 2);
  EXPECT_EQ(stored.LastDeliveryAt, edit.LastDeliveryAt);
  EXPECT_EQ(stored.CreatedBy, 3u);
  // The edited copy still carried t0, so a later value shows that Update stamps the row from the
  // clock.
  EXPECT_GT(stored.UpdatedAt, t0);

  // The stored record has two failures and the reason "manual" at this point. Enabling it clears
  // both, and Update must write the resulting zero and empty string.
  stored.SetEnabled(true);
  webhooks_->Update(ctx, stored);
  Webhook enabled = webhooks_->Get(ctx, a.ID);
  EXPECT_TRUE(enabled.Enabled);
  EXPECT_EQ(enabled.DisabledReason, "");
  EXPECT_EQ(enabled.ConsecutiveFailures, 0);

  struct Case {
    const char* name;
    std::function<void()> call;
  };
  // No row has ID 999, so each call in the table has to report the same not-found error.
  Webhook ghost = newWebhook("ghost");
  ghost.ID = 999;
  std::vector<Case> missing = {
      {"Get", [&] { webhooks_->Get(ctx, 999); }},
      {"Update", [&] { webhooks_->Update(ctx, ghost); }},
      {"Delete", [&] { webhooks_->Delete(ctx, 999); }},
  };
  for (const auto& m : missing) {
    errors::Error e = Caught(m.call);
    EXPECT_TRUE(errors::Is(e, webhook::ErrWebhookNotFound)) << m.name << ": " << e.Text();
  }
  webhooks_->SaveDeliveryState(ctx, ghost);  // a missing row is no error

  deliveries_->Create(ctx, newDelivery("d1", b.ID, t0, t0));
  webhooks_->Delete(ctx, b.ID);
  EXPECT_EQ(webhooks_->Count(ctx), 2);
  EXPECT_EQ(deliveries_->Get(ctx, b.ID, "d1").ID, "d1");  // deliveries are not touched

  // A stored list that is not a JSON array of strings fails the reads.
  db().Exec("UPDATE webhooks SET events = '{\"x\":1}' WHERE id = ?", {c.ID});
  // Get reads only the damaged row, but List fails too, although a is intact, because one bad row
  // stops the whole read.
  EXPECT_TRUE(Caught([&] { webhooks_->Get(ctx, c.ID); }));
  EXPECT_TRUE(Caught([&] { webhooks_->List(ctx); }));
}

// Covers both directions of SaveDeliveryState: an outcome computed on an enabled copy must leave
// the flag alone, while one that disables the webhook must store it.
TEST_P(WebhookStoresTest, DeliveryStateNeverEnablesAWebhook) {
  Webhook w = webhooks_->Create(ctx, newWebhook("w"));
  // The user disables it while a delivery is in flight ...
  Webhook byUser = w;
  byUser.SetEnabled(false);
  webhooks_->Update(ctx, byUser);
  // ... and the delivery outcome, computed on the enabled record, is saved.
  Webhook outcome = w;
  // This copy was taken before the user's change and is still enabled, so saving it writes the
  // status and the delivery time but leaves out the flag and the reason.
  outcome.RecordSuccess(t0.Add(std::chrono::minutes(1)));
  webhooks_->SaveDeliveryState(ctx, outcome);
  Webhook got = webhooks_->Get(ctx, w.ID);
  EXPECT_FALSE(got.Enabled);
  EXPECT_EQ(got.DisabledReason, "manual");
  EXPECT_EQ(got.LastStatus, "succeeded");
  EXPECT_EQ(got.LastDeliveryAt, t0.Add(std::chrono::minutes(1)));

  // Failures that switch it off store the flag and the reason.
  Webhook other = webhooks_->Create(ctx, newWebhook("other"));
  Webhook failing = other;
  bool off = false;
  // off keeps only the result of the last call, so the assertion below says that the fifth failure
  // in a row switches the webhook off.
  for (int i = 0; i < 5; ++i) off = failing.RecordFailure(t0.Add(std::chrono::minutes(i)));
  ASSERT_TRUE(off);
  webhooks_->SaveDeliveryState(ctx, failing);
  Webhook disabled = webhooks_->Get(ctx, other.ID);
  EXPECT_FALSE(disabled.Enabled);
  EXPECT_EQ(disabled.DisabledReason, "failures");
  EXPECT_EQ(disabled.ConsecutiveFailures, 5);
  EXPECT_EQ(disabled.LastStatus, "failed");
}

TEST_P(WebhookStoresTest, DeliveriesListSaveAndPrune) {
  Webhook w = webhooks_->Create(ctx, newWebhook("w"));
  Webhook other = webhooks_->Create(ctx, newWebhook("other"));
  // Creates d0 to d11 one minute apart, so a higher number means a newer delivery and d11 heads
  // the list.
  for (int i = 0; i < 12; ++i) {
    timeutil::Time at = t0.Add(std::chrono::minutes(i));
    deliveries_->Create(ctx, newDelivery("d" + std::to_string(i), w.ID, at, at));
  }
  deliveries_->Create(ctx, newDelivery("x", other.ID, t0, t0));

  Delivery got = deliveries_->Get(ctx, w.ID, "d3");
  EXPECT_EQ(got.Payload, "{\"id\":\"d3\"}");
  EXPECT_EQ(got.Status, "pending");
  EXPECT_EQ(got.CreatedAt, t0.Add(std::chrono::minutes(3)));
  EXPECT_FALSE(got.DeliveredAt);
  // d3 exists but belongs to w, so asking for it under the other webhook must fail.
  errors::Error wrong = Caught([&] { deliveries_->Get(ctx, other.ID, "d3"); });
  EXPECT_TRUE(errors::Is(wrong, webhook::ErrDeliveryNotFound)) << wrong.Text();

  // Page 2 of size 5 skips five rows, d11 to d7, and returns the next five. Total still counts all
  // 12.
  auto page2 = deliveries_->List(ctx, w.ID, 2, 5);
  EXPECT_EQ(page2.Total, 12);
  EXPECT_EQ(idsOf(page2.Items), (std::vector<std::string>{"d6", "d5", "d4", "d3", "d2"}));
  // Page 0 gives a negative offset and reads like page 1. Page 4 of size 5 would start after 15
  // rows, past the 12 that exist, so it is empty.
  EXPECT_EQ(idsOf(deliveries_->List(ctx, w.ID, 0, 2).Items), (std::vector<std::string>{"d11", "d10"}));
  EXPECT_TRUE(deliveries_->List(ctx, w.ID, 4, 5).Items.empty());

  got.Succeed(t0.Add(std::chrono::hours(1)), 204);
  deliveries_->Save(ctx, got);
  Delivery failed = deliveries_->Get(ctx, w.ID, "d4");
  // Using up every attempt takes d4 out of the pending state, which makes it eligible for the
  // pruning below.
  for (int i = 0; i < webhook::MaxAttempts; ++i) failed.Fail(t0.Add(std::chrono::hours(2)), 500, "HTTP 500");
  deliveries_->Save(ctx, failed);
  Delivery saved = deliveries_->Get(ctx, w.ID, "d3");
  EXPECT_EQ(saved.Status, "succeeded");
  EXPECT_EQ(saved.Attempts, 1);
  EXPECT_EQ(saved.ResponseStatus, 204);
  EXPECT_EQ(saved.DeliveredAt, t0.Add(std::chrono::hours(1)));
  EXPECT_EQ(deliveries_->Get(ctx, w.ID, "d4").LastError, "HTTP 500");
  deliveries_->Save(ctx, newDelivery("missing", w.ID, t0, t0));  // no error

  // Finished rows created before the cut-off go; pending ones of any age stay.
  EXPECT_EQ(deliveries_->DeleteFinishedBefore(ctx, t0.Add(std::chrono::minutes(4))), 1);
  EXPECT_EQ(deliveries_->DeleteFinishedBefore(ctx, t0.Add(std::chrono::hours(10))), 1);
  EXPECT_EQ(deliveries_->List(ctx, w.ID, 1, 100).Total, 10);

  deliveries_->DeleteForWebhook(ctx, w.ID);
  EXPECT_EQ(deliveries_->List(ctx, w.ID, 1, 100).Total, 0);
  EXPECT_EQ(deliveries_->List(ctx, other.ID, 1, 100).Total, 1);
}

// Every call gets its own now, so the test moves through claim, retry and expiry by arithmetic
// alone.
TEST_P(WebhookStoresTest, DueDeliveries) {
  Webhook on = webhooks_->Create(ctx, newWebhook("on"));
  Webhook off = webhooks_->Create(ctx, newWebhook("off", false));
  timeutil::Time now = t0.Add(std::chrono::hours(1));
  // Due earliest first, then oldest queued.
  deliveries_->Create(ctx, newDelivery("late", on.ID, now, t0));
  deliveries_->Create(ctx, newDelivery("early-new", on.ID, t0, t0.Add(std::chrono::seconds(2))));
  deliveries_->Create(ctx, newDelivery("early-old", on.ID, t0, t0.Add(std::chrono::seconds(1))));
  deliveries_->Create(ctx, newDelivery("future", on.ID, now.Add(std::chrono::milliseconds(1)), t0));
  deliveries_->Create(ctx, newDelivery("disabled", off.ID, t0, t0));
  Delivery done = newDelivery("done", on.ID, t0, t0);
  done.Succeed(t0, 200);
  deliveries_->Create(ctx, done);

  auto first = deliveries_->Due(ctx, now, 2);
  // Both are due at t0, so the creation time decides: one second after t0 comes before two. The
  // limit of 2 leaves "late" for the next call.
  EXPECT_EQ(idsOf(first), (std::vector<std::string>{"early-old", "early-new"}));
  EXPECT_EQ(first[0].NextAttemptAt, t0);  // as stored before it was taken
  // Taken deliveries are not handed out again while their runner has them.
  EXPECT_EQ(idsOf(deliveries_->Due(ctx, now, 20)), (std::vector<std::string>{"late"}));
  EXPECT_TRUE(deliveries_->Due(ctx, now, 20).empty());

  // An outcome saved by the runner replaces the claim.
  Delivery retry = first[0];
  // The failure sets a new next attempt, and saving it overwrites the 90-second claim from the
  // call with limit 2.
  retry.Fail(now, 500, "HTTP 500");
  deliveries_->Save(ctx, retry);
  EXPECT_EQ(deliveries_->Get(ctx, on.ID, "early-old").NextAttemptAt, retry.NextAttemptAt);

  // A runner that stopped before saving leaves its deliveries due again once
  // the claim has run out ("late" was taken with a longer one).
  timeutil::Time later = now.Add(deliveryClaimTime(2));
  // The claim on "early-new" ends exactly at later, and the due test includes equality. "late" was
  // claimed with limit 20, for six minutes, so it is still held.
  EXPECT_EQ(idsOf(deliveries_->Due(ctx, later, 20)), (std::vector<std::string>{"future", "early-old", "early-new"}));

  // Enabling the webhook makes its waiting deliveries due, unchanged.
  Webhook enable = off;
  enable.SetEnabled(true);
  webhooks_->Update(ctx, enable);
  // "disabled" kept its original due time of t0 while its webhook was off. The other pending
  // deliveries were claimed again by the previous call.
  EXPECT_EQ(idsOf(deliveries_->Due(ctx, later, 20)), (std::vector<std::string>{"disabled"}));
}

// Six threads drain 60 deliveries, asking for 7 at a time with the same now. A claim lasts 165
// seconds past that instant, so no delivery can fall due again during the test, and a repeated ID
// means two runners took the same row.
TEST_P(WebhookStoresTest, DueHandsEachDeliveryToOneRunner) {
  Webhook w = webhooks_->Create(ctx, newWebhook("w"));
  constexpr int kDeliveries = 60;
  constexpr int kRunners = 6;
  for (int i = 0; i < kDeliveries; ++i) {
    deliveries_->Create(ctx, newDelivery("d" + std::to_string(i), w.ID, t0, t0.Add(std::chrono::milliseconds(i))));
  }
  timeutil::Time now = t0.Add(std::chrono::minutes(1));
  std::mutex mu;
  std::vector<std::string> handed;
  std::vector<errors::Error> failures(kRunners);
  std::vector<std::thread> runners;
  for (int r = 0; r < kRunners; ++r) {
    runners.emplace_back([&, r] {
      failures[r] = Caught([&] {
        // Bounded, so that a queue handing out deliveries twice fails
        // instead of never running dry.
        for (int call = 0; call < kDeliveries; ++call) {
          auto got = deliveries_->Due(ctx, now, 7);
          // A runner may also stop here because others took all the rows it had selected. Those
          // others received deliveries and ask again, so the queue is still emptied.
          if (got.empty()) return;
          // handed is shared and needs the lock. Each thread writes only its own element of
          // failures, which needs none.
          std::lock_guard<std::mutex> lock(mu);
          for (const auto& d : got) handed.push_back(d.ID);
        }
      });
    });
  }
  // All threads must be joined before the first ASSERT, which may return early: destroying a
  // std::thread that is still joinable ends the process.
  for (auto& t : runners) t.join();
  for (const auto& f : failures) ASSERT_FALSE(f) << f.Text();
  std::set<std::string> unique(handed.begin(), handed.end());
  // Equal sizes rule out duplicates, and the check below rules out deliveries that nobody
  // received.
  EXPECT_EQ(handed.size(), unique.size()) << "a delivery was handed to two runners";
  EXPECT_EQ(unique.size(), static_cast<size_t>(kDeliveries));
}

INSTANTIATE_TEST_SUITE_P(Dialects, WebhookStoresTest, sqltest::AllDialects(), sqltest::DialectName);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::repositories
