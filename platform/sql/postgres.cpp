// The PostgreSQL side over libpq: extended-protocol prepared statements kept
// per connection, text-format results decoded by column type.
#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/sched/blocking.h"
#include "platform/sql/driver.h"

namespace kestrune::platform::sql::detail {

namespace {

// Dials PostgreSQL and runs the pool's statements there. Exec, Query and DataVersion share one
// path: find or prepare the statement, write the arguments into buffers the connection reuses,
// execute, and prepare once more if a cached statement went stale. A result then goes to a cursor,
// which picks a decoding per column from these type OIDs and fills the caller's rows. A streamed
// cursor goes on reading from the connection, so it has to end or be closed before the next
// statement there; a buffered one already holds all its rows.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701,
              kDate = 1082, kTimestamp = 1114, kTimestamptz = 1184;

// Names a column's type for its description only; the decoding goes by PlanFor. An OID not listed,
// such as that of a type created in the database, gives an empty name. A leading underscore marks
// an array type.
std::string TypeName(Oid oid) {
  switch (oid) {
    case 16:
      return "BOOL";
    case 17:
      return "BYTEA";
    case 18:
      return "CHAR";
    case 19:
      return "NAME";
    case 20:
      return "INT8";
    case 21:
      return "INT2";
    case 22:
      return "INT2VECTOR";
    case 23:
      return "INT4";
    case 24:
      return "REGPROC";
    case 25:
      return "TEXT";
    case 26:
      return "OID";
    case 28:
      return "XID";
    case 30:
      return "OIDVECTOR";
    case 114:
      return "JSON";
    case 142:
      return "XML";
    case 194:
      return "PG_NODE_TREE";
    case 650:
      return "CIDR";
    case 700:
      return "FLOAT4";
    case 701:
      return "FLOAT8";
    case 705:
      return "UNKNOWN";
    case 829:
      return "MACADDR";
    case 869:
      return "INET";
    case 1000:
      return "_BOOL";
    case 1005:
      return "_INT2";
    case 1007:
      return "_INT4";
    case 1009:
      return "_TEXT";
    case 1015:
      return "_VARCHAR";
    case 1016:
      return "_INT8";
    case 1033:
      return "ACLITEM";
    case 1034:
      return "_ACLITEM";
    case 1042:
      return "BPCHAR";
    case 1043:
      return "VARCHAR";
    case 1082:
      return "DATE";
    case 1083:
      return "TIME";
    case 1114:
      return "TIMESTAMP";
    case 1184:
      return "TIMESTAMPTZ";
    case 1186:
      return "INTERVAL";
    case 1266:
      return "TIMETZ";
    case 1560:
      return "BIT";
    case 1562:
      return "VARBIT";
    case 1700:
      return "NUMERIC";
    case 2205:
      return "REGCLASS";
    case 2249:
      return "RECORD";
    case 2950:
      return "UUID";
    case 3220:
      return "PG_LSN";
    case 3802:
      return "JSONB";
    default:
      return "";
  }
}

enum class Plan : uint8_t { kText, kBool, kInt, kDouble, kBytes, kTime };

// Types not listed stay text. NUMERIC is among them, so it keeps all the digits the server sent
// instead of being rounded to a double, and so are TIME and INTERVAL, which name no point in time.
Plan PlanFor(Oid oid) {
  switch (oid) {
    case kBool:
      return Plan::kBool;
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      return Plan::kInt;
    case kFloat4:
    case kFloat8:
      return Plan::kDouble;
    case kBytea:
      return Plan::kBytes;
    case kDate:
    case kTimestamp:
    case kTimestamptz:
      return Plan::kTime;
    default:
      return Plan::kText;
  }
}

// Gives -1 for anything but a hex digit, which makes Decode drop the hex reading of the whole
// value.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One column's text value into v.
void Decode(Plan plan, const char* data, int len, Value& v) {
  // The length comes from libpq, and the view points into the result, so it must be used up before
  // that result is cleared.
  std::string_view s(data, static_cast<size_t>(len));
  switch (plan) {
    case Plan::kBool:
      v.SetBool(s == "t");
      return;
    case Plan::kInt: {
      int64_t n = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), n);
      // The number must take up the whole text. One that does not parse or does not fit breaks out
      // of the switch and is kept as text, so nothing is cut short silently.
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) {
        v.SetInt(n);
        return;
      }
      break;
    }
    case Plan::kDouble: {
      if (s == "NaN") {
        v.SetDouble(std::nan(""));
        return;
      }
      if (s == "Infinity" || s == "-Infinity") {
        v.SetDouble(s[0] == '-' ? -HUGE_VAL : HUGE_VAL);
        return;
      }
      double d = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), d);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) {
        v.SetDouble(d);
        return;
      }
      break;
    }
    case Plan::kBytes:
      // The server's hex form is a backslash, an x and two digits per byte. For \x4869 the size is
      // 6, so out gets (6 - 2) / 2 = 2 bytes: 4 * 16 + 8 = 72 and 6 * 16 + 9 = 105, the text "Hi".
      // A bare \x gives zero bytes.
      if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x' && s.size() % 2 == 0) {
        std::string out;
        out.resize((s.size() - 2) / 2);
        bool ok = true;
        for (size_t i = 0; i < out.size(); i++) {
          int hi = HexDigit(s[2 + 2 * i]), lo = HexDigit(s[3 + 2 * i]);
          if (hi < 0 || lo < 0) {
            ok = false;
            break;
          }
          out[i] = static_cast<char>(hi * 16 + lo);
        }
        if (ok) {
          v.SetBytes(out);
          return;
        }
      }
      // Anything not in hex form is passed on as the bytes that came, still marked as bytes rather
      // than text.
      v.SetBytes(s);
      return;
    case Plan::kTime:
      if (auto t = ParseTime(s)) {
        v.SetTime(*t);
        return;
      }
      break;
    case Plan::kText:
      break;
  }
  // Reached by text columns and by each integer, double or time whose text could not be parsed:
  // the caller gets what the server sent instead of an error.
  v.SetText(s);
}

