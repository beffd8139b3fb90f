// The pool: dialling, handing out and taking back connections in the order
// callers came, the limits of open and idle ones, the connection a scope
// keeps between its statements, the data's change stamps per table, and opening.
#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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

PoolState::~PoolState() = default;

uint64_t PoolState::LastChange(TableSet tables) const {
  uint64_t last = any_changed.load();
  if (tables == kEveryTable) return std::max(last, stamp.load());
  for (TableSet rest = tables; rest != 0; rest &= rest - 1) {
    last = std::max(last, table_changed[static_cast<size_t>(std::countr_zero(rest))].load());
  }
  return last;
}

namespace {

// Looks on connections of their own version move the stamp without the
// look lock, and may store out of order.
void RaiseTo(std::atomic<uint64_t>& a, uint64_t to) {
  uint64_t at = a.load();
  while (at < to && !a.compare_exchange_weak(at, to)) {
  }
}

}  // namespace

void PoolState::MovedBy(TableSet tables, uint64_t to) {
  if (tables == kEveryTable) {
    RaiseTo(any_changed, to);
    return;
  }
  for (TableSet rest = tables; rest != 0; rest &= rest - 1) {
    RaiseTo(table_changed[static_cast<size_t>(std::countr_zero(rest))], to);
  }
}

std::chrono::steady_clock::time_point PoolState::Now() const {
  return clock ? clock() : std::chrono::steady_clock::now();
}

std::unique_ptr<PooledConn> PoolState::Dial() {
  auto pc = std::make_unique<PooledConn>();
  pc->generation = schema_generation.load();
  // The opening's own statements are no reads of the caller's: a new
  // connection tallies nowhere.
  {
    ServerWait wait(dialect);
    pc->conn = connect();
  }
  if (setup) setup(*pc->conn);
  pc->created = pc->returned = Now();
  return pc;
}

void PoolState::FreePlaceLocked() {
  open--;
  GrantPlacesLocked();
}

void PoolState::GrantPlacesLocked() {
  while (!closed && !waiters.empty() && (max_open <= 0 || open < max_open)) {
    auto w = std::move(waiters.front());
    waiters.pop_front();
    open++;
    w->dial = true;
    w->served.store(true, std::memory_order_release);
    w->cv.notify_one();
  }
}

void PoolState::Put(std::unique_ptr<PooledConn> pc) {
  std::unique_lock lk(mu);
  auto now = Now();
  bool expired = lifetime.count() > 0 && now - pc->created >= lifetime;
  pc->returned = now;
  if (!closed && !expired && !waiters.empty()) {
    auto w = std::move(waiters.front());
    waiters.pop_front();
    w->conn = std::move(pc);
    w->served.store(true, std::memory_order_release);
    // Woken without the lock, which it would otherwise wake only to wait for.
    lk.unlock();
    w->cv.notify_one();
    return;
  }
  if (closed || expired || static_cast<int>(idle.size()) >= max_idle) {
    FreePlaceLocked();
    lk.unlock();
    pc.reset();
    return;
  }
  idle.push_back(std::move(pc));
}

std::atomic<uint64_t> server_writes{0};

namespace {

// Numbers the outermost scopes, so that a connection's look at the data
// version is known as one of its scope wherever it goes.
std::atomic<uint64_t> scopes_begun{0};
// Numbers the pools, so that a scope's look at a server is known as one of
// its pool.
std::atomic<uint64_t> pools_opened{0};

#ifndef NDEBUG
// A check, not state: the scopes alive that were made on this thread, so
// that a statement run here without one fails the tests (see
// ConnectionScope). Release builds have none.
thread_local int scopes_here = 0;
#endif

}  // namespace

#ifndef NDEBUG
void CheckScoped(bool scoped) {
  if (!scoped && scopes_here > 0) {
    std::fputs(
        "sql: a statement without the request's context ran on a thread serving a request in a connection scope\n",
        stderr);
    std::abort();
  }
}
#endif

