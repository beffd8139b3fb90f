// 10,000 single-row inserts in one transaction and 10,000 point reads by
// primary key, per dialect, through platform/sql and through the raw client
// library on the same statements (prepared once, reused). The servers come
// from the environment scripts/test-services writes:
//   scripts/test-services start build/test-services.env
//   set -a; . build/test-services.env; set +a
//   build/bench/bench/sql/sql_bench
// A dialect without its variables is left out. Each phase runs three times
// alternating raw and layer; the best time of each is reported.
#include <errmsg.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sql/sql.h"

namespace sql = kestrune::platform::sql;
using kestrune::platform::timeutil::Time;

namespace {

// Times the same inserts and point reads through two implementations of Side, one on the
// platform/sql layer and one on the raw client library, and prints how much the layer adds. main
// builds one Data set, then for SQLite and for the servers found in the environment hands a raw
// and a layer side to Report, which runs Round kRounds times. A round calls Fresh, Begin, Insert
// in batches, Commit and then Read in batches, and the sides rely on that order. Timed adds up the
// cost of the batches, and a checksum over the rows read must agree between the sides. Failures go
// through Die as exceptions, which main catches.
constexpr int kRows = 10000;
// An odd count gives the median a true middle element: with 5 rounds it is index 5 / 2 = 2, with
// two rounds below it and two above.
constexpr int kRounds = 5;

// An unset variable and one set to nothing both come back as the empty string, so callers need a
// single test for absence.
std::string Env(const char* key) {
  const char* v = std::getenv(key);
  return v ? v : "";
}

struct Server {
  std::string host, port, user, password, name;
};

// DSN serves only as the switch that says the server is there; its value is not used further. When
// it is empty, s is left untouched. The other fields may come back empty, and an empty PORT makes
// the later std::stoul throw.
bool ServerFromEnv(const char* prefix, Server& s) {
  auto get = [&](const char* k) { return Env((std::string(prefix) + k).c_str()); };
  if (get("DSN").empty()) return false;
  s = Server{get("HOST"), get("PORT"), get("USER"), get("PASSWORD"), get("NAME")};
  return true;
}

struct Data {
  std::vector<std::string> names;
  std::vector<Time> times;
  std::vector<int64_t> order;  // ids in reading order
};

// Builds row i as id i + 1, a name of 10 bytes and a time i seconds after the base: i = 3 gives id
// 4, "name-00003" and 10:00:03.123. The value of n is not stored here, since both sides compute it
// as i * 7.
Data MakeData() {
  Data d;
  const Time base = Time::FromCivil(2024, 5, 1, 10, 0, 0, 123000000);
  for (int i = 0; i < kRows; i++) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "name-%05d", i);
    d.names.push_back(buf);
    d.times.push_back(base.Add(std::chrono::seconds(i)));
    d.order.push_back(i + 1);
  }
  // The fixed seed repeats the same reading order on the next run with the same standard library.
  // The shuffle leaves a permutation of 1 to kRows, so a round reads each id once and not in
  // insertion order.
  std::mt19937 rng(42);
  std::shuffle(d.order.begin(), d.order.end(), rng);
  return d;
}

// What every read produces, so both sides do the same work.
struct Out {
  int64_t id = 0, n = 0;
  std::string name;
  Time at;
  int64_t checksum = 0;
  // Call it once all four fields of a row are set, as the fields are reused from row to row. It is
  // a plain sum, so the order of reading does not matter. Over 10,000 rows the ids give
  // 50,005,000, n gives 349,965,000 and the name lengths 100,000, to which the Unix times are
  // added.
  void Add() { checksum += id + n + static_cast<int64_t>(name.size()) + at.Unix(); }
};

[[noreturn]] void Die(const std::string& what) { throw std::runtime_error(what); }

// The layer, SQLite and MySQL sides share these texts; RawPostgres has its own with $1 to $4, the
// form libpq expects. The column order is fixed by the binds and by the result indexes in the Read
// methods, so a change here must be made there too.
const char* kInsert = "INSERT INTO bench_t (id, name, n, at) VALUES (?, ?, ?, ?)";
const char* kSelect = "SELECT id, name, n, at FROM bench_t WHERE id = ?";

