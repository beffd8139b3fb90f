#pragma once
// What the pool needs of a connection of each client library. Internal to
// platform/sql.
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/sched/fairlock.h"
#include "platform/sched/turns.h"
#include "platform/sql/sql.h"

struct sqlite3;

namespace kestrune::platform::sql::detail {

struct ReadTally;
struct ScopeState;

// The open result of one query.
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual const std::shared_ptr<const std::vector<Column>>& Columns() const = 0;
  // Fills row (resized to the column count) with the next row; false at the end.
  virtual bool Next(std::vector<Value>& row) = 0;
  // Frees the result; further Next calls answer false. Idempotent.
  virtual void Close() = 0;
  // Holds every row itself and needs its connection no more, so the
  // connection can serve others while the rows are read.
  virtual bool Standalone() const { return false; }
};

class DriverConn : public Conn {
 public:
  // Placeholders are already in the dialect's form and lists expanded.
  virtual Result Exec(std::string_view query, std::span<const Value* const> args) = 0;
  // With stream set the rows are fetched from the server one by one and the
  // connection stays busy until the cursor is closed. Exclusive says that
  // nothing else will run on the connection before the cursor is closed, so
  // a client may leave the rows on the wire until they are read.
  virtual std::unique_ptr<Cursor> Query(std::string_view query, std::span<const Value* const> args, bool stream,
                                        bool exclusive) = 0;
  virtual void Begin(const TxOptions& options) = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  // Whether the session is inside a transaction (by the client's own state).
  virtual bool InTransaction() = 0;
  // False once the connection failed for good. With probe set it also looks
  // (one system call) for a peer that has gone away meanwhile.
  virtual bool Healthy(bool probe) = 0;
  // Asks the server to stop the statement running on this connection now;
  // called from another thread while one runs (a request's deadline passed
  // or its client left). The statement then fails with the database's own
  // cancellation error. Does nothing when no statement runs.
  virtual void Interrupt() = 0;
  // Drops the prepared statements kept for reuse (after a schema change);
  // false when that has to wait because a result is still open.
  virtual bool ResetStatements() = 0;
  // Whether the statement may change the database (it then needs the writer
  // lane, where the pool has one).
  virtual bool Writes(std::string_view) { return false; }
  // Changes whenever the database may have changed since it was last read,
  // by this connection or any other; none where that is not cheap to tell.
  virtual std::optional<std::string> DataVersion() { return std::nullopt; }
  // Whether a version DataVersion gave names a state of the whole
  // database, the same on every connection at once, rather than what this
  // connection last saw (and costs no statement to read).
  virtual bool SharedVersion(std::string_view) { return false; }
  // Moves with every commit this process makes through the driver, on any
  // connection; zero where nothing relies on it.
  virtual uint64_t Commits() { return 0; }
  // The statement made to answer, as its first column, the data version its
  // own rows were read at; empty where the version is not read by a
  // statement (it then costs no round trip of its own).
  virtual std::string WithDataVersion(std::string_view) { return {}; }

  // Where the connection tallies the tables its statement reads, set by
  // the handle for each statement it runs (only SQLite tells them).
  ReadTally* tally = nullptr;
};

struct PooledConn;
struct PoolState;

// The write transactions that one commit makes durable. A writer that
// ends its transaction while others queue for the lane leaves the
// transaction open for them, each in a savepoint of its own, and waits;
// the last one commits the whole and tells the others how it went. On a
// disk where each flush costs a millisecond, a flush for every write
// transaction left the lane waiting for the disk most of the time. Parts
// join for the pool's group_window after the first one ended: the first
// writer waits for them all.
struct CommitGroup {
  static constexpr int kMaxParts = 32;

  // The parts' outcome: failed is null once the commit went through.
  void Finish(std::exception_ptr failed);
  // Until the group is committed or failed (then its error is thrown).
  void Wait();

  // By the lane's holder only: the parts committed into it so far, and
  // when the first one was.
  int parts = 0;
  std::chrono::steady_clock::time_point first;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;          // under mu_
  std::exception_ptr failed_;  // under mu_
};

// The writers of one SQLite file queue here, in arrival order, before they
// take the database's write lock: SQLite's own wait for that lock is a
// sleep-and-retry that lets late writers overtake early ones. One lane
// serves every pool of the process on the same file.
class WriterLane : public sched::FairLock {
 public:
  static std::shared_ptr<WriterLane> ForFile(const std::string& path);
  ~WriterLane();