Lease::~Lease() {
  if (!pc) return;
  // A connection goes back only outside a transaction.
  bool reusable = true;
  try {
    if (pc->conn->InTransaction()) pc->conn->Rollback();
    reusable = !pc->conn->InTransaction();
  } catch (...) {
    // A destructor: a connection that cannot be rolled back is not reused.
    reusable = false;
  }
  // Its group's other parts were rolled back with it.
  if (group) group->Finish(std::make_exception_ptr(GroupRolledBack()));
  if (!reusable) {
    {
      std::lock_guard lk(pool->mu);
      pool->FreePlaceLocked();
    }
    pc.reset();
    return;
  }
  // Put stamps it as returned when the scope gives it back.
  if (scope && scope->Keeps(*pool)) {
    pc->home = std::move(pool);
    scope->Keep(std::move(pc));
    return;
  }
  pool->Put(std::move(pc));
}

DB MakeDB(std::shared_ptr<PoolState> pool) {
  DB db;
  db.pool_ = std::move(pool);
  return db;
}

namespace {

std::shared_ptr<PoolState> Start(Dialect dialect, Connector connect, PoolOptions options) {
  auto pool = std::make_shared<PoolState>();
  pool->id = pools_opened.fetch_add(1) + 1;
  pool->dialect = dialect;
  pool->connect = std::move(connect);
  pool->setup = std::move(options.setup);
  pool->secret = std::move(options.secret);
  pool->clock = std::move(options.clock);
  // The first connection is made at once so that a database that cannot be
  // used fails the opening; it stays as the first idle connection.
  auto pc = pool->Dial();
  pool->open = 1;
  pool->opened = 1;
  pool->idle.push_back(std::move(pc));
  return pool;
}

}  // namespace

}  // namespace detail

std::shared_ptr<detail::Lease> DB::Acquire() const {
  if (!pool_) throw ErrClosed;
  detail::CheckScoped(scope_ != nullptr);
  if (tx_) {
    if (tx_->done || !tx_->lease) throw ErrTxDone;
    CheckContext();
    if (tx_->lease->busy) throw ErrConnBusy;
    if (tx_->pending) {
      sched::BeforeWait();
      auto& lease = *tx_->lease;
      if (!lease.lane) lease.lane = detail::LaneHold(pool_->lane, Context(), pool_->lane_timeout, true);
      auto& open = pool_->lane->open;
      if (open.group && open.pool == pool_) {
        // Carries on in the transaction its predecessors left open, on their
        // connection; its own goes back.
        std::swap(lease.pc, open.conn);
        lease.group = std::move(open.group);
        detail::Lease back(std::move(open.pool), std::move(open.conn));
        open = {};
        tx_->joined = true;
        lease.conn().ExecDirect("SAVEPOINT ks_group");
      } else {
        pool_->lane->CloseGroup();
        lease.conn().Begin(*tx_->pending);
        if (pool_->group_window > std::chrono::milliseconds::zero()) {
          lease.group = std::make_shared<detail::CommitGroup>();
        }
      }
      tx_->pending.reset();
    }
    return tx_->lease;
  }
  CheckContext();
  auto& p = *pool_;
  if (scope_) {
    if (auto pc = scope_->Take(p)) {
      // One past its lifetime is retired when the scope gives it back. Put
      // closes one of a pool closed meanwhile, and the path below says so.
      if (!p.closed.load()) return std::make_shared<detail::Lease>(pool_, std::move(pc), scope_);
      p.Put(std::move(pc));
    }
  }
  std::unique_lock lk(p.mu);
  while (true) {
    if (p.closed) throw ErrClosed;
    if (ctx_) {
      if (auto err = ctx_->Err()) throw err;
    }
    std::unique_ptr<detail::PooledConn> pc;
    bool dial = false;
    if (!p.waiters.empty() || (p.idle.empty() && p.max_open > 0 && p.open >= p.max_open)) {
      sched::BeforeWait();
      // Behind those who came first.
      p.waits++;
      auto w = std::make_shared<detail::PoolState::Waiter>();
      p.waiters.push_back(w);
      uint64_t watch = 0;
      if (ctx_) {
        // Woken by the context ending too. The callback takes the pool's
        // lock, so it is registered without it.
        std::weak_ptr<detail::PoolState> weak = pool_;
        lk.unlock();
        watch = ctx_->Watch([weak, w] {
          if (auto pool = weak.lock()) {
            std::lock_guard wake(pool->mu);
            w->cv.notify_all();
          }
        });
        lk.lock();
      }
      if (p.waiters.size() <= detail::PoolState::kLookingWaiters) {
        lk.unlock();
        const auto until = std::chrono::steady_clock::now() + detail::PoolState::kLookFor;
        while (!w->served.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) sched::Relax();
        lk.lock();
      }
      auto ready = [&] { return w->conn || w->dial || p.closed || (ctx_ && ctx_->Done()); };
      if (!ready()) {
        sched::Blocking waiting;
        w->cv.wait(lk, ready);
      }
      pc = std::move(w->conn);
      dial = w->dial;
      if (!pc && !dial) {
        for (auto it = p.waiters.begin(); it != p.waiters.end(); ++it) {
          if (*it == w) {
            p.waiters.erase(it);
            break;
          }
        }
      }
      if (ctx_) {
        lk.unlock();
        ctx_->Unwatch(watch);
        lk.lock();
      }
      if (!pc && !dial) continue;  // closed, or the context ended: said at the top
    } else if (!p.idle.empty()) {
      pc = std::move(p.idle.back());
      p.idle.pop_back();
    } else {
      sched::BeforeWait();
      p.open++;
      dial = true;
    }
    lk.unlock();
    if (pc) {
      auto now = p.Now();
      bool expired = p.lifetime.count() > 0 && now - pc->created >= p.lifetime;
      bool probe = now - pc->returned >= detail::kProbeAfterIdle;
      if (!expired && pc->conn->Healthy(probe)) return std::make_shared<detail::Lease>(pool_, std::move(pc), scope_);
      // Its place in the limit is taken over by a new connection.
      pc.reset();
      dial = true;
    }
    try {
      pc = p.Dial();
    } catch (...) {
      // Clean-up after a failure, whatever it is: the place goes back.
      lk.lock();
      p.FreePlaceLocked();
      throw;
    }
    lk.lock();
    p.opened++;
    lk.unlock();
    return std::make_shared<detail::Lease>(pool_, std::move(pc), scope_);
  }
}

