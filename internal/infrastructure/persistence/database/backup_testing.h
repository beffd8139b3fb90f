#pragma once
// Generated rows for the backup tests: one row of any table of the schema,
// every column filled with a value of its type that is hard to write back
// (quotes, backslashes, line breaks, control characters and non-ASCII text,
// bytes 0 and 255, large unsigned and negative numbers, times with
// milliseconds, NULLs), distinct per row number so that every unique index
// accepts it.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/infrastructure/persistence/models/schema.h"
#include "platform/sql/sql.h"
#include "platform/text/text.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::persistence::database::testing {

namespace sql = platform::sql;

inline sql::Value GeneratedValue(const models::Column& c, int n) {
  using models::Type;
  if (c.nullable && n % 3 == 0) return sql::Value();
  switch (c.type) {
    case Type::ID32:
    case Type::ID64:
    case Type::Uint32:
      return sql::Value(uint32_t{4000000000u} + static_cast<uint32_t>(n));
    case Type::Uint8:
      return sql::Value(static_cast<uint8_t>(n % 250));
    case Type::Int64:
      return sql::Value(n % 2 ? -int64_t{1000000000000} - n : int64_t{1000000000000} + n);
    case Type::Bool:
      return sql::Value(n % 2 == 1);
    case Type::Time:
      return sql::Value(platform::timeutil::Time::FromCivil(2024, 1 + n % 12, 1 + n % 28, n % 24, n % 60, (n * 7) % 60,
                                                            ((n * 37) % 1000) * 1000000));
    case Type::Bytes:
      return sql::Value(sql::Bytes{std::string("\x00\xff'\\\n", 5) + std::to_string(n)});
    case Type::Str: {
      // The number last, so that cutting to the column's size keeps rows
      // apart.
      const std::string s = "it's \xc3\xa9 " + c.name + "-" + std::to_string(n);
      const size_t runes = platform::text::RuneCount(s);
      if (runes <= static_cast<size_t>(c.size)) return sql::Value(s);
      size_t skip = runes - static_cast<size_t>(c.size);
      size_t pos = 0;
      for (char32_t r; skip > 0; --skip) pos += platform::text::DecodeRune(s, pos, r);
      return sql::Value(s.substr(pos));
    }
    case Type::String:
    case Type::Text:
      return sql::Value("row " + std::to_string(n) + " of " + c.name +
                        ": it's a \\ back\"slash\\\\,\r\na line, \xc3\xa9 \xe2\x9c\x93 \x1a\ttab\n");
  }
  return sql::Value();
}

// Inserts row n of the table (the database assigns ids) and gives the id
// the database reported, when the table has one.
inline std::optional<uint64_t> InsertGeneratedRow(const sql::DB& db, const models::Table& t, int n) {
  std::string columns, placeholders;
  std::vector<sql::Value> values;
  bool autoId = false;
  for (const auto& c : t.columns) {
    if (c.AutoIncrement()) {
      autoId = true;
      continue;
    }
    if (!columns.empty()) {
      columns += ", ";
      placeholders += ", ";
    }
    columns += db.QuoteIdent(c.name);
    placeholders += "?";
    values.push_back(GeneratedValue(c, n));
  }
  const std::string query = "INSERT INTO " + db.QuoteIdent(t.name) + " (" + columns + ") VALUES (" + placeholders + ")";
  if (!autoId) {
    db.Exec(query, std::span<const sql::Value>(values));
    return std::nullopt;
  }
  return db.Insert(query, std::span<const sql::Value>(values)).last_insert_id;
}

// Rows first to first + count - 1 of every table of the schema but those
// skipped.
inline void PopulateTables(const sql::DB& db, int first, int count, const std::set<std::string>& skip = {}) {
  for (const auto& t : models::Tables()) {
    if (skip.count(t.name)) continue;
    for (int n = first; n < first + count; ++n) InsertGeneratedRow(db, t, n);
  }
}

// Every row of the tables, each value written out whole with its kind
// (unlike the descriptions of schema_testing.h, which cut long texts), rows
// sorted.
inline std::map<std::string, std::vector<std::string>> ExactSnapshot(const sql::DB& db,
                                                                     const std::vector<std::string>& tables) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& t : tables) {
    auto& rows = out[t];
    for (auto r = db.Query("SELECT * FROM " + db.QuoteIdent(t)); r.Next();) {
      std::string line;
      for (const auto& v : r.Values()) {
        line += std::to_string(static_cast<int>(v.kind())) + ":";
        switch (v.kind()) {
          case sql::Value::Kind::kText:
          case sql::Value::Kind::kBytes:
            line += std::to_string(v.str().size()) + ":" + v.str();
            break;
          case sql::Value::Kind::kTime:
            line += std::to_string(v.time_value().Unix()) + "." + std::to_string(v.time_value().Nanosecond());
            break;
          default:
            line += v.Describe();
        }
        line += "|";
      }
      rows.push_back(line);
    }
    std::sort(rows.begin(), rows.end());
  }
  return out;
}

inline std::vector<std::string> TableNames() {
  std::vector<std::string> out;
  for (const auto& t : models::Tables()) out.push_back(t.name);
  return out;
}

}  // namespace kestrune::infrastructure::persistence::database::testing
