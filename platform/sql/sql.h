#pragma once
// A thin layer over the SQLite, MySQL/MariaDB and PostgreSQL client
// libraries: one handle type for the pool and for a transaction, statements
// with "?" placeholders on every dialect (rewritten to $1, $2 ... for
// PostgreSQL; list arguments expanded), one value model, one error type.
//
//   sql::DB db = sql::OpenSQLite({.path = "data/kestrune.db"});
//   db.Exec("UPDATE users SET name = ? WHERE id = ?", {name, id});
//   for (auto rows = db.Query("SELECT id, name FROM users WHERE id IN (?)", {sql::In(ids)}); rows.Next();) {
//     uint32_t id; std::string n; rows.Scan(id, n);
//   }
//   db.Transaction([&](const sql::DB& tx) { ... });  // commits, or rolls back on a throw
//
// A DB is a cheap shared handle. The handle of a transaction runs every
// statement on the transaction's connection; Transaction and Begin on it make
// savepoints, so a nested unit of work rolls back alone and commits only with
// the outer transaction. Failures are thrown as errors::Error; what the
// database reported is a DBError in the chain (error.h).
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/sql/error.h"
#include "platform/sql/value.h"

namespace kestrune::platform::sql {

// One result column: its name and the type name the client library reports,
// in upper case (SQLite: the declared type; MySQL: "INT", "UNSIGNED BIGINT",
// "VARCHAR", "TEXT", "BLOB", "DATETIME"...; PostgreSQL: "INT8", "TEXT",
// "TIMESTAMPTZ", "BYTEA"...).
struct Column {
  std::string name;
  std::string type;
};

struct Result {
  int64_t rows_affected = 0;
  // The id the statement generated (SQLite, MySQL; PostgreSQL only through
  // Insert, which reads it with RETURNING).
  std::optional<uint64_t> last_insert_id;
};

class Conn;
class DB;
namespace detail {
struct PoolState;
struct SharedReading;
struct TxState;
struct Lease;
struct ReadTally;
struct ScopeState;
class Cursor;
DB MakeDB(std::shared_ptr<PoolState> pool);
}  // namespace detail

// The rows of a query, read one at a time. Holds its connection until closed
// (at the end of the rows, by Close, or when destroyed).
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  const std::vector<Column>& Columns() const;
  // Moves to the next row; false at the end (the rows are then closed).
  bool Next();
  size_t size() const { return values_.size(); }
  const Value& operator[](size_t i) const { return values_.at(i); }
  const std::vector<Value>& Values() const { return values_; }
  // The value of the named column (first match); throws when there is none.
  const Value& Get(std::string_view column) const;
  // Converts the current row's values, in column order, into the outputs.
  template <typename... T>
  void Scan(T&... out) const;
  void Close();

 private:
  friend class DB;
  Rows(std::shared_ptr<detail::Lease> lease, std::unique_ptr<detail::Cursor> cursor, bool streaming);
  void ScanCheck(size_t n) const;
  std::shared_ptr<detail::Lease> lease_;
  std::unique_ptr<detail::Cursor> cursor_;
  std::shared_ptr<const std::vector<Column>> columns_;
  std::vector<Value> values_;
  bool streaming_ = false;
};

// One row, read completely.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<Column>> columns, std::vector<Value> values);
  const std::vector<Column>& Columns() const { return *columns_; }
  size_t size() const { return values_.size(); }
  const Value& operator[](size_t i) const { return values_.at(i); }
  const std::vector<Value>& Values() const { return values_; }
  const Value& Get(std::string_view column) const;
  template <typename... T>
  void Scan(T&... out) const;

 private:
  void ScanCheck(size_t n) const;
  std::shared_ptr<const std::vector<Column>> columns_;
  std::vector<Value> values_;
};

// The rows of a statement as DB::QueryUntilChanged keeps them.
struct KeptRows {
  std::shared_ptr<const std::vector<Column>> columns;  // null when there is no row
  std::vector<std::vector<Value>> rows;
};

// See DB::Stamp.
struct ChangeStamp {
  uint64_t value = 0;
  // This look was the first to find the data changed (in write-ahead-log
  // mode the first anywhere, otherwise the first on its connection): while
  // writers write, an answer kept under this stamp would most likely be
  // dropped unread.
  bool moved = false;
};