void DB::SetMaxOpenConns(int n) const {
  if (!pool_) throw ErrClosed;
  std::vector<std::unique_ptr<detail::PooledConn>> drop;
  {
    std::lock_guard lk(pool_->mu);
    pool_->max_open = n;
    if (n > 0 && pool_->max_idle > n) pool_->max_idle = n;
    while (static_cast<int>(pool_->idle.size()) > std::max(pool_->max_idle, 0)) {
      drop.push_back(std::move(pool_->idle.front()));
      pool_->idle.pop_front();
      pool_->open--;
    }
    pool_->GrantPlacesLocked();
  }
}

void DB::SetMaxIdleConns(int n) const {
  if (!pool_) throw ErrClosed;
  std::vector<std::unique_ptr<detail::PooledConn>> drop;
  {
    std::lock_guard lk(pool_->mu);
    if (n < 0) n = 0;
    if (pool_->max_open > 0 && n > pool_->max_open) n = pool_->max_open;
    pool_->max_idle = n;
    while (static_cast<int>(pool_->idle.size()) > n) {
      drop.push_back(std::move(pool_->idle.front()));
      pool_->idle.pop_front();
      pool_->open--;
    }
  }
}

void DB::SetConnMaxLifetime(std::chrono::nanoseconds d) const {
  if (!pool_) throw ErrClosed;
  std::lock_guard lk(pool_->mu);
  pool_->lifetime = d.count() > 0 ? d : std::chrono::nanoseconds(0);
}

DB::Stats DB::PoolStats() const {
  Stats s;
  if (!pool_) return s;
  std::lock_guard lk(pool_->mu);
  s.open = pool_->open;
  s.idle = static_cast<int>(pool_->idle.size());
  s.opened = pool_->opened;
  s.waits = pool_->waits;
  s.waiting = static_cast<int>(pool_->waiters.size());
  if (pool_->lane) s.writers_waiting = pool_->lane->Waiting();
  {
    std::lock_guard readings(pool_->readings_mu);
    s.readers_waiting = pool_->readers_waiting;
  }
  if (pool_->checkpointer) {
    s.checkpoints = pool_->checkpointer->Runs();
    s.checkpoint_pending = pool_->checkpointer->Pending();
  }
  return s;
}

