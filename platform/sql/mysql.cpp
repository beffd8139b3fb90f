// The MySQL/MariaDB side over libmariadb: server-side prepared statements
// (binary protocol, so integers keep their signedness and times come as
// calendar fields), kept per connection for reuse.
#include <errmsg.h>
#include <fcntl.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <climits>
#include <cstring>
#include <functional>
#include <mutex>

#include "platform/sql/driver.h"

namespace kestrune::platform::sql::detail {

namespace {

// Guards the client library's one-time set-up. It sits at namespace scope, so connectors made for
// different databases still run the set-up once between them.
std::once_flag library_once;

// Tells a dead connection from a failed statement. Fail uses the answer to set broken_, after
// which Healthy refuses the connection. Commands out of sync count as lost too, since client and
// server no longer agree on which reply comes next.
bool LostCode(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED ||
         code == CR_COMMANDS_OUT_OF_SYNC || code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR;
}

// How a column's value is fetched and which setter of Value takes it. PlanFor picks it once when
// the statement is prepared; BindResult and Next both switch on it and must agree.
enum class Plan : uint8_t { kInt, kDouble, kTime, kText, kBytes };

// A server-side statement with the buffers its rows are fetched into. The binds hold raw addresses
// into the vectors below, one element per column, so after BindResult has run those vectors must
// not be resized. Growing a single string moves its data, and that column then needs BindResult
// again.
struct Prepared {
  MYSQL_STMT* stmt = nullptr;
  unsigned params = 0;
  std::shared_ptr<const std::vector<Column>> columns;  // null: no result set
  std::vector<Plan> plan;
  // Result buffers, bound once and grown when a value does not fit.
  std::vector<MYSQL_BIND> binds;
  // my_bool is a char type, so each element has an address of its own to bind; a vector<bool>
  // could not be used here.
  std::vector<my_bool> is_unsigned;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> truncated;
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  std::vector<MYSQL_TIME> times;
  std::vector<std::string> strings;
};

// Also the release function handed to the connection's cache, so cached and one-off statements end
// the same way.
void FreePrepared(Prepared* p) {
  if (p->stmt) mysql_stmt_close(p->stmt);
  delete p;
}

// Gives the SQL name of a column's type from the result's metadata. TEXT and BLOB share a type
// code, as do VARCHAR and VARBINARY, so the character set decides: a MYSQL_TYPE_BLOB column is
// "BLOB" with charsetnr 63 and "TEXT" with another. A type not listed gives an empty name.
std::string TypeName(const MYSQL_FIELD& f) {
  bool binary = f.charsetnr == 63;
  std::string unsigned_prefix = (f.flags & UNSIGNED_FLAG) ? "UNSIGNED " : "";
  switch (f.type) {
    case MYSQL_TYPE_TINY:
      return unsigned_prefix + "TINYINT";
    case MYSQL_TYPE_SHORT:
      return unsigned_prefix + "SMALLINT";
    case MYSQL_TYPE_INT24:
      return unsigned_prefix + "MEDIUMINT";
    case MYSQL_TYPE_LONG:
      return unsigned_prefix + "INT";
    case MYSQL_TYPE_LONGLONG:
      return unsigned_prefix + "BIGINT";
    case MYSQL_TYPE_FLOAT:
      return "FLOAT";
    case MYSQL_TYPE_DOUBLE:
      return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return "DECIMAL";
    case MYSQL_TYPE_YEAR:
      return "YEAR";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return "DATE";
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
      return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return "TIMESTAMP";
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
      return "TIME";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
      return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING:
      // ENUM and SET columns can be reported as plain strings, with the flag as the one sign of
      // what they are, so the flags are tested before the character set.
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return binary ? "BINARY" : "CHAR";
    case MYSQL_TYPE_TINY_BLOB:
      return binary ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_MEDIUM_BLOB:
      return binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB:
      return binary ? "LONGBLOB" : "LONGTEXT";
    case MYSQL_TYPE_BLOB:
      return binary ? "BLOB" : "TEXT";
    case MYSQL_TYPE_BIT:
      return "BIT";
    case MYSQL_TYPE_ENUM:
      return "ENUM";
    case MYSQL_TYPE_SET:
      return "SET";
    case MYSQL_TYPE_GEOMETRY:
      return "GEOMETRY";
    case MYSQL_TYPE_JSON:
      return "JSON";
    case MYSQL_TYPE_NULL:
      return "NULL";
    default:
      return "";
  }
}

// Chooses the fetch form. It must list the same type codes as TypeName where they matter: a code
// left out falls to the default and is read as text or bytes.
Plan PlanFor(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return Plan::kInt;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return Plan::kDouble;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return Plan::kTime;
    case MYSQL_TYPE_BIT:
      return Plan::kBytes;
    // Text whatever character set the column reports, where the default case could make them
    // bytes. A DECIMAL keeps its exact digits this way, and a TIME may be negative or above 24
    // hours, which no calendar time can hold.
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
    case MYSQL_TYPE_JSON:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
      return Plan::kText;
    default:
      return f.charsetnr == 63 ? Plan::kBytes : Plan::kText;
  }
}

// Starting size of each text or byte buffer. A longer value costs one more fetch call the first
// time; Next then keeps the larger buffer for later rows.
constexpr unsigned long kInitialBuffer = 64;

// Points column i's bind at its buffers as they are now. Called for each column on preparing, and
// again by Next after a string has grown, since the old data pointer and length are stale then.
void BindResult(Prepared& p, size_t i) {
  MYSQL_BIND& b = p.binds[i];
  std::memset(&b, 0, sizeof b);
  b.length = &p.lengths[i];
  b.is_null = &p.nulls[i];
  b.error = &p.truncated[i];
  switch (p.plan[i]) {
    case Plan::kInt:
      // Integers of every width are fetched as 64 bits, so one buffer type serves TINYINT to
      // BIGINT.
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &p.ints[i];
      b.is_unsigned = p.is_unsigned[i];
      break;
    case Plan::kDouble:
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &p.doubles[i];
      break;
    case Plan::kTime:
      // DATE columns are fetched in this form too; their time of day comes out as zero.
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &p.times[i];
      b.buffer_length = sizeof(MYSQL_TIME);
      break;
    case Plan::kText:
    case Plan::kBytes:
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = p.strings[i].data();
      b.buffer_length = static_cast<unsigned long>(p.strings[i].size());
      break;
  }
}

class MySQLConn;

// Reads the rows of one executed statement. It borrows the connection and the statement, so it
// must be closed or destroyed before the connection is. Closing gives the statement back through
// Done, which may free it.
class MySQLCursor final : public Cursor {
 public:
  MySQLCursor(MySQLConn* conn, Prepared* p, StatementCache<Prepared*>::Entry* entry)
      : conn_(conn), p_(p), entry_(entry), columns_(p->columns ? p->columns : NoColumns()) {}
  ~MySQLCursor() override { Close(); }
  const std::shared_ptr<const std::vector<Column>>& Columns() const override { return columns_; }
  // A shared empty list for statements without a result set, so that Columns() can return a
  // reference without a null case.
  static const std::shared_ptr<const std::vector<Column>>& NoColumns() {
    static const std::shared_ptr<const std::vector<Column>> none = std::make_shared<const std::vector<Column>>();
    return none;
  }
  bool Next(std::vector<Value>& row) override;
  void Close() override;