// Tables of one database as bits, each named table one bit (see
// DB::LastChange); a set with every bit stands for every table.
using TableSet = uint64_t;
inline constexpr TableSet kEveryTable = ~TableSet{0};

enum class Isolation { kDefault, kReadCommitted, kRepeatableRead, kSerializable };

struct TxOptions {
  Isolation isolation = Isolation::kDefault;
  bool read_only = false;
};

class Tx;

// Row lock strength of a SELECT (see DB::LockClause).
enum class Lock { kNone, kUpdate, kUpdateNoWait };

class DB {
 public:
  // An empty handle; every operation throws ErrClosed.
  DB();

  Dialect dialect() const;
  // "sqlite", "mysql" or "postgres".
  std::string_view DialectName() const;
  bool InTransaction() const;

  Result Exec(std::string_view query, std::initializer_list<Value> args = {}) const;
  Result Exec(std::string_view query, std::span<const Value> args) const;
  Rows Query(std::string_view query, std::initializer_list<Value> args = {}) const;
  Rows Query(std::string_view query, std::span<const Value> args) const;
  // The first row, or nothing when the query gives none.
  std::optional<Row> QueryRow(std::string_view query, std::initializer_list<Value> args = {}) const;
  std::optional<Row> QueryRow(std::string_view query, std::span<const Value> args) const;
  // QueryRow for a statement whose answer follows from the stored data
  // alone (no clock, no randomness), such as a count: outside a
  // transaction, the answers of the last few such statements are kept (by
  // the pool; on SQLite in rollback-journal mode by each connection) until a
  // commit of any connection or process may have changed the data (in
  // write-ahead-log mode, the tables the statement reads: see LastChange;
  // on PostgreSQL, any commit that wrote, as the server's snapshot tells;
  // on MySQL, as its change counters tell, once it counts them: see
  // CountChangesIn). On MySQL before that, and in a transaction, it is
  // QueryRow. Within one
  // ConnectionScope a change made by another process after the scope's
  // first such call is seen from the next scope on, one made by this
  // process at once; on a server the scope asks the server once, and an
  // answer that still holds then costs no round trip.
  std::optional<Row> QueryRowUntilChanged(std::string_view query, std::span<const Value> args) const;
  std::optional<Row> QueryRowUntilChanged(std::string_view query, std::initializer_list<Value> args = {}) const;
  // Every row of such a statement, kept the same way (on PostgreSQL, an
  // answer of no rows is not kept: it has no snapshot to be kept under); on
  // MySQL before it counts changes, and in a transaction, each call reads. The rows are shared, not
  // copied.
  std::shared_ptr<const KeptRows> QueryUntilChanged(std::string_view query, std::span<const Value> args) const;
  std::shared_ptr<const KeptRows> QueryUntilChanged(std::string_view query,
                                                    std::initializer_list<Value> args = {}) const;
  // A stamp for what a caller builds from the data read after it (a whole
  // answer, say): a later call that gives the same value had no commit of
  // any connection or process between the two calls. The value may move
  // more often than the data does, never less. In write-ahead-log mode it
  // names a state of the file, so that connections looking at once get the
  // same value; otherwise each connection's first look after a change
  // moves it again. On PostgreSQL it names the server's snapshot (no
  // transaction that wrote ended in between), the same on every
  // connection, and costs a round trip once per ConnectionScope; on MySQL
  // the sum of its change counters, the same way, once it counts them
  // (before, nothing). Outside a transaction only. Within one ConnectionScope the
  // stamp holds as the kept answers do (see QueryRowUntilChanged).
  std::optional<ChangeStamp> Stamp() const;
  // Whether a kept answer can be found without waiting (SQLite, which
  // tells a change without asking a server): on PostgreSQL the look at
  // the server's version is a round trip, on MySQL nothing may be kept, so
  // what tries for one at once (a request tried on the thread that read
  // it, say) only spends its time.
  bool KeepsAnswers() const;
  // MySQL has no snapshot that tells a commit, so it keeps nothing until
  // told where to read one: table holds counters (a column slot, a column
  // n) that a trigger on every other table raises by one for each row a
  // statement writes, in the writer's own transaction. Their sum then moves
  // with every commit that wrote, of any connection or process, and the
  // pool keeps answers under it as on PostgreSQL. The caller must have put
  // the triggers on every table first: a table without one would leave
  // answers read from it kept past its changes. Set once, before the
  // handle is shared; table is a name of ours, never outside input.
  // Tables in uncounted have no trigger (logs that every write adds to and
  // no kept answer is made from: counting them would cost each write a
  // counter update more for nothing): a statement that names one is never
  // kept, and a scope whose statements named one says so
  // (ConnectionScope::ReadUncounted).
  void CountChangesIn(std::string table, std::vector<std::string> uncounted = {}) const;
  // The stamp of the last change known to touch one of tables (as
  // ConnectionScope::TablesRead gives them): what was built from reads of
  // those tables alone, after a Stamp that gave s, still holds while this
  // is at most s. In write-ahead-log mode a commit of this process is known
  // by the tables its statements write; any other change (another
  // process's commit, a schema change, the log started over) touches every
  // table. Elsewhere every change touches every table. It looks at nothing
  // itself: it follows the looks made so far, and a caller's own Stamp
  // came before.
  uint64_t LastChange(TableSet tables) const;
  // Rows fetched from the server one at a time rather than all at once (for
  // dumps). The connection can run nothing else until the rows are closed.
  Rows QueryStream(std::string_view query, std::span<const Value> args = {}) const;
  // An INSERT that reports the id the database assigned to id_column: by the
  // client's last insert id on SQLite and MySQL, by RETURNING on PostgreSQL.
  Result Insert(std::string_view query, std::span<const Value> args, std::string_view id_column = "id") const;
  Result Insert(std::string_view query, std::initializer_list<Value> args, std::string_view id_column = "id") const;

