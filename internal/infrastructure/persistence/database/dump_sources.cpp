// The dump sources of the two server databases. Both read everything inside
// one read-only repeatable-read transaction, so the file shows one consistent
// state while other connections go on writing, and neither takes a write
// lock.
#include "internal/infrastructure/persistence/database/dump.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::persistence::database {

namespace {

using Converter = DumpValue (*)(const sql::Value&);

// Adapts a streamed query result to DumpRows. It owns the cursor and converts one row at a time,
// so a large table is not collected here before it is written.
class sqlDumpRows final : public DumpRows {
 public:
  sqlDumpRows(sql::Rows rows, Converter convert) : rows_(std::move(rows)), convert_(convert) {}

  std::vector<DumpColumn> Columns() override {
    std::vector<DumpColumn> out;
    for (const auto& c : rows_.Columns()) out.push_back({c.name, c.type});
    return out;
  }
  // Fills the one vector that Values returns by reference, so a further successful Next overwrites
  // what the caller saw. At the end it returns before touching the vector.
  bool Next() override {
    if (!rows_.Next()) return false;
    const auto& fetched = rows_.Values();
    values_.resize(fetched.size());
    for (size_t i = 0; i < fetched.size(); ++i) values_[i] = convert_(fetched[i]);
    return true;
  }
  const std::vector<DumpValue>& Values() override { return values_; }
  void Close() override { rows_.Close(); }

 private:
  sql::Rows rows_;
  Converter convert_;
  std::vector<DumpValue> values_;
};

// What both sources share: the transaction, the quoting and the converter.
class txDumpSource : public DumpSource {
 public:
  // The transaction begins in the initializer list, before a derived constructor's body runs, so a
  // failure to begin leaves the constructor as the opener's error.
  txDumpSource(const sql::DB& db, std::string (*quote)(std::string_view), Converter convert)
      : tx_(db.Begin({sql::Isolation::kRepeatableRead, true})), quote_(quote), convert_(convert) {}

  // The table name becomes part of the SQL text, because an identifier cannot be a bound
  // parameter; quote_ must therefore match the server's quoting rules. There is no ORDER BY, so
  // the server picks the row order.
  std::unique_ptr<DumpRows> Rows(const std::string& table) override {
    return std::make_unique<sqlDumpRows>(tx().QueryStream("SELECT * FROM " + quote_(table)), convert_);
  }
  // The source has only read, so rolling back loses nothing. The check skips a transaction that
  // has already ended.
  void Close() override {
    if (!tx_.Done()) tx_.Rollback();
  }

 protected:
  // Derived sources must query through this and not through the DB they were opened with, or their
  // reads would fall outside the transaction's snapshot.
  const sql::DB& tx() const { return tx_.db(); }

 private:
  sql::Tx tx_;
  std::string (*quote_)(std::string_view);
  Converter convert_;
};

std::vector<std::string> FirstColumn(sql::Rows rows) {
  std::vector<std::string> out;
  while (rows.Next()) out.push_back(rows[0].As<std::string>());
  return out;
}

class mysqlDumpSource final : public txDumpSource {
 public:
  explicit mysqlDumpSource(const sql::DB& db) : txDumpSource(db, quoteIdentifier, dumpBytes) {}

  // DATABASE() limits the list to the connection's selected database, and the table type leaves
  // out views.
  std::vector<std::string> Tables() override {
    return FirstColumn(
        tx().Query("SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() AND table_type = "
                   "'BASE TABLE' ORDER BY table_name"));
  }
  std::string CreateStatement(const std::string& table) override {
    auto row = tx().QueryRow("SHOW CREATE TABLE " + quoteIdentifier(table));
    // SHOW CREATE TABLE gives the table's name first and the statement second, so a row with fewer
    // than two values has nothing to return.
    if (!row || row->size() < 2) throw platform::errors::New("dump: no CREATE statement for the table " + table);
    return (*row)[1].As<std::string>();
  }
};

// PostgreSQL has no counterpart to SHOW CREATE TABLE, so the statement is put together from the
// catalogue. The catalogue queries filter on schema_, while Rows names the table without a schema
// and relies on the search path leading to the same one.
class postgresDumpSource final : public txDumpSource {
 public:
  explicit postgresDumpSource(const sql::DB& db) : txDumpSource(db, quotePostgresIdentifier, postgresDumpBytes) {
    // The schema the server's own statements create and find their tables
    // in (the first existing schema of the search path); read inside the
    // transaction, which also takes its snapshot here.
    auto row = tx().QueryRow("SELECT current_schema()");
    // current_schema() is NULL when no schema of the search path exists. schema_ then stays empty,
    // and Tables ends with errDumpWithoutApplicationTables.
    if (row && !(*row)[0].IsNull()) schema_ = (*row)[0].As<std::string>();
  }