// One side of the comparison, working on its own table (and, for SQLite, its
// own file, since SQLite has a single writer).
class Side {
 public:
  virtual ~Side() = default;
  virtual void Fresh() = 0;  // an empty table
  virtual void Begin() = 0;
  // The range is half open, from included and to excluded, and counts rows from 0; the id stored
  // is one higher. Begin must have been called before.
  virtual void Insert(const Data& d, int from, int to) = 0;
  virtual void Commit() = 0;
  // Here from and to are positions in d.order, not ids: position k reads the row whose id is
  // d.order[k]. The rows are added to o, which the caller keeps across batches.
  virtual void Read(const Data& d, int from, int to, Out& o) = 0;
};

// ---- the layer ----

class LayerSide final : public Side {
 public:
  LayerSide(sql::DB db, std::string ddl) : db_(std::move(db)), ddl_(std::move(ddl)) {}
  void Fresh() override {
    db_.Exec("DROP TABLE IF EXISTS bench_t");
    db_.Exec(ddl_);
  }
  // The transaction stays in tx_ across many Insert calls, so that all batches of a round belong
  // to one transaction.
  void Begin() override { tx_.emplace(db_.Begin()); }
  void Insert(const Data& d, int from, int to) override {
    const sql::DB& tx = tx_->db();
    // The widening to int64_t comes before the multiplication, so n is computed in 64 bits. The
    // statement runs on the transaction's own handle, not on db_, which puts the rows inside the
    // transaction.
    for (int i = from; i < to; i++) tx.Exec(kInsert, {int64_t{i + 1}, d.names[i], int64_t{i} * 7, d.times[i]});
  }
  void Commit() override {
    tx_->Commit();
    // Destroys the finished transaction object before the reads, which go through db_ and run
    // outside it.
    tx_.reset();
  }
  void Read(const Data& d, int from, int to, Out& o) override {
    for (int k = from; k < to; k++) {
      // The id is the primary key, so the loop below sees one row at most, but it still asks for
      // the next one, which runs the result to its end as the raw sides do.
      auto rows = db_.Query(kSelect, {d.order[k]});
      while (rows.Next()) {
        rows.Scan(o.id, o.name, o.n, o.at);
        o.Add();
      }
    }
  }

 private:
  sql::DB db_;
  std::string ddl_;
  std::optional<sql::Tx> tx_;
};

// ---- raw SQLite ----

class RawSQLite final : public Side {
 public:
  RawSQLite(const std::string& path, std::string ddl) : ddl_(std::move(ddl)) {
    // NOMUTEX leaves out SQLite's own locking of the connection, so this object must be used by
    // one thread at a time.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      Die("sqlite open");
  }
  ~RawSQLite() override {
    Finalize();
    sqlite3_close_v2(db_);
  }
  void Exec(const char* q) {
    if (sqlite3_exec(db_, q, nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db_));
  }
  // Runs before the table is rebuilt and again on destruction. Finalizing a null statement does
  // nothing, and setting the pointers back to null keeps a second call from freeing the same
  // statement twice.
  void Finalize() {
    sqlite3_finalize(ins_);
    sqlite3_finalize(sel_);
    ins_ = sel_ = nullptr;
  }
  // The old statements go first, because the prepares below overwrite the pointers and would
  // otherwise leak them. The table must exist before the prepares, since SQLite resolves table and
  // column names while preparing.
  void Fresh() override {
    Finalize();
    Exec("DROP TABLE IF EXISTS bench_t");
    Exec(ddl_.c_str());
    sqlite3_prepare_v2(db_, kInsert, -1, &ins_, nullptr);
    sqlite3_prepare_v2(db_, kSelect, -1, &sel_, nullptr);
  }
  void Begin() override { Exec("BEGIN"); }
  void Insert(const Data& d, int from, int to) override {
    for (int i = from; i < to; i++) {
      sqlite3_bind_int64(ins_, 1, i + 1);
      // SQLITE_STATIC makes SQLite keep the pointer without copying, which holds because the names
      // live in d for the whole run.
      sqlite3_bind_text(ins_, 2, d.names[i].data(), static_cast<int>(d.names[i].size()), SQLITE_STATIC);
      sqlite3_bind_int64(ins_, 3, int64_t{i} * 7);
      std::string t = sql::FormatSQLiteTime(d.times[i]);
      // Bindings survive sqlite3_reset, while t dies at the end of the iteration; SQLITE_TRANSIENT
      // makes SQLite take its own copy.
      sqlite3_bind_text(ins_, 4, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(ins_) != SQLITE_DONE) Die(sqlite3_errmsg(db_));
      // A statement that has been stepped takes no new bindings until it is reset, so the next row
      // depends on this call.
      sqlite3_reset(ins_);
    }
  }
  void Commit() override { Exec("COMMIT"); }
  void Read(const Data& d, int from, int to, Out& o) override {
    for (int k = from; k < to; k++) {
      sqlite3_bind_int64(sel_, 1, d.order[k]);
      while (sqlite3_step(sel_) == SQLITE_ROW) {
        o.id = sqlite3_column_int64(sel_, 0);
        // The text belongs to the statement and lasts only until the next step or reset, so it is
        // copied into o.name.
        o.name.assign(reinterpret_cast<const char*>(sqlite3_column_text(sel_, 1)),
                      static_cast<size_t>(sqlite3_column_bytes(sel_, 1)));
        o.n = sqlite3_column_int64(sel_, 2);
        o.at = *sql::ParseTime(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(sel_, 3)),
                                                static_cast<size_t>(sqlite3_column_bytes(sel_, 3))));
        o.Add();
      }
      // Makes the statement ready for the next id and ends the read it had open.
      sqlite3_reset(sel_);
    }
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* ins_ = nullptr;
  sqlite3_stmt* sel_ = nullptr;
  std::string ddl_;
};