 private:
  MySQLConn* conn_;
  Prepared* p_;
  StatementCache<Prepared*>::Entry* entry_;
  // Shared with the statement, so the column list stays valid after Close, even when Done has
  // freed the statement.
  std::shared_ptr<const std::vector<Column>> columns_;
  bool done_ = false;
  bool closed_ = false;
};

// Storage for one argument while its statement runs. The binds point into it, so it must stay
// where it is until the execute call has returned.
struct ParamBuf {
  int64_t i;
  double d;
  signed char c;
  unsigned long len;
  MYSQL_TIME t;
};

// One connection and the statements prepared on it. Exec and Query take a statement from Get,
// bind, execute, and hand it back through Done, at once for Exec and on the cursor's Close for
// Query. Errors pass through Fail, which notes whether the connection is lost.
class MySQLConn final : public DriverConn {
 public:
  // killer opens the second connection that stops a statement of this one.
  MySQLConn(MYSQL* m, std::string secret, std::function<MYSQL*()> killer)
      : m_(m),
        thread_id_(mysql_thread_id(m)),
        killer_(std::move(killer)),
        secret_(std::move(secret)),
        cache_(64, FreePrepared) {}
  ~MySQLConn() override {
    // Before mysql_close, because the cached statements were made on this handle and closing one
    // tells the server over the connection.
    cache_.Clear();
    mysql_close(m_);
  }