  std::vector<std::string> Tables() override {
    auto tables = FirstColumn(tx().Query(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = ? AND table_type = 'BASE TABLE' ORDER "
        "BY table_name",
        {schema_}));
    // One of the two names is enough: a schema with schema_versions but no users passes.
    bool application = false;
    for (const auto& t : tables) application = application || t == "schema_versions" || t == "users";
    if (!application) {
      throw platform::errors::Wrap("dump of the schema " + platform::text::Quote(schema_),
                                   errDumpWithoutApplicationTables);
    }
    return tables;
  }

  // Reads columns, constraints and indexes separately. Indexes that share their name with a
  // constraint of the table are left out, because PRIMARY KEY and UNIQUE create theirs again on
  // restore and a second statement would clash with that name.
  std::string CreateStatement(const std::string& table) override {
    std::vector<postgresColumn> columns;
    // Positive attnum values leave out system columns, and dropped columns stay in the catalogue
    // until filtered. COALESCE turns a missing default into the empty string that postgresColumn
    // uses for none.
    for (auto r = tx().Query(
             "SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, "
             "COALESCE(pg_get_expr(d.adbin, d.adrelid), ''), a.attidentity::text "
             "FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
             "JOIN pg_namespace n ON n.oid = c.relnamespace "
             "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
             "WHERE n.nspname = ? AND c.relname = ? AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
             {schema_, table});
         r.Next();) {
      postgresColumn c;
      r.Scan(c.Name, c.DataType, c.NotNull, c.DefaultValue, c.Identity);
      columns.push_back(std::move(c));
    }
    std::vector<postgresConstraint> constraints;
    // Takes primary key, unique and check constraints, with the primary key first and the others
    // by name: users_pkey, then chk_users_name, then uni_users_name.
    for (auto r = tx().Query("SELECT con.conname, pg_get_constraintdef(con.oid) FROM pg_constraint con "
                             "JOIN pg_class c ON c.oid = con.conrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
                             "WHERE n.nspname = ? AND c.relname = ? AND con.contype IN ('p', 'u', 'c') "
                             "ORDER BY CASE WHEN con.contype = 'p' THEN 0 ELSE 1 END, con.conname",
                             {schema_, table});
         r.Next();) {
      postgresConstraint c;
      r.Scan(c.Name, c.Definition);
      constraints.push_back(std::move(c));
    }
    // The index statements name the table without its schema (the pretty
    // form qualifies only names the search path does not reach), so a
    // restore creates the indexes beside the tables, in the current schema
    // of the restoring session.
    std::vector<std::string> indexes = FirstColumn(tx().Query(
        "SELECT pg_get_indexdef(ic.oid, 0, true) FROM pg_index x "
        "JOIN pg_class ic ON ic.oid = x.indexrelid JOIN pg_class c ON c.oid = x.indrelid "
        "JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = ? AND c.relname = ? "
        "AND ic.relname NOT IN (SELECT conname FROM pg_constraint WHERE conrelid = c.oid) ORDER BY ic.relname",
        {schema_, table}));
    // Also reached for a name the schema does not hold, since the column query then returns no
    // rows.
    if (columns.empty()) throw platform::errors::New("dump: the table " + table + " has no columns");
    return postgresCreateStatement(table, columns, constraints, indexes);
  }

 private:
  std::string schema_;
};

}  // namespace

std::unique_ptr<DumpSource> openMySQLDumpSource(const sql::DB& db) { return std::make_unique<mysqlDumpSource>(db); }

std::unique_ptr<DumpSource> openPostgresDumpSource(const sql::DB& db) {
  return std::make_unique<postgresDumpSource>(db);
}

}  // namespace kestrune::infrastructure::persistence::database
