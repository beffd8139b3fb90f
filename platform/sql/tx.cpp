// Transactions and savepoints, on their own connection or as a part of a
// commit group.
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
#include "platform/sql/sql.h"
#include "platform/text/text.h"

namespace kestrune::platform::sql {

namespace detail {
namespace {

bool ValidName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

void CheckName(std::string_view name) {
  if (!ValidName(name)) throw errors::New("sql: invalid savepoint name \"" + std::string(name) + "\"");
}

}  // namespace

}  // namespace detail

Tx DB::Begin(const TxOptions& options) const {
  if (!pool_) throw ErrClosed;
  if (tx_) {
    auto lease = Acquire();
    sched::BeforeWait();
    std::string name = "ks_sp_" + std::to_string(++tx_->savepoints);
    detail::ServerWait wait(pool_->dialect);
    lease->conn().ExecDirect("SAVEPOINT " + name);
    return Tx(*this, std::move(name));
  }
  auto lease = Acquire();
  auto st = std::make_shared<detail::TxState>();
  if (pool_->lane && !options.read_only) {
    // Begun with its first statement: only then does it queue for the lane,
    // so a transaction that has not touched the database yet keeps nobody
    // waiting (and a thread may hold several such).
    st->pending = options;
  } else {
    sched::BeforeWait();
    detail::ServerWait wait(pool_->dialect);
    lease->conn().Begin(options);
  }
  st->lease = std::move(lease);
  st->ctx = ctx_;
  DB txdb = *this;
  txdb.tx_ = std::move(st);
  return Tx(std::move(txdb), "");
}

void DB::Transaction(const std::function<void(const DB&)>& fn, const TxOptions& options) const {
  Tx tx = Begin(options);
  try {
    fn(tx.db());
  } catch (...) {
    // Clean-up after a failure, whatever it is (an unwinding too): the
    // transaction ends, and fn's failure is the one that goes on.
    try {
      if (!tx.Done()) tx.Rollback();
    } catch (const std::exception&) {
      // The rollback's own failure would hide fn's.
    }
    throw;
  }
  tx.Commit();
}

// ---- Tx ----

Tx::Tx(DB db, std::string savepoint) : db_(std::move(db)), savepoint_(std::move(savepoint)) {}

Tx::Tx(Tx&& o) noexcept : db_(std::move(o.db_)), savepoint_(std::move(o.savepoint_)), done_(o.done_) { o.done_ = true; }

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (!done_) {
      try {
        Rollback();
      } catch (...) {
        // noexcept: a failed rollback of the replaced transaction ends here.
      }
    }
    db_ = std::move(o.db_);
    savepoint_ = std::move(o.savepoint_);
    done_ = o.done_;
    o.done_ = true;
  }
  return *this;
}

Tx::~Tx() {
  if (done_) return;
  try {
    Rollback();
  } catch (...) {
    // A destructor: a transaction left open ends here, failed or not.
  }
}

void Tx::Commit() {
  if (done_) throw ErrTxDone;
  auto& st = *db_.tx_;
  if (!savepoint_.empty()) {
    auto lease = db_.Acquire();
    done_ = true;
    detail::ServerWait wait(db_.pool_->dialect);
    lease->conn().ExecDirect("RELEASE SAVEPOINT " + savepoint_);
    return;
  }
  if (st.done || !st.lease) {
    done_ = true;
    throw ErrTxDone;
  }
  db_.CheckContext();
  done_ = true;
  st.done = true;
  auto lease = std::move(st.lease);
  if (lease->busy) throw ErrConnBusy;
  if (st.pending) return;
  if (lease->group) {
    detail::EndPart(lease, st.joined, true);
    return;
  }
  sched::Blocking waiting;  // for the server, or for SQLite's flush to the disk
  detail::CountWrite counted(*db_.pool_, true);
  lease->conn().Commit();
}

void Tx::Rollback() {
  if (done_) throw ErrTxDone;
  auto& st = *db_.tx_;
  done_ = true;
  if (!savepoint_.empty()) {
    if (st.done || !st.lease) throw ErrTxDone;
    auto& conn = st.lease->conn();
    conn.ExecDirect("ROLLBACK TO SAVEPOINT " + savepoint_);
    conn.ExecDirect("RELEASE SAVEPOINT " + savepoint_);
    return;
  }
  if (st.done || !st.lease) throw ErrTxDone;
  st.done = true;
  auto lease = std::move(st.lease);
  if (st.pending) return;
  if (lease->group) {
    detail::EndPart(lease, st.joined, false);
    return;
  }
  detail::ServerWait wait(db_.pool_->dialect);
  lease->conn().Rollback();
}

void Tx::Savepoint(std::string_view name) {
  detail::CheckName(name);
  if (done_) throw ErrTxDone;
  db_.Acquire()->conn().ExecDirect("SAVEPOINT " + std::string(name));
}

void Tx::RollbackTo(std::string_view name) {
  detail::CheckName(name);
  if (done_) throw ErrTxDone;
  db_.Acquire()->conn().ExecDirect("ROLLBACK TO SAVEPOINT " + std::string(name));
}

void Tx::Release(std::string_view name) {
  detail::CheckName(name);
  if (done_) throw ErrTxDone;
  db_.Acquire()->conn().ExecDirect("RELEASE SAVEPOINT " + std::string(name));
}

}  // namespace kestrune::platform::sql
