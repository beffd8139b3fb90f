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
#include "platform/text/text.h"

namespace kestrune::platform::sql {

namespace detail {

namespace {

// A statement on a database server waits for the server's answer, which
// lets the thread's processor go to other work meanwhile; SQLite's run on
// the calling thread, all but its commits, which wait for the disk.
bool Remote(Dialect d) { return d != Dialect::kSQLite; }

class ServerWait {
 public:
  explicit ServerWait(bool waits) {
    if (waits) wait_.emplace();
  }
  explicit ServerWait(Dialect d) : ServerWait(Remote(d)) {}

 private:
  std::optional<sched::Blocking> wait_;
};

}  // namespace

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
  // The opening's own statements are no reads of the caller's.
  struct Untallied {
    ReadTally outer = std::exchange(tl_reads, ReadTally{});
    ~Untallied() { tl_reads = outer; }
  } untallied;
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

namespace {

// What the ConnectionScopes of this thread keep.
struct ScopeSlot {
  int depth = 0;
  uint64_t scope = 0;  // the outermost scope's number while one is alive
  std::shared_ptr<PoolState> pool;
  std::unique_ptr<PooledConn> pc;

  bool Keeps(const PoolState& p) const {
    return depth > 0 && !pc && p.max_open.load(std::memory_order_relaxed) <= 0 && !p.closed.load();
  }
  std::unique_ptr<PooledConn> Take(const std::shared_ptr<PoolState>& p) {
    if (!pc || pool != p) return nullptr;
    pool.reset();
    return std::move(pc);
  }
  void GiveBack() {
    if (!pc) return;
    std::shared_ptr<PoolState> p = std::move(pool);
    p->Put(std::move(pc));
  }
};
thread_local ScopeSlot tl_slot;
}  // namespace

thread_local ReadTally tl_reads;

namespace {

// Numbers the outermost scopes of every thread, so that a connection's
// look at the data version is known as one of its scope wherever it goes.
std::atomic<uint64_t> scopes_begun{0};

}  // namespace

Lease::~Lease() {
  if (!pc) return;
  // A connection goes back only outside a transaction.
  bool reusable = true;
  try {
    if (pc->conn->InTransaction()) pc->conn->Rollback();
    reusable = !pc->conn->InTransaction();
  } catch (...) {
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
  if (tl_slot.Keeps(*pool)) {
    tl_slot.pool = pool;
    tl_slot.pc = std::move(pc);
    return;
  }
  pool->Put(std::move(pc));
}

namespace {

// The statement's first word, past spaces, comments and opening brackets.
std::string_view FirstWord(std::string_view q) {
  size_t i = 0;
  while (i < q.size()) {
    unsigned char c = static_cast<unsigned char>(q[i]);
    if (std::isspace(c) || c == '(') {
      i++;
    } else if (q.substr(i, 2) == "--") {
      size_t e = q.find('\n', i);
      i = e == std::string_view::npos ? q.size() : e + 1;
    } else if (q.substr(i, 2) == "/*") {
      size_t e = q.find("*/", i + 2);
      i = e == std::string_view::npos ? q.size() : e + 2;
    } else {
      break;
    }
  }
  size_t j = i;
  while (j < q.size() && std::isalpha(static_cast<unsigned char>(q[j]))) j++;
  return q.substr(i, j - i);
}

// Whether the statement's first word is one of words, in any case.
bool FirstWordIn(std::string_view q, std::initializer_list<std::string_view> words) {
  const std::string_view word = FirstWord(q);
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text::EqualFold(word, w); });
}

// A change of rows only, which a transaction can hold.
bool IsDataChange(std::string_view q) { return FirstWordIn(q, {"INSERT", "UPDATE", "DELETE", "REPLACE"}); }

}  // namespace

bool IsSchemaChange(std::string_view q) { return FirstWordIn(q, {"CREATE", "ALTER", "DROP", "TRUNCATE", "RENAME"}); }

DB MakeDB(std::shared_ptr<PoolState> pool) {
  DB db;
  db.pool_ = std::move(pool);
  return db;
}

namespace {

std::shared_ptr<PoolState> Start(Dialect dialect, Connector connect, PoolOptions options) {
  auto pool = std::make_shared<PoolState>();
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

// Statement text and flat arguments, reused per thread.
struct Scratch {
  std::string query;
  std::vector<const Value*> args;
};
thread_local Scratch scratch;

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

// ---- Rows and Row ----

Rows::Rows(std::shared_ptr<detail::Lease> lease, std::unique_ptr<detail::Cursor> cursor, bool streaming)
    : lease_(std::move(lease)), cursor_(std::move(cursor)), streaming_(streaming) {
  columns_ = cursor_->Columns();
}

Rows::Rows(Rows&& o) noexcept = default;

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    Close();
    lease_ = std::move(o.lease_);
    cursor_ = std::move(o.cursor_);
    columns_ = std::move(o.columns_);
    values_ = std::move(o.values_);
    streaming_ = o.streaming_;
  }
  return *this;
}

Rows::~Rows() {
  try {
    Close();
  } catch (...) {
  }
}

const std::vector<Column>& Rows::Columns() const {
  static const std::vector<Column> none;
  return columns_ ? *columns_ : none;
}

bool Rows::Next() {
  if (!cursor_) return false;
  bool more = false;
  try {
    detail::ServerWait wait(streaming_ && detail::Remote(lease_->pool->dialect));
    more = cursor_->Next(values_);
  } catch (...) {
    Close();
    throw;
  }
  if (!more) Close();
  return more;
}

const Value& Rows::Get(std::string_view column) const {
  const auto& cols = Columns();
  for (size_t i = 0; i < cols.size(); i++) {
    if (cols[i].name == column) return values_.at(i);
  }
  throw errors::New("sql: no column named \"" + std::string(column) + "\"");
}

void Rows::ScanCheck(size_t n) const {
  if (n != values_.size()) {
    throw errors::New("sql: expected " + std::to_string(values_.size()) + " destination arguments in Scan, not " +
                      std::to_string(n));
  }
}

void Rows::Close() {
  if (cursor_) {
    cursor_->Close();
    cursor_.reset();
  }
  if (lease_) {
    if (streaming_) lease_->busy = false;
    lease_.reset();
  }
}

Row::Row(std::shared_ptr<const std::vector<Column>> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

const Value& Row::Get(std::string_view column) const {
  for (size_t i = 0; i < columns_->size(); i++) {
    if ((*columns_)[i].name == column) return values_.at(i);
  }
  throw errors::New("sql: no column named \"" + std::string(column) + "\"");
}

void Row::ScanCheck(size_t n) const {
  if (n != values_.size()) {
    throw errors::New("sql: expected " + std::to_string(values_.size()) + " destination arguments in Scan, not " +
                      std::to_string(n));
  }
}

// ---- DB ----

DB::DB() = default;

Dialect DB::dialect() const {
  if (!pool_) throw ErrClosed;
  return pool_->dialect;
}

bool DB::KeepsAnswers() const { return pool_ && pool_->dialect == Dialect::kSQLite; }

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
    } catch (...) {
    }
    tx_->lease.reset();
  }
  throw err;
}

