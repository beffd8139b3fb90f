#include "internal/infrastructure/persistence/database/dump.h"

#include <re2/re2.h>

#include <cstdio>

namespace kestrune::infrastructure::persistence::database {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool EndsWithFold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s.remove_prefix(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != suffix[i]) return false;
  }
  return true;
}

bool EqualsFold(std::string_view s, std::string_view upper) {
  return s.size() == upper.size() && EndsWithFold(s, upper);
}

void AppendHex(std::string& out, std::string_view bytes) {
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
}

std::string QuoteWith(std::string_view name, char q) {
  std::string out;
  out.reserve(name.size() + 2);
  out += q;
  for (char c : name) {
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

constexpr std::string_view kPostgresNumericTypes[] = {"INT2", "INT4", "INT8", "FLOAT4", "FLOAT8", "NUMERIC", "OID"};
constexpr std::string_view kPostgresIntegerTypes[] = {"INT2", "INT4", "INT8"};

template <size_t N>
bool OneOf(std::string_view type, const std::string_view (&names)[N]) {
  for (auto n : names) {
    if (EqualsFold(type, n)) return true;
  }
  return false;
}

// Text of the value's civil time fields "2006-01-02 15:04:05" in UTC.
std::string DateTime(const platform::timeutil::Time::Civil& c) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

// Everything but times, which the two servers write differently.
DumpValue PlainBytes(const sql::Value& v) {
  using Kind = sql::Value::Kind;
  switch (v.kind()) {
    case Kind::kNull:
      return std::nullopt;
    case Kind::kInt:
      return std::to_string(v.int_value());
    case Kind::kUint:
      return std::to_string(v.uint_value());
    case Kind::kDouble:
      return sql::FormatFloat(v.double_value());
    case Kind::kBool:
      return std::string(v.bool_value() ? "true" : "false");
    case Kind::kText:
    case Kind::kBytes:
      return v.str();
    case Kind::kTime:
    case Kind::kList:
      break;
  }
  // A list never comes back from a query.
  throw platform::errors::New("dump: a list value cannot be written");
}

}  // namespace

const platform::errors::Error errDumpWithoutApplicationTables =
    platform::errors::New("the current schema holds none of the application's tables");

std::string quoteIdentifier(std::string_view name) { return QuoteWith(name, '`'); }
std::string quotePostgresIdentifier(std::string_view name) { return QuoteWith(name, '"'); }

bool isNumericLiteral(std::string_view value) {
  static const re2::RE2 numericLiteralPattern(R"(^-?[0-9]+(\.[0-9]+)?([eE][+-]?[0-9]+)?$)");
  return re2::RE2::FullMatch(value, numericLiteralPattern);
}

void sqlLiteral(std::string& out, std::string_view type, const DumpValue& value) {
  if (!value) {
    out += "NULL";
    return;
  }
  const std::string& v = *value;
  for (auto suffix : {"INT", "DECIMAL", "NUMERIC", "FLOAT", "DOUBLE", "YEAR"}) {
    if (EndsWithFold(type, suffix)) {
      if (isNumericLiteral(v)) {
        out += v;
        return;
      }
      break;
    }
  }
  for (auto suffix : {"BLOB", "BINARY", "BIT", "GEOMETRY"}) {
    if (EndsWithFold(type, suffix)) {
      if (v.empty()) {
        out += "''";
      } else {
        out += "0x";
        AppendHex(out, v);
      }
      return;
    }
  }
  out += '\'';
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\x1a':
        out += "\\Z";
        break;
      default:
        out += c;
    }
  }
  out += '\'';
}