  // A transaction on a pool handle; a savepoint on a transaction's handle.
  // Waiting for a connection, callers are served in the order they came.
  Tx Begin(const TxOptions& options = {}) const;
  // Runs fn inside Begin's unit: commits (or releases the savepoint) when fn
  // returns, rolls back when it throws, and lets the exception continue.
  void Transaction(const std::function<void(const DB&)>& fn, const TxOptions& options = {}) const;

  // This handle bound to ctx: every statement, and every statement of a
  // transaction begun on it, fails with ctx.Err() once ctx is done (a
  // transaction is then rolled back). Waiting for a pooled connection also
  // stops when ctx is done. Its statements belong to the ConnectionScope
  // ctx carries, if it carries one (looked up here, once).
  DB WithContext(const context::Context& ctx) const;

  // " FOR UPDATE", " FOR UPDATE NOWAIT", or "" (SQLite has no row locks: its
  // writers hold the database's write lock).
  std::string_view LockClause(Lock lock) const;
  // The identifier quoted for the dialect ("name" or `name`).
  std::string QuoteIdent(std::string_view name) const;

  // Pool limits, with the semantics of the usual database pools: max open
  // <= 0 means no limit, and lowering it below max idle lowers max idle; max
  // idle <= 0 keeps no idle connection (and is capped at max open); a
  // lifetime <= 0 keeps connections forever. Defaults: no limit, 2 idle, no
  // lifetime.
  void SetMaxOpenConns(int n) const;
  void SetMaxIdleConns(int n) const;
  void SetConnMaxLifetime(std::chrono::nanoseconds d) const;

  struct Stats {
    int open = 0;                     // connections open now (idle and in use)
    int idle = 0;                     // of which idle
    int64_t opened = 0;               // connections opened since the start
    int64_t waits = 0;                // times a caller waited for a free connection
    int waiting = 0;                  // callers waiting for one now
    int writers_waiting = 0;          // SQLite: writers queued for the writer lane now
    int readers_waiting = 0;          // callers waiting for a kept answer another reads now
    int64_t checkpoints = 0;          // SQLite: write-ahead-log copies run in the background
    bool checkpoint_pending = false;  // and one asked for or under way now
  };
  Stats PoolStats() const;

  // The context statements run under (the transaction's), or nullptr.
  const context::Context* Context() const;