std::shared_ptr<detail::Lease> DB::Acquire() const {
  if (!pool_) throw ErrClosed;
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
  if (auto pc = detail::tl_slot.Take(pool_)) {
    // One past its lifetime is retired when the scope gives it back. Put
    // closes one of a pool closed meanwhile, and the path below says so.
    if (!p.closed.load()) return std::make_shared<detail::Lease>(pool_, std::move(pc));
    p.Put(std::move(pc));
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
      if (!expired && pc->conn->Healthy(probe)) return std::make_shared<detail::Lease>(pool_, std::move(pc));
      // Its place in the limit is taken over by a new connection.
      pc.reset();
      dial = true;
    }
    try {
      pc = p.Dial();
    } catch (...) {
      lk.lock();
      p.FreePlaceLocked();
      throw;
    }
    lk.lock();
    p.opened++;
    lk.unlock();
    return std::make_shared<detail::Lease>(pool_, std::move(pc));
  }
}

namespace {

// While a statement runs under a context, the end of the context (its
// deadline, the client leaving) stops the statement on the server, and the
// statement's failure is reported as the context's error.
//
// A cancel reaches the server on a path of its own (a cancel request, a
// second session, a flag of the library), so it can arrive before the
// statement does and stop nothing; the statement would then run on, maybe
// waiting for a lock for ever. A context already done therefore sends no
// statement, and once the context ends the cancel is repeated, with a
// growing pause, until the statement has returned.
class StatementWatch {
 public:
  // The first repetition comes soon (the usual case is a cancel that was
  // just too early); later ones space out so a server slow to answer a
  // cancel is not flooded with them.
  static constexpr std::chrono::milliseconds kFirstRepeat{2};
  static constexpr std::chrono::milliseconds kMaxRepeat{200};

  // dialect: whether the statement goes to a database server, whose answer
  // it waits for (see ServerWait).
  StatementWatch(const context::Context* ctx, detail::DriverConn& conn, Dialect dialect)
      : ctx_(ctx), dialect_(dialect) {
    if (!ctx_) return;
    state_ = std::make_shared<State>();
    state_->conn = &conn;
    id_ = ctx_->Watch([st = state_] {
      // The interruption may connect to the server (a cancel request, a
      // second session): it runs off the thread that ended the context,
      // which may be serving connections.
      std::thread([st] { Interrupt(*st); }).detach();
    });
  }
  ~StatementWatch() {
    if (!state_) return;
    ctx_->Unwatch(id_);
    std::lock_guard lock(state_->mu);  // waits for an interruption under way
    state_->conn = nullptr;
    state_->cv.notify_all();
  }
  StatementWatch(const StatementWatch&) = delete;
  StatementWatch& operator=(const StatementWatch&) = delete;

