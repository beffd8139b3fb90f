// Publication schedules: compare-and-set writes of the scheduling use cases,
// the queue of due schedules the publishing runner drains, and the online
// switch. No operation here locks or opens a transaction: each transition is
// one UPDATE whose WHERE clause restates the state the writer relies on, so
// of two racing writers exactly one matches.
#include <algorithm>

#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/article_store.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace {

// The stored schedule is still the one the caller saw: same publication
// time, same failure reason, same run state.
Conditions seenSchedule(uint32_t id, const article::Schedule& seen) {
  // The failure reason takes part in the comparison because a retry can fail at the same
  // publication time. Without a failure it is compared with an empty string.
  Conditions c("id = ? AND schedule_publish_at = ? AND schedule_failure_reason = ?",
               {id, seen.PublishAt, seen.Failure ? seen.Failure->Reason : std::string()});
  // A missing run time needs IS NULL, since "= NULL" is never true in SQL.
  if (seen.RanAt) {
    c.Add("schedule_ran_at = ?", {*seen.RanAt});
  } else {
    c.Add("schedule_ran_at IS NULL");
  }
  return c.Add("deleted_at IS NULL");
}

// The schedule is still pending and due at that instant on an offline version.
Conditions dueVersion(uint32_t id, article::Time publishAt) {
  // Comparing the publication time exactly protects a change made meanwhile: if the runner read
  // 10:00 and an editor then moved the schedule to 12:00, the runner's update matches nothing.
  return Conditions("id = ? AND schedule_publish_at = ? AND is_online = ? AND " + pendingScheduleSQL(),
                    {id, publishAt, false})
      .Add("deleted_at IS NULL");
}

// Keeps the date of the first publication: a version published in 2020, taken offline and put
// online again in 2030 still says 2020.
Assignment firstPublication(article::Time at) { return SetExpr("published_at", "COALESCE(published_at, ?)", {at}); }

std::vector<Assignment> concat(std::vector<Assignment> a, std::vector<Assignment> b) {
  for (auto& x : b) a.push_back(std::move(x));
  return a;
}

}  // namespace

bool ArticleRepository::SwapSchedule(const context::Context& ctx, uint32_t id,
                                     std::optional<article::Time> expectedPublishAt, const article::Schedule& next) {
  const sql::DB db = db_.WithContext(ctx);
  // Only an offline version whose schedule has not run may be rescheduled.
  Conditions where("id = ? AND is_online = ? AND schedule_ran_at IS NULL", {id, false});
  // No expected time means the caller saw no schedule. If two writers both saw none, the first one
  // fills schedule_publish_at, the second no longer matches IS NULL and gets false.
  if (expectedPublishAt) {
    where.Add("schedule_publish_at = ?", {*expectedPublishAt});
  } else {
    where.Add("schedule_publish_at IS NULL");
  }
  where.Add("deleted_at IS NULL");
  return updateWhere(db, "articles", scheduleColumns(next), where) > 0;
}

bool ArticleRepository::ClearScheduleIf(const context::Context& ctx, uint32_t id, const article::Schedule& seen) {
  const sql::DB db = db_.WithContext(ctx);
  // False means that the schedule changed, or the version was retired, after the caller read it;
  // nothing is written then.
  return updateWhere(db, "articles", scheduleColumns(std::nullopt), seenSchedule(id, seen)) > 0;
}

bool ArticleRepository::PublishFailedIf(const context::Context& ctx, uint32_t id, const article::Schedule& seen,
                                        article::Time now) {
  const sql::DB db = db_.WithContext(ctx);
  // Meant for a schedule that failed and has not run, so other states are refused without a query.
  if (!seen.Failure || seen.RanAt) return false;
  // Going online and dropping the failed schedule happen in one update, so no reader finds the
  // version online with the failure still attached.
  auto sets =
      concat(scheduleColumns(std::nullopt), {Set("is_online", true), Set("updated_at", now), firstPublication(now)});
  // The extra condition refuses a version that someone else has put online in the meantime.
  return updateWhere(db, "articles", sets, seenSchedule(id, seen).Add("is_online = ?", {false})) > 0;
}