  // Closes the idle connections and refuses new work; connections in use
  // close when they are given back.
  void Close() const;

 private:
  friend class Tx;
  friend DB detail::MakeDB(std::shared_ptr<detail::PoolState> pool);
  std::shared_ptr<detail::Lease> Acquire() const;
  // The context that may interrupt a statement: none in a commit group's
  // later part.
  const context::Context* WatchedContext() const;
  // The kept answer of the statement (only its first row when first_only),
  // read again when the data may have changed; null where nothing is kept.
  std::shared_ptr<const KeptRows> KeptAnswer(std::string_view query, std::span<const Value> args,
                                             bool first_only) const;
  // PostgreSQL: the statement's answer (only its first row when
  // first_only) kept for the whole pool, and read once for the callers
  // that want it at once.
  std::shared_ptr<const KeptRows> KeptShared(const std::string& key, std::string_view query,
                                             std::span<const Value> args, bool first_only) const;
  std::shared_ptr<const KeptRows> ReadShared(const std::shared_ptr<detail::SharedReading>& reading,
                                             std::string_view query, std::span<const Value> args, bool first_only,
                                             uint64_t writes) const;
  // PostgreSQL: the server's data version as this connection scope looked
  // at it, while that still holds; else, with look set, as the server
  // tells it now (one round trip), which the scope then keeps. stamp, when
  // given, is set to the look's (see Stamp).
  std::optional<std::string> ServerVersion(bool look, ChangeStamp* stamp = nullptr) const;
  // A look (or a reading) found version, after the pool had counted writes
  // of this process: the stamp it gives, which the scope keeps.
  ChangeStamp NoteServerLook(const std::string& version, uint64_t writes) const;
  // The stamp of a version a look or a reading found on the server.
  ChangeStamp StampOf(const std::string& version) const;
  // SQLite in write-ahead-log mode: the answer kept for the whole pool (see
  // detail::FileKept), read on lease, after the lease's look, when none
  // holds.
  std::shared_ptr<const KeptRows> KeptForFile(std::shared_ptr<detail::Lease> lease, std::string key,
                                              std::string_view query, std::span<const Value> args,
                                              bool first_only) const;
  // The rows of a result, all of them or the first.
  static std::shared_ptr<KeptRows> ReadAnswer(Rows& rows, bool first_only);
  // SQLite: the data version as the database tells it now, and as this
  // connection scope read it last, while that still holds (see
  // QueryRowUntilChanged).
  std::optional<std::string> LookVersion(detail::Lease& lease) const;
  std::optional<std::string> ScopeVersion(detail::Lease& lease) const;
  // The tables this process's recorded commits wrote between two states of
  // a file in write-ahead-log mode; none where they do not lead there.
  std::optional<TableSet> ChangedTables(const std::string& from, const std::string& to) const;
  // Whether the recorded commits lead from state earlier to state later.
  bool StateBefore(const std::string& earlier, const std::string& later) const;
  // Whether the pool can tell that nothing changed since an answer was
  // read: SQLite and PostgreSQL always, MySQL once it counts changes.
  bool Versioned() const;
  // A server's data version as it stands now, on lease (a round trip).
  std::optional<std::string> ReadServerVersion(const std::shared_ptr<detail::Lease>& lease) const;
  // The statement made to give, as its first column, the data version its
  // own rows were read at; empty where it cannot be (then the version is
  // read first, on the same connection).
  std::string WithServerVersion(detail::Lease& lease, std::string_view query) const;
  // MySQL: the statement that reads the sum of the change counters.
  const std::string& CountersSum() const;
  // On a server, every table (and whether query names one whose changes
  // the version does not count) into tally.
  void NoteServerReads(std::string_view query, detail::ReadTally* tally) const;
  // The connection scope this handle's statements belong to, while it
  // lasts; its number (0 for none); where its statements' reads go.
  detail::ScopeState* LiveScope() const;
  uint64_t ScopeNumber() const;
  detail::ReadTally* Tally() const;
  void TakeLaneFor(detail::Lease& lease, std::string_view query) const;
  // Query on a lease the caller holds already; its reads go to gather
  // where it is given, else to the scope's tally.
  Rows QueryOn(std::shared_ptr<detail::Lease> lease, std::string_view query, std::span<const Value> args,
               detail::ReadTally* gather = nullptr) const;
  void CheckContext() const;
  std::shared_ptr<detail::PoolState> pool_;
  std::shared_ptr<detail::TxState> tx_;
  std::optional<context::Context> ctx_;
  std::shared_ptr<detail::ScopeState> scope_;
};