// The result columns of a statement, with their decoding.
struct Shape {
  // Kept to compare with the next result of the same statement; oids, columns and plans run in
  // parallel, one entry per result column.
  std::vector<Oid> oids;
  std::shared_ptr<const std::vector<Column>> columns;
  std::vector<Plan> plans;
};

struct Prepared {
  std::string name;
  // Null until the first cursor over this statement describes its result.
  std::shared_ptr<const Shape> shape;  // as last seen
};

// The shape of a result, reusing the statement's when the types match.
void Describe(const PGresult* res, std::shared_ptr<const Shape>& shape) {
  int n = PQnfields(res);
  bool same = shape && static_cast<int>(shape->oids.size()) == n;
  for (int i = 0; same && i < n; i++) same = shape->oids[static_cast<size_t>(i)] == PQftype(res, i);
  // The usual case for a repeated statement: no column names are copied and no type is looked up
  // again.
  if (same) return;
  // A changed result gets a new Shape instead of an edited one, because cursors opened earlier may
  // still share the old one.
  auto next = std::make_shared<Shape>();
  auto cols = std::make_shared<std::vector<Column>>();
  next->oids.resize(static_cast<size_t>(n));
  next->plans.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    Oid oid = PQftype(res, i);
    next->oids[static_cast<size_t>(i)] = oid;
    next->plans[static_cast<size_t>(i)] = PlanFor(oid);
    cols->push_back(Column{PQfname(res, i), TypeName(oid)});
  }
  next->columns = std::move(cols);
  shape = std::move(next);
}

// The row is resized to the plans, so a caller can pass the same vector for row after row and its
// values are overwritten in place.
void FillRow(const PGresult* res, int r, const std::vector<Plan>& plans, std::vector<Value>& row) {
  size_t n = plans.size();
  row.resize(n);
  for (size_t i = 0; i < n; i++) {
    int c = static_cast<int>(i);
    // Must be asked before the value is read: libpq returns an empty string for a NULL, which
    // could not be told from real empty text.
    if (PQgetisnull(res, r, c)) {
      row[i].SetNull();
    } else {
      Decode(plans[i], PQgetvalue(res, r, c), PQgetlength(res, r, c), row[i]);
    }
  }
}

class PGConn;