std::vector<article::Article> ArticleRepository::FindDueSchedules(const context::Context& ctx,
                                                                  const article::DueCursor& after, article::Time now,
                                                                  int64_t limit) {
  const sql::DB db = db_.WithContext(ctx);
  Conditions where("is_online = ? AND " + pendingScheduleSQL() + " AND schedule_publish_at <= ?", {false, now});
  // Resumes strictly after the last item seen, by time and then by ID. After a cursor of 10:00 and
  // ID 5, the rows 10:00 with ID 6 and 10:05 with ID 2 follow, while 10:00 with ID 5 does not come
  // again. The ORDER BY below must keep the same two keys.
  if (!after.Zero()) {
    where.Add("(schedule_publish_at > ? OR (schedule_publish_at = ? AND id > ?))",
              {after.PublishAt, after.PublishAt, after.ID});
  }
  where.Add("deleted_at IS NULL");
  std::vector<sql::Value> args = where.Args();
  // The limit is the last placeholder in the statement, so its value goes after those of the
  // conditions.
  args.emplace_back(limit);
  auto items = queryArticles(db,
                             "SELECT " + articleColumns() + " FROM articles WHERE " + where.Joined() +
                                 " ORDER BY schedule_publish_at ASC, id ASC LIMIT ?",
                             args);
  withAuthors(db, items);
  return items;
}

bool ArticleRepository::PublishDue(const context::Context& ctx, uint32_t id, article::Time publishAt,
                                   article::Time now) {
  const sql::DB db = db_.WithContext(ctx);
  // Marks the schedule as run and keeps its publication time, whereas PublishFailedIf clears the
  // schedule altogether.
  std::vector<Assignment> sets{Set("is_online", true), firstPublication(now), Set("schedule_ran_at", now),
                               Set("updated_at", now)};
  return updateWhere(db, "articles", sets, dueVersion(id, publishAt)) > 0;
}

bool ArticleRepository::FailDue(const context::Context& ctx, uint32_t id, article::Time publishAt,
                                const article::ScheduleFailure& failure) {
  const sql::DB db = db_.WithContext(ctx);
  // Records the failure only: the version stays offline, and its publication time and updated_at
  // are left as they were. The stored reason is what seenSchedule later compares.
  std::vector<Assignment> sets{Set("schedule_failure_reason", failure.Reason),
                               Set("schedule_failed_at", failure.FailedAt)};
  return updateWhere(db, "articles", sets, dueVersion(id, publishAt)) > 0;
}

std::vector<article::Article> ArticleRepository::FindPendingSchedulesByAPIKeys(const context::Context& ctx,
                                                                               const std::vector<uint32_t>& apiKeyIDs) {
  const sql::DB db = db_.WithContext(ctx);
  std::vector<article::Article> items;
  forEachChunk(apiKeyIDs, [&](const sql::Value& chunk) {
    const sql::Value args[] = {chunk};
    for (auto& a : queryArticles(db,
                                 "SELECT " + articleColumns() + " FROM articles WHERE " + pendingScheduleSQL() +
                                     " AND schedule_api_key_id IN (?) AND deleted_at IS NULL"
                                     " ORDER BY schedule_publish_at ASC, id ASC",
                                 args)) {
      items.push_back(std::move(a));
    }
  });
  // Chunks come back ordered each; the whole list is ordered the same way.
  std::stable_sort(items.begin(), items.end(), [](const article::Article& a, const article::Article& b) {
    // Dereferencing Schedule relies on pendingScheduleSQL() selecting only rows that have one.
    if (a.Schedule->PublishAt != b.Schedule->PublishAt) return a.Schedule->PublishAt < b.Schedule->PublishAt;
    return a.ID < b.ID;
  });
  // Done once on the merged list, not for each chunk.
  withAuthors(db, items);
  return items;
}

article::Article ArticleRepository::UpdateIsOnline(const context::Context& ctx, uint32_t id, bool online,
                                                   article::Time at) {
  const sql::DB db = db_.WithContext(ctx);
  std::vector<Assignment> sets{Set("is_online", online)};
  // Switching off leaves published_at untouched, so the first date is still there when the version
  // comes back online.
  if (online) sets.push_back(firstPublication(at));
  return updateColumnsAt(db, id, sets, at);
}

// Unlike SwapSchedule, this writes without comparing the stored schedule first, so the last writer
// wins.
article::Article ArticleRepository::SetSchedule(const context::Context& ctx, uint32_t id,
                                                const article::Schedule& schedule) {
  const sql::DB db = db_.WithContext(ctx);
  return writeSchedule(db, id, schedule);
}

article::Article ArticleRepository::ClearSchedule(const context::Context& ctx, uint32_t id) {
  const sql::DB db = db_.WithContext(ctx);
  return writeSchedule(db, id, std::nullopt);
}

article::Article ArticleRepository::writeSchedule(const sql::DB& db, uint32_t id,
                                                  const std::optional<article::Schedule>& schedule) {
  // Only the live condition guards this write; it checks neither the online state nor an earlier
  // run.
  updateWhere(db, "articles", scheduleColumns(schedule), Conditions("id = ?", {id}).Add("deleted_at IS NULL"));
  // The article is read again after the write, so the caller gets what is stored and not the
  // schedule it passed in.
  return liveArticle(readBack(db), id);
}

}  // namespace kestrune::infrastructure::persistence::repositories