  // The group left open by the last holder, on a connection of pool, for
  // the next holder to carry on in or commit. Touched by the holder only.
  struct Open {
    std::shared_ptr<PoolState> pool;
    std::unique_ptr<PooledConn> conn;
    std::shared_ptr<CommitGroup> group;
  };
  Open open;
  // Commits the open group, if there is one, and gives its connection back.
  void CloseGroup();
};

// What this process knows of the commits on one SQLite file in
// write-ahead-log mode: for each of its own recent commits, the state of
// the file before and after it and the tables its statements write. A
// reader that finds the file moved from one state to another through
// such commits alone knows which tables changed; any other change of
// state (another process's commit, the log started over) touches every
// table. One per file, shared by every pool of the process on it.
class FileChanges {
 public:
  static std::shared_ptr<FileChanges> ForFile(const std::string& path);

  // The table's bit; every table once the 63 bits are given out.
  TableSet Bit(std::string_view table);
  // A commit from state before to state after that wrote tables.
  void Record(const std::string& before, const std::string& after, TableSet tables);
  // The tables the recorded commits from state from to state to wrote;
  // none when those commits do not lead from one to the other.
  std::optional<TableSet> Between(const std::string& from, const std::string& to);
  // Commits begun and not yet recorded or ended: the new state of the file
  // may show before its commit is recorded.
  std::atomic<int> in_flight{0};

 private:
  struct Step {
    std::string before, after;
    TableSet tables = 0;
  };
  static constexpr size_t kSteps = 256;
  std::mutex mu_;
  std::vector<std::pair<std::string, TableSet>> bits_;  // under mu_
  std::vector<Step> steps_;                             // a ring, under mu_
  size_t next_ = 0;                                     // under mu_
  // Where each kept step's state before lies in steps_: a look finds its
  // way without walking the ring, under the look lock every reader takes.
  std::unordered_map<std::string, size_t> by_before_;  // under mu_
};

// The tables statements read: a connection scope's (ConnectionScope::TablesRead),
// or a kept answer's own statement's. A scope's may be added to from two
// threads at once (a request that handed its context on).
struct ReadTally {
  std::atomic<const FileChanges*> file{nullptr};  // whose bits these are
  std::atomic<TableSet> tables{0};
  // A statement named a table the data version does not count.
  std::atomic<bool> uncounted{false};

  TableSet Tables() const { return tables.load(); }
  // A statement on file's connection read tables (every table where file
  // is null: its bits are nobody's).
  void Note(const FileChanges* of, TableSet read) {
    const FileChanges* mine = file.load(std::memory_order_relaxed);
    if (!mine && of) {
      // The first to name a file names it for every later one.
      if (file.compare_exchange_strong(mine, of)) mine = of;
    }
    if (!of || mine != of) read = kEveryTable;
    // Most statements of a request read what it read already.
    if ((tables.load(std::memory_order_relaxed) & read) != read) tables.fetch_or(read);
  }
};
// Where tally is null nothing is tallied.
inline void NoteReads(ReadTally* tally, const FileChanges* file, TableSet tables) {
  if (tally) tally->Note(file, tables);
}

// The lane, held for as long as this object lives. Its holder and the
// writers queued for it are urgent (sched::Urgent): every other writer
// waits for each turn, so a turn must not wait for a processor. A queued
// writer sleeps and takes none; once granted it runs at once.
class LaneHold {
 public:
  LaneHold() = default;
  // Waits for the lane: at most timeout (then SQLite's own busy error, as
  // when its wait for the lock runs out), and not beyond the end of ctx
  // (then the context's error). A thread that holds the lane already is
  // refused at once: it would be waiting for itself.
  // Unless join, an open group is committed first.
  LaneHold(std::shared_ptr<WriterLane> lane, const context::Context* ctx, std::chrono::milliseconds timeout,
           bool join = false);
  explicit operator bool() const { return static_cast<bool>(hold_); }
  // Lets go for the first writer queued, if one is (see FairHold).
  bool HandOver() {
    if (!hold_.HandOver()) return false;
    urgent_.End();
    return true;
  }

 private:
  // Declared first so that it ends last: the next writer is handed the
  // lane before this one gives up its place ahead of the others.
  sched::Urgent urgent_;
  sched::FairHold hold_;
};