// ---- raw MySQL ----

class RawMySQL final : public Side {
 public:
  RawMySQL(const Server& s, const std::string& name, std::string ddl) : ddl_(std::move(ddl)) {
    m_ = mysql_init(nullptr);
    // Without this, the client library would use a Unix socket when the host is "localhost" and
    // ignore the port.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(m_, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(m_, s.host.c_str(), s.user.c_str(), s.password.c_str(), name.c_str(),
                            static_cast<unsigned>(std::stoul(s.port)), nullptr, CLIENT_FOUND_ROWS))
      Die(mysql_error(m_));
  }
  ~RawMySQL() override {
    Close();
    mysql_close(m_);
  }
  void Exec(const char* q) {
    if (mysql_query(m_, q) != 0) Die(mysql_error(m_));
  }
  // The caller owns the statement returned; here Close releases it. The length is passed without
  // the terminating zero.
  MYSQL_STMT* Prepare(const char* q) {
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (mysql_stmt_prepare(st, q, static_cast<unsigned long>(std::strlen(q))) != 0) Die(mysql_stmt_error(st));
    return st;
  }
  // mysql_stmt_close is not called on null, hence the tests; they matter on the first Fresh, when
  // nothing has been prepared. In the destructor this runs before mysql_close, while the
  // connection is still there.
  void Close() {
    if (ins_) mysql_stmt_close(ins_);
    if (sel_) mysql_stmt_close(sel_);
    ins_ = sel_ = nullptr;
  }
  void Fresh() override {
    Close();
    Exec("DROP TABLE IF EXISTS bench_t");
    Exec(ddl_.c_str());
    ins_ = Prepare(kInsert);
    sel_ = Prepare(kSelect);
    // The bind structures point at members of this object, so it must stay at one address while
    // the statements are in use. Zeroing them leaves is_null unset, which marks the parameters as
    // not null. The buffer of the name is filled in by Insert, as it differs for each row.
    std::memset(pb_, 0, sizeof pb_);
    pb_[0].buffer_type = MYSQL_TYPE_LONGLONG;
    pb_[0].buffer = &id_;
    pb_[1].buffer_type = MYSQL_TYPE_STRING;
    pb_[1].length = &len_;
    pb_[2].buffer_type = MYSQL_TYPE_LONGLONG;
    pb_[2].buffer = &n_;
    pb_[3].buffer_type = MYSQL_TYPE_DATETIME;
    pb_[3].buffer = &t_;
    std::memset(&sp_, 0, sizeof sp_);
    sp_.buffer_type = MYSQL_TYPE_LONGLONG;
    sp_.buffer = &param_;
    // One bind is enough for the select: the library reads the key through the pointer at each
    // execute, and Read only changes param_.
    mysql_stmt_bind_param(sel_, &sp_);
    std::memset(rb_, 0, sizeof rb_);
    rb_[0].buffer_type = MYSQL_TYPE_LONGLONG;
    // The results land in the same id_, n_, t_ and len_ that the insert parameters use. That works
    // because the reads of a round start after its inserts are done, and Insert fills them again
    // for each row.
    rb_[0].buffer = &id_;
    rb_[1].buffer_type = MYSQL_TYPE_STRING;
    rb_[1].buffer = name_;
    rb_[1].buffer_length = sizeof name_;
    // The fetch writes the actual length of the name here, and Read needs it because name_ is not
    // treated as zero-terminated. The names are 10 bytes long and fit the 128 of the buffer.
    rb_[1].length = &len_;
    rb_[2].buffer_type = MYSQL_TYPE_LONGLONG;
    rb_[2].buffer = &n_;
    rb_[3].buffer_type = MYSQL_TYPE_DATETIME;
    rb_[3].buffer = &t_;
  }
  // MySQL counts fractions in microseconds: 123,000,000 ns become a second_part of 123,000, and
  // Read multiplies by 1000 to get back. Clearing the structure first also clears the sign flag.
  static void ToMySQLTime(Time t, MYSQL_TIME& out) {
    std::memset(&out, 0, sizeof out);
    auto c = t.UTC();
    out.year = static_cast<unsigned>(c.year);
    out.month = static_cast<unsigned>(c.month);
    out.day = static_cast<unsigned>(c.day);
    out.hour = static_cast<unsigned>(c.hour);
    out.minute = static_cast<unsigned>(c.minute);
    out.second = static_cast<unsigned>(c.second);
    out.second_part = static_cast<unsigned long>(c.nanos / 1000);
    out.time_type = MYSQL_TIMESTAMP_DATETIME;
  }
  void Begin() override { Exec("START TRANSACTION"); }
  void Insert(const Data& d, int from, int to) override {
    for (int i = from; i < to; i++) {
      id_ = i + 1;
      n_ = int64_t{i} * 7;
      pb_[1].buffer = const_cast<char*>(d.names[i].data());
      pb_[1].buffer_length = len_ = static_cast<unsigned long>(d.names[i].size());
      ToMySQLTime(d.times[i], t_);
      // The library copies the bind structures when they are bound, so the new name pointer and
      // length count only after binding again.
      mysql_stmt_bind_param(ins_, pb_);
      if (mysql_stmt_execute(ins_) != 0) Die(mysql_stmt_error(ins_));
    }
  }
  void Commit() override { Exec("COMMIT"); }
  void Read(const Data& d, int from, int to, Out& o) override {
    for (int k = from; k < to; k++) {
      param_ = d.order[k];
      if (mysql_stmt_execute(sel_) != 0) Die(mysql_stmt_error(sel_));
      mysql_stmt_bind_result(sel_, rb_);
      // Zero means a row was fetched; any other result, such as the end of the data, leaves the
      // loop.
      while (mysql_stmt_fetch(sel_) == 0) {
        o.id = id_;
        o.name.assign(name_, len_);
        o.n = n_;
        o.at = Time::FromCivil(static_cast<int>(t_.year), static_cast<int>(t_.month), static_cast<int>(t_.day),
                               static_cast<int>(t_.hour), static_cast<int>(t_.minute), static_cast<int>(t_.second),
                               static_cast<int>(t_.second_part * 1000));
        o.Add();
      }
      // The rows are fetched straight from the connection, not stored first. The result has to be
      // released before the next execute, or the library may refuse it as a command out of sync.
      mysql_stmt_free_result(sel_);
    }
  }

 private:
  MYSQL* m_ = nullptr;
  MYSQL_STMT* ins_ = nullptr;
  MYSQL_STMT* sel_ = nullptr;
  std::string ddl_;
  MYSQL_BIND pb_[4], sp_, rb_[4];
  int64_t id_ = 0, n_ = 0, param_ = 0;
  unsigned long len_ = 0;
  char name_[128];
  MYSQL_TIME t_;
};

