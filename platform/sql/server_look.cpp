// A server's data version as a connection scope sees it: on PostgreSQL the
// snapshot (pg_current_snapshot: the oldest transaction still running, the
// next one to end, those in between still running), which moves with every
// commit that wrote, of any connection or process, and is the same on
// every connection at once. Two looks that found the same snapshot had no
// such commit between them: a transaction with an id that ended in between
// was either below the first look's xmax, and so among its running ones and
// no longer among the second's, or at or above it, and the second's xmax is
// past it; xmax only grows, and while it stays the running ones only go.
// On MySQL the sum of the change counters (DB::CountChangesIn): each
// counter only grows, and a transaction's raises show with its rows at its
// commit, so two looks that found the same sum had no commit that wrote
// between them. A look that read the sum before a statement, or in its
// select list, read rows of that version or a later one.
// One look serves a whole scope (a request's session, account, role and
// grants checks and its kept answer), and one look serves every caller that
// came while the one before it ran.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include "platform/sched/blocking.h"
#include "platform/sql/driver.h"
#include "platform/sql/internal.h"
#include "platform/sql/sql.h"
#include "platform/text/text.h"

namespace kestrune::platform::sql {

std::optional<std::string> DB::ServerVersion(bool look, ChangeStamp* stamp) const {
  auto& p = *pool_;
  detail::ScopeState* scope = LiveScope();
  // Counted before the look: a write after the count makes the next call
  // look again, even if this look saw it already.
  const uint64_t writes = detail::server_writes.load();
  // What another process commits after the scope's look is as concurrent
  // with the request as if it had come a moment later, and is seen from
  // the next request on; a write of this process, at once.
  if (scope) {
    std::lock_guard lk(scope->server_mu);
    const auto& seen = scope->server;
    if (seen.pool == p.id && seen.writes == writes) {
      if (stamp) *stamp = seen.stamp;
      return seen.version;
    }
  }
  if (!look) return std::nullopt;
  // A look begun after this call serves it, this caller's or another's (one
  // under way may have read the snapshot before a commit this caller has
  // to see), and one look serves every caller that came while the one
  // before it ran: under load the requests would otherwise queue for the
  // pool's connections to ask, one after another, the same question.
  sched::BeforeWait();
  auto& looks = *p.looks;
  const context::Context* ctx = Context();
  uint64_t watch = 0;
  detail::Unwatch unwatch{ctx, watch};
  bool watching = false;
  auto ended = std::make_shared<bool>(false);  // ctx, under readings_mu
  std::optional<std::string> version;
  ChangeStamp found;
  std::unique_lock lk(p.readings_mu);
  const uint64_t wanted = looks.begun + 1;
  for (;;) {
    if (looks.answered >= wanted) {
      version = looks.version;
      found = ChangeStamp{looks.stamp.value, false};
      break;
    }
    if (!looks.running) {
      looks.running = true;
      const uint64_t mine = ++looks.begun;
      lk.unlock();
      auto given_up = [&] {
        lk.lock();
        looks.running = false;
        lk.unlock();
        looks.cv.notify_all();
      };
      try {
        version = ReadServerVersion(Acquire());
      } catch (...) {
        // Whoever waits looks again; none of them gets this caller's error.
        given_up();
        throw;
      }
      if (!version) {
        given_up();
        return std::nullopt;
      }
      found = StampOf(*version);
      lk.lock();
      looks.running = false;
      if (mine > looks.answered) {
        looks.answered = mine;
        looks.version = *version;
        looks.stamp = found;
      }
      lk.unlock();
      looks.cv.notify_all();
      break;
    }
    if (ctx && !watching) {
      watching = true;
      lk.unlock();
      watch = detail::WakeWhenDone(*ctx, pool_, p.looks, looks.cv, ended);
      lk.lock();
      continue;
    }
    if (*ended) {
      lk.unlock();
      throw ctx->Err();
    }
    sched::Blocking waiting;
    looks.cv.wait(lk);
  }
  if (lk.owns_lock()) lk.unlock();
  if (scope) {
    std::lock_guard seen(scope->server_mu);
    scope->server = {p.id, writes, *version, found};
  }
  if (stamp) *stamp = found;
  return version;
}

ChangeStamp DB::NoteServerLook(const std::string& version, uint64_t writes) const {
  const ChangeStamp found = StampOf(version);
  if (detail::ScopeState* scope = LiveScope()) {
    std::lock_guard seen(scope->server_mu);
    scope->server = {pool_->id, writes, version, found};
  }
  return found;
}

std::optional<std::string> DB::ReadServerVersion(const std::shared_ptr<detail::Lease>& lease) const {
  if (pool_->dialect != Dialect::kMySQL) {
    detail::ServerWait wait(pool_->dialect);
    return lease->conn().DataVersion();
  }
  Rows rows = QueryOn(lease, CountersSum(), {});
  std::optional<std::string> version;
  if (rows.Next()) version = rows.values_[0].As<std::string>();
  rows.Close();
  if (version && version->empty()) version.reset();
  return version;
}

std::string DB::WithServerVersion(detail::Lease& lease, std::string_view query) const {
  if (pool_->dialect != Dialect::kMySQL) return lease.conn().WithDataVersion(query);
  // The sum goes first in the statement's own select list rather than
  // around it in a derived table, whose ORDER BY MariaDB may drop. Only a
  // plain SELECT takes it: a UNION would need it in every branch.
  auto starts = [&](std::string_view q, std::string_view word) {
    return q.size() >= word.size() && text::EqualFold(q.substr(0, word.size()), word);
  };
  auto has = [](std::string_view q, std::string_view word) {
    return std::search(q.begin(), q.end(), word.begin(), word.end(),
                       [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; }) != q.end();
  };
  if (!starts(query, "SELECT ") || has(query, " UNION ")) return {};
  size_t at = 7;
  if (starts(query.substr(at), "DISTINCT ")) at += 9;
  std::string q(query.substr(0, at));
  q += "(";
  q += CountersSum();
  q += "), ";
  q += query.substr(at);
  return q;
}

const std::string& DB::CountersSum() const { return pool_->counters_sum; }

ChangeStamp DB::StampOf(const std::string& version) const {
  auto& p = *pool_;
  // One version, one stamp, whichever connection looked. A look that read
  // a version before the one the last look found (the two crossed) moves
  // the stamp once more, as a change would: stamps move more often than
  // the data, never less.
  std::lock_guard lk(p.look_mu);
  if (version != p.shared_version) {
    p.shared_version = version;
    p.shared_stamp = p.stamp.fetch_add(1) + 1;
    p.MovedBy(kEveryTable, p.shared_stamp);
    return ChangeStamp{p.shared_stamp, true};
  }
  return ChangeStamp{p.shared_stamp, false};
}

}  // namespace kestrune::platform::sql