// Copies a SQLite file's write-ahead log back into the database on a
// thread of its own, once a commit has left the log at 1,000 pages or more.
// SQLite would copy in that commit, inside the writer's turn, with every
// writer queued behind it waiting; and while readers keep parts of the log
// in use the copy never completes, so each later commit tried again. The
// thread starts with the first copy and ends with the object.
//
// The log starts over only when no reader uses it, which readers that
// never stop coming prevent for good: it then grows without bound, every
// read searches more of it and every commit lengthens the file. When
// readers kept frames from a copy, the next one therefore closes a gate
// that statements outside a transaction pass before they begin, waits (a
// little at most) for the readers already in, and starts the log over.
class Checkpointer {
 public:
  explicit Checkpointer(SQLiteOptions options);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Called by the connection's write-ahead-log hook (in place of SQLite's
  // own automatic checkpoint) with the pages now in the log.
  void AfterCommit(int pages);
  const std::shared_ptr<FileChanges>& Changes() const { return changes_; }
  int64_t Runs() const { return runs_.load(); }
  // Before a statement that begins a read: waits while the gate is closed.
  void PassGate();
  // A copy is asked for or under way.
  bool Pending() const { return pending_.load(); }

 private:
  void Loop();

  const SQLiteOptions options_;
  const std::shared_ptr<WriterLane> lane_;
  const std::shared_ptr<FileChanges> changes_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;    // under mu_
  bool stopping_ = false;  // under mu_
  std::thread thread_;     // under mu_
  std::atomic<int64_t> runs_{0};
  std::atomic<bool> pending_{false};
  std::atomic<bool> gate_closed_{false};
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
};

using Connector = std::function<std::unique_ptr<DriverConn>()>;

struct PooledConn {
  std::unique_ptr<DriverConn> conn;
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point returned;  // last given back to the pool
  uint64_t generation = 0;                         // the schema generation its statements were prepared in
  // Its pool, while a connection scope keeps it between statements.
  std::shared_ptr<PoolState> home;
  // SQLite: the answers of QueryRowUntilChanged and QueryUntilChanged, by
  // statement and arguments, with the data version they were read at (a
  // server's are the pool's: SharedReading).
  struct Kept {
    std::string version;
    std::shared_ptr<const KeptRows> answer;
    // In write-ahead-log mode, where the answer is a copy of the pool's: the
    // stamp it was read after and the tables it read (see DB::LastChange).
    uint64_t stamp = 0;
    TableSet reads = kEveryTable;
    size_t bytes = 0;  // about what the answer holds in memory
    // The data had changed when this answer was read: while writers keep
    // writing, the next call reads the version and the rows in one read
    // transaction.
    bool changed = false;
  };
  static constexpr size_t kMaxKept = 32;
  // What the kept answers of one connection may hold in all; a larger
  // answer is given but not kept (nor is one of a server's pool).
  static constexpr size_t kMaxKeptBytes = 64 * 1024;
  std::unordered_map<std::string, Kept> kept;
  size_t kept_bytes = 0;
  // SQLite: the data version this connection last read, with the
  // connection scope (0 for none) and the process's commit count it was
  // read in, and the stamp it gave (see DB::Stamp).
  struct Look {
    uint64_t scope = 0;
    uint64_t commits = 0;
    std::string version;
    ChangeStamp stamp;
  };
  Look looked;
};

// A connection idle at least this long is probed before reuse; one given back
// moments ago is taken as it is.
inline constexpr std::chrono::seconds kProbeAfterIdle{1};

// PostgreSQL: the kept answer of a one-row statement, for the whole pool.
// Its version is the server's snapshot, the same on every connection. While
// the data keeps changing, the callers take turns reading it: each takes the
// answer of the first reading that begins after it came (never one older
// than its call), and one reading serves all who came while the one before
// it ran. Counting every live row once per listing had the server's
// processes doing little else beside writers. All under the pool's
// readings_mu.
struct SharedReading {
  std::condition_variable cv;
  bool running = false;
  uint64_t begun = 0;     // readings begun
  uint64_t answered = 0;  // the reading the answer is of
  std::shared_ptr<const KeptRows> answer;
  std::string version;   // of the answer; empty when it is not kept
  bool changed = false;  // the last reading found the version moved on
  int waiting = 0;       // callers asleep until a reading ends
};

// SQLite in write-ahead-log mode: the kept answer of a statement for the
// whole pool. There a version names one state of the file, the same on
// every connection, so one reading serves every connection, until a change
// of a table the statement reads; and callers that saw no such change since
// a reading under way began wait for it rather than run the statement too.
// After each commit every connection used to count the same rows again.
// All under the pool's readings_mu.
struct FileKept {
  std::condition_variable cv;
  uint64_t stamp = 0;            // the answer was read after a look that gave it
  TableSet reads = kEveryTable;  // the tables the statement reads
  uint64_t generation = 0;       // the schema generation the answer was read in
  std::shared_ptr<const KeptRows> answer;
  size_t bytes = 0;      // about what the answer and its key hold in memory
  uint64_t reading = 0;  // the stamp a reading under way was begun after; 0 for none
};