  Dialect dialect() const override { return Dialect::kMySQL; }
  void* Native() override { return m_; }
  // The client library has no cancel call: a second connection asks the
  // server to stop this connection's statement (the connection stays).
  void Interrupt() override {
    // Works from killer_ and thread_id_, both fixed at construction, and leaves m_ alone, as m_
    // may be in the middle of a call. If no second connection can be opened, the statement simply
    // runs on.
    MYSQL* k = killer_ ? killer_() : nullptr;
    if (!k) return;
    std::string kill = "KILL QUERY " + std::to_string(thread_id_);
    (void)mysql_real_query(k, kill.data(), kill.size());
    mysql_close(k);
  }

  errors::Error Fail(unsigned code, const char* sqlstate, const char* message) {
    bool lost = LostCode(code);
    // Nothing in this class clears the flag again: a connection once lost stays unusable.
    if (lost) broken_ = true;
    return errors::Make<DBError>(Dialect::kMySQL, static_cast<int>(code), sqlstate ? sqlstate : "",
                                 MaskSecret(message ? message : "", secret_), lost);
  }
  errors::Error ConnError() { return Fail(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_)); }
  errors::Error StmtError(MYSQL_STMT* st) {
    return Fail(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
  }

  void ExecDirect(std::string_view query) override {
    if (mysql_real_query(m_, query.data(), static_cast<unsigned long>(query.size())) != 0) throw ConnError();
    // Statements of this kind give no rows; drain any to keep the protocol in step.
    do {
      if (MYSQL_RES* res = mysql_store_result(m_)) mysql_free_result(res);
    } while (mysql_next_result(m_) == 0);
  }

  // Prepares query, or returns null when the server cannot prepare it (some
  // administrative statements).
  Prepared* Get(std::string_view query, StatementCache<Prepared*>::Entry*& entry) {
    // Finds an idle cached statement or prepares a new one. If the cached one is in use, say by an
    // open cursor over the same text, a second copy is made with entry left null, and Done frees
    // it instead of returning it to the cache. A caller that gets a statement must pass it to Done
    // exactly once, with the same entry.
    entry = cache_.Find(query);
    if (entry && !entry->in_use) {
      entry->in_use = true;
      return entry->handle;
    }
    // Schema changes are not cached, nor is a second copy of a text whose cached statement is
    // busy.
    bool cacheable = !entry && !IsSchemaChange(query);
    entry = nullptr;
    auto* p = new Prepared;
    p->stmt = mysql_stmt_init(m_);
    if (!p->stmt) {
      delete p;
      throw ConnError();
    }
    if (mysql_stmt_prepare(p->stmt, query.data(), static_cast<unsigned long>(query.size())) != 0) {
      // Code and message are read before FreePrepared, since they live in the statement handle.
      unsigned code = mysql_stmt_errno(p->stmt);
      auto err = StmtError(p->stmt);
      FreePrepared(p);
      // Not an error yet: Exec falls back to sending the text, while Query refuses such a
      // statement.
      if (code == ER_UNSUPPORTED_PS) return nullptr;
      throw err;
    }
    p->params = mysql_stmt_param_count(p->stmt);
    if (MYSQL_RES* meta = mysql_stmt_result_metadata(p->stmt)) {
      unsigned n = mysql_num_fields(meta);
      MYSQL_FIELD* fields = mysql_fetch_fields(meta);
      auto cols = std::make_shared<std::vector<Column>>();
      p->plan.resize(n);
      for (unsigned i = 0; i < n; i++) {
        cols->push_back(Column{std::string(fields[i].name, fields[i].name_length), TypeName(fields[i])});
        p->plan[i] = PlanFor(fields[i]);
      }
      mysql_free_result(meta);
      p->columns = std::move(cols);
      p->binds.resize(n);
      p->is_unsigned.assign(n, 0);
      for (unsigned i = 0; i < n; i++) p->is_unsigned[i] = (fields[i].flags & UNSIGNED_FLAG) ? 1 : 0;
      p->lengths.assign(n, 0);
      p->nulls.assign(n, 0);
      p->truncated.assign(n, 0);
      p->ints.assign(n, 0);
      p->doubles.assign(n, 0);
      p->times.assign(n, MYSQL_TIME{});
      p->strings.assign(n, std::string());
      for (unsigned i = 0; i < n; i++) {
        // Sized before BindResult takes the data pointer and length; the number and time columns
        // need no string.
        if (p->plan[i] == Plan::kText || p->plan[i] == Plan::kBytes) p->strings[i].resize(kInitialBuffer);
        BindResult(*p, i);
      }
    }
    if (cacheable) {
      entry = cache_.Add(std::string(query), p);
      // Marked at once, so that another Get for the same text does not share this statement's
      // buffers while it runs.
      entry->in_use = true;
    }
    return p;
  }

  // Ends one use of a statement. Freeing the result discards rows not yet read; without that, a
  // streamed result left half read would block the next command on the connection.
  void Done(Prepared* p, StatementCache<Prepared*>::Entry* entry) {
    mysql_stmt_free_result(p->stmt);
    if (entry) {
      entry->in_use = false;
    } else {
      FreePrepared(p);
    }
  }

  void BindParams(Prepared* p, std::span<const Value* const> args) {
    // Checked here because mysql_stmt_bind_param is given no count and would read past the end of
    // a shorter array.
    if (p->params != args.size()) {
      throw errors::New("sql: expected " + std::to_string(p->params) + " arguments, got " +
                        std::to_string(args.size()));
    }
    if (args.empty()) return;
    // Both arrays get their full size before the loop takes addresses into them; growing bufs_
    // inside the loop would leave earlier binds pointing at freed memory.
    params_.assign(args.size(), MYSQL_BIND{});
    bufs_.resize(args.size());
    for (size_t i = 0; i < args.size(); i++) {
      const Value& v = *args[i];
      MYSQL_BIND& b = params_[i];
      ParamBuf& buf = bufs_[i];
      std::memset(&b, 0, sizeof b);
      switch (v.kind()) {
        case Value::Kind::kNull:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case Value::Kind::kInt:
          buf.i = v.int_value();
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &buf.i;
          break;
        case Value::Kind::kUint:
          // The bits are kept and the flag below gives them their meaning: 18446744073709551615 is
          // stored as -1 and still sent as the large number.
          buf.i = static_cast<int64_t>(v.uint_value());
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &buf.i;
          b.is_unsigned = 1;
          break;
        case Value::Kind::kDouble:
          buf.d = v.double_value();
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &buf.d;
          break;
        case Value::Kind::kBool:
          buf.c = v.bool_value() ? 1 : 0;
          b.buffer_type = MYSQL_TYPE_TINY;
          b.buffer = &buf.c;
          break;
        case Value::Kind::kText:
        case Value::Kind::kBytes:
          buf.len = static_cast<unsigned long>(v.str().size());
          b.buffer_type = v.kind() == Value::Kind::kText ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
          // The text is not copied, so the caller's values must live until the statement has been
          // executed. The cast only satisfies the non-const field; an argument buffer is read, not
          // written.
          b.buffer = const_cast<char*>(v.str().data());
          b.buffer_length = buf.len;
          b.length = &buf.len;
          break;
        case Value::Kind::kTime: {
          std::memset(&buf.t, 0, sizeof buf.t);
          timeutil::Time t = v.time_value();
          // A zero time leaves every field 0 and is sent as MySQL's zero date; Next turns such a
          // date back into a default Time.
          if (!t.IsZero()) {
            auto c = t.UTC();
            buf.t.year = static_cast<unsigned>(c.year);
            buf.t.month = static_cast<unsigned>(c.month);
            buf.t.day = static_cast<unsigned>(c.day);
            buf.t.hour = static_cast<unsigned>(c.hour);
            buf.t.minute = static_cast<unsigned>(c.minute);
            buf.t.second = static_cast<unsigned>(c.second);
            // MySQL keeps microseconds at most, so the rest is cut off: 123456789 ns is sent as
            // 123456 and would read back as 123456000 ns.
            buf.t.second_part = static_cast<unsigned long>(c.nanos / 1000);
          }
          buf.t.time_type = MYSQL_TIMESTAMP_DATETIME;
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &buf.t;
          b.buffer_length = sizeof(MYSQL_TIME);
          break;
        }
        case Value::Kind::kList:
          throw errors::New("sql: unexpanded list argument");
      }
    }
    if (mysql_stmt_bind_param(p->stmt, params_.data()) != 0) throw StmtError(p->stmt);
  }

  // Runs a statement the server cannot prepare, as text, when it has no arguments.
  Result ExecText(std::string_view query, size_t nargs) {
    if (nargs) throw errors::New("sql: this statement cannot take arguments on MySQL");
    if (mysql_real_query(m_, query.data(), static_cast<unsigned long>(query.size())) != 0) throw ConnError();
    Result r;
    if (MYSQL_RES* res = mysql_store_result(m_)) {
      r.rows_affected = static_cast<int64_t>(mysql_num_rows(res));
      mysql_free_result(res);
    } else {
      // No result can mean that the statement has none or that reading it failed. A non-zero field
      // count says there should have been one.
      if (mysql_field_count(m_) != 0) throw ConnError();
      r.rows_affected = static_cast<int64_t>(mysql_affected_rows(m_));
    }
    r.last_insert_id = mysql_insert_id(m_);
    return r;
  }

  Result Exec(std::string_view query, std::span<const Value* const> args) override {
    StatementCache<Prepared*>::Entry* entry = nullptr;
    Prepared* p = Get(query, entry);
    if (!p) return ExecText(query, args.size());
    try {
      BindParams(p, args);
      if (mysql_stmt_execute(p->stmt) != 0) throw StmtError(p->stmt);
      // Rows that a statement run through Exec returns are fetched whole, so none are left waiting
      // on the connection.
      if (p->columns && mysql_stmt_store_result(p->stmt) != 0) throw StmtError(p->stmt);
    } catch (...) {
      // Clean-up after a failure, whatever it is: the statement goes back.
      Done(p, entry);
      throw;
    }
    Result r;
    // The counts are read before Done, which frees a statement that is not cached. The library's
    // value of all ones means there is no count, and is reported as 0.
    auto affected = mysql_stmt_affected_rows(p->stmt);
    r.rows_affected = affected == static_cast<my_ulonglong>(-1) ? 0 : static_cast<int64_t>(affected);
    r.last_insert_id = mysql_stmt_insert_id(p->stmt);
    Done(p, entry);
    return r;
  }

  // Executes and leaves the rows to the cursor, which takes over the duty to call Done. On a
  // failure before the cursor exists, the catch block does it instead.
  std::unique_ptr<Cursor> Query(std::string_view query, std::span<const Value* const> args, bool stream,
                                bool exclusive) override {
    StatementCache<Prepared*>::Entry* entry = nullptr;
    Prepared* p = Get(query, entry);
    if (!p) throw errors::New("sql: this statement cannot be run as a query on MySQL");
    try {
      BindParams(p, args);
      if (mysql_stmt_execute(p->stmt) != 0) throw StmtError(p->stmt);
      if (p->columns) {
        // By default all rows are copied to the client first, so the connection is free for other
        // statements while the cursor is open. With stream or exclusive they come from the server
        // as Next asks for them, and the connection is taken up until the cursor closes.
        if (!stream && !exclusive && mysql_stmt_store_result(p->stmt) != 0) throw StmtError(p->stmt);
        if (mysql_stmt_bind_result(p->stmt, p->binds.data()) != 0) throw StmtError(p->stmt);
      }
    } catch (...) {
      // Clean-up after a failure, whatever it is: the statement goes back.
      Done(p, entry);
      throw;
    }
    return std::make_unique<MySQLCursor>(this, p, entry);
  }

  void Begin(const TxOptions& options) override {
    // SET TRANSACTION without SESSION applies to the next transaction alone, so it must come
    // before START TRANSACTION and leaves later ones at the session's level.
    switch (options.isolation) {
      case Isolation::kDefault:
        break;
      case Isolation::kReadCommitted:
        ExecDirect("SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
        break;
      case Isolation::kRepeatableRead:
        ExecDirect("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
        break;
      case Isolation::kSerializable:
        ExecDirect("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE");
        break;
    }
    ExecDirect(options.read_only ? "START TRANSACTION READ ONLY" : "START TRANSACTION");
    // Set once the server has accepted the start; a failed one leaves the flag false.
    in_tx_ = true;
  }
  void Commit() override {
    // Cleared before the command, so after a failed COMMIT, InTransaction goes by what the server
    // last reported.
    in_tx_ = false;
    ExecDirect("COMMIT");
  }
  void Rollback() override {
    in_tx_ = false;
    ExecDirect("ROLLBACK");
  }
  bool InTransaction() override {
    if (broken_) return false;
    unsigned status = 0;
    // The status comes from the server's latest reply and costs no round trip. It also shows a
    // transaction opened by a plain statement rather than by Begin, which in_tx_ cannot know.
    if (mariadb_get_infov(m_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return in_tx_;
    return in_tx_ || (status & SERVER_STATUS_IN_TRANS) != 0;
  }

  bool Healthy(bool probe) override {
    if (broken_) return false;
    if (!probe) return true;
    // An idle connection has nothing to read; something readable means the
    // server closed it (time-out, restart).
    int fd = static_cast<int>(mysql_get_socket(m_));
    if (fd < 0) return false;
    pollfd pfd{fd, POLLIN | POLLRDHUP, 0};
    // A timeout of 0 makes this a look, not a wait. A hang-up or a failed poll also gives a result
    // other than 0 and counts as unhealthy.
    int rc = ::poll(&pfd, 1, 0);
    return rc == 0;
  }
  bool ResetStatements() override { return cache_.Clear(); }

  bool broken_ = false;

 private:
  MYSQL* m_;
  unsigned long thread_id_ = 0;
  std::function<MYSQL*()> killer_;
  std::string secret_;
  bool in_tx_ = false;
  StatementCache<Prepared*> cache_;
  // Scratch space for BindParams, shared by all statements of the connection and overwritten by
  // each call. That works because a statement is executed right after binding and does not need
  // them afterwards.
  std::vector<MYSQL_BIND> params_;
  std::vector<ParamBuf> bufs_;
};

// Fetches one row into row, reusing its elements. False means the end, a closed cursor or a
// statement without columns; closed_ is tested first because p_ may be freed by then.
bool MySQLCursor::Next(std::vector<Value>& row) {
  if (closed_ || done_ || p_->binds.empty()) return false;
  Prepared& p = *p_;
  int rc = mysql_stmt_fetch(p.stmt);
  if (rc == MYSQL_NO_DATA) {
    done_ = true;
    return false;
  }
  if (rc == 1) {
    done_ = true;
    throw conn_->StmtError(p.stmt);
  }
  size_t n = p.binds.size();
  // At least one value did not fit. For a 200-byte text in a 64-byte buffer, the fetch has stored
  // 64 bytes and set the length to 200; the string grows to 200 and the other 136 bytes are
  // fetched from offset 64.
  if (rc == MYSQL_DATA_TRUNCATED) {
    bool rebind = false;
    for (size_t i = 0; i < n; i++) {
      if (!p.truncated[i] || (p.plan[i] != Plan::kText && p.plan[i] != Plan::kBytes)) continue;
      if (p.lengths[i] <= p.strings[i].size()) continue;
      size_t have = p.strings[i].size();
      p.strings[i].resize(p.lengths[i]);
      // A copy of the bind, so that the partial fetch writes its length to got and leaves the
      // column's full length in p.lengths, which the code below uses to cut the value.
      MYSQL_BIND b = p.binds[i];
      b.buffer = p.strings[i].data() + have;
      b.buffer_length = static_cast<unsigned long>(p.lengths[i] - have);
      unsigned long got = 0;
      b.length = &got;
      if (mysql_stmt_fetch_column(p.stmt, &b, static_cast<unsigned>(i), static_cast<unsigned long>(have)) != 0)
        throw conn_->StmtError(p.stmt);
      BindResult(p, i);
      rebind = true;
    }
    if (rebind) {
      // The library still has the addresses from the previous bind; without this call the next row
      // would be written into the strings' old, freed memory.
      if (mysql_stmt_bind_result(p.stmt, p.binds.data()) != 0) throw conn_->StmtError(p.stmt);
    }
  }
  row.resize(n);
  for (size_t i = 0; i < n; i++) {
    // Tested before the buffers, which for a NULL hold nothing of this row.
    if (p.nulls[i]) {
      row[i].SetNull();
      continue;
    }
    switch (p.plan[i]) {
      case Plan::kInt:
        if (p.binds[i].is_unsigned) {
          // The 64 bits were fetched into a signed buffer, so a large unsigned value looks
          // negative there until this cast.
          row[i].SetUint(static_cast<uint64_t>(p.ints[i]));
        } else {
          row[i].SetInt(p.ints[i]);
        }
        break;
      case Plan::kDouble:
        row[i].SetDouble(p.doubles[i]);
        break;
      case Plan::kTime: {
        const MYSQL_TIME& t = p.times[i];
        if (t.year == 0 && t.month == 0 && t.day == 0) {
          row[i].SetTime(timeutil::Time());
        } else {
          row[i].SetTime(timeutil::Time::FromCivil(
              static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day), static_cast<int>(t.hour),
              static_cast<int>(t.minute), static_cast<int>(t.second), static_cast<int>(t.second_part * 1000)));
        }
        break;
      }
      case Plan::kText:
        // Cut to the value's own length, because the buffer keeps its size from earlier, longer
        // values.
        row[i].SetText(std::string_view(p.strings[i].data(), std::min<size_t>(p.lengths[i], p.strings[i].size())));
        break;
      case Plan::kBytes:
        row[i].SetBytes(std::string_view(p.strings[i].data(), std::min<size_t>(p.lengths[i], p.strings[i].size())));
        break;
    }
  }
  return true;
}

void MySQLCursor::Close() {
  if (closed_) return;
  // Set before Done, so that the destructor after an explicit Close does not give the statement
  // back twice.
  closed_ = true;
  conn_->Done(p_, entry_);
}

// Letters, digits and underscores of ASCII. Names that pass are joined into SET commands as they
// are, so a space, quote or semicolon must not get through; an empty name is refused too.
bool SafeWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// A session value: a plain word or number, or a single-quoted text without
// quotes or backslashes inside.
bool SafeValue(std::string_view s) {
  // The size test keeps a lone quote from counting as both the opening and the closing one. It
  // falls through to the plain form, which refuses it.
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
    for (char c : s.substr(1, s.size() - 2)) {
      // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
      // and be refused as a control character.
      if (c == '\'' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return true;
  }
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
          c == '-' || c == ':' || c == '.'))
      return false;
  }
  return true;
}

}  // namespace

// Checks the options when the connector is made, so a bad setting fails here and not on the first
// connection. The returned function holds its own copies of the options and commands, and may
// outlive the arguments.
Connector MySQLConnector(const MySQLOptions& options, std::string secret) {
  std::vector<std::string> init;
  // An empty character set is refused, as SafeWord fails on it, while an empty collation means
  // that no SET NAMES is sent.
  if (!SafeWord(options.charset)) throw errors::Wrap("invalid MySQL character set", ErrInvalidOptions);
  if (!options.collation.empty() && !SafeWord(options.collation))
    throw errors::Wrap("invalid MySQL collation", ErrInvalidOptions);
  if (!options.collation.empty()) init.push_back("SET NAMES " + options.charset + " COLLATE " + options.collation);
  for (auto& [name, value] : options.session) {
    if (!SafeWord(name) || !SafeValue(value)) throw errors::Wrap("invalid MySQL session setting", ErrInvalidOptions);
    init.push_back("SET " + name + "=" + value);
  }
  // Opens a connection with the pool's settings; nullptr (with the error in
  // the handle) when the server cannot be used.
  auto open = [options, init](MYSQL* m) -> bool {
    unsigned timeout = static_cast<unsigned>(options.connect_timeout.count());
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // A server that stops answering mid-statement fails the statement
    // instead of holding the request's thread for good.
    unsigned read_timeout = static_cast<unsigned>(options.read_timeout.count());
    unsigned write_timeout = static_cast<unsigned>(options.write_timeout.count());
    // Zero leaves the library's own default in place.
    if (read_timeout > 0) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
    if (write_timeout > 0) mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
    // With a host of "localhost" the library would otherwise choose the Unix socket and pay no
    // heed to the port.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    // Turns off LOAD DATA LOCAL, with which a server asks the client to send it a local file.
    unsigned no_local = 0;
    mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no_local);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, options.charset.c_str());
    my_bool yes = 1, no = 0;
    // kVerify demands TLS and a certificate check; kSkipVerify demands TLS with the check off;
    // kPreferred turns the check off without demanding TLS.
    switch (options.tls) {
      case TLSMode::kDisabled:
        break;
      case TLSMode::kVerify:
        mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
        mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
        break;
      case TLSMode::kSkipVerify:
        mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
        mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
        break;
      case TLSMode::kPreferred:
        mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
        mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
        break;
    }
    // The option may be given repeatedly: the commands add up and are run by the library in this
    // order as it connects.
    for (auto& cmd : init) mysql_options(m, MYSQL_INIT_COMMAND, cmd.c_str());
    // With the flag, an UPDATE reports rows matched instead of rows changed: setting a row to the
    // value it already has counts 1 instead of 0.
    unsigned long flags = options.found_rows ? CLIENT_FOUND_ROWS : 0;
    if (mysql_real_connect(m, options.host.c_str(), options.user.c_str(), options.password.c_str(),
                           options.database.empty() ? nullptr : options.database.c_str(), options.port, nullptr,
                           flags) == nullptr) {
      return false;
    }
    // The client library opens its socket inheritable; no program this
    // process starts may hold a database connection.
    const int fd = static_cast<int>(mysql_get_socket(m));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return true;
  };
  // Opens with the same settings as the main connection, so it reaches the same server as the same
  // user. The caller closes what it gets; null means that no connection could be made.
  auto killer = [open]() -> MYSQL* {
    MYSQL* k = mysql_init(nullptr);
    if (!k) return nullptr;
    if (!open(k)) {
      mysql_close(k);
      return nullptr;
    }
    return k;
  };
  return [open, killer, secret]() -> std::unique_ptr<DriverConn> {
    // mysql_library_init must not run in two threads at once, which mysql_init could otherwise
    // cause by calling it implicitly. The killer needs no such guard, since it belongs to a
    // connection made after this point.
    std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL* m = mysql_init(nullptr);
    if (!m) throw errors::New("sql: out of memory for a MySQL connection");
    if (!open(m)) {
      // Built before mysql_close, as the message lives in the handle. A failed connect is reported
      // as lost whatever its code, even for a refused password.
      auto err = errors::Make<DBError>(Dialect::kMySQL, static_cast<int>(mysql_errno(m)), mysql_sqlstate(m),
                                       MaskSecret(mysql_error(m), secret), true);
      mysql_close(m);
      throw err;
    }
    // From here the MySQLConn owns the handle and closes it in its destructor.
    return std::make_unique<MySQLConn>(m, secret, killer);
  };
}

}  // namespace kestrune::platform::sql::detail