void postgresLiteral(std::string& out, std::string_view type, const DumpValue& value) {
  if (!value) {
    out += "NULL";
    return;
  }
  const std::string& v = *value;
  if (OneOf(type, kPostgresNumericTypes) && isNumericLiteral(v)) {
    out += v;
    return;
  }
  if (EqualsFold(type, "BYTEA")) {
    out += "'\\x";
    AppendHex(out, v);
    out += '\'';
    return;
  }
  out += '\'';
  for (char c : v) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

std::vector<std::string> postgresSequenceReset(const std::string& table, const std::vector<DumpColumn>& columns) {
  for (const auto& c : columns) {
    if (c.Name != "id" || !OneOf(c.Type, kPostgresIntegerTypes)) continue;
    const std::string quoted = quotePostgresIdentifier(table);
    const std::string column = quotePostgresIdentifier(c.Name);
    return {"SELECT setval(pg_get_serial_sequence(" + QuoteWith(quoted, '\'') + ", " + QuoteWith(c.Name, '\'') +
            "), COALESCE((SELECT MAX(" + column + ") FROM " + quoted + "), 1), (SELECT COUNT(*) > 0 FROM " + quoted +
            "));"};
  }
  return {};
}

DumpValue dumpBytes(const sql::Value& value) {
  if (value.kind() != sql::Value::Kind::kTime) return PlainBytes(value);
  const auto t = value.time_value();
  if (t.IsZero()) return std::string("0000-00-00 00:00:00");
  const auto c = t.UTC();
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06d", c.nanos / 1000);
  return DateTime(c) + fraction;
}

DumpValue postgresDumpBytes(const sql::Value& value) {
  if (value.kind() != sql::Value::Kind::kTime) return PlainBytes(value);
  const auto c = value.time_value().UTC();
  std::string out = DateTime(c);
  if (c.nanos != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09d", c.nanos);
    std::string_view digits(fraction);
    while (digits.back() == '0') digits.remove_suffix(1);
    out += digits;
  }
  out += 'Z';
  return out;
}

const dumpDialect& mysqlDumpDialect() {
  static const dumpDialect d{
      {"SET NAMES utf8mb4;", "SET sql_mode = 'NO_AUTO_VALUE_ON_ZERO';", "SET foreign_key_checks = 0;"},
      {"SET foreign_key_checks = 1;"},
      quoteIdentifier,
      sqlLiteral,
      nullptr,
  };
  return d;
}

const dumpDialect& postgresDumpDialect() {
  static const dumpDialect d{
      {"SET client_encoding = 'UTF8';", "SET standard_conforming_strings = on;", "SET TimeZone = 'UTC';"},
      {},
      quotePostgresIdentifier,
      postgresLiteral,
      postgresSequenceReset,
  };
  return d;
}

namespace {

void writeStatements(const std::function<void(std::string_view)>& write, const std::vector<std::string>& statements) {
  for (const auto& s : statements) {
    write(s);
    write("\n");
  }
}

std::string insertStatementPrefix(const std::string& table, const std::vector<DumpColumn>& columns,
                                  std::string (*quote)(std::string_view)) {
  std::string prefix = "INSERT INTO " + quote(table) + " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) prefix += ',';
    prefix += quote(columns[i].Name);
  }
  prefix += ") VALUES (";
  return prefix;
}

// The row's literals joined by "," after line (which holds the prefix).
void joinLiterals(std::string& line, const std::vector<DumpColumn>& columns, const std::vector<DumpValue>& values,
                  dumpLiteral literal) {
  if (values.size() != columns.size()) {
    throw platform::errors::New("dump: a row has " + std::to_string(values.size()) + " values for " +
                                std::to_string(columns.size()) + " columns");
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) line += ',';
    literal(line, columns[i].Type, values[i]);
  }
}

// Writes the table's INSERT statements and gives its columns.
std::vector<DumpColumn> writeRows(const std::function<void(std::string_view)>& write, DumpRows& rows,
                                  const std::string& table, std::string (*quote)(std::string_view),
                                  dumpLiteral literal) {
  std::vector<DumpColumn> columns = rows.Columns();
  const std::string prefix = insertStatementPrefix(table, columns, quote);
  // One line buffer for every row: its storage is reused, so memory holds
  // one row at a time whatever the table's size.
  std::string line;
  while (rows.Next()) {
    line.assign(prefix);
    joinLiterals(line, columns, rows.Values(), literal);
    line += ");\n";
    write(line);
  }
  return columns;
}

void writeTable(const std::function<void(std::string_view)>& write, DumpSource& source, const std::string& table,
                std::string (*quote)(std::string_view), dumpLiteral literal, dumpTableTrailer tableTrailer) {
  write(source.CreateStatement(table));
  write(";\n");
  std::unique_ptr<DumpRows> rows = source.Rows(table);
  std::vector<DumpColumn> columns;
  try {
    columns = writeRows(write, *rows, table, quote, literal);
  } catch (const std::exception&) {
    try {
      rows->Close();
    } catch (const std::exception&) {
      // The rows' own failure is the one reported.
    }
    throw;
  }
  rows->Close();
  if (tableTrailer) writeStatements(write, tableTrailer(table, columns));
}

}  // namespace

void writeDump(const std::function<void(std::string_view)>& write, DumpSource& source,
               const std::vector<std::string>& preamble, const std::vector<std::string>& postamble,
               std::string (*quote)(std::string_view), dumpLiteral literal, dumpTableTrailer tableTrailer) {
  writeStatements(write, preamble);
  for (const auto& table : source.Tables()) writeTable(write, source, table, quote, literal, tableTrailer);
  writeStatements(write, postamble);
}

std::string postgresColumnDefinition(const postgresColumn& c) {
  std::string out = quotePostgresIdentifier(c.Name) + " ";
  static constexpr std::pair<std::string_view, std::string_view> serials[] = {
      {"smallint", "smallserial"}, {"integer", "serial"}, {"bigint", "bigserial"}};
  if (c.DefaultValue.rfind("nextval(", 0) == 0) {
    for (const auto& [type, serial] : serials) {
      if (c.DataType == type) return out + std::string(serial) + " NOT NULL";
    }
  }
  out += c.DataType;
  if (!c.Identity.empty()) return out + " GENERATED BY DEFAULT AS IDENTITY NOT NULL";
  if (!c.DefaultValue.empty()) out += " DEFAULT " + c.DefaultValue;
  if (c.NotNull) out += " NOT NULL";
  return out;
}

std::string postgresCreateStatement(const std::string& table, const std::vector<postgresColumn>& columns,
                                    const std::vector<postgresConstraint>& constraints,
                                    const std::vector<std::string>& indexes) {
  std::string lines;
  auto add = [&lines](const std::string& line) {
    if (!lines.empty()) lines += ",\n";
    lines += "  " + line;
  };
  for (const auto& c : columns) add(postgresColumnDefinition(c));
  for (const auto& c : constraints) add("CONSTRAINT " + quotePostgresIdentifier(c.Name) + " " + c.Definition);
  std::string out = "CREATE TABLE " + quotePostgresIdentifier(table) + " (\n" + lines + "\n)";
  for (const auto& index : indexes) out += ";\n" + index;
  return out;
}

}  // namespace kestrune::infrastructure::persistence::database