class PGCursor final : public Cursor {
 public:
  // A buffered result (res holds every row) or, with stream set, a result
  // whose rows arrive one by one (res holds the first, or the end).
  PGCursor(PGConn* conn, PGresult* res, bool stream, Prepared* p);
  ~PGCursor() override { Close(); }
  const std::shared_ptr<const std::vector<Column>>& Columns() const override { return shape_->columns; }
  bool Next(std::vector<Value>& row) override;
  void Close() override;
  // A buffered result is the client library's copy, apart from the connection.
  bool Standalone() const override { return !stream_; }

 private:
  // Used for errors, for fetching streamed rows and for draining, so the connection has to outlive
  // a streamed cursor.
  PGConn* conn_;
  // Owned by the cursor, and null once a stream has ended or the cursor was closed.
  PGresult* res_;
  bool stream_;
  // Counts through a buffered result only; a streamed one has its single row at index 0.
  int row_ = 0;
  bool closed_ = false;
  // The cursor's own share of the shape, so it does not matter if the statement is later evicted
  // from the cache or the scratch one is overwritten.
  std::shared_ptr<const Shape> shape_;
};

// One session with its statement cache. The argument buffers, the key and the scratch statement
// are members reused by each call, so a connection serves one statement at a time; Interrupt is
// the exception, as it touches only cancel_.
class PGConn final : public DriverConn {
 public:
  PGConn(PGconn* c, std::string secret)
      : c_(c), cancel_(PQgetCancel(c)), secret_(std::move(secret)), cache_(128, [this](Prepared* p) { Free(p); }) {}
  ~PGConn() override {
    // Ending the session drops its prepared statements on the server, so clearing the cache need
    // only delete the local records, without a round trip for each.
    dealloc_each_ = false;
    cache_.Clear();
    if (cancel_) PQfreeCancel(cancel_);
    PQfinish(c_);
  }

  Dialect dialect() const override { return Dialect::kPostgres; }
  void* Native() override { return c_; }
  // PQcancel opens a connection of its own to the server and may be called
  // from any thread.
  void Interrupt() override {
    // Null if libpq could not make the cancel handle; interrupting then does nothing. The call
    // only asks the server to stop: the interrupted statement reports the outcome on its own
    // thread.
    if (!cancel_) return;
    char buf[256];
    (void)PQcancel(cancel_, buf, sizeof buf);
  }

  // Takes the server's fields from the result when there are any, else the connection's last
  // message, as after a failed send, where res is null. It reads from res, so callers clear the
  // result only afterwards. The secret is masked before the text leaves the driver, and a
  // connection no longer OK marks the error as lost.
  errors::Error ResultError(const PGresult* res) {
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string msg;
    if (primary) {
      msg = primary;
    } else {
      msg = PQerrorMessage(c_);
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    }
    bool lost = PQstatus(c_) != CONNECTION_OK;
    return errors::Make<DBError>(Dialect::kPostgres, 0, state ? state : "", MaskSecret(msg, secret_), lost);
  }