// ---- raw PostgreSQL ----

class RawPostgres final : public Side {
 public:
  RawPostgres(const Server& s, const std::string& name, std::string ddl) : ddl_(std::move(ddl)) {
    // Keys and values are parallel arrays that libpq reads up to the null key, so an added option
    // needs an entry in both, larger bounds and the null moved along. The UTC session setting
    // makes the server write timestamptz values in UTC.
    const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "options", nullptr};
    std::string vals[] = {s.host, s.port, s.user, s.password, name, "disable", "-c TimeZone=UTC"};
    const char* v[8];
    for (int i = 0; i < 7; i++) v[i] = vals[i].c_str();
    v[7] = nullptr;
    c_ = PQconnectdbParams(keys, v, 0);
    if (PQstatus(c_) != CONNECTION_OK) Die(PQerrorMessage(c_));
  }
  ~RawPostgres() override { PQfinish(c_); }
  void Exec(const char* q) {
    PGresult* r = PQexec(c_, q);
    // Both outcomes count as success, a command without rows and one that returns rows.
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) Die(PQerrorMessage(c_));
    PQclear(r);
  }
  void Prepare(const char* name, const char* q) {
    // No parameter types are given, so the server infers them from the columns they are compared
    // with or stored in.
    PGresult* r = PQprepare(c_, name, q, 0, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(PQerrorMessage(c_));
    PQclear(r);
  }
  void Fresh() override {
    // Prepared names last as long as the session, and preparing one that exists is an error, so
    // from the second round on this must come first. With nothing prepared it succeeds and does
    // nothing.
    Exec("DEALLOCATE ALL");
    Exec("DROP TABLE IF EXISTS bench_t");
    Exec(ddl_.c_str());
    Prepare("raw_ins", "INSERT INTO bench_t (id, name, n, at) VALUES ($1, $2, $3, $4)");
    Prepare("raw_sel", "SELECT id, name, n, at FROM bench_t WHERE id = $1");
  }
  void Begin() override { Exec("BEGIN"); }
  void Insert(const Data& d, int from, int to) override {
    for (int i = from; i < to; i++) {
      std::string id = std::to_string(i + 1), n = std::to_string(int64_t{i} * 7);
      std::string t = sql::FormatPostgresTime(d.times[i]);
      // The parameters travel as zero-terminated text, which is why no lengths or formats are
      // passed below. For i = 3 they are "4", "name-00003", "21" and the formatted time. The
      // pointers lead into id, n and t, which must live until the call returns.
      const char* v[4] = {id.c_str(), d.names[i].c_str(), n.c_str(), t.c_str()};
      PGresult* r = PQexecPrepared(c_, "raw_ins", 4, v, nullptr, nullptr, 0);
      if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(PQerrorMessage(c_));
      PQclear(r);
    }
  }
  void Commit() override { Exec("COMMIT"); }
  void Read(const Data& d, int from, int to, Out& o) override {
    for (int k = from; k < to; k++) {
      std::string id = std::to_string(d.order[k]);
      const char* v[1] = {id.c_str()};
      PGresult* r = PQexecPrepared(c_, "raw_sel", 1, v, nullptr, nullptr, 0);
      if (PQresultStatus(r) != PGRES_TUPLES_OK) Die(PQerrorMessage(c_));
      for (int row = 0; row < PQntuples(r); row++) {
        o.id = std::strtoll(PQgetvalue(r, row, 0), nullptr, 10);
        // The value is owned by r and gone after PQclear, so it is copied out here.
        o.name.assign(PQgetvalue(r, row, 1), static_cast<size_t>(PQgetlength(r, row, 1)));
        o.n = std::strtoll(PQgetvalue(r, row, 2), nullptr, 10);
        o.at = *sql::ParseTime(std::string_view(PQgetvalue(r, row, 3), static_cast<size_t>(PQgetlength(r, row, 3))));
        o.Add();
      }
      PQclear(r);
    }
  }

 private:
  PGconn* c_ = nullptr;
  std::string ddl_;
};