struct PoolState {
  uint64_t id = 0;  // this pool's number in the process
  Dialect dialect = Dialect::kSQLite;
  Connector connect;
  std::function<void(Conn&)> setup;
  std::string secret;
  std::function<std::chrono::steady_clock::time_point()> clock;

  // A caller waiting for a connection. A connection given back goes
  // straight to the first of them, and a freed place in the limit lets the
  // first dial, so the waiters are served in the order they came, and a
  // caller arriving meanwhile cannot take the connection from under them.
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<PooledConn> conn;
    bool dial = false;                // may open a connection (its place is counted in open)
    std::atomic<bool> served{false};  // conn or dial was set (read without mu)
  };
  // Waiters this near the front look for their connection a little while
  // before they sleep: under load one comes back every few tens of
  // microseconds, sooner than a sleeping thread is woken and scheduled.
  static constexpr size_t kLookingWaiters = 2;
  static constexpr std::chrono::microseconds kLookFor{50};

  std::mutex mu;
  std::deque<std::unique_ptr<PooledConn>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;  // in arrival order
  int open = 0;
  std::atomic<int> max_open{0};  // read without mu by a ConnectionScope
  int max_idle = 2;
  std::chrono::nanoseconds lifetime{0};
  std::atomic<bool> closed{false};  // set under mu, read without it by a ConnectionScope
  int64_t opened = 0;
  int64_t waits = 0;
  // SQLite: the write transactions and writing statements queue here; how
  // long one waits at most (the busy time-out).
  std::shared_ptr<WriterLane> lane;
  std::chrono::milliseconds lane_timeout{0};
  std::chrono::milliseconds group_window{0};   // SQLiteOptions::group_window
  std::shared_ptr<Checkpointer> checkpointer;  // SQLite in write-ahead-log mode
  // Raised by every schema change made through the pool, so connections drop
  // statements prepared against the old definitions.
  std::atomic<uint64_t> schema_generation{0};
  // DB::Stamp's count. On a server, a look that finds another snapshot
  // than the last one raises it. On SQLite, a look at a version of the whole database
  // raises it when the version is not the one the last such look found; a
  // look at a connection's own version, when it changed since that
  // connection's last look (or always, once looks of the first kind were
  // made: their stamps do not follow the connections').
  std::atomic<uint64_t> stamp{1};
  std::mutex look_mu;
  std::string shared_version;  // under look_mu
  uint64_t shared_stamp = 0;   // under look_mu
  std::atomic<bool> shared_looks{false};
  // What moved the stamp (see DB::LastChange): the last change not known
  // to touch only some tables, and the last known to touch each table,
  // by the bits of changes.
  std::shared_ptr<FileChanges> changes;  // in write-ahead-log mode
  std::atomic<uint64_t> any_changed{0};
  std::array<std::atomic<uint64_t>, 64> table_changed{};
  // The stamp of the last change touching one of tables.
  uint64_t LastChange(TableSet tables) const;
  // The stamp moved to stamp by a change of tables.
  void MovedBy(TableSet tables, uint64_t stamp);

  // MySQL: the statement that reads the sum of the change counters and the
  // tables they leave out (DB::CountChangesIn), written once before counted
  // is set.
  std::string counters_sum;
  std::vector<std::string> uncounted;
  std::atomic<bool> counted{false};
  // Whether query names a table of uncounted (as a whole word: a name of
  // ours in a statement of ours, so a false match only keeps less).
  bool NamesUncounted(std::string_view query) const;

  // A server: the looks at its data version (see DB::ServerVersion).
  // All under readings_mu.
  struct ServerLooks {
    std::condition_variable cv;
    bool running = false;
    uint64_t begun = 0;     // looks begun
    uint64_t answered = 0;  // the look version and stamp are of
    std::string version;
    ChangeStamp stamp;
  };
  std::shared_ptr<ServerLooks> looks = std::make_shared<ServerLooks>();
  // Every signed-in request reads four kept answers of its caller's (the
  // session's revocation, the account, the role and its grants): room for
  // the callers of a busy site at once.
  static constexpr size_t kMaxReadings = 256;
  std::mutex readings_mu;
  std::unordered_map<std::string, std::shared_ptr<SharedReading>> readings;  // by statement and arguments
  int readers_waiting = 0;                                                   // under readings_mu
  // Bounds of the kept answers of a SQLite file's pool: each answer stays
  // within PooledConn::kMaxKeptBytes.
  static constexpr size_t kMaxFileKept = 256;
  static constexpr size_t kMaxFileKeptBytes = 1024 * 1024;
  std::unordered_map<std::string, std::shared_ptr<FileKept>>
      file_kept;               // by statement and arguments; under readings_mu
  size_t file_kept_bytes = 0;  // under readings_mu

  ~PoolState();
  std::chrono::steady_clock::time_point Now() const;
  // Opens a connection and runs the set-up step on it.
  std::unique_ptr<PooledConn> Dial();
  void Put(std::unique_ptr<PooledConn> pc);
  // A connection was closed (mu held): its place goes to the first waiter.
  void FreePlaceLocked();
  // Lets the first waiters dial while the limit has room (mu held).
  void GrantPlacesLocked();
};

