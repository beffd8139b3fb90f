// The SQLite side: one sqlite3 handle per pooled connection, prepared
// statements kept for reuse, times stored as text.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/sched/blocking.h"
#include "platform/sql/driver.h"

namespace kestrune::platform::sql::detail {

namespace {

// Every commit of every connection this process opened; see
// DriverConn::Commits.
std::atomic<uint64_t> commits_made{0};

// The shared log index (the -shm file) as SQLite lays it out: regions of
// 32 KiB, the first starting with two copies of a 48-byte header of
// native-order words.
constexpr int kLogIndexRegion = 32768;
constexpr size_t kHeaderWords = 12;
constexpr size_t kFormat = 0;     // 3007000 for the layout below
constexpr size_t kFlags = 3;      // its first byte: initialised
constexpr size_t kLastFrame = 4;  // the last frame of the last commit
constexpr size_t kSalt1 = 8;
constexpr size_t kSalt2 = 9;
constexpr size_t kChecksum = 10;  // two words over the ten before them, in native order
constexpr uint32_t kKnownFormat = 3007000;
// A version read from the header: this mark, then the two salts and the
// last frame as they lie in memory. Thirteen bytes stay within the
// string's own buffer, so a request's look allocates nothing; the
// statement's versions are decimal and never begin with the mark.
constexpr char kLogVersion = 'L';
constexpr size_t kLogVersionSize = 1 + 3 * sizeof(uint32_t);
constexpr size_t kLogVersionFrame = 1 + 2 * sizeof(uint32_t);  // where the last frame lies in one

// Whether the state now is the one a commit from state before left, where
// the log has new salts. A log is started over by a writer, and each time
// the first salt goes up by one (it is kept big-endian). If this commit did
// not start it over, it added frames after before's last: only another
// writer's restart after it can show the next salt, and with the log then
// holding exactly as many frames as this commit's last would have been,
// more than before's.
bool StartedOver(const std::string& before, const std::string& now, uint32_t frame) {
  auto word = [](const std::string& v, size_t at) {
    uint32_t w = 0;
    std::memcpy(&w, v.data() + at, sizeof w);
    return w;
  };
  auto bigEndian = [](uint32_t w) {
    unsigned char b[4];
    std::memcpy(b, &w, 4);
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  };
  const size_t salt1 = 1;
  return bigEndian(word(now, salt1)) == bigEndian(word(before, salt1)) + 1 && word(now, kLogVersionFrame) == frame &&
         frame <= word(before, kLogVersionFrame);
}

bool SoundHeader(const uint32_t* h) {
  unsigned char flags[4];
  std::memcpy(flags, &h[kFlags], 4);
  if (h[kFormat] != kKnownFormat || flags[0] != 1) return false;
  uint32_t s1 = 0, s2 = 0;
  for (size_t i = 0; i < kChecksum; i += 2) {
    s1 += h[i] + s2;
    s2 += h[i + 1] + s1;
  }
  return s1 == h[kChecksum] && s2 == h[kChecksum + 1];
}

struct Prepared {
  sqlite3_stmt* stmt = nullptr;
  // The tables the statement reads and writes (a write of a row its
  // foreign keys cascade to included), as SQLite's authoriser named them
  // while preparing it. Every table for what names none: a pragma's
  // answer, a change of the schema, a statement that writes no table it
  // names (VACUUM, a pragma that writes).
  TableSet reads = 0;
  TableSet writes = 0;
  std::shared_ptr<const std::vector<Column>> columns;
  std::vector<bool> is_time;  // declared date/datetime/timestamp: text read as a time
};

void FreePrepared(Prepared* p) {
  sqlite3_finalize(p->stmt);
  delete p;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool BlankTail(const char* tail) {
  if (!tail) return true;
  for (; *tail; tail++) {
    if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') return false;
  }
  return true;
}

// "VACUUM INTO ?" (or with a schema name before INTO).
bool IsVacuumInto(std::string_view q) {
  std::string upper = Upper(q.substr(0, 64));
  size_t i = upper.find_first_not_of(" \t\r\n");
  return i != std::string::npos && upper.compare(i, 7, "VACUUM ") == 0 && upper.find(" INTO ", i) != std::string::npos;
}

class SQLiteConn;

class SQLiteCursor final : public Cursor {
 public:
  SQLiteCursor(SQLiteConn* conn, Prepared* p, StatementCache<Prepared*>::Entry* entry, bool pending)
      : conn_(conn), p_(p), entry_(entry), pending_(pending), done_(!pending) {}
  ~SQLiteCursor() override { Close(); }
  const std::shared_ptr<const std::vector<Column>>& Columns() const override { return p_->columns; }
  bool Next(std::vector<Value>& row) override;
  void Close() override;

 private:
  SQLiteConn* conn_;
  Prepared* p_;
  StatementCache<Prepared*>::Entry* entry_;  // null when the statement is not cached
  bool pending_;                             // a row was stepped to and not yet read
  bool done_;
  bool closed_ = false;
};

class SQLiteConn final : public DriverConn {
 public:
  SQLiteConn(sqlite3* db, std::string secret) : db_(db), secret_(std::move(secret)), cache_(128, FreePrepared) {}
  ~SQLiteConn() override {
    EndPending();
    cache_.Clear();
    sqlite3_finalize(version_);
    sqlite3_close_v2(db_);
  }

  uint64_t Commits() override { return commits_made.load(); }

  // In write-ahead-log mode the header of the shared log index names the
  // last commit of the file: the same on every connection of every process,
  // read without a lock or a statement. Otherwise PRAGMA data_version sees
  // the commits of other connections and processes, the count of changes
  // those of this one, and neither compares with another connection's.
  bool SharedVersion(std::string_view version) override {
    return version.size() == kLogVersionSize && version.front() == kLogVersion;
  }

  std::optional<std::string> DataVersion() override {
    // The index comes with the file's first commit in the mode.
    if (map_log_index_) MapLogIndex();
    if (log_index_) {
      if (auto v = LogIndexVersion()) return v;
    }
    sched::BeforeWait();
    if (!version_ && sqlite3_prepare_v3(db_, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &version_,
                                        nullptr) != SQLITE_OK) {
      return std::nullopt;
    }
    PassGate();
    std::optional<std::string> v;
    if (sqlite3_step(version_) == SQLITE_ROW) {
      v = std::to_string(sqlite3_column_int64(version_, 0)) + ":" + std::to_string(sqlite3_total_changes64(db_));
    }
    sqlite3_reset(version_);
    return v;
  }

  // For a connection in write-ahead-log mode: its versions are to come from
  // the shared log index once there is one.
  void UseLogIndex() { map_log_index_ = true; }

  // Maps the shared log index as this connection's own file handle has it
  // (so no descriptor of ours can drop the process's locks on the file).
  // The mapping lives as long as the connection. Nothing is mapped while
  // the file has no index yet; a header this code does not know ends the
  // attempts.
  void MapLogIndex() {
    sqlite3_file* file = nullptr;
    const sqlite3_io_methods* m = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file) m = file->pMethods;
    if (!m || m->iVersion < 2 || !m->xShmMap) {
      map_log_index_ = false;
      return;
    }
    volatile void* region = nullptr;
    int rc = m->xShmMap(file, 0, kLogIndexRegion, 0, &region);
    if (rc == SQLITE_OK && !region) return;
    map_log_index_ = false;
    if (rc != SQLITE_OK) return;
    log_index_ = static_cast<const volatile uint32_t*>(region);
    if (!LogIndexVersion()) log_index_ = nullptr;
  }

  // The header is written twice, the second copy first, with a barrier in
  // between; a reader that finds both copies the same, initialised and
  // with a sound checksum has a whole one. (salt-1, salt-2, last frame)
  // names one committed state of the file: frames up to the last commit
  // never change within one generation of the log, and each restart of the
  // log draws new salts. Empty while a writer is midway, or when the header
  // is not in the form this code knows.
  std::optional<std::string> LogIndexVersion() const {
    uint32_t a[kHeaderWords], b[kHeaderWords];
    for (int attempt = 0; attempt < 8; ++attempt) {
      for (size_t i = 0; i < kHeaderWords; ++i) a[i] = log_index_[i];
      std::atomic_thread_fence(std::memory_order_seq_cst);
      for (size_t i = 0; i < kHeaderWords; ++i) b[i] = log_index_[kHeaderWords + i];
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (std::memcmp(a, b, sizeof a) != 0) continue;
      if (!SoundHeader(a)) return std::nullopt;
      std::string version(kLogVersionSize, kLogVersion);
      char* out = version.data() + 1;
      for (size_t word : {kSalt1, kSalt2, kLastFrame}) {
        std::memcpy(out, &a[word], sizeof(uint32_t));
        out += sizeof(uint32_t);
      }
      return version;
    }
    return std::nullopt;
  }

  // A statement that would begin a read waits while the log is started
  // over; one of a transaction that has read already has its snapshot, and
  // the copy waits for it instead.
  void PassGate() {
    if (checkpointer_ && sqlite3_txn_state(db_, nullptr) == SQLITE_TXN_NONE) checkpointer_->PassGate();
  }

  // In place of the automatic checkpoint in the commit that fills the log;
  // and each commit's tables told to the file's changes.
  void CopyLogsWith(std::shared_ptr<Checkpointer> checkpointer) {
    checkpointer_ = std::move(checkpointer);
    changes_ = checkpointer_->Changes();
    sqlite3_set_authorizer(db_, &SQLiteConn::Authorize, this);
    sqlite3_rollback_hook(db_, &SQLiteConn::RolledBack, this);
    sqlite3_wal_hook(db_, &SQLiteConn::AfterCommit, this);
  }

  // Every commit; arg is the connection.
  static int Committing(void* arg) {
    commits_made.fetch_add(1);
    static_cast<SQLiteConn*>(arg)->BeginPending();
    return 0;  // the commit goes ahead
  }

  // Notes what the statement being prepared reads and writes. Asked again
  // when SQLite prepares a statement anew after a change of the schema, and
  // for the statements of sqlite3_exec: those are not this connection's
  // to note, but what they do beside reading and writing reaches every
  // table.
  static int Authorize(void* arg, int action, const char* table, const char*, const char*, const char*) {
    auto* self = static_cast<SQLiteConn*>(arg);
    Prepared* p = self->preparing_;
    switch (action) {
      case SQLITE_READ:
        if (p && table) p->reads |= self->changes_->Bit(table);
        break;
      case SQLITE_INSERT:
      case SQLITE_UPDATE:
      case SQLITE_DELETE:
        if (p && table) {
          p->writes |= self->changes_->Bit(table);
        } else {
          self->touched_ = kEveryTable;
        }
        break;
      case SQLITE_SELECT:
      case SQLITE_FUNCTION:
      case SQLITE_TRANSACTION:
      case SQLITE_SAVEPOINT:
      case SQLITE_RECURSIVE:
        break;
      case SQLITE_PRAGMA:
        // A connection's settings (its set-up runs them) touch no table;
        // one that writes is found by what it does (see Get).
        if (p) p->reads = kEveryTable;
        break;
      default:
        if (p) {
          p->reads = p->writes = kEveryTable;
        } else {
          self->touched_ = kEveryTable;
        }
    }
    return SQLITE_OK;
  }

  // A statement is to run: its writes go into the transaction's, its reads
  // into the tally its handle named.
  void Running(const Prepared& p) {
    if (!changes_) {
      NoteReads(tally, nullptr, kEveryTable);
      return;
    }
    touched_ |= p.writes;
    NoteReads(tally, changes_.get(), p.reads);
  }

  // In the commit, with the write lock held: the header of the log index
  // names the state the commit starts from.
  void BeginPending() {
    const TableSet tables = std::exchange(touched_, 0);
    EndPending();
    if (!changes_) return;
    if (map_log_index_) MapLogIndex();
    if (!log_index_) return;
    auto before = LogIndexVersion();
    if (!before) return;
    pending_before_ = std::move(*before);
    pending_tables_ = tables;
    pending_ = true;
    changes_->in_flight.fetch_add(1);
  }

  // A commit begun and not recorded: it wrote nothing, failed, or its
  // hook comes later (a statement reset before its end commits there).
  // Whoever meets its state takes it for a change of every table.
  void EndPending() {
    if (!pending_) return;
    pending_ = false;
    changes_->in_flight.fetch_sub(1);
  }

  static void RolledBack(void* arg) {
    auto* self = static_cast<SQLiteConn*>(arg);
    self->touched_ = 0;
    self->EndPending();
  }

  // After the commit, with the write lock let go: pages is the last frame
  // the commit wrote, the state it left is the one it began from with
  // that frame last; unless it started the log over (new salts), which
  // another process may have done too by now.
  static int AfterCommit(void* arg, sqlite3*, const char*, int pages) {
    auto* self = static_cast<SQLiteConn*>(arg);
    self->checkpointer_->AfterCommit(pages);
    if (!self->pending_) return SQLITE_OK;
    auto now = self->LogIndexVersion();
    const std::string& before = self->pending_before_;
    const auto frame = static_cast<uint32_t>(pages);
    if (now && now->compare(0, kLogVersionFrame, before, 0, kLogVersionFrame) == 0) {
      std::string after = before;
      std::memcpy(after.data() + kLogVersionFrame, &frame, sizeof frame);
      self->changes_->Record(before, after, self->pending_tables_);
    } else if (now && StartedOver(before, *now, frame)) {
      self->changes_->Record(before, *now, self->pending_tables_);
    }
    self->EndPending();
    return SQLITE_OK;
  }

  Dialect dialect() const override { return Dialect::kSQLite; }
  void* Native() override { return db_; }
  // Safe from any thread while the connection is open.
  void Interrupt() override { sqlite3_interrupt(db_); }

  errors::Error Fail(int code) const {
    return errors::Make<DBError>(Dialect::kSQLite, code, "", MaskSecret(sqlite3_errmsg(db_), secret_));
  }
  [[noreturn]] void Throw() const { throw Fail(sqlite3_extended_errcode(db_)); }

  void ExecDirect(std::string_view query) override {
    std::string q(query);
    int rc = sqlite3_exec(db_, q.c_str(), nullptr, nullptr, nullptr);
    EndPending();
    if (rc != SQLITE_OK) Throw();
  }

  // A prepared statement for query: the cached one when it is free, else a
  // new one (cached unless it changes the schema or the cached one is busy).
  Prepared* Get(std::string_view query, StatementCache<Prepared*>::Entry*& entry) {
    entry = cache_.Find(query);
    if (entry && !entry->in_use) {
      entry->in_use = true;
      return entry->handle;
    }
    bool cacheable = !entry && !IsSchemaChange(query);
    entry = nullptr;
    auto* p = new Prepared;
    const char* tail = nullptr;
    preparing_ = p;
    int rc = sqlite3_prepare_v3(db_, query.data(), static_cast<int>(query.size()),
                                cacheable ? SQLITE_PREPARE_PERSISTENT : 0, &p->stmt, &tail);
    preparing_ = nullptr;
    if (rc == SQLITE_OK && p->stmt && p->writes == 0 && !sqlite3_stmt_readonly(p->stmt)) p->writes = kEveryTable;
    if (rc != SQLITE_OK) {
      auto err = Fail(sqlite3_extended_errcode(db_));
      FreePrepared(p);
      throw err;
    }
    if (!p->stmt) {
      FreePrepared(p);
      throw errors::New("sql: empty statement");
    }
    if (tail && tail < query.data() + query.size() &&
        !BlankTail(std::string(tail, query.data() + query.size()).c_str())) {
      FreePrepared(p);
      throw errors::New("sql: the statement text holds more than one statement");
    }
    if (cacheable) {
      entry = cache_.Add(std::string(query), p);
      entry->in_use = true;
    }
    return p;
  }

  void Done(Prepared* p, StatementCache<Prepared*>::Entry* entry) {
    if (entry) {
      // Every parameter is bound again on the next use (the count must match).
      sqlite3_reset(p->stmt);
      EndPending();
      entry->in_use = false;
    } else {
      FreePrepared(p);
      EndPending();
    }
  }

  void Bind(sqlite3_stmt* stmt, std::span<const Value* const> args, bool copy) {
    int want = sqlite3_bind_parameter_count(stmt);
    if (want != static_cast<int>(args.size())) {
      throw errors::New("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
    }
    auto keep = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
    for (size_t i = 0; i < args.size(); i++) {
      const Value& v = *args[i];
      int idx = static_cast<int>(i + 1);
      int rc = SQLITE_OK;
      switch (v.kind()) {
        case Value::Kind::kNull:
          rc = sqlite3_bind_null(stmt, idx);
          break;
        case Value::Kind::kInt:
          rc = sqlite3_bind_int64(stmt, idx, v.int_value());
          break;
        case Value::Kind::kUint:
          if (v.uint_value() > static_cast<uint64_t>(INT64_MAX))
            throw errors::New("sql: uint64 values with the high bit set are not supported by SQLite");
          rc = sqlite3_bind_int64(stmt, idx, static_cast<sqlite3_int64>(v.uint_value()));
          break;
        case Value::Kind::kDouble:
          rc = sqlite3_bind_double(stmt, idx, v.double_value());
          break;
        case Value::Kind::kBool:
          rc = sqlite3_bind_int(stmt, idx, v.bool_value() ? 1 : 0);
          break;
        case Value::Kind::kText:
          rc = sqlite3_bind_text64(stmt, idx, v.str().data(), v.str().size(), keep, SQLITE_UTF8);
          break;
        case Value::Kind::kBytes:
          rc = sqlite3_bind_blob64(stmt, idx, v.str().data(), v.str().size(), keep);
          break;
        case Value::Kind::kTime: {
          std::string t = FormatSQLiteTime(v.time_value());
          rc = sqlite3_bind_text64(stmt, idx, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
        case Value::Kind::kList:
          throw errors::New("sql: unexpanded list argument");
      }
      if (rc != SQLITE_OK) Throw();
    }
  }

  Result Exec(std::string_view query, std::span<const Value* const> args) override {
    PassGate();
    StatementCache<Prepared*>::Entry* entry = nullptr;
    Prepared* p = Get(query, entry);
    Running(*p);
    int rc;
    try {
      Bind(p->stmt, args, false);
      do {
        rc = sqlite3_step(p->stmt);
      } while (rc == SQLITE_ROW);
    } catch (...) {
      // Clean-up after a failure, whatever it is: the statement goes back.
      Done(p, entry);
      throw;
    }
    if (rc != SQLITE_DONE) {
      auto err = Fail(sqlite3_extended_errcode(db_));
      Done(p, entry);
      throw err;
    }
    Done(p, entry);
    Result r;
    r.rows_affected = sqlite3_changes64(db_);
    r.last_insert_id = static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
    return r;
  }

  void Describe(Prepared* p) {
    int n = sqlite3_column_count(p->stmt);
    if (p->columns && static_cast<int>(p->columns->size()) == n) return;
    auto cols = std::make_shared<std::vector<Column>>();
    p->is_time.assign(static_cast<size_t>(n), false);
    for (int i = 0; i < n; i++) {
      const char* name = sqlite3_column_name(p->stmt, i);
      const char* decl = sqlite3_column_decltype(p->stmt, i);
      std::string type = Upper(decl ? decl : "");
      p->is_time[static_cast<size_t>(i)] = type == "DATE" || type == "DATETIME" || type == "TIMESTAMP";
      cols->push_back(Column{name ? name : "", std::move(type)});
    }
    p->columns = std::move(cols);
  }

  std::unique_ptr<Cursor> Query(std::string_view query, std::span<const Value* const> args, bool, bool) override {
    PassGate();
    StatementCache<Prepared*>::Entry* entry = nullptr;
    Prepared* p = Get(query, entry);
    Running(*p);
    int rc;
    try {
      Bind(p->stmt, args, true);
      rc = sqlite3_step(p->stmt);
      // After the first step: a statement prepared on a stale schema is
      // prepared again inside it and may have other columns now.
      Describe(p);
    } catch (...) {
      // Clean-up after a failure, whatever it is: the statement goes back.
      Done(p, entry);
      throw;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      auto err = Fail(sqlite3_extended_errcode(db_));
      Done(p, entry);
      throw err;
    }
    return std::make_unique<SQLiteCursor>(this, p, entry, rc == SQLITE_ROW);
  }

  void Begin(const TxOptions& options) override { ExecDirect(options.read_only ? "BEGIN" : "BEGIN IMMEDIATE"); }
  void Commit() override { ExecDirect("COMMIT"); }
  void Rollback() override { ExecDirect("ROLLBACK"); }
  bool InTransaction() override { return sqlite3_get_autocommit(db_) == 0; }
  bool Healthy(bool) override { return true; }
  bool ResetStatements() override { return cache_.Clear(); }
  bool Writes(std::string_view query) override {
    StatementCache<Prepared*>::Entry* entry = nullptr;
    Prepared* p = Get(query, entry);
    // VACUUM INTO counts as a write, but it only reads this database (in
    // one read transaction) and writes another file: the writers need not
    // wait for a backup.
    bool writes = !sqlite3_stmt_readonly(p->stmt) && !IsVacuumInto(query);
    Done(p, entry);
    return writes;
  }

  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_;
  std::string secret_;
  StatementCache<Prepared*> cache_;
  std::shared_ptr<Checkpointer> checkpointer_;  // outlives db_, whose hook points at it
  std::shared_ptr<FileChanges> changes_;        // the file's, in write-ahead-log mode
  Prepared* preparing_ = nullptr;               // while the authoriser is asked about it
  TableSet touched_ = 0;                        // written in the transaction under way
  // A commit between its hook and its record (see BeginPending).
  bool pending_ = false;
  std::string pending_before_;
  TableSet pending_tables_ = 0;
  // Region 0 of the shared log index, as SQLite maps it for db_; null where
  // there is none.
  const volatile uint32_t* log_index_ = nullptr;
  bool map_log_index_ = false;
  sqlite3_stmt* version_ = nullptr;
};

bool SQLiteCursor::Next(std::vector<Value>& row) {
  if (closed_ || done_) return false;
  if (!pending_) {
    int rc = sqlite3_step(p_->stmt);
    if (rc == SQLITE_DONE) {
      done_ = true;
      return false;
    }
    if (rc != SQLITE_ROW) {
      auto err = conn_->Fail(sqlite3_extended_errcode(conn_->db()));
      done_ = true;
      throw err;
    }
  }
  pending_ = false;
  sqlite3_stmt* st = p_->stmt;
  size_t n = p_->columns->size();
  row.resize(n);
  for (size_t i = 0; i < n; i++) {
    int col = static_cast<int>(i);
    switch (sqlite3_column_type(st, col)) {
      case SQLITE_INTEGER:
        row[i].SetInt(sqlite3_column_int64(st, col));
        break;
      case SQLITE_FLOAT:
        row[i].SetDouble(sqlite3_column_double(st, col));
        break;
      case SQLITE_TEXT: {
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
        std::string_view s(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(st, col)));
        if (p_->is_time[i]) {
          if (auto t = ParseTime(s)) {
            row[i].SetTime(*t);
            break;
          }
        }
        row[i].SetText(s);
        break;
      }
      case SQLITE_BLOB: {
        auto* data = static_cast<const char*>(sqlite3_column_blob(st, col));
        row[i].SetBytes(std::string_view(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(st, col))));
        break;
      }
      default:
        row[i].SetNull();
    }
  }
  return true;
}

void SQLiteCursor::Close() {
  if (closed_) return;
  closed_ = true;
  conn_->Done(p_, entry_);
}

}  // namespace

Checkpointer::Checkpointer(SQLiteOptions options)
    : options_(std::move(options)),
      lane_(WriterLane::ForFile(options_.path)),
      changes_(FileChanges::ForFile(options_.path)) {}

Checkpointer::~Checkpointer() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

void Checkpointer::AfterCommit(int pages) {
  constexpr int kPages = 1000;  // SQLite's own default
  if (pages < kPages) return;
  std::lock_guard lock(mu_);
  if (stopping_) return;
  wanted_ = true;
  pending_ = true;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      // No thread to be had now: the next commit asks again.
      return;
    }
  }
  cv_.notify_one();
}