// Wall-clock and client CPU time of one side, summed over its batches.
struct Cost {
  double wall_ms = 0, cpu_ms = 0;
};

// Counts the calling thread alone: the work of a server process is left out, while SQLite runs
// inside this thread and is counted. 2 s and 500,000 ns give 2000.5 ms.
double ThreadCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Adds to c instead of setting it, so the batches of a phase sum up in one Cost. The wall clock is
// read inside the CPU readings, which keeps their cost out of the wall time. If f throws, c is
// unchanged.
template <typename F>
void Timed(Cost& c, F&& f) {
  double cpu = ThreadCPUms();
  auto start = std::chrono::steady_clock::now();
  f();
  c.wall_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  c.cpu_ms += ThreadCPUms() - cpu;
}

struct Result {
  Cost raw_insert, layer_insert, raw_read, layer_read;
};

// Raw and layer take turns in batches, so that the load of the machine
// weighs on both alike; each round does the whole work on both sides.
Result Round(Side& raw, Side& layer, const Data& d) {
  // kRows must be a multiple of this, since a batch runs to from + kBatch without a check against
  // the end of the data. 10,000 rows make 100 batches, and each side goes first in 50 of them.
  constexpr int kBatch = 100;
  Result r;
  raw.Fresh();
  layer.Fresh();
  // Both transactions are open at the same time, which works because each side has its own file or
  // database; on one SQLite file the second writer would be locked out.
  raw.Begin();
  layer.Begin();
  // Which side goes first alternates from batch to batch.
  for (int from = 0, k = 0; from < kRows; from += kBatch, k++) {
    auto raw_batch = [&] { Timed(r.raw_insert, [&] { raw.Insert(d, from, from + kBatch); }); };
    auto layer_batch = [&] { Timed(r.layer_insert, [&] { layer.Insert(d, from, from + kBatch); }); };
    if (k % 2) {
      layer_batch();
      raw_batch();
    } else {
      raw_batch();
      layer_batch();
    }
  }
  // The commit counts as insert time, as that is where a database usually does the work of making
  // the rows durable.
  Timed(r.raw_insert, [&] { raw.Commit(); });
  Timed(r.layer_insert, [&] { layer.Commit(); });
  // Declared outside the loop so that the checksums cover all batches, and kept apart so that they
  // can be compared at the end.
  Out ro, lo;
  for (int from = 0, k = 0; from < kRows; from += kBatch, k++) {
    auto raw_batch = [&] { Timed(r.raw_read, [&] { raw.Read(d, from, from + kBatch, ro); }); };
    auto layer_batch = [&] { Timed(r.layer_read, [&] { layer.Read(d, from, from + kBatch, lo); }); };
    if (k % 2) {
      layer_batch();
      raw_batch();
    } else {
      raw_batch();
      layer_batch();
    }
  }
  // Both sides read the same ids, so a row missing on one side or a value that came back different
  // shows up as a different sum, and the round is rejected before its times are used.
  if (ro.checksum != lo.checksum) Die("the two sides read different data");
  return r;
}