// A request's statements follow one another: while a scope is alive, the
// connection a statement of its handles (those made with WithContext from
// the scope's Context, or a context derived from it) gives back to a pool
// with no limit on open connections is kept for the scope's next
// statement on that pool, and goes back when the outermost scope ends.
// Taking each connection from the shared pool and giving it back made every
// statement of every request meet on the pool's lock. A pool with a limit
// is left alone: there the connection must go to whoever waits for it.
// The scope also tallies the tables its statements read, and its kept
// answers and server looks hold for the scope (see QueryRowUntilChanged).
//
// In builds with assertions, a statement of a handle without a scope, run
// on a thread while a scope made on that thread is alive, ends the process:
// its reads would be missing from the scope's tally.
class ConnectionScope {
 public:
  // A scope for ctx's work; nested in the scope ctx carries, if it carries
  // a live one (the outermost one's end gives the connection back).
  explicit ConnectionScope(const context::Context& ctx);
  ~ConnectionScope();
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;
  // ctx with this scope on it.
  const context::Context& Context() const { return ctx_; }
  // Gives the connection the scope of ctx keeps back to the pool, for a
  // caller about to wait a while between statements: the scope's next
  // statement takes one again. Its kept answers may then see commits of
  // other processes made since the scope began.
  static void LendConnection(const context::Context& ctx);
  // The tables the statements of the scope of ctx have read so far, kept
  // answers included; every table without a live scope, or where a
  // statement's reads are not known (only SQLite tells them).
  static TableSet TablesRead(const context::Context& ctx);
  // Whether a statement of the scope of ctx named a table whose changes the
  // data version does not count (see DB::CountChangesIn): what the scope
  // made from its reads must then not be kept under that version. False
  // without a live scope, whose statements nobody tallies (the server gives
  // every request one, and a debug build stops a statement without it on
  // a serving thread).
  static bool ReadUncounted(const context::Context& ctx);

 private:
  std::shared_ptr<detail::ScopeState> state_;
  context::Context ctx_;
};

// A transaction (or a savepoint of one, when begun on a transaction's handle).
// Destroying it while still open rolls it back.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  // The handle whose statements run inside this transaction.
  const DB& db() const { return db_; }
  void Commit();
  void Rollback();
  bool Done() const { return done_; }

  // Named savepoints inside this transaction. Names are identifiers (letters,
  // digits, underscores; not starting with a digit).
  void Savepoint(std::string_view name);
  void RollbackTo(std::string_view name);
  void Release(std::string_view name);

 private:
  friend class DB;
  Tx(DB db, std::string savepoint);
  DB db_;
  std::string savepoint_;  // empty for the outer transaction
  bool done_ = false;
};

// A connection as the set-up step of a pool sees it.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Dialect dialect() const = 0;
  // Runs one statement without parameters (session settings).
  virtual void ExecDirect(std::string_view query) = 0;
  // The client library's own handle: sqlite3*, MYSQL* or PGconn*.
  virtual void* Native() = 0;
};