  // Runs fn, unless the context has already ended; a failure after the
  // context ended is the context's error, joined with what the database
  // said.
  template <typename F>
  auto Run(F&& fn) -> decltype(fn()) {
    sched::BeforeWait();
    if (state_) {
      std::unique_lock lock(state_->mu);
      // Checked under the lock the interruptions take: either the context
      // is seen done here and nothing is sent, or the interruptions that
      // follow its end find the statement marked as sent.
      if (auto done = ctx_->Err()) {
        lock.unlock();
        throw done;
      }
      state_->sent = true;
      state_->cv.notify_all();
    }
    try {
      detail::ServerWait wait(dialect_);
      return fn();
    } catch (const errors::Error& e) {
      if (ctx_) {
        if (auto done = ctx_->Err()) throw errors::Join({done, e});
      }
      throw;
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    detail::DriverConn* conn = nullptr;  // null once the statement has returned
    bool sent = false;                   // the statement is on its way to the server
  };

  static void Interrupt(State& st) {
    std::unique_lock lock(st.mu);
    // A statement refused before sending needs no cancel, and a cancel of
    // an idle connection could stop the next statement that runs on it.
    st.cv.wait(lock, [&] { return st.sent || !st.conn; });
    auto pause = kFirstRepeat;
    while (st.conn) {
      st.conn->Interrupt();
      if (st.cv.wait_for(lock, pause, [&] { return !st.conn; })) break;
      pause = std::min(pause * 2, kMaxRepeat);
    }
  }

  const context::Context* ctx_;
  Dialect dialect_;
  std::shared_ptr<State> state_;
  uint64_t id_ = 0;
};

// Drops statements prepared before a schema change made on another connection.
void SyncStatements(detail::Lease& lease) {
  uint64_t gen = lease.pool->schema_generation.load();
  if (lease.pc->generation == gen) return;
  lease.pc->kept.clear();
  lease.pc->kept_bytes = 0;
  if (lease.conn().ResetStatements()) lease.pc->generation = gen;
}

}  // namespace

Result DB::Exec(std::string_view query, std::initializer_list<Value> args) const {
  return Exec(query, std::span<const Value>(args.begin(), args.size()));
}

// A statement of its own (outside a transaction) that writes takes the
// writer lane where the pool has one, for as long as it holds the lease.
void DB::TakeLaneFor(detail::Lease& lease, std::string_view query) const {
  if (tx_ || !pool_->lane || lease.lane || !lease.conn().Writes(query)) return;
  lease.lane = detail::LaneHold(pool_->lane, Context(), pool_->lane_timeout);
}

Result DB::Exec(std::string_view query, std::span<const Value> args) const {
  if (!tx_ && pool_ && pool_->lane && detail::IsDataChange(query)) {
    // In a transaction of its own, which may share its commit with others
    // (see CommitGroup).
    Result r;
    Transaction([&](const DB& tx) { r = tx.Exec(query, args); });
    return r;
  }
  auto lease = Acquire();
  auto& s = detail::scratch;
  Rebind(pool_->dialect, query, args, s.query, s.args);
  NoteServerReads();
  SyncStatements(*lease);
  TakeLaneFor(*lease, s.query);
  StatementWatch watch(WatchedContext(), lease->conn(), pool_->dialect);
  Result r = watch.Run([&] { return lease->conn().Exec(s.query, s.args); });
  if (detail::IsSchemaChange(s.query)) pool_->schema_generation++;
  return r;
}

Rows DB::Query(std::string_view query, std::initializer_list<Value> args) const {
  return Query(query, std::span<const Value>(args.begin(), args.size()));
}

Rows DB::Query(std::string_view query, std::span<const Value> args) const { return QueryOn(Acquire(), query, args); }

Rows DB::QueryOn(std::shared_ptr<detail::Lease> lease, std::string_view query, std::span<const Value> args) const {
  auto& s = detail::scratch;
  Rebind(pool_->dialect, query, args, s.query, s.args);
  NoteServerReads();
  SyncStatements(*lease);
  TakeLaneFor(*lease, s.query);
  std::unique_ptr<detail::Cursor> cursor;
  {
    // Over before the connection can go back: a context ending later must
    // not send a cancel to a connection the pool has closed or handed on.
    StatementWatch watch(WatchedContext(), lease->conn(), pool_->dialect);
    cursor = watch.Run([&] { return lease->conn().Query(s.query, s.args, false, tx_ == nullptr); });
  }
  // Given back before the caller reads the rows, which under load would
  // otherwise keep others waiting for the connection meanwhile.
  if (!tx_ && cursor->Standalone()) lease.reset();
  return Rows(std::move(lease), std::move(cursor), false);
}

Rows DB::QueryStream(std::string_view query, std::span<const Value> args) const {
  auto lease = Acquire();
  auto& s = detail::scratch;
  Rebind(pool_->dialect, query, args, s.query, s.args);
  NoteServerReads();
  SyncStatements(*lease);
  StatementWatch watch(WatchedContext(), lease->conn(), pool_->dialect);
  auto cursor = watch.Run([&] { return lease->conn().Query(s.query, s.args, true, true); });
  lease->busy = true;
  return Rows(std::move(lease), std::move(cursor), true);
}

std::optional<Row> DB::QueryRow(std::string_view query, std::initializer_list<Value> args) const {
  return QueryRow(query, std::span<const Value>(args.begin(), args.size()));
}

std::optional<Row> DB::QueryRow(std::string_view query, std::span<const Value> args) const {
  Rows rows = Query(query, args);
  if (!rows.Next()) return std::nullopt;
  Row row(rows.columns_, std::move(rows.values_));
  rows.Close();
  return row;
}

namespace {

// The statement and its arguments as one key; none for a list argument.
std::optional<std::string> KeptKey(std::string_view query, std::span<const Value> args) {
  std::string key(query);
  for (const auto& a : args) {
    if (a.kind() == Value::Kind::kList) return std::nullopt;
    key += '\0';
    key += static_cast<char>('0' + static_cast<int>(a.kind()));
    if (a.kind() != Value::Kind::kNull) key += detail::ToString(a);
  }
  return key;
}

// About what a kept answer holds in memory.
size_t KeptBytes(const KeptRows& answer) {
  size_t bytes = sizeof(KeptRows);
  for (const auto& row : answer.rows) {
    bytes += sizeof(row) + row.size() * sizeof(Value);
    for (const auto& v : row) {
      if (v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kBytes) bytes += v.str().capacity();
    }
  }
  return bytes;
}

// Tallies the tables read while it lives on their own (a kept answer's),
// and adds them to the thread's open tally after.
class GatherReads {
 public:
  GatherReads() : outer_(std::exchange(detail::tl_reads, detail::ReadTally{.open = true})) {}
  ~GatherReads() {
    const detail::ReadTally inner = std::exchange(detail::tl_reads, outer_);
    if (inner.file || inner.tables) detail::NoteReads(inner.file, inner.tables);
  }
  GatherReads(const GatherReads&) = delete;
  GatherReads& operator=(const GatherReads&) = delete;
  TableSet Tables() const { return detail::tl_reads.tables; }