ConnectionScope::ConnectionScope(const context::Context& ctx) {
  if (const auto* outer = ctx.Value<detail::ScopeKey>(); outer && *outer) {
    // Nested only in a scope still alive: one that ended gave its
    // connection back for good.
    int depth = (*outer)->depth.load();
    while (depth > 0 && !(*outer)->depth.compare_exchange_weak(depth, depth + 1)) {
    }
    if (depth > 0) state_ = *outer;
  }
  if (state_) {
    ctx_ = ctx;
  } else {
    state_ = std::make_shared<detail::ScopeState>(detail::scopes_begun.fetch_add(1) + 1);
    ctx_ = context::WithValue<detail::ScopeKey>(ctx, state_);
  }
#ifndef NDEBUG
  detail::scopes_here++;
#endif
}

ConnectionScope::~ConnectionScope() {
#ifndef NDEBUG
  detail::scopes_here--;
#endif
  if (--state_->depth == 0) {
    state_->ended.store(true);
    state_->GiveBack();
  }
}

namespace {

detail::ScopeState* ScopeOf(const context::Context& ctx) {
  const auto* state = ctx.Value<detail::ScopeKey>();
  if (!state || !*state || (*state)->ended.load()) return nullptr;
  return state->get();
}

}  // namespace

void ConnectionScope::LendConnection(const context::Context& ctx) {
  if (auto* state = ScopeOf(ctx)) state->GiveBack();
}

TableSet ConnectionScope::TablesRead(const context::Context& ctx) {
  auto* state = ScopeOf(ctx);
  return state ? state->reads.Tables() : kEveryTable;
}

bool ConnectionScope::ReadUncounted(const context::Context& ctx) {
  auto* state = ScopeOf(ctx);
  return state && state->reads.uncounted.load(std::memory_order_relaxed);
}

detail::ScopeState* DB::LiveScope() const {
  return scope_ && !scope_->ended.load(std::memory_order_relaxed) ? scope_.get() : nullptr;
}

uint64_t DB::ScopeNumber() const {
  auto* state = LiveScope();
  return state ? state->number : 0;
}

detail::ReadTally* DB::Tally() const { return scope_ ? &scope_->reads : nullptr; }

void DB::Close() const {
  if (!pool_) return;
  std::deque<std::unique_ptr<detail::PooledConn>> drop;
  {
    std::lock_guard lk(pool_->mu);
    pool_->closed = true;
    drop.swap(pool_->idle);
    pool_->open -= static_cast<int>(drop.size());
    for (auto& w : pool_->waiters) w->cv.notify_all();
  }
}

// ---- opening ----

namespace detail {
DB OpenPool(Dialect dialect, Connector connect, PoolOptions options) {
  return MakeDB(Start(dialect, std::move(connect), std::move(options)));
}
}  // namespace detail

DB OpenSQLite(const SQLiteOptions& options, PoolOptions pool) {
  auto secret = pool.secret;
  // Every connection of an in-memory database is a database of its own.
  const bool file = !options.path.empty() && options.path != ":memory:";
  std::shared_ptr<detail::Checkpointer> checkpointer;
  if (file && options.write_ahead_log) checkpointer = std::make_shared<detail::Checkpointer>(options);
  auto state = detail::Start(Dialect::kSQLite, detail::SQLiteConnector(options, secret, checkpointer), std::move(pool));
  if (checkpointer) state->changes = checkpointer->Changes();
  state->checkpointer = std::move(checkpointer);
  if (file) {
    state->lane = detail::WriterLane::ForFile(options.path);
    state->lane_timeout = options.busy_timeout;
    state->group_window = options.group_window;
  }
  return detail::MakeDB(std::move(state));
}

DB OpenMySQL(const MySQLOptions& options, PoolOptions pool) {
  if (pool.secret.empty()) pool.secret = options.password;
  auto secret = pool.secret;
  return detail::MakeDB(detail::Start(Dialect::kMySQL, detail::MySQLConnector(options, secret), std::move(pool)));
}

DB OpenPostgres(const PostgresOptions& options, PoolOptions pool) {
  if (pool.secret.empty()) {
    for (auto& [k, v] : options.params)
      if (k == "password") pool.secret = v;
  }
  auto secret = pool.secret;
  return detail::MakeDB(detail::Start(Dialect::kPostgres, detail::PostgresConnector(options, secret), std::move(pool)));
}

}  // namespace kestrune::platform::sql