void Checkpointer::Loop() {
  sqlite3* db = nullptr;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return wanted_ || stopping_; });
    if (stopping_) break;
    wanted_ = false;
    lock.unlock();
    if (!db) {
      // A connection of its own, which never writes: its copies wait for
      // nobody's turn and nobody waits for them. Failing to open, it tries
      // again on the next request.
      if (sqlite3_open_v2(options_.path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
          SQLITE_OK) {
        sqlite3_close_v2(db);
        db = nullptr;
      } else {
        if (options_.synchronous_full) sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
        // A connection finds the log with its first read; until then it
        // has none to copy.
        sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
      }
    }
    // Passive: copies what no reader still needs and waits for nobody; a
    // copy that cannot run now (another one is under way) is left to the
    // next commit past the limit.
    if (db) {
      int log = 0, copied = 0;
      const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
      runs_.fetch_add(1);
      // The log starts over only at a write that finds all of it copied,
      // which the writers' frames added meanwhile prevent as long as they
      // keep coming. A second pass in the writers' turn, with nothing
      // being added, copies those few; not having the turn in time, the
      // next copy tries again.
      if (rc == SQLITE_OK) {
        try {
          LaneHold turn(lane_, nullptr, options_.busy_timeout);
          if (copied == log) {
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
          } else {
            // Readers kept frames: with the gate closed the ones in finish
            // and no new one begins, so the log can be copied whole and
            // started over. A reader that outstays the wait (a long read
            // transaction) leaves it to a later copy.
            {
              std::lock_guard gate(gate_mu_);
              gate_closed_.store(true);
            }
            constexpr int kReadersWaitMs = 20;
            sqlite3_busy_timeout(db, kReadersWaitMs);
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
            sqlite3_busy_timeout(db, 0);
            {
              std::lock_guard gate(gate_mu_);
              gate_closed_.store(false);
            }
            gate_cv_.notify_all();
          }
        } catch (const errors::Error&) {
        }
      }
    }
    lock.lock();
    if (!wanted_) pending_ = false;
  }
  lock.unlock();
  sqlite3_close_v2(db);
}

