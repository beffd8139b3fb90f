#pragma once
// Statements built from a row record's codec: the column list of a SELECT
// (with columns a read does not want given as a constant), the rows of a
// query read into records, and the INSERT of a record.
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/infrastructure/persistence/models/codec.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

// The table's columns in record order; each column of `blank` is read as the
// empty text instead ("'' AS data"), so records scan in the same order.
template <typename Row>
std::string selectColumns(const std::set<std::string_view>& blank = {}) {
  std::string out;
  for (const auto& column : models::Codec<Row>().Columns()) {
    if (!out.empty()) out += ", ";
    if (blank.contains(column)) {
      out += "'' AS " + column;
    } else {
      out += column;
    }
  }
  return out;
}

// Every row of a query whose columns are selectColumns<Row>().
template <typename Row>
std::vector<Row> queryRows(const platform::sql::DB& db, std::string_view query,
                           std::span<const platform::sql::Value> args) {
  const auto& codec = models::Codec<Row>();
  std::vector<Row> out;
  for (auto rows = db.Query(query, args); rows.Next();) out.push_back(codec.Scan(rows.Values()));
  return out;
}

template <typename Row>
std::vector<Row> queryRows(const platform::sql::DB& db, std::string_view query,
                           std::initializer_list<platform::sql::Value> args = {}) {
  return queryRows<Row>(db, query, std::span<const platform::sql::Value>(args.begin(), args.size()));
}

// Inserts the record; without idColumn the database assigns the id, which
// is answered (0 when the statement reports none).
template <typename Row>
uint64_t insertRow(const platform::sql::DB& db, std::string_view table, const Row& row,
                   std::string_view idColumn = "id") {
  const auto& codec = models::Codec<Row>();
  std::string columns, marks;
  std::vector<platform::sql::Value> args;
  for (const auto& field : codec.Fields()) {
    if (field.column == idColumn) continue;
    if (!columns.empty()) {
      columns += ", ";
      marks += ", ";
    }
    columns += field.column;
    marks += "?";
    args.push_back(field.get(row));
  }
  auto result =
      db.Insert("INSERT INTO " + std::string(table) + " (" + columns + ") VALUES (" + marks + ")", args, idColumn);
  return result.last_insert_id.value_or(0);
}

// Inserts the record with every column, its key included.
template <typename Row>
void insertRowWithKey(const platform::sql::DB& db, std::string_view table, const Row& row) {
  const auto& codec = models::Codec<Row>();
  std::string marks;
  for (size_t i = 0; i < codec.Fields().size(); ++i) marks += i ? ", ?" : "?";
  db.Exec("INSERT INTO " + std::string(table) + " (" + codec.SelectList() + ") VALUES (" + marks + ")",
          codec.Values(row));
}

}  // namespace kestrune::infrastructure::persistence::repositories
