// The handle itself: its dialect, its context and how a context that ended
// ends its transaction, the dialect's lock clause and quoting.
#include "platform/sql/sql.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/sched/blocking.h"
#include "platform/sched/relax.h"
#include "platform/sql/driver.h"
#include "platform/sql/internal.h"
#include "platform/text/text.h"

namespace kestrune::platform::sql {

// ---- DB ----

DB::DB() = default;

Dialect DB::dialect() const {
  if (!pool_) throw ErrClosed;
  return pool_->dialect;
}

bool DB::KeepsAnswers() const { return pool_ && pool_->dialect == Dialect::kSQLite; }

void DB::CountChangesIn(std::string table, std::vector<std::string> uncounted) const {
  if (!pool_) throw ErrClosed;
  if (pool_->dialect != Dialect::kMySQL || pool_->counted.load()) return;
  // No rows, no version (''): a sum that cannot move would keep answers
  // for ever. Made once: every request on the server reads it.
  pool_->counters_sum = "SELECT IFNULL(CAST(SUM(n) AS CHAR), '') FROM " + QuoteIdent(table);
  pool_->uncounted = std::move(uncounted);
  pool_->counted.store(true, std::memory_order_release);
}

bool DB::Versioned() const {
  return pool_->dialect != Dialect::kMySQL || pool_->counted.load(std::memory_order_acquire);
}

std::string_view DB::DialectName() const { return pool_ ? sql::DialectName(pool_->dialect) : std::string_view(); }

bool DB::InTransaction() const { return tx_ != nullptr; }

const context::Context* DB::Context() const {
  if (tx_ && tx_->ctx) return &*tx_->ctx;
  if (ctx_) return &*ctx_;
  return nullptr;
}

// Interrupted, a write ends the whole transaction: in a commit group that
// would undo the parts of writers whose callers are still here.
const context::Context* DB::WatchedContext() const { return tx_ && tx_->joined ? nullptr : Context(); }

void DB::CheckContext() const {
  const context::Context* ctx = nullptr;
  if (tx_ && tx_->ctx) {
    ctx = &*tx_->ctx;
  } else if (ctx_) {
    ctx = &*ctx_;
  }
  if (!ctx) return;
  errors::Error err = ctx->Err();
  if (!err) return;
  if (tx_ && !tx_->done) {
    // A transaction whose context ended is over.
    tx_->done = true;
    try {
      if (tx_->lease && !tx_->pending) {
        if (tx_->lease->group) {
          detail::EndPart(tx_->lease, tx_->joined, false);
        } else {
          tx_->lease->conn().Rollback();
        }
      }
    } catch (const std::exception&) {
      // The error that ends the transaction is the one thrown below.
    }
    tx_->lease.reset();
  }
  throw err;
}

DB DB::WithContext(const context::Context& ctx) const {
  DB d = *this;
  d.ctx_ = ctx;
  const auto* scope = ctx.Value<detail::ScopeKey>();
  d.scope_ = scope ? *scope : nullptr;
  return d;
}

std::string_view DB::LockClause(Lock lock) const {
  if (dialect() == Dialect::kSQLite) return "";
  switch (lock) {
    case Lock::kNone:
      return "";
    case Lock::kUpdate:
      return " FOR UPDATE";
    case Lock::kUpdateNoWait:
      return " FOR UPDATE NOWAIT";
  }
  return "";
}

std::string DB::QuoteIdent(std::string_view name) const {
  char q = dialect() == Dialect::kMySQL ? '`' : '"';
  std::string out(1, q);
  for (char c : name) {
    if (c == q) out.push_back(q);
    out.push_back(c);
  }
  out.push_back(q);
  return out;
}

}  // namespace kestrune::platform::sql