  // Goes by the simple protocol, without arguments or the cache, for control statements such as
  // BEGIN, ROLLBACK and the pool's SAVEPOINT. The query is copied because libpq needs a
  // terminating zero, which a string_view does not promise.
  void ExecDirect(std::string_view query) override {
    std::string q(query);
    PGresult* res = PQexec(c_, q.c_str());
    auto st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      auto err = ResultError(res);
      PQclear(res);
      throw err;
    }
    PQclear(res);
  }

  // Called by the cache for a statement it lets go. DEALLOCATE would be refused in a failed
  // transaction, and a running command must not be disturbed, so in those states only the local
  // record goes and the server keeps the statement until the session ends or ResetStatements runs.
  void Free(Prepared* p) {
    if (dealloc_each_ && PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) != PQTRANS_INERROR &&
        PQtransactionStatus(c_) != PQTRANS_ACTIVE) {
      std::string q = "DEALLOCATE " + p->name;
      PQclear(PQexec(c_, q.c_str()));
    }
    delete p;
  }

  // Text (or, for bytes, binary) forms of the arguments.
  void Params(std::span<const Value* const> args) {
    size_t n = args.size();
    // Sized before any pointer is taken: values_ points into these strings, and a later resize
    // could move them.
    texts_.resize(n);
    values_.assign(n, nullptr);
    lengths_.assign(n, 0);
    formats_.assign(n, 0);
    for (size_t i = 0; i < n; i++) {
      const Value& v = *args[i];
      std::string& t = texts_[i];
      switch (v.kind()) {
        case Value::Kind::kNull:
          // The null pointer set above is how libpq is told of an SQL NULL.
          continue;
        case Value::Kind::kInt:
        case Value::Kind::kUint: {
          // The longest 64-bit integers, signed or not, take 20 characters, so 24 are enough.
          char buf[24];
          auto r = v.kind() == Value::Kind::kInt ? std::to_chars(buf, buf + sizeof buf, v.int_value())
                                                 : std::to_chars(buf, buf + sizeof buf, v.uint_value());
          t.assign(buf, r.ptr);
          break;
        }
        case Value::Kind::kDouble: {
          double d = v.double_value();
          if (std::isnan(d)) {
            t = "NaN";
          } else if (std::isinf(d)) {
            t = d > 0 ? "Infinity" : "-Infinity";
          } else {
            t = FormatFloat(d);
          }
          break;
        }
        case Value::Kind::kBool:
          t = v.bool_value() ? "true" : "false";
          break;
        case Value::Kind::kText:
          // Text and bytes are not copied but pointed to, so the arguments must stay alive until
          // the statement has been sent.
          values_[i] = v.str().c_str();
          lengths_[i] = static_cast<int>(v.str().size());
          // libpq reads text parameters up to the first zero byte and ignores the length, so such
          // a value would arrive cut off; it is refused instead.
          if (v.str().find('\0') != std::string::npos) throw errors::New("sql: PostgreSQL text cannot hold the byte 0");
          continue;
        case Value::Kind::kBytes:
          values_[i] = v.str().data();
          lengths_[i] = static_cast<int>(v.str().size());
          // Binary format: here the length counts, and zero bytes arrive intact.
          formats_[i] = 1;
          continue;
        case Value::Kind::kTime:
          t = FormatPostgresTime(v.time_value());
          break;
        case Value::Kind::kList:
          throw errors::New("sql: unexpanded list argument");
      }
      values_[i] = t.c_str();
      lengths_[i] = static_cast<int>(t.size());
    }
  }

  // The cached prepared statement for the query and argument kinds (bytes
  // are declared bytea; everything else is left for the server to infer).
  Prepared* Get(std::string_view query, std::span<const Value* const> args, bool& cached) {
    // A statement prepared with a bytea parameter does not suit a call that passes text there, so
    // which arguments are bytes is part of the key. An integer and a bytes argument give the key
    // \x01.b\x01 followed by the query; without bytes the query itself is the key and nothing is
    // copied.
    bool any_bytes = false;
    for (auto* a : args) any_bytes |= a->kind() == Value::Kind::kBytes;
    key_.clear();
    if (any_bytes) {
      key_.push_back('\x01');
      for (auto* a : args) key_.push_back(a->kind() == Value::Kind::kBytes ? 'b' : '.');
      key_.push_back('\x01');
      key_.append(query);
    }
    std::string_view key = any_bytes ? std::string_view(key_) : query;
    if (auto* e = cache_.Find(key)) {
      cached = true;
      return e->handle;
    }
    // A schema change is prepared under the empty name and kept out of the cache. With cached
    // false the caller owns the returned record and deletes it.
    cached = !IsSchemaChange(query);
    auto* p = new Prepared;
    // The counter is not set back, even by ResetStatements, so a new name cannot clash with a
    // statement Free had to leave on the server.
    p->name = cached ? "ks_" + std::to_string(++counter_) : "";
    // Type 0 leaves the parameter's type to the server.
    types_.assign(args.size(), 0);
    for (size_t i = 0; i < args.size(); i++)
      if (args[i]->kind() == Value::Kind::kBytes) types_[i] = kBytea;
    std::string q(query);
    PGresult* res = PQprepare(c_, p->name.c_str(), q.c_str(), static_cast<int>(args.size()), types_.data());
    if (PQresultStatus(res) != PGRES_COMMAND_OK) {
      auto err = ResultError(res);
      PQclear(res);
      delete p;
      throw err;
    }
    PQclear(res);
    // Added only once the server has accepted the statement, so a failed prepare leaves no entry.
    // The key is copied because it may point into key_ or the caller's query.
    if (cached) cache_.Add(std::string(key), p);
    return p;
  }

  // Runs the statement; a statement prepared before a schema change that
  // the server refuses to reuse is prepared again once, outside transactions.
  PGresult* Run(std::string_view query, std::span<const Value* const> args, bool stream, Prepared*& out) {
    for (int attempt = 0;; attempt++) {
      bool cached = false;
      Prepared* p = Get(query, args, cached);
      Params(args);
      int n = static_cast<int>(args.size());
      PGresult* res = nullptr;
      if (stream) {
        if (!PQsendQueryPrepared(c_, p->name.c_str(), n, values_.data(), lengths_.data(), formats_.data(), 0)) {
          auto err = ResultError(nullptr);
          if (!cached) delete p;
          throw err;
        }
        // Single-row mode has to be set after the send and before the first PQgetResult; otherwise
        // libpq gathers the whole result first.
        PQsetSingleRowMode(c_);
        res = PQgetResult(c_);
      } else {
        res = PQexecPrepared(c_, p->name.c_str(), n, values_.data(), lengths_.data(), formats_.data(), 0);
      }
      auto st = PQresultStatus(res);
      if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_SINGLE_TUPLE) {
        if (!cached) {
          // The record of an uncached statement is deleted here, while the cursor still needs a
          // place for the shape; scratch_ is emptied so that no earlier statement's shape is taken
          // for this one's.
          scratch_ = Prepared{};
          out = &scratch_;
          delete p;
        } else {
          out = p;
        }
        return res;
      }
      auto err = ResultError(res);
      const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
      // 0A000 is what the server answers when a cached plan's result type has changed, 26000 when
      // the statement name is unknown. The code points into res, so it is compared before the
      // result is cleared.
      bool stale = state && (std::strcmp(state, "0A000") == 0 || std::strcmp(state, "26000") == 0) && cached;
      PQclear(res);
      // Until the results are read to the end, the transaction status stays active and the idle
      // check below would fail.
      if (stream) Drain();
      if (!cached) delete p;
      // Inside a transaction the error has already aborted it, so a retry could not succeed there.
      // ResetStatements empties the cache, which makes the next Get prepare anew, and the attempt
      // count limits this to one retry.
      if (stale && attempt == 0 && PQtransactionStatus(c_) == PQTRANS_IDLE && ResetStatements()) continue;
      throw err;
    }
  }

  // Reads until libpq returns null, which is when the connection can take its next command.
  void Drain() {
    while (PGresult* r = PQgetResult(c_)) PQclear(r);
  }

  // The server's current snapshot (the oldest transaction still running,
  // the next one to end, those in between still running) moves with every
  // commit that wrote, in any database of the server.
  // Prepared once per connection like any statement: every request of a
  // busy server asks it, and a simple query is parsed and planned anew each
  // time.
  std::optional<std::string> DataVersion() override {
    sched::BeforeWait();
    Prepared* p = nullptr;
    PGresult* res = nullptr;
    try {
      res = Run("SELECT pg_current_snapshot()::text", {}, false, p);
    } catch (const errors::Error&) {
      // No version: nothing is kept, and the statements that follow meet
      // whatever failed here themselves.
      return std::nullopt;
    }
    std::optional<std::string> v;
    // The value is copied into v before the result that holds it is cleared.
    if (PQntuples(res) == 1) v = PQgetvalue(res, 0, 0);
    PQclear(res);
    return v;
  }

  // One statement sees one snapshot: the version and the rows agree.
  std::string WithDataVersion(std::string_view query) override {
    // The version becomes column 0 and the query's own columns follow: SELECT id FROM t yields
    // rows of version and id. The query is placed in parentheses, so it must be valid as a
    // subquery, without a closing semicolon.
    std::string q = "SELECT pg_current_snapshot()::text, kt_versioned.* FROM (";
    q += query;
    q += ") AS kt_versioned";
    return q;
  }

  Result Exec(std::string_view query, std::span<const Value* const> args) override {
    Prepared* p = nullptr;
    PGresult* res = Run(query, args, false, p);
    Result r;
    const char* tuples = PQcmdTuples(res);
    // The count comes as text, such as "12", and is empty for commands that have none, such as
    // CREATE TABLE; rows_affected then keeps its initial value.
    if (tuples && *tuples) std::from_chars(tuples, tuples + std::strlen(tuples), r.rows_affected);
    PQclear(res);
    return r;
  }

  std::unique_ptr<Cursor> Query(std::string_view query, std::span<const Value* const> args, bool stream,
                                bool /*exclusive*/) override {
    Prepared* p = nullptr;
    PGresult* res = Run(query, args, stream, p);
    // The cursor takes over the result and clears it.
    return std::make_unique<PGCursor>(this, res, stream, p);
  }

  void Begin(const TxOptions& options) override {
    std::string q = "BEGIN";
    switch (options.isolation) {
      // Adds nothing, so the session's own default level applies. Serializable with read_only set
      // gives BEGIN ISOLATION LEVEL SERIALIZABLE READ ONLY.
      case Isolation::kDefault:
        break;
      case Isolation::kReadCommitted:
        q += " ISOLATION LEVEL READ COMMITTED";
        break;
      case Isolation::kRepeatableRead:
        q += " ISOLATION LEVEL REPEATABLE READ";
        break;
      case Isolation::kSerializable:
        q += " ISOLATION LEVEL SERIALIZABLE";
        break;
    }
    if (options.read_only) q += " READ ONLY";
    ExecDirect(q);
  }

  void Commit() override {
    // Not sent through ExecDirect, because the command tag of the result is needed below.
    PGresult* res = PQexec(c_, "COMMIT");
    auto st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK) {
      auto err = ResultError(res);
      PQclear(res);
      throw err;
    }
    // A transaction that failed earlier answers COMMIT with a rollback.
    bool rolled_back = std::strcmp(PQcmdStatus(res), "ROLLBACK") == 0;
    // The tag belongs to the result, so it was compared before this.
    PQclear(res);
    if (rolled_back) throw errors::New("sql: the transaction failed earlier and was rolled back, not committed");
  }

  void Rollback() override { ExecDirect("ROLLBACK"); }

  bool InTransaction() override {
    // A lost connection has nothing left to roll back. The lease may then hand it to the pool,
    // where Acquire rejects it through Healthy.
    if (PQstatus(c_) != CONNECTION_OK) return false;
    // Anything but idle counts, including a failed transaction, which still needs its ROLLBACK.
    return PQtransactionStatus(c_) != PQTRANS_IDLE;
  }

  bool Healthy(bool probe) override {
    if (PQstatus(c_) != CONNECTION_OK) return false;
    // Without a probe only libpq's local status is checked, at no system call. The pool asks for a
    // probe once a connection has lain idle long enough.
    if (!probe) return true;
    pollfd pfd{PQsocket(c_), POLLIN | POLLRDHUP, 0};
    if (pfd.fd < 0) return false;
    // A timeout of 0 returns at once, and nothing is sent to the server. On an idle connection,
    // silence is the normal state; input is either a message or the sign of a closed socket.
    if (::poll(&pfd, 1, 0) > 0) {
      if (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
      // A notice or a closing message: read it and look again.
      if (!PQconsumeInput(c_)) return false;
      while (PGnotify* n = PQnotifies(c_)) PQfreemem(n);
    }
    return PQstatus(c_) == CONNECTION_OK;
  }

  bool ResetStatements() override {
    auto ts = PQtransactionStatus(c_);
    // The server would refuse the command in a failed transaction, and a running one must finish
    // first. False tells Run to report the original error instead of retrying.
    if (ts == PQTRANS_INERROR || ts == PQTRANS_ACTIVE) return false;
    PGresult* res = PQexec(c_, "DEALLOCATE ALL");
    bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    PQclear(res);
    if (!ok) return false;
    // The server has just dropped them all, so Free must not send a DEALLOCATE for each name; that
    // is switched on again for later evictions. Pointers to cached statements taken before this
    // are dead afterwards.
    dealloc_each_ = false;
    cache_.Clear();
    dealloc_each_ = true;
    return true;
  }

  PGconn* conn() { return c_; }

 private:
  PGconn* c_;
  PGcancel* cancel_ = nullptr;
  std::string secret_;
  // False only while the whole cache is cleared, when the server's statements are gone already or
  // go with the session.
  bool dealloc_each_ = true;
  uint64_t counter_ = 0;
  StatementCache<Prepared*> cache_;
  Prepared scratch_;  // column descriptions of unnamed statements
  std::string key_;
  std::vector<Oid> types_;
  // Hold the text forms that values_ points to; they are kept between calls so their memory is
  // reused.
  std::vector<std::string> texts_;
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

PGCursor::PGCursor(PGConn* conn, PGresult* res, bool stream, Prepared* p) : conn_(conn), res_(res), stream_(stream) {
  // Stores the shape in the statement too, so its next execution can reuse it.
  Describe(res, p->shape);
  shape_ = p->shape;
}

bool PGCursor::Next(std::vector<Value>& row) {
  if (closed_ || !res_) return false;
  if (!stream_) {
    if (row_ >= PQntuples(res_)) return false;
    FillRow(res_, row_++, shape_->plans, row);
    return true;
  }
  // A stream is always one result ahead: with two rows, the first call returns row 1 and fetches
  // row 2, the second returns row 2 and fetches the end, and the third lands here.
  if (PQresultStatus(res_) != PGRES_SINGLE_TUPLE) {
    // The end of the rows (PGRES_TUPLES_OK) or a failure after some.
    auto st = PQresultStatus(res_);
    errors::Error err;
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) err = conn_->ResultError(res_);
    PQclear(res_);
    res_ = nullptr;
    // Done before throwing, so that the connection can take further commands even after a failure
    // partway through the rows.
    conn_->Drain();
    if (err) throw err;
    return false;
  }
  FillRow(res_, 0, shape_->plans, row);
  PQclear(res_);
  res_ = PQgetResult(conn_->conn());
  return true;
}