// The two sides are reused for all rounds, and Fresh inside Round gives each round an empty table.
void Report(const char* dialect, Side& raw, Side& layer, const Data& d) {
  std::vector<Result> rounds;
  for (int i = 0; i < kRounds; i++) rounds.push_back(Round(raw, layer, d));
  // The median round by raw wall time of each phase.
  auto median = [&](auto pick) {
    std::vector<std::pair<double, double>> v;  // raw, layer
    for (auto& r : rounds) v.push_back(pick(r));
    // Orders the rounds by layer time over raw time and keeps raw and layer of one round together.
    // With (100, 110), (90, 108) and (120, 126) the ratios are 1.10, 1.20 and 1.05, so (100, 110)
    // is taken and the line shows +10.0%.
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.second / a.first < b.second / b.first; });
    return v[v.size() / 2];
  };
  auto line = [&](const char* phase, std::pair<double, double> wall, std::pair<double, double> cpu) {
    std::printf("%-9s %-8s wall: raw %7.1f ms, layer %7.1f ms (%+5.1f%%)   client CPU: raw %6.1f ms, layer %6.1f ms\n",
                dialect, phase, wall.first, wall.second, (wall.second / wall.first - 1) * 100, cpu.first, cpu.second);
  };
  // The wall and the CPU pair are picked separately, so the two halves of a printed line can come
  // from different rounds.
  line("inserts", median([](const Result& r) { return std::make_pair(r.raw_insert.wall_ms, r.layer_insert.wall_ms); }),
       median([](const Result& r) { return std::make_pair(r.raw_insert.cpu_ms, r.layer_insert.cpu_ms); }));
  line("reads", median([](const Result& r) { return std::make_pair(r.raw_read.wall_ms, r.layer_read.wall_ms); }),
       median([](const Result& r) { return std::make_pair(r.raw_read.cpu_ms, r.layer_read.cpu_ms); }));
}

// name is passed apart from s because the same server is opened on its existing database for
// administration and on the benchmark database for the layer.
sql::MySQLOptions MySQLOptionsFor(const Server& s, const std::string& name) {
  sql::MySQLOptions o;
  o.host = s.host;
  o.port = static_cast<unsigned>(std::stoul(s.port));
  o.user = s.user;
  o.password = s.password;
  o.database = name;
  o.collation = "utf8mb4_bin";
  return o;
}

