#pragma once
// Plain SQL dumps of a MySQL/MariaDB or PostgreSQL database: a text file of
// statements that recreates every table with its rows when it is run against
// an empty database of the same kind. One writer, a source per server (the
// tables, each table's CREATE statement and its rows, all read inside one
// read-only repeatable-read transaction) and a dialect per server (opening
// and closing statements, identifier quoting, literals, statements after
// each table).
//
// The file: the preamble, one statement per line; per table its CREATE
// statement and ";", one INSERT per row in the order the server returns them,
// then the table's trailer statements; the postamble. No comments, no blank
// lines.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::persistence::database {

namespace sql = platform::sql;

// One column of a table's rows: its name and the type name the client
// library reports for the result column, in upper case.
struct DumpColumn {
  std::string Name;
  std::string Type;
};

// A fetched value as the dump sees it: bytes, or nothing for SQL NULL.
using DumpValue = std::optional<std::string>;

// The rows of one table, read one at a time. Errors are thrown (by Next for
// the error that ended the rows).
class DumpRows {
 public:
  virtual ~DumpRows() = default;
  virtual std::vector<DumpColumn> Columns() = 0;
  // Moves to the next row; false at the end.
  virtual bool Next() = 0;
  // One value per column of the current row (valid until the next Next).
  virtual const std::vector<DumpValue>& Values() = 0;
  virtual void Close() = 0;
};

class DumpSource {
 public:
  virtual ~DumpSource() = default;
  virtual std::vector<std::string> Tables() = 0;
  virtual std::string CreateStatement(const std::string& table) = 0;
  virtual std::unique_ptr<DumpRows> Rows(const std::string& table) = 0;
  // Ends the source's read transaction (rolled back).
  virtual void Close() = 0;
};

// Appends the literal of a value of a column of the named type to out.
using dumpLiteral = void (*)(std::string& out, std::string_view type, const DumpValue& value);
// Statements written after a table's rows.
using dumpTableTrailer = std::vector<std::string> (*)(const std::string& table, const std::vector<DumpColumn>& columns);

struct dumpDialect {
  std::vector<std::string> preamble;
  std::vector<std::string> postamble;
  std::string (*quote)(std::string_view identifier);
  dumpLiteral literal;
  dumpTableTrailer tableTrailer;  // may be null
};

const dumpDialect& mysqlDumpDialect();
const dumpDialect& postgresDumpDialect();

// `name`, with every backquote doubled.
std::string quoteIdentifier(std::string_view name);
// "name", with every double quote doubled.
std::string quotePostgresIdentifier(std::string_view name);

// An optional minus, digits, an optional fraction, an optional exponent.
bool isNumericLiteral(std::string_view value);

// NULL; numbers of numeric columns unchanged; binary columns as 0x and hex
// ('' when empty); everything else quoted with backslash escapes.
void sqlLiteral(std::string& out, std::string_view type, const DumpValue& value);
// NULL; numbers of numeric columns unchanged; bytea as '\x' and hex;
// everything else quoted with single quotes doubled (standard-conforming
// strings: backslashes and line breaks stay as they are).
void postgresLiteral(std::string& out, std::string_view type, const DumpValue& value);

// After a restore the sequence behind an integer `id` column continues after
// the highest id, or starts at 1 when the table is empty. Nothing for tables
// without such a column.
std::vector<std::string> postgresSequenceReset(const std::string& table, const std::vector<DumpColumn>& columns);

// The converters from fetched values to dump bytes: text and bytes as they
// are, numbers in their plain text form (floating-point numbers in the
// shortest form that reads back the same), flags as true or false, and times
// in UTC. MySQL writes a time with six fraction digits ("0000-00-00
// 00:00:00" for the zero time); PostgreSQL with the fraction digits it needs
// and "Z".
DumpValue dumpBytes(const sql::Value& value);
DumpValue postgresDumpBytes(const sql::Value& value);

// A column of a PostgreSQL table as the catalogue describes it.
struct postgresColumn {
  std::string Name;
  std::string DataType;  // as format_type gives it ("bigint", "character varying(64)")
  bool NotNull = false;
  std::string DefaultValue;  // empty when none
  std::string Identity;      // empty, "a" or "d"
};
struct postgresConstraint {
  std::string Name;
  std::string Definition;
};

// The column's line of a CREATE TABLE: a serial type for an integer column
// fed by a sequence, an identity column as such, otherwise the type with its
// default and NOT NULL.
std::string postgresColumnDefinition(const postgresColumn& column);
// CREATE TABLE with the columns and constraints, followed by each index
// statement (each after ";" and a line feed).
std::string postgresCreateStatement(const std::string& table, const std::vector<postgresColumn>& columns,
                                    const std::vector<postgresConstraint>& constraints,
                                    const std::vector<std::string>& indexes);

// Writes the whole dump through write, stopping at the first error (thrown).
// The rows of each table are closed when they end, whatever the outcome.
void writeDump(const std::function<void(std::string_view)>& write, DumpSource& source,
               const std::vector<std::string>& preamble, const std::vector<std::string>& postamble,
               std::string (*quote)(std::string_view), dumpLiteral literal, dumpTableTrailer tableTrailer);

// The dump sources: each begins its read-only repeatable-read transaction on
// db (that failure is the opener's error); Close rolls it back.
std::unique_ptr<DumpSource> openMySQLDumpSource(const sql::DB& db);
// Dumps the base tables of the session's current schema, and fails with
// errDumpWithoutApplicationTables when neither `schema_versions` nor `users`
// is among them: the search path then leads elsewhere than to the
// application's tables, and the file would hold none of its data.
std::unique_ptr<DumpSource> openPostgresDumpSource(const sql::DB& db);

// "the current schema holds none of the application's tables"
extern const platform::errors::Error errDumpWithoutApplicationTables;

}  // namespace kestrune::infrastructure::persistence::database