 private:
  detail::ReadTally outer_;
};

// Keeps an answer on the connection in place of what its key held, within
// the connection's bounds.
void KeepOnConnection(detail::PooledConn& pc, std::string key, detail::PooledConn::Kept kept) {
  kept.bytes = key.size() + kept.version.size() + KeptBytes(*kept.answer);
  if (auto it = pc.kept.find(key); it != pc.kept.end()) {
    pc.kept_bytes -= it->second.bytes;
    pc.kept.erase(it);
  }
  if (kept.bytes > detail::PooledConn::kMaxKeptBytes) return;
  if (pc.kept.size() >= detail::PooledConn::kMaxKept ||
      pc.kept_bytes + kept.bytes > detail::PooledConn::kMaxKeptBytes) {
    pc.kept.clear();
    pc.kept_bytes = 0;
  }
  pc.kept_bytes += kept.bytes;
  pc.kept.emplace(std::move(key), std::move(kept));
}

}  // namespace

std::shared_ptr<KeptRows> DB::ReadAnswer(Rows& rows, bool first_only) {
  auto answer = std::make_shared<KeptRows>();
  while (rows.Next()) {
    if (!answer->columns) answer->columns = rows.columns_;
    answer->rows.push_back(std::move(rows.values_));
    if (first_only) break;
  }
  rows.Close();
  return answer;
}

std::optional<ChangeStamp> DB::Stamp() const {
  if (!pool_ || tx_ || pool_->dialect != Dialect::kSQLite) return std::nullopt;
  auto lease = Acquire();
  // Within a scope the stamp of its look serves, as its version does.
  if (!ScopeVersion(*lease) && !LookVersion(*lease)) return std::nullopt;
  return lease->pc->looked.stamp;
}

std::optional<std::string> DB::LookVersion(detail::Lease& lease) const {
  auto& pool = *pool_;
  auto& looked = lease.pc->looked;
  // Counted before the look: a commit after the count makes the next call
  // look again, even if this look saw it already.
  const uint64_t commits = lease.conn().Commits();
  // So is the stamp. A commit after this read shows on every connection as
  // a changed version at its next look, and the first such look anywhere
  // raises the count past it; a commit before it, on this connection since
  // its last look, shows now.
  const uint64_t before = pool.stamp.load();
  std::optional<std::string> version = lease.conn().DataVersion();
  if (!version) return std::nullopt;
  ChangeStamp stamp{before, false};
  if (lease.conn().SharedVersion(*version)) {
    // One state of the database, one stamp on every connection, so that
    // answers kept under it serve every connection until the next commit.
    // A look that read an older state after a newer one was found only
    // moves the stamp once more.
    std::lock_guard lk(pool.look_mu);
    pool.shared_looks.store(true);
    if (*version != pool.shared_version && StateBefore(*version, pool.shared_version)) {
      // Read before a look that read a later state took the lock: what
      // this caller reads next is of that state or a later one too.
      stamp = ChangeStamp{pool.shared_stamp, false};
    } else if (*version != pool.shared_version) {
      std::optional<TableSet> tables = ChangedTables(pool.shared_version, *version);
      pool.shared_version = *version;
      pool.shared_stamp = pool.stamp.fetch_add(1) + 1;
      pool.MovedBy(tables.value_or(kEveryTable), pool.shared_stamp);
      stamp = ChangeStamp{pool.shared_stamp, true};
    } else {
      stamp = ChangeStamp{pool.shared_stamp, false};
    }
  } else if (*version != looked.version || pool.shared_looks.load()) {
    stamp = ChangeStamp{pool.stamp.fetch_add(1) + 1, true};
    pool.MovedBy(kEveryTable, stamp.value);
  }
  looked = {detail::tl_slot.scope, commits, *version, stamp};
  return version;
}

std::optional<TableSet> DB::ChangedTables(const std::string& from, const std::string& to) const {
  auto* changes = pool_->changes.get();
  if (!changes || from.empty()) return std::nullopt;
  // The state of a commit of this process may show before the commit is
  // recorded, for the few microseconds after SQLite writes the log
  // index's header and before it calls the hook.
  constexpr auto kRecordWithin = std::chrono::microseconds(200);
  const auto until = std::chrono::steady_clock::now() + kRecordWithin;
  for (;;) {
    if (auto tables = changes->Between(from, to)) return tables;
    if (changes->in_flight.load() == 0 || std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::yield();
  }
}

bool DB::StateBefore(const std::string& earlier, const std::string& later) const {
  return pool_->changes && pool_->changes->Between(earlier, later).has_value();
}

void DB::NoteServerReads() const {
  // A server tells nothing of what a statement reads.
  if (pool_->dialect != Dialect::kSQLite) detail::NoteReads(nullptr, kEveryTable);
}

uint64_t DB::LastChange(TableSet tables) const {
  if (!pool_) return 0;
  return pool_->LastChange(tables);
}

std::optional<std::string> DB::ScopeVersion(detail::Lease& lease) const {
  // A signed-in request checks its session, account, role and grants, each
  // a kept answer, and each check would look at the data version again (a
  // statement that begins a read, or in write-ahead-log mode the log
  // index's header and the pool's look lock). Within one scope (one
  // request) the first look serves the others: what another process
  // commits meanwhile is as concurrent with the request as if it had come
  // a moment later, and is seen from the next request on. A commit of this
  // process, on any connection, is seen at once, so that a request reads
  // what it wrote itself.
  const auto& looked = lease.pc->looked;
  const uint64_t scope = detail::tl_slot.scope;
  if (scope == 0 || looked.scope != scope || looked.commits != lease.conn().Commits()) return std::nullopt;
  return looked.version;
}

std::shared_ptr<const KeptRows> DB::KeptAnswer(std::string_view query, std::span<const Value> args,
                                               bool first_only) const {
  // MySQL has no cheap version to keep answers under.
  if (!pool_ || tx_ || pool_->dialect == Dialect::kMySQL) return nullptr;
  auto key = KeptKey(query, args);
  if (!key) return nullptr;
  if (pool_->dialect == Dialect::kPostgres) {
    NoteServerReads();
    return first_only ? KeptShared(*key, query, args) : nullptr;
  }
  auto lease = Acquire();
  // After a schema change made through the pool the answers go with the
  // statements prepared before it.
  SyncStatements(*lease);
  auto& pc = *lease->pc;
  auto it = pc.kept.find(*key);
  auto& conn = lease->conn();
  std::optional<std::string> version = ScopeVersion(*lease);
  // Once the data was found changed the version and the rows are read in
  // one read transaction: one look at the shared log index instead of two,
  // where the look is a statement.
  const bool together = !version && it != pc.kept.end() && it->second.changed && !conn.SharedVersion(pc.looked.version);
  if (together) conn.Begin(TxOptions{.read_only = true});
  // Read before the statement: a commit in between makes the next call read
  // again instead of keeping an older answer.
  if (!version) version = LookVersion(*lease);
  if (!version) return nullptr;  // the lease ends the transaction
  if (conn.SharedVersion(*version)) {
    // The connection's copy of the pool's answer, while it holds.
    if (it != pc.kept.end() && it->second.stamp != 0 && pool_->LastChange(it->second.reads) <= it->second.stamp) {
      detail::NoteReads(pool_->changes.get(), it->second.reads);
      return it->second.answer;
    }
    return KeptForFile(std::move(lease), std::move(*key), query, args, first_only);
  }
  if (it != pc.kept.end() && it->second.version == *version) {
    it->second.changed = false;
    if (together) conn.Commit();
    // Every table: the connection's own versions tell no table apart.
    detail::NoteReads(nullptr, kEveryTable);
    return it->second.answer;
  }
  detail::PooledConn::Kept kept;
  Rows rows = QueryOn(lease, query, args);
  kept.version = std::move(*version);
  kept.answer = ReadAnswer(rows, first_only);
  if (together) conn.Commit();
  // An answer was kept, at another version.
  kept.changed = it != pc.kept.end();
  std::shared_ptr<const KeptRows> answer = kept.answer;
  KeepOnConnection(pc, std::move(*key), std::move(kept));
  return answer;
}

namespace {

// Sets done and wakes the waiters on cv once ctx is done. The callback
// takes the pool's readings_mu, so it is registered, and dropped, without
// that lock held; owner keeps cv alive for it. A waiter reads done under
// the lock, never ctx's error: reading that may end the context (its
// deadline just passed) and run the callback on the waiter's own thread.
uint64_t WakeWhenDone(const context::Context& ctx, const std::shared_ptr<detail::PoolState>& pool,
                      std::shared_ptr<void> owner, std::condition_variable& cv, std::shared_ptr<bool> done) {
  std::weak_ptr<detail::PoolState> weak = pool;
  return ctx.Watch([weak, owner = std::move(owner), &cv, done = std::move(done)] {
    if (auto p = weak.lock()) {
      std::lock_guard wake(p->readings_mu);
      *done = true;
      cv.notify_all();
    }
  });
}

}  // namespace

std::shared_ptr<const KeptRows> DB::KeptForFile(std::shared_ptr<detail::Lease> lease, std::string key,
                                                std::string_view query, std::span<const Value> args,
                                                bool first_only) const {
  auto& p = *pool_;
  const detail::FileChanges* file = p.changes.get();
  const uint64_t generation = p.schema_generation.load();
  const context::Context* ctx = Context();
  uint64_t watch = 0;
  // Declared before the lock, so that it ends after the lock is let go.
  struct Unwatch {
    const context::Context* ctx;
    uint64_t& watch;
    ~Unwatch() {
      if (watch) ctx->Unwatch(watch);
    }
  } unwatch{ctx, watch};
  std::unique_lock lk(p.readings_mu);
  // Forgets the answers nobody reads or waits for, once past the bounds.
  auto trim = [&](const std::shared_ptr<detail::FileKept>& keep) {
    if (p.file_kept.size() <= detail::PoolState::kMaxFileKept &&
        p.file_kept_bytes <= detail::PoolState::kMaxFileKeptBytes) {
      return;
    }
    for (auto i = p.file_kept.begin(); i != p.file_kept.end();) {
      const bool idle = i->second != keep && i->second.use_count() == 1 && i->second->reading == 0;
      if (idle) p.file_kept_bytes -= i->second->bytes;
      i = idle ? p.file_kept.erase(i) : std::next(i);
    }
  };
  auto [slot, made] = p.file_kept.try_emplace(key);
  if (made) slot->second = std::make_shared<detail::FileKept>();
  const std::shared_ptr<detail::FileKept> kept = slot->second;
  if (made) trim(kept);
  // An answer holds while none of the tables it read changed since the
  // look it was read after: commits that write other tables leave it be.
  auto current = [&] {
    return kept->answer && kept->generation == generation && p.LastChange(kept->reads) <= kept->stamp;
  };
  // The connection keeps what it found too, so that its next call takes no
  // lock while the answer holds: shared by every handler thread, the lock
  // cost a kept answer a sixth of its time.
  auto remember = [&] {
    std::shared_ptr<const KeptRows> answer = kept->answer;
    const uint64_t at = kept->stamp;
    const TableSet reads = kept->reads;
    lk.unlock();
    detail::NoteReads(file, reads);
    if (lease) KeepOnConnection(*lease->pc, key, detail::PooledConn::Kept{{}, answer, at, reads});
    return answer;
  };
  if (current()) return remember();
  // What follows waits, for another caller's reading or for a statement.
  sched::BeforeWait();
  bool watching = false;
  auto ended = std::make_shared<bool>(false);  // ctx, under readings_mu
  // A reading under way serves this caller when nothing the statement reads
  // changed since the reading began (every table, before the first answer).
  auto joins = [&] { return kept->reading != 0 && p.LastChange(kept->reads) <= kept->reading; };
  while (joins()) {
    if (lease) {
      // The connection serves others meanwhile: under load the waiters
      // would otherwise hold more connections than the pool keeps, and
      // each one opened anew reads the whole schema.
      lk.unlock();
      lease.reset();
      ConnectionScope::LendConnection();
      lk.lock();
      continue;
    }
    if (ctx && !watching) {
      watching = true;
      lk.unlock();
      watch = WakeWhenDone(*ctx, pool_, kept, kept->cv, ended);
      lk.lock();
      continue;
    }
    if (*ended) {
      lk.unlock();
      throw ctx->Err();
    }
    p.readers_waiting++;
    {
      sched::Blocking waiting;
      kept->cv.wait(lk);
    }
    p.readers_waiting--;
    if (current()) return remember();
  }
  // None serves this caller. Its reading is under the latest stamp known
  // (never older than its own look's), which what it reads follows, and
  // the callers after it wait for it, while one begun before a change
  // (under an older stamp) ends for its own waiters; the waiters of a
  // reading that failed read each for itself at once rather than one after
  // another.
  const uint64_t at = p.LastChange(kEveryTable);
  const bool mine = at > kept->reading;
  if (mine) kept->reading = at;
  lk.unlock();
  if (!lease) lease = Acquire();
  auto done = [&] {
    if (mine && kept->reading == at) kept->reading = 0;
    lk.unlock();
    if (mine) kept->cv.notify_all();
  };
  std::shared_ptr<KeptRows> answer;
  TableSet reads = kEveryTable;
  try {
    GatherReads gather;
    Rows rows = QueryOn(lease, query, args);
    answer = ReadAnswer(rows, first_only);
    reads = gather.Tables();
  } catch (...) {
    // Whoever waits reads again; none of them gets this caller's error.
    lk.lock();
    done();
    throw;
  }
  lk.lock();
  const size_t bytes = key.size() + KeptBytes(*answer);
  // A reading begun before another may end after it.
  if (bytes <= detail::PooledConn::kMaxKeptBytes && at >= kept->stamp) {
    p.file_kept_bytes = p.file_kept_bytes - kept->bytes + bytes;
    kept->answer = answer;
    kept->stamp = at;
    kept->reads = reads;
    kept->generation = generation;
    kept->bytes = bytes;
    trim(kept);
  }
  done();
  if (lease) KeepOnConnection(*lease->pc, std::move(key), detail::PooledConn::Kept{{}, answer, at, reads});
  return answer;
}

std::shared_ptr<const KeptRows> DB::KeptShared(const std::string& key, std::string_view query,
                                               std::span<const Value> args) const {
  // Every answer here comes from a reading begun after the call, its own or
  // another caller's.
  sched::BeforeWait();
  auto& p = *pool_;
  std::shared_ptr<detail::SharedReading> reading;
  bool ask_version = false;
  {
    std::lock_guard lk(p.readings_mu);
    auto& slot = p.readings[key];
    if (!slot) {
      if (p.readings.size() > detail::PoolState::kMaxReadings) {
        // Forget the readings nobody is in; the one just made stays.
        for (auto i = p.readings.begin(); i != p.readings.end();) {
          bool idle = i->second && i->second.use_count() == 1 && !i->second->running;
          i = idle ? p.readings.erase(i) : std::next(i);
        }
      }
      slot = std::make_shared<detail::SharedReading>();
    }
    reading = slot;
    // While writers keep writing the version would most likely be found
    // moved on: the caller waits for the next reading instead.
    ask_version = !reading->changed && !reading->version.empty();
  }
  if (ask_version) {
    std::optional<std::string> version;
    {
      auto lease = Acquire();
      detail::ServerWait wait(pool_->dialect);
      version = lease->conn().DataVersion();
    }
    if (!version) return nullptr;
    std::lock_guard lk(p.readings_mu);
    if (reading->version == *version) return reading->answer;
  }
  return ReadShared(reading, query, args);
}

std::shared_ptr<const KeptRows> DB::ReadShared(const std::shared_ptr<detail::SharedReading>& shared,
                                               std::string_view query, std::span<const Value> args) const {
  auto& p = *pool_;
  auto& reading = *shared;
  std::unique_lock lk(p.readings_mu);
  // The first reading to begin from now on: one begun already may have
  // taken its snapshot before a commit this caller has to see.
  const uint64_t wanted = reading.begun + 1;
  uint64_t watch = 0;
  bool watching = false;
  auto ended = std::make_shared<bool>(false);  // ctx, under readings_mu
  const context::Context* ctx = Context();
  auto unwatch = [&] {
    if (watch) ctx->Unwatch(watch);
  };
  for (;;) {
    if (reading.answered >= wanted) {
      std::shared_ptr<const KeptRows> answer = reading.answer;
      // One not kept goes once the callers of its reading have it.
      if (reading.version.empty() && reading.waiting == 0) reading.answer.reset();
      lk.unlock();
      unwatch();
      return answer;
    }
    if (!reading.running) {
      reading.running = true;
      const uint64_t mine = ++reading.begun;
      lk.unlock();
      unwatch();
      std::string version;
      auto answer = std::make_shared<KeptRows>();
      try {
        auto lease = Acquire();
        SyncStatements(*lease);
        Rows rows = QueryOn(lease, lease->conn().WithDataVersion(query), args);
        // Without a row there is no version to keep the answer under.
        if (rows.Next()) {
          version = rows.values_[0].As<std::string>();
          answer->columns = std::make_shared<std::vector<Column>>(rows.columns_->begin() + 1, rows.columns_->end());
          answer->rows.emplace_back(std::make_move_iterator(rows.values_.begin() + 1),
                                    std::make_move_iterator(rows.values_.end()));
        }
        rows.Close();
      } catch (...) {
        // Whoever waits reads again; none of them gets this caller's error.
        lk.lock();
        reading.running = false;
        lk.unlock();
        reading.cv.notify_all();
        throw;
      }
      lk.lock();
      reading.running = false;
      if (mine > reading.answered) {
        reading.answered = mine;
        reading.changed = !reading.version.empty() && reading.version != version;
        const size_t bytes = version.size() + KeptBytes(*answer);
        reading.answer = answer;
        reading.version = std::move(version);
        // An answer past the bound goes to the callers of its reading only.
        if (bytes > detail::PooledConn::kMaxKeptBytes) {
          reading.version.clear();
          reading.changed = false;
          if (reading.waiting == 0) reading.answer.reset();
        }
      }
      lk.unlock();
      reading.cv.notify_all();
      return answer;
    }
    if (ctx && !watching) {
      watching = true;
      lk.unlock();
      watch = WakeWhenDone(*ctx, pool_, shared, shared->cv, ended);
      lk.lock();
      continue;
    }
    if (*ended) {
      lk.unlock();
      unwatch();
      throw ctx->Err();
    }
    p.readers_waiting++;
    reading.waiting++;
    {
      sched::Blocking waiting;
      reading.cv.wait(lk);
    }
    reading.waiting--;
    p.readers_waiting--;
  }
}

std::optional<Row> DB::QueryRowUntilChanged(std::string_view query, std::span<const Value> args) const {
  auto answer = KeptAnswer(query, args, true);
  if (!answer) return QueryRow(query, args);
  if (answer->rows.empty()) return std::nullopt;
  return Row(answer->columns, answer->rows.front());
}

std::optional<Row> DB::QueryRowUntilChanged(std::string_view query, std::initializer_list<Value> args) const {
  return QueryRowUntilChanged(query, std::span<const Value>(args.begin(), args.size()));
}

std::shared_ptr<const KeptRows> DB::QueryUntilChanged(std::string_view query, std::initializer_list<Value> args) const {
  return QueryUntilChanged(query, std::span<const Value>(args.begin(), args.size()));
}

std::shared_ptr<const KeptRows> DB::QueryUntilChanged(std::string_view query, std::span<const Value> args) const {
  // A server's version would cost a round trip of its own, and only a
  // statement of one row reads it with the rows.
  if (pool_ && pool_->dialect == Dialect::kSQLite) {
    if (auto answer = KeptAnswer(query, args, false)) return answer;
  }
  Rows rows = Query(query, args);
  return ReadAnswer(rows, false);
}

Result DB::Insert(std::string_view query, std::initializer_list<Value> args, std::string_view id_column) const {
  return Insert(query, std::span<const Value>(args.begin(), args.size()), id_column);
}

Result DB::Insert(std::string_view query, std::span<const Value> args, std::string_view id_column) const {
  if (dialect() != Dialect::kPostgres) return Exec(query, args);
  std::string q(query);
  q += " RETURNING ";
  q += QuoteIdent(id_column);
  Rows rows = Query(q, args);
  Result r;
  while (rows.Next()) {
    if (r.rows_affected == 0) r.last_insert_id = rows[0].As<uint64_t>();
    r.rows_affected++;
  }
  return r;
}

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
    try {
      if (!tx.Done()) tx.Rollback();
    } catch (...) {
    }
    throw;
  }
  tx.Commit();
}

DB DB::WithContext(const context::Context& ctx) const {
  DB d = *this;
  d.ctx_ = ctx;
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

ConnectionScope::ConnectionScope() {
  if (detail::tl_slot.depth++ == 0) {
    detail::tl_slot.scope = detail::scopes_begun.fetch_add(1) + 1;
    detail::tl_reads = detail::ReadTally{.open = true};
  }
}

ConnectionScope::~ConnectionScope() {
  if (--detail::tl_slot.depth == 0) {
    detail::tl_slot.scope = 0;
    detail::tl_reads = {};
    detail::tl_slot.GiveBack();
  }
}

void ConnectionScope::LendConnection() { detail::tl_slot.GiveBack(); }

TableSet ConnectionScope::TablesRead() {
  const auto& t = detail::tl_reads;
  return t.open ? t.tables : kEveryTable;
}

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

// ---- Tx ----

Tx::Tx(DB db, std::string savepoint) : db_(std::move(db)), savepoint_(std::move(savepoint)) {}

Tx::Tx(Tx&& o) noexcept : db_(std::move(o.db_)), savepoint_(std::move(o.savepoint_)), done_(o.done_) { o.done_ = true; }

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (!done_) {
      try {
        Rollback();
      } catch (...) {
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