void PGCursor::Close() {
  if (closed_) return;
  closed_ = true;
  if (res_) {
    PQclear(res_);
    res_ = nullptr;
  }
  // Closing a stream early still reads and discards all the rows that remain, which takes time for
  // a large result.
  if (stream_) conn_->Drain();
}

// Replaces libpq's default processor, which prints the server's notices to stderr.
void Quiet(void*, const char*) {}

}  // namespace

Connector PostgresConnector(const PostgresOptions& options, std::string secret) {
  auto params = options.params;
  bool has_encoding = false;
  for (auto& [k, v] : params) has_encoding |= k == "client_encoding";
  if (!has_encoding) params.emplace_back("client_encoding", "UTF8");
  // A server that goes silent (a dead host, a cut network) is noticed
  // instead of holding the connection's thread for good: unacknowledged
  // writes time out after 60 s and idle sessions are probed.
  auto set_default = [&](const char* key, const char* value) {
    for (auto& [k, v] : params) {
      if (k == key) return;
    }
    params.emplace_back(key, value);
  };
  set_default("tcp_user_timeout", "60000");
  set_default("keepalives", "1");
  // With these three an idle link is probed after 30 s and given up after 3 unanswered probes 10 s
  // apart, about 30 + 3 * 10 = 60 s, in line with the write timeout above.
  set_default("keepalives_idle", "30");
  set_default("keepalives_interval", "10");
  set_default("keepalives_count", "3");
  // Captures copies, because the pool calls this for each new connection, long after the options
  // may be gone.
  return [params, secret]() -> std::unique_ptr<DriverConn> {
    std::vector<const char*> keys, values;
    for (auto& [k, v] : params) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    // libpq finds the end of both arrays by a null entry.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* c = PQconnectdbParams(keys.data(), values.data(), 0);
    if (!c) throw errors::New("sql: out of memory for a PostgreSQL connection");
    if (PQstatus(c) != CONNECTION_OK) {
      // Copied before PQfinish, which frees the message; a failed connection still has to be
      // finished to release its memory.
      std::string msg = PQerrorMessage(c);
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
      PQfinish(c);
      throw errors::Make<DBError>(Dialect::kPostgres, 0, "", MaskSecret(msg, secret), true);
    }
    PQsetNoticeProcessor(c, Quiet, nullptr);
    return std::make_unique<PGConn>(c, secret);
  };
}

}  // namespace kestrune::platform::sql::detail
