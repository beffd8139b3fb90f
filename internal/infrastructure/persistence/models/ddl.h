#pragma once
// The DDL of each dialect, generated from the declared tables (schema.h), and
// the comparison of a declared column with what a database reports about it.
// Everything here is text in, text out: the migration (persistence/database)
// reads the catalogue and runs the statements.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/infrastructure/persistence/models/schema.h"
#include "platform/sql/error.h"

namespace kestrune::infrastructure::persistence::models {

using Dialect = platform::sql::Dialect;
using platform::sql::DialectName;

// The dialect of a driver name ("sqlite", "mysql", "postgres").
std::optional<Dialect> DialectFromName(std::string_view name);

// An identifier quoted for the dialect: `name` (SQLite, MySQL) or "name".
std::string QuoteIdent(Dialect dialect, std::string_view name);
// A text literal: 'it''s'.
std::string QuoteText(std::string_view text);

// The column's type in the dialect ("varchar(100)", "timestamptz", ...).
std::string ColumnType(Dialect dialect, const Column& column);
// Everything after the column's name in a CREATE TABLE: type, key words for
// database-assigned ids, NOT NULL (or MySQL's explicit NULL for times) and
// the default.
std::string ColumnDefinition(Dialect dialect, const Column& column);
// The default as an SQL literal; empty when the column has none.
std::string DefaultLiteral(Dialect dialect, const Column& column);
// The zero value of the column's type as an SQL literal, for filling existing
// rows when a NOT NULL column without a default is added.
std::string ZeroLiteral(Dialect dialect, const Column& column);

// MySQL creates every table with these options (binary, case-sensitive text).
inline constexpr std::string_view kMySQLTableOptions = "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";

// CREATE TABLE with every column, the primary key and the unique constraints.
std::string CreateTable(Dialect dialect, const Table& table);
std::string CreateIndex(Dialect dialect, const Table& table, const Index& index);
// CREATE TABLE followed by the CREATE INDEX of each declared index (on MySQL
// one CREATE TABLE that declares the indexes).
std::vector<std::string> CreateTableStatements(Dialect dialect, const Table& table);
// Adds a unique constraint to an existing table. SQLite cannot add
// constraints to a table, so there it is a unique index of the same name.
std::string AddUniqueConstraint(Dialect dialect, const Table& table, const Column& column);

// Adds a missing column to an existing table. A NOT NULL column without a
// default is filled with its type's zero value on PostgreSQL (a default that
// is dropped again); MySQL fills existing rows itself. SQLite cannot add such
// a column and rebuilds the table instead (SQLiteRebuild).
std::vector<std::string> AddColumn(Dialect dialect, const Table& table, const Column& column);
// Whether SQLite's ALTER TABLE ADD COLUMN can add the column.
bool SQLiteCanAddColumn(const Column& column);

// What a database reports about one existing column. `type` is the dialect's
// own text: SQLite's declared type, MySQL's COLUMN_TYPE, PostgreSQL's
// data_type followed by "(n)" when it has a character length. `defaultValue`
// is the default expression as the catalogue gives it (absent when none).
struct ColumnState {
  std::string name;
  std::string type;
  bool nullable = true;
  std::optional<std::string> defaultValue;
};

struct ColumnDiff {
  bool type = false;
  bool nullable = false;
  bool defaultValue = false;
  bool Any() const { return type || nullable || defaultValue; }
};

// Compares a declared column with the database's. Columns the database
// assigns (ID32, ID64) are not compared: their catalogue form is the
// dialect's own (serial sequences, AUTO_INCREMENT).
ColumnDiff CompareColumn(Dialect dialect, const Column& declared, const ColumnState& existing);
// The catalogue's type text in the form ColumnType gives ("int(10) unsigned"
// becomes "int unsigned", "tinyint(1)" becomes "boolean").
std::string NormalizeType(Dialect dialect, std::string_view reported);
// The type the catalogue reports for the declared column, normalised.
std::string ExpectedType(Dialect dialect, const Column& column);

// Brings an existing column to its declaration (MySQL, PostgreSQL).
std::vector<std::string> AlterColumn(Dialect dialect, const Table& table, const Column& column, const ColumnDiff& diff);

// SQLite cannot change a column in place: the table is created anew under a
// temporary name with the declared columns followed by the columns only the
// database has (kept as they are), the rows are copied, the old table is
// dropped, the new one renamed, and the indexes recreated from their stored
// SQL (indexes the new table's unique constraints replace are left out).
struct SQLiteExistingColumn {
  std::string name;
  std::string type;  // as declared in the database
  bool notNull = false;
  std::optional<std::string> defaultValue;  // the expression as stored
};
struct SQLiteExistingIndex {
  std::string name;
  std::string sql;
};
std::vector<std::string> SQLiteRebuild(const Table& table, const std::vector<SQLiteExistingColumn>& existing,
                                       const std::vector<SQLiteExistingIndex>& indexes);

}  // namespace kestrune::infrastructure::persistence::models