// A connection taken from the pool, given back when the lease ends.
struct Lease {
  std::shared_ptr<PoolState> pool;
  std::unique_ptr<PooledConn> pc;
  bool busy = false;  // a streamed result is open on it
  LaneHold lane;      // held until the connection is given back
  // The commit group whose transaction is open on the connection: told of
  // its failure if the lease ends with it open.
  std::shared_ptr<CommitGroup> group;
  // The connection scope it goes back to, if it keeps connections.
  std::shared_ptr<ScopeState> scope;
  Lease(std::shared_ptr<PoolState> p, std::unique_ptr<PooledConn> c, std::shared_ptr<ScopeState> s = nullptr)
      : pool(std::move(p)), pc(std::move(c)), scope(std::move(s)) {}
  ~Lease();
  DriverConn& conn() { return *pc->conn; }
};

struct TxState {
  std::shared_ptr<Lease> lease;
  std::optional<context::Context> ctx;
  bool done = false;
  int savepoints = 0;  // counter for the names of nested units
  // A write transaction on a pool with a writer lane, not begun yet: its
  // first statement takes the lane and begins it.
  std::optional<TxOptions> pending;
  // Begun in an open commit group (in a savepoint) rather than first in
  // its own (see CommitGroup).
  bool joined = false;
};

// Ends the part of a write transaction in its commit group (lease->group):
// commit says whether its work stays. A part that commits returns once the
// group is committed, and throws if that failed.
void EndPart(const std::shared_ptr<Lease>& lease, bool joined, bool commit);
// What the other parts of a group rolled back are told.
errors::Error GroupRolledBack();

// Whether the statement changes the schema (CREATE, ALTER, DROP, TRUNCATE,
// RENAME as its first word).
bool IsSchemaChange(std::string_view query);

// Connectors of the three client libraries.
// checkpointer: the file's, for databases in write-ahead-log mode; else null.
Connector SQLiteConnector(const SQLiteOptions& options, std::string secret, std::shared_ptr<Checkpointer> checkpointer);
Connector MySQLConnector(const MySQLOptions& options, std::string secret);
Connector PostgresConnector(const PostgresOptions& options, std::string secret);

// A pool over any connector: what the Open functions do with the connector of
// their library. Tests wrap a library's connector to see, and time, what
// reaches a connection.
DB OpenPool(Dialect dialect, Connector connect, PoolOptions options);

// Small bounded cache of prepared statements, least recently used out first.
template <typename Handle>
class StatementCache {
 public:
  explicit StatementCache(size_t capacity, std::function<void(Handle)> free) : capacity_(capacity), free_(free) {}
  ~StatementCache() { Clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  struct Entry {
    std::string key;
    Handle handle;
    bool in_use = false;
  };

  Entry* Find(std::string_view key) {
    auto f = index_.find(key);
    if (f == index_.end()) return nullptr;
    auto it = f->second;
    if (it != entries_.begin()) entries_.splice(entries_.begin(), entries_, it);
    return &*it;
  }
  // Keeps a new statement; the least recently used idle one goes when full.
  Entry* Add(std::string key, Handle h) {
    while (entries_.size() >= capacity_) {
      auto victim = std::prev(entries_.end());
      while (victim != entries_.begin() && victim->in_use) --victim;
      if (victim->in_use) break;
      index_.erase(victim->key);
      free_(victim->handle);
      entries_.erase(victim);
    }
    entries_.push_front(Entry{std::move(key), h, false});
    index_.emplace(entries_.front().key, entries_.begin());
    return &entries_.front();
  }
  // Frees every statement; refuses (false) while one is in use by an open result.
  bool Clear() {
    for (auto& e : entries_)
      if (e.in_use) return false;
    index_.clear();
    for (auto& e : entries_) free_(e.handle);
    entries_.clear();
    return true;
  }

 private:
  size_t capacity_;
  std::function<void(Handle)> free_;
  std::list<Entry> entries_;
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator> index_;
};

}  // namespace kestrune::platform::sql::detail
