#include <sqlite3.h>

#include <filesystem>
#include <map>

#include "platform/sched/blocking.h"
#include "platform/sql/driver.h"

namespace kestrune::platform::sql::detail {

namespace {

// The one T of the process for the file at path (by its canonical name),
// made on first use and gone with its last user.
template <typename T>
std::shared_ptr<T> OnePerFile(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<T>> made;
  std::error_code ec;
  std::string key = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec).string();
  if (key.empty()) key = path;
  std::lock_guard lock(mu);
  for (auto it = made.begin(); it != made.end();) {
    it = it->second.expired() ? made.erase(it) : std::next(it);
  }
  auto& slot = made[key];
  auto one = slot.lock();
  if (!one) {
    one = std::make_shared<T>();
    slot = one;
  }
  return one;
}

}  // namespace

std::shared_ptr<WriterLane> WriterLane::ForFile(const std::string& path) { return OnePerFile<WriterLane>(path); }

// An open group's next holder commits it; this is for a lane dropped with
// one open anyway.
WriterLane::~WriterLane() { CloseGroup(); }

namespace {

// Commits a group's transaction on conn and tells its parts how it went;
// the error, if it failed.
std::exception_ptr CommitWhole(DriverConn& conn, CommitGroup& group) {
  std::exception_ptr failed;
  try {
    sched::Blocking waiting;  // for SQLite's flush to the disk
    conn.Commit();
  } catch (...) {
    // Every part of the group is told how the commit went, whatever
    // failed: the exception goes to each of them, not up this thread.
    failed = std::current_exception();
  }
  group.Finish(failed);
  return failed;
}

}  // namespace

void WriterLane::CloseGroup() {
  if (!open.group) return;
  Open closing = std::exchange(open, {});
  CommitWhole(*closing.conn->conn, *closing.group);
  // Given back as a lease ends: one still in its transaction is rolled back.
  Lease back(std::move(closing.pool), std::move(closing.conn));
}

void CommitGroup::Finish(std::exception_ptr failed) {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    failed_ = std::move(failed);
  }
  cv_.notify_all();
}

void CommitGroup::Wait() {
  {
    std::lock_guard lock(mu_);
    if (done_) {
      if (failed_) std::rethrow_exception(failed_);
      return;
    }
  }
  // Marked without the mutex, for which the lane's holder waits when it
  // tells the group how its commit went: telling the worker pool may take
  // its locks or start a thread.
  sched::Blocking waiting;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
  if (failed_) std::rethrow_exception(failed_);
}

std::shared_ptr<FileChanges> FileChanges::ForFile(const std::string& path) { return OnePerFile<FileChanges>(path); }

TableSet FileChanges::Bit(std::string_view table) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < bits_.size(); ++i) {
    if (bits_[i].first == table) return bits_[i].second;
  }
  // The last bit stays free: a set with every bit is every table.
  constexpr size_t kNamedBits = 63;
  TableSet bit = bits_.size() < kNamedBits ? TableSet{1} << bits_.size() : kEveryTable;
  bits_.emplace_back(std::string(table), bit);
  return bit;
}

void FileChanges::Record(const std::string& before, const std::string& after, TableSet tables) {
  std::lock_guard lock(mu_);
  if (steps_.size() < kSteps) {
    steps_.push_back(Step{before, after, tables});
  } else {
    if (auto old = by_before_.find(steps_[next_].before); old != by_before_.end() && old->second == next_) {
      by_before_.erase(old);
    }
    steps_[next_] = Step{before, after, tables};
  }
  by_before_.insert_or_assign(before, next_);
  next_ = (next_ + 1) % kSteps;
}

std::optional<TableSet> FileChanges::Between(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  TableSet tables = 0;
  const std::string* at = &from;
  // Each state is left by one commit at most: the frames of a log only
  // grow, and a log started over draws new salts.
  for (size_t hops = 0; *at != to; ++hops) {
    auto next = by_before_.find(*at);
    if (hops == steps_.size() || next == by_before_.end()) return std::nullopt;
    const Step& step = steps_[next->second];
    tables |= step.tables;
    at = &step.after;
  }
  return tables;
}

errors::Error GroupRolledBack() {
  return errors::Make<DBError>(Dialect::kSQLite, SQLITE_ABORT, "",
                               "the transaction this write was committed in was rolled back");
}

void EndPart(const std::shared_ptr<Lease>& lease, bool joined, bool commit) {
  auto& conn = lease->conn();
  const auto group = lease->group;
  // SQLite rolls a whole transaction back on some failures of a statement
  // (a full disk, an interrupted write): the parts before are lost too.
  if (!conn.InTransaction()) {
    lease->group.reset();
    group->Finish(std::make_exception_ptr(GroupRolledBack()));
    if (commit) throw GroupRolledBack();
    return;
  }
  if (joined) {
    if (!commit) conn.ExecDirect("ROLLBACK TO ks_group");
    conn.ExecDirect("RELEASE ks_group");
  } else if (!commit) {
    // First in its group and still alone in it.
    lease->group.reset();
    conn.Rollback();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (commit && ++group->parts == 1) group->first = now;
  WriterLane& lane = *lease->pool->lane;
  if (group->parts < CommitGroup::kMaxParts && now - group->first < lease->pool->group_window) {
    lane.open = {lease->pool, std::move(lease->pc), group};
    if (lease->lane.HandOver()) {
      lease->group.reset();
      if (commit) group->Wait();
      return;
    }
    // Nobody queued after all.
    lease->pc = std::move(lane.open.conn);
    lane.open = {};
  }
  lease->group.reset();
  std::exception_ptr failed = CommitWhole(conn, *group);
  if (failed && commit) std::rethrow_exception(failed);
}

LaneHold::LaneHold(std::shared_ptr<WriterLane> lane, const context::Context* ctx, std::chrono::milliseconds timeout,
                   bool join) {
  WriterLane& taken = *lane;
  urgent_ = sched::Urgent::Now();
  hold_ = sched::FairHold(std::move(lane), ctx, timeout);
  if (!hold_) throw errors::Make<DBError>(Dialect::kSQLite, SQLITE_BUSY, "", "database is locked");
  if (!join) taken.CloseGroup();
}

}  // namespace kestrune::platform::sql::detail
