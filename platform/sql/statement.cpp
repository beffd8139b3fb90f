// Running statements: Exec, Query and their rows, each under the watch that
// stops it on the server once its context ends.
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

// A statement that only reads (one that begins with SELECT).
bool IsRead(std::string_view q) { return FirstWordIn(q, {"SELECT"}); }

}  // namespace

bool IsSchemaChange(std::string_view q) { return FirstWordIn(q, {"CREATE", "ALTER", "DROP", "TRUNCATE", "RENAME"}); }

namespace {

// Statement text and flat arguments, reused per thread: a scratch buffer,
// holding nothing between statements (no request state), per thread so
// that a statement costs no allocation once the thread's buffer has grown.
struct Scratch {
  std::string query;
  std::vector<const Value*> args;
};
thread_local Scratch scratch;

}  // namespace

void SyncStatements(Lease& lease) {
  uint64_t gen = lease.pool->schema_generation.load();
  if (lease.pc->generation == gen) return;
  lease.pc->kept.clear();
  lease.pc->kept_bytes = 0;
  if (lease.conn().ResetStatements()) lease.pc->generation = gen;
}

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
    // A destructor: a failure to close ends with the rows.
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
    // Clean-up after a failure, whatever it is: the connection goes back.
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

namespace {

// Points the connection's tally at the reads' destination while a statement
// starts on it.
class TallyInto {
 public:
  TallyInto(detail::DriverConn& conn, detail::ReadTally* tally) : conn_(conn) { conn_.tally = tally; }
  ~TallyInto() { conn_.tally = nullptr; }
  TallyInto(const TallyInto&) = delete;
  TallyInto& operator=(const TallyInto&) = delete;

 private:
  detail::DriverConn& conn_;
};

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
  NoteServerReads(query, Tally());
  SyncStatements(*lease);
  TakeLaneFor(*lease, s.query);
  detail::CountWrite counted(*pool_, !tx_);
  StatementWatch watch(WatchedContext(), lease->conn(), pool_->dialect);
  TallyInto tally(lease->conn(), Tally());
  Result r = watch.Run([&] { return lease->conn().Exec(s.query, s.args); });
  if (detail::IsSchemaChange(s.query)) pool_->schema_generation++;
  return r;
}

Rows DB::Query(std::string_view query, std::initializer_list<Value> args) const {
  return Query(query, std::span<const Value>(args.begin(), args.size()));
}

Rows DB::Query(std::string_view query, std::span<const Value> args) const { return QueryOn(Acquire(), query, args); }

Rows DB::QueryOn(std::shared_ptr<detail::Lease> lease, std::string_view query, std::span<const Value> args,
                 detail::ReadTally* gather) const {
  auto& s = detail::scratch;
  Rebind(pool_->dialect, query, args, s.query, s.args);
  detail::ReadTally* tally = gather ? gather : Tally();
  NoteServerReads(query, tally);
  SyncStatements(*lease);
  TakeLaneFor(*lease, s.query);
  std::unique_ptr<detail::Cursor> cursor;
  {
    // An INSERT ... RETURNING, say.
    detail::CountWrite counted(*pool_, !tx_ && !detail::IsRead(s.query));
    // Over before the connection can go back: a context ending later must
    // not send a cancel to a connection the pool has closed or handed on.
    StatementWatch watch(WatchedContext(), lease->conn(), pool_->dialect);
    TallyInto into(lease->conn(), tally);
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
  NoteServerReads(query, Tally());
  SyncStatements(*lease);
  StatementWatch watch(WatchedContext(), lease->conn(), pool_->dialect);
  TallyInto tally(lease->conn(), Tally());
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

}  // namespace kestrune::platform::sql