sql::PostgresOptions PostgresOptionsFor(const Server& s, const std::string& name) {
  sql::PostgresOptions o;
  // The same parameters as in the RawPostgres constructor; keep them equal, so that both sides
  // talk to the server under the same session settings.
  o.params = {{"host", s.host},
              {"port", s.port},
              {"user", s.user},
              {"password", s.password},
              {"dbname", name},
              {"sslmode", "disable"},
              {"options", "-c TimeZone=UTC"}};
  return o;
}

}  // namespace

int main() {
  try {
    const Data d = MakeData();
    std::printf("%d single-row inserts in one transaction, then %d point reads by primary key; median of %d rounds\n",
                kRows, kRows, kRounds);
    {
      // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
      // pointer to a literal.
      char tmpl[] = "/tmp/kestrune-sql-bench-XXXXXX";
      if (!mkdtemp(tmpl)) Die("mkdtemp");
      const std::string dir = tmpl;
      // An integer PRIMARY KEY is SQLite's row id itself, so a read by id searches the table
      // directly, without a second index.
      const std::string ddl = "CREATE TABLE bench_t (id integer PRIMARY KEY, name text, n integer, at datetime)";
      {
        LayerSide layer(sql::OpenSQLite({.path = dir + "/layer.db", .busy_timeout = std::chrono::milliseconds(5000)}),
                        ddl);
        RawSQLite raw(dir + "/raw.db", ddl);
        Report("sqlite", raw, layer, d);
      }
      std::remove((dir + "/layer.db").c_str());
      std::remove((dir + "/raw.db").c_str());
      // rmdir removes only an empty directory, so the two files go first, after the scope above
      // has closed both connections.
      rmdir(tmpl);
    }
    Server s;
    // The process id keeps runs at the same time apart, for example kt_bench_4242 and
    // kt_bench_4242_raw. The name holds just letters, digits and underscores, so it can be put
    // into the quoted identifiers below as it is.
    const std::string name = "kt_bench_" + std::to_string(getpid());
    if (ServerFromEnv("KESTRUNE_TEST_MYSQL_", s)) {
      sql::DB admin = sql::OpenMySQL(MySQLOptionsFor(s, s.name));
      admin.Exec("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
      {
        const std::string ddl =
            "CREATE TABLE bench_t (id int unsigned PRIMARY KEY, name varchar(100), n bigint, at datetime(3) NULL) "
            "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";
        // The two sides in two databases of the server, so each has its table.
        admin.Exec("CREATE DATABASE `" + name + "_raw` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
        LayerSide layer(sql::OpenMySQL(MySQLOptionsFor(s, name)), ddl);
        RawMySQL raw(s, name + "_raw", ddl);
        Report("mariadb", raw, layer, d);
      }
      // Comes after the scope that ends both sides, so their connections are closed before their
      // databases are dropped.
      admin.Exec("DROP DATABASE `" + name + "`");
      admin.Exec("DROP DATABASE `" + name + "_raw`");
    } else {
      std::printf("mariadb   skipped (KESTRUNE_TEST_MYSQL_DSN unset)\n");
    }
    if (ServerFromEnv("KESTRUNE_TEST_POSTGRES_", s)) {
      // The administration connection stays on the existing database: PostgreSQL needs a
      // connection to create one and does not drop the database a session is connected to.
      sql::DB admin = sql::OpenPostgres(PostgresOptionsFor(s, s.name));
      admin.Exec("CREATE DATABASE \"" + name + "\"");
      admin.Exec("CREATE DATABASE \"" + name + "_raw\"");
      {
        const std::string ddl =
            "CREATE TABLE bench_t (id bigint PRIMARY KEY, name varchar(100), n bigint, at timestamptz)";
        LayerSide layer(sql::OpenPostgres(PostgresOptionsFor(s, name)), ddl);
        RawPostgres raw(s, name + "_raw", ddl);
        Report("postgres", raw, layer, d);
      }
      // FORCE ends sessions still connected to the database, which would otherwise make the drop
      // fail; a server process can outlast its client's disconnect for a moment.
      admin.Exec("DROP DATABASE \"" + name + "\" WITH (FORCE)");
      admin.Exec("DROP DATABASE \"" + name + "_raw\" WITH (FORCE)");
    } else {
      std::printf("postgres  skipped (KESTRUNE_TEST_POSTGRES_DSN unset)\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sql_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