void Checkpointer::PassGate() {
  if (!gate_closed_.load()) return;
  // Not marked as a wait: the gate stays closed a few milliseconds, and
  // what another thread would start meanwhile is mostly more reads.
  std::unique_lock gate(gate_mu_);
  gate_cv_.wait(gate, [&] { return !gate_closed_.load(); });
}

Connector SQLiteConnector(const SQLiteOptions& options, std::string secret,
                          std::shared_ptr<Checkpointer> checkpointer) {
  // Memory statistics take one process-wide mutex on every allocation, which
  // serialises all connections' statements; nothing reads them. The setting
  // only takes before SQLite's first use (later it is refused, harmlessly).
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  return [options, secret, checkpointer]() -> std::unique_ptr<DriverConn> {
    // A new database file gets the configured mode; SQLite gives its journal
    // files the mode of the database file.
    int fd = ::open(options.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.file_mode);
    if (fd >= 0) ::close(fd);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(options.path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      int code = db ? sqlite3_extended_errcode(db) : rc;
      sqlite3_close_v2(db);
      throw errors::Make<DBError>(Dialect::kSQLite, code, "", MaskSecret(msg, secret));
    }
    sqlite3_extended_result_codes(db, 1);
    if (options.busy_timeout.count() > 0) sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
    auto conn = std::make_unique<SQLiteConn>(db, secret);
    sqlite3_commit_hook(db, &SQLiteConn::Committing, conn.get());
    if (options.write_ahead_log) {
      // Answers the mode now in force: "wal", or "memory" for a database
      // that has no file.
      auto cursor = conn->Query("PRAGMA journal_mode = WAL", {}, false, true);
      std::vector<Value> row;
      std::string mode = cursor->Next(row) && row.size() == 1 ? row[0].As<std::string>() : "";
      cursor->Close();
      if (mode != "wal" && mode != "memory") {
        throw errors::Make<DBError>(Dialect::kSQLite, SQLITE_ERROR, "",
                                    "the database could not be put into write-ahead-log mode (it is in " +
                                        (mode.empty() ? std::string("no") : mode) + " mode)");
      }
    }
    if (options.write_ahead_log) conn->UseLogIndex();
    if (options.synchronous_full) conn->ExecDirect("PRAGMA synchronous = FULL");
    if (checkpointer) conn->CopyLogsWith(checkpointer);
    return conn;
  };
}

}  // namespace kestrune::platform::sql::detail