struct PoolOptions {
  // Runs on every new connection before it is used; a throw fails the
  // connection's opening with that error.
  std::function<void(Conn&)> setup;
  // A secret replaced by "***" in every error text of this pool (the password).
  std::string secret;
  // The pool's clock for connection lifetimes (tests drive it).
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// On SQLite a write transaction (one not begun read-only) begins, with its
// first statement, as BEGIN IMMEDIATE, taking the write lock at once, so it
// never fails half-way on a lock another writer took after its first read.
// Before that, and before a statement outside a transaction that writes, it
// queues in the process, in arrival order, behind the other writers of the
// same file, for at most the busy time-out or until its context ends;
// readers never queue. One thread cannot hold two such transactions at once
// (a second is refused with SQLITE_BUSY at once: it would wait for itself).
struct SQLiteOptions {
  std::string path;
  // How long a connection waits for a lock before answering SQLITE_BUSY;
  // also how long a writer waits for its turn in the process.
  std::chrono::milliseconds busy_timeout{0};
  // The mode a new database file is created with (before the umask); its
  // journal, log and shared-memory files get the same.
  int file_mode = 0644;
  // Write-ahead log: readers go on reading while a writer commits. The mode
  // is kept in the file, so it is set on every opening (also of a file made
  // in another mode).
  bool write_ahead_log = false;
  // synchronous=FULL: a commit returns only once it is on stable storage (in
  // WAL mode NORMAL would let the last commits go with a power loss).
  bool synchronous_full = false;
  // How long after the first write transaction of a commit group others
  // may still join it (see the writer lane); zero: each commits alone.
  std::chrono::milliseconds group_window{10};
};

enum class TLSMode {
  kDisabled,    // plain connection
  kVerify,      // TLS, server certificate verified
  kSkipVerify,  // TLS, certificate not verified
  kPreferred,   // TLS without verification when the server offers it, else plain
};

struct MySQLOptions {
  std::string host;
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;
  TLSMode tls = TLSMode::kDisabled;
  // Rows affected by an UPDATE count the rows its condition matched, also
  // those that already held the new values.
  bool found_rows = true;
  std::string charset = "utf8mb4";
  std::string collation;  // empty for the server's default of the charset
  std::chrono::seconds connect_timeout{5};
  // Waiting for one answer from the server, and for one write to it; 0
  // waits for ever. Long enough for any statement of ours (they are bounded
  // by their request's deadline, which cancels them on the server), short
  // enough that a server gone silent frees the connection.
  std::chrono::seconds read_timeout{60};
  std::chrono::seconds write_timeout{60};
  // Session variables set on every connection, as name and SQL value text
  // (a quoted string or a plain word: "'STRICT_TRANS_TABLES'", "UTC").
  std::vector<std::pair<std::string, std::string>> session;
};

struct PostgresOptions {
  // libpq connection keywords and values (host, port, user, password,
  // dbname, sslmode, connect_timeout, options...).
  std::vector<std::pair<std::string, std::string>> params;
};

// Each opens the pool and one first connection, so a database that cannot be
// reached or refuses the credentials fails here.
DB OpenSQLite(const SQLiteOptions& options, PoolOptions pool = {});
DB OpenMySQL(const MySQLOptions& options, PoolOptions pool = {});
DB OpenPostgres(const PostgresOptions& options, PoolOptions pool = {});

// The usual chunk size for long IN lists.
inline constexpr size_t kInListChunk = 500;

// Calls fn with consecutive pieces of items of at most size elements (none
// for an empty list).
template <typename T, typename F>
void ForEachChunk(const std::vector<T>& items, size_t size, F&& fn) {
  for (size_t i = 0; i < items.size(); i += size) {
    size_t n = std::min(size, items.size() - i);
    fn(std::span<const T>(items.data() + i, n));
  }
}

// Rewrites "?" placeholders outside literals, quoted names and comments for
// the dialect, expanding list arguments; args_out receives the flat
// arguments. Throws when the number of placeholders and arguments differ.
void Rebind(Dialect dialect, std::string_view query, std::span<const Value> args, std::string& query_out,
            std::vector<const Value*>& args_out);

// ---- templates ----

namespace detail {
template <typename T>
void ScanOne(const std::vector<Value>& values, const std::vector<Column>& columns, size_t i, T& out) {
  try {
    out = values[i].template As<T>();
  } catch (const errors::Error& e) {
    throw errors::Wrap("sql: Scan error on column index " + std::to_string(i) + ", name \"" + columns[i].name + "\"",
                       e);
  }
}
}  // namespace detail

template <typename... T>
void Rows::Scan(T&... out) const {
  ScanCheck(sizeof...(T));
  size_t i = 0;
  (detail::ScanOne(values_, Columns(), i++, out), ...);
}

template <typename... T>
void Row::Scan(T&... out) const {
  ScanCheck(sizeof...(T));
  size_t i = 0;
  (detail::ScanOne(values_, *columns_, i++, out), ...);
}

}  // namespace kestrune::platform::sql
