/*
 * Builds the SQL text that creates, extends and alters tables in SQLite, MySQL and PostgreSQL from
 * the declared tables and columns; it returns strings and executes nothing. ColumnType and
 * ColumnDefinition supply the column text that the create, add and alter builders share. For an
 * existing table, CompareColumn brings the declared column and the database's report to a common
 * form, and AlterColumn turns the differences into statements. SQLite gets no statements from
 * AlterColumn; SQLiteRebuild copies the table instead. Returned lists must run in order, as later
 * statements rely on earlier ones.
 */
#include "internal/infrastructure/persistence/models/ddl.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace kestrune::infrastructure::persistence::models {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string JoinQuoted(Dialect d, const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ",";
    out += QuoteIdent(d, names[i]);
  }
  return out;
}

// Whether the table's primary key is the single database-assigned id, which
// SQLite declares on the column itself.
bool InlineSQLitePrimaryKey(const Table& t) {
  // A composite key has to be written as a table constraint, so it does not count here.
  if (t.primaryKey.size() != 1) return false;
  const Column* c = t.FindColumn(t.primaryKey[0]);
  return c && c->AutoIncrement();
}

}  // namespace

// The match is exact and case-sensitive: "mysql" is known, while "MySQL" and "postgresql" give
// nothing.
std::optional<Dialect> DialectFromName(std::string_view name) {
  if (name == "sqlite") return Dialect::kSQLite;
  if (name == "mysql") return Dialect::kMySQL;
  if (name == "postgres") return Dialect::kPostgres;
  return std::nullopt;
}

// A quote character inside the name is doubled so that it can't end the identifier: with
// backticks, a`b becomes `a``b`. SQLite accepts MySQL's backticks, so just PostgreSQL needs double
// quotes.
std::string QuoteIdent(Dialect dialect, std::string_view name) {
  const char q = dialect == Dialect::kPostgres ? '"' : '`';
  std::string out(1, q);
  for (char c : name) {
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

std::string QuoteText(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += "'";
  return out;
}

// Gives the type as written in DDL, which is not always what the catalogue reports later;
// ExpectedType covers that. PostgreSQL has no unsigned integers, so Uint32 takes bigint, since
// integer ends at 2147483647, and Uint8 takes smallint. The inner switches have no default label,
// which lets compilers warn when a new Type is not handled.
std::string ColumnType(Dialect dialect, const Column& c) {
  switch (dialect) {
    case Dialect::kSQLite:
      switch (c.type) {
        case Type::ID32:
        case Type::ID64:
        case Type::Uint8:
        case Type::Uint32:
        case Type::Int64:
          return "integer";
        case Type::Bool:
          return "numeric";
        case Type::Time:
          return "datetime";
        case Type::Bytes:
          return "blob";
        case Type::Str:
        case Type::String:
        case Type::Text:
          return "text";
      }
      break;
    case Dialect::kMySQL:
      switch (c.type) {
        case Type::ID32:
        case Type::Uint32:
          return "int unsigned";
        case Type::ID64:
          return "bigint unsigned";
        case Type::Uint8:
          return "tinyint unsigned";
        case Type::Int64:
          return "bigint";
        case Type::Bool:
          return "boolean";
        case Type::Time:
          return "datetime(3)";
        case Type::Bytes:
          return "longblob";
        case Type::Str:
          return "varchar(" + std::to_string(c.size) + ")";
        case Type::String:
          return "longtext";
        case Type::Text:
          return "text";
      }
      break;
    case Dialect::kPostgres:
      switch (c.type) {
        case Type::ID32:
        case Type::ID64:
          return "bigserial";
        case Type::Uint8:
          return "smallint";
        case Type::Uint32:
        case Type::Int64:
          return "bigint";
        case Type::Bool:
          return "boolean";
        case Type::Time:
          return "timestamptz";
        case Type::Bytes:
          return "bytea";
        case Type::Str:
          return "varchar(" + std::to_string(c.size) + ")";
        case Type::String:
        case Type::Text:
          return "text";
      }
      break;
  }
  return "";
}

// An empty result means that no default is declared; an empty text default gives '' with its
// quotes. The dialect is unused because the literals are the same for all three.
std::string DefaultLiteral(Dialect, const Column& c) {
  switch (c.defaultValue.kind) {
    case Default::Kind::None:
      return "";
    case Default::Kind::Bool:
      return c.defaultValue.boolValue ? "true" : "false";
    case Default::Kind::Int:
      return std::to_string(c.defaultValue.intValue);
    case Default::Kind::Text:
      return QuoteText(c.defaultValue.textValue);
  }
  return "";
}

// The value for existing rows when a NOT NULL column without a default is added; AddColumn and
// SQLiteRebuild use it.
std::string ZeroLiteral(Dialect dialect, const Column& c) {
  switch (c.type) {
    case Type::ID32:
    case Type::ID64:
    case Type::Uint8:
    case Type::Uint32:
    case Type::Int64:
      return "0";
    case Type::Bool:
      return dialect == Dialect::kSQLite ? "0" : "false";
    case Type::Time:
      // The zero time (year 1) in each dialect's stored form; MySQL keeps it
      // as its zero date.
      switch (dialect) {
        case Dialect::kSQLite:
          return "'0001-01-01 00:00:00+00:00'";
        case Dialect::kMySQL:
          return "'0000-00-00 00:00:00'";
        case Dialect::kPostgres:
          return "'0001-01-01 00:00:00+00'";
      }
      break;
    case Type::Bytes:
      switch (dialect) {
        case Dialect::kSQLite:
          return "X''";
        case Dialect::kMySQL:
          return "''";
        case Dialect::kPostgres:
          return "''::bytea";
      }
      break;
    case Type::Str:
    case Type::String:
    case Type::Text:
      return "''";
  }
  return "''";
}

std::string ColumnDefinition(Dialect dialect, const Column& c) {
  // Auto-increment columns return early, so nullability and defaults don't apply to them. SQLite
  // accepts AUTOINCREMENT just after "integer PRIMARY KEY" on the column itself, and bigserial
  // already implies NOT NULL and a sequence default.
  if (c.AutoIncrement()) {
    switch (dialect) {
      case Dialect::kSQLite:
        return "integer PRIMARY KEY AUTOINCREMENT";
      case Dialect::kMySQL:
        return ColumnType(dialect, c) + " NOT NULL AUTO_INCREMENT";
      case Dialect::kPostgres:
        return ColumnType(dialect, c);
    }
  }
  std::string def = ColumnType(dialect, c);
  if (!c.nullable) {
    def += " NOT NULL";
  } else if (dialect == Dialect::kMySQL && c.type == Type::Time) {
    def += " NULL";
  }
  // For example, a Uint32 column that is not nullable and defaults to 3 gives "int unsigned NOT
  // NULL DEFAULT 3" on MySQL. Uniqueness is not part of this text; the callers add it separately.
  if (!c.defaultValue.empty()) def += " DEFAULT " + DefaultLiteral(dialect, c);
  return def;
}

namespace {

// CREATE TABLE under the given name, with extra column definitions (already
// quoted and complete) after the declared columns.
std::string CreateTableNamed(Dialect dialect, const Table& t, const std::string& name,
                             const std::vector<std::string>& extraColumns, bool withIndexes = false) {
  std::string sql = "CREATE TABLE " + QuoteIdent(dialect, name) + " (";
  bool first = true;
  auto part = [&](const std::string& p) {
    if (!first) sql += ",";
    first = false;
    sql += p;
  };
  for (const auto& c : t.columns) part(QuoteIdent(dialect, c.name) + " " + ColumnDefinition(dialect, c));
  // SQL needs the column definitions before the table constraints in SQLite, so the extras go in
  // ahead of the primary key.
  for (const auto& e : extraColumns) part(e);
  // In SQLite the auto-increment column already carries PRIMARY KEY, and a second primary key
  // clause would be an error.
  if (!(dialect == Dialect::kSQLite && InlineSQLitePrimaryKey(t))) {
    part("PRIMARY KEY (" + JoinQuoted(dialect, t.primaryKey) + ")");
  }
  for (const auto& c : t.columns) {
    if (!c.unique) continue;
    // The constraint name is made from the declared table, not from the name argument, so a table
    // built under a temporary name gets the same constraint names as the final one.
    part("CONSTRAINT " + QuoteIdent(dialect, UniqueConstraintName(t, c)) + " UNIQUE (" + QuoteIdent(dialect, c.name) +
         ")");
  }
  if (withIndexes) {
    for (const auto& i : t.indexes) {
      part(std::string(i.unique ? "UNIQUE INDEX " : "INDEX ") + QuoteIdent(dialect, i.name) + " (" +
           JoinQuoted(dialect, i.columns) + ")");
    }
  }
  sql += ")";
  if (dialect == Dialect::kMySQL) {
    sql += " ";
    sql += kMySQLTableOptions;
  }
  return sql;
}

}  // namespace

std::string CreateTable(Dialect dialect, const Table& t) { return CreateTableNamed(dialect, t, t.name, {}); }

std::string CreateIndex(Dialect dialect, const Table& t, const Index& i) {
  return std::string(i.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + QuoteIdent(dialect, i.name) + " ON " +
         QuoteIdent(dialect, t.name) + " (" + JoinQuoted(dialect, i.columns) + ")";
}

// A table with two indexes takes one statement on MySQL and three on the others, with the table
// first because the indexes refer to it.
std::vector<std::string> CreateTableStatements(Dialect dialect, const Table& t) {
  // MySQL takes the indexes inside CREATE TABLE, which saves one costly
  // statement per index.
  if (dialect == Dialect::kMySQL) return {CreateTableNamed(dialect, t, t.name, {}, true)};
  std::vector<std::string> out{CreateTable(dialect, t)};
  for (const auto& i : t.indexes) out.push_back(CreateIndex(dialect, t, i));
  return out;
}

std::string AddUniqueConstraint(Dialect dialect, const Table& t, const Column& c) {
  const std::string name = UniqueConstraintName(t, c);
  // SQLite has no ALTER TABLE ADD CONSTRAINT, so a unique index under the constraint's name stands
  // in for it. SQLiteRebuild recognises that name later. On each dialect the statement fails while
  // the column holds duplicates.
  if (dialect == Dialect::kSQLite) {
    return "CREATE UNIQUE INDEX " + QuoteIdent(dialect, name) + " ON " + QuoteIdent(dialect, t.name) + " (" +
           QuoteIdent(dialect, c.name) + ")";
  }
  return "ALTER TABLE " + QuoteIdent(dialect, t.name) + " ADD CONSTRAINT " + QuoteIdent(dialect, name) + " UNIQUE (" +
         QuoteIdent(dialect, c.name) + ")";
}

bool SQLiteCanAddColumn(const Column& c) {
  // SQLite refuses to add a primary key column and a NOT NULL column whose
  // default is NULL; unique constraints are added as indexes afterwards.
  return !c.AutoIncrement() && (c.nullable || !c.defaultValue.empty());
}

std::vector<std::string> AddColumn(Dialect dialect, const Table& t, const Column& c) {
  const std::string table = QuoteIdent(dialect, t.name);
  const std::string column = QuoteIdent(dialect, c.name);
  std::string def = ColumnDefinition(dialect, c);
  // PostgreSQL rejects a new NOT NULL column without a default when the table has rows. The zero
  // value is therefore given as a temporary default and dropped again, so existing rows are filled
  // and later inserts must still supply a value. A bigserial column is left out because it fills
  // itself from its sequence.
  if (dialect == Dialect::kPostgres && !c.nullable && c.defaultValue.empty() && !c.AutoIncrement()) {
    return {
        "ALTER TABLE " + table + " ADD COLUMN " + column + " " + def + " DEFAULT " + ZeroLiteral(dialect, c),
        "ALTER TABLE " + table + " ALTER COLUMN " + column + " DROP DEFAULT",
    };
  }
  return {"ALTER TABLE " + table + " ADD COLUMN " + column + " " + def};
}

std::string ExpectedType(Dialect dialect, const Column& c) {
  switch (dialect) {
    case Dialect::kSQLite:
    case Dialect::kMySQL:
      return ColumnType(dialect, c);
    // The catalogue spells types in full and shows the type beneath bigserial, so an ID32 column
    // is expected as "bigint" and a Str of size 64 as "character varying(64)". The spellings must
    // be lower case, as NormalizeType lowers the reported text.
    case Dialect::kPostgres:
      switch (c.type) {
        case Type::ID32:
        case Type::ID64:
        case Type::Uint32:
        case Type::Int64:
          return "bigint";
        case Type::Time:
          return "timestamp with time zone";
        case Type::Str:
          return "character varying(" + std::to_string(c.size) + ")";
        default:
          return ColumnType(dialect, c);
      }
  }
  return "";
}

std::string NormalizeType(Dialect dialect, std::string_view reported) {
  std::string t = Lower(TrimSpaces(reported));
  if (dialect != Dialect::kMySQL) return t;
  // MySQL stores boolean as tinyint(1). This test must come before the loop, which would reduce
  // the text to "tinyint".
  if (t == "tinyint(1)") return "boolean";
  // Integer display widths ("int(10) unsigned") carry no meaning.
  for (const char* name : {"tinyint", "smallint", "mediumint", "bigint", "int"}) {
    const std::string prefix = std::string(name) + "(";
    // The match is tied to the start and includes the parenthesis, so "int(" does not match
    // "bigint(20)". "int(10) unsigned" becomes "int unsigned", while varchar(255) and datetime(3)
    // keep their sizes, which do matter.
    if (t.rfind(prefix, 0) == 0) {
      const size_t close = t.find(')');
      if (close != std::string::npos) t = std::string(name) + t.substr(close + 1);
      break;
    }
  }
  return t;
}

namespace {

// The declared default in a form comparable across dialects.
std::optional<std::string> CanonicalDeclaredDefault(const Column& c) {
  switch (c.defaultValue.kind) {
    case Default::Kind::None:
      return std::nullopt;
    case Default::Kind::Bool:
      return c.defaultValue.boolValue ? "1" : "0";
    case Default::Kind::Int:
      return std::to_string(c.defaultValue.intValue);
    case Default::Kind::Text:
      return c.defaultValue.textValue;
  }
  return std::nullopt;
}

// Reads a quoted literal at the start of s ('it''s'); sets rest to what
// follows. Nothing when s does not start with a complete literal.
std::optional<std::string> ReadQuoted(std::string_view s, std::string_view& rest) {
  // rest is written just on success. For 'it''s'::text the result is it's and rest is ::text; a
  // literal without its closing quote gives nothing.
  if (s.empty() || (s[0] != '\'' && s[0] != '"')) return std::nullopt;
  const char q = s[0];
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == q) {
      if (i + 1 < s.size() && s[i + 1] == q) {
        out += q;
        ++i;
        continue;
      }
      rest = s.substr(i + 1);
      return out;
    }
    out += s[i];
  }
  return std::nullopt;
}

// The catalogue's default expression in the canonical form of the declared
// column's kind of value.
std::optional<std::string> CanonicalReportedDefault(Dialect dialect, const Column& c,
                                                    const std::optional<std::string>& reported) {
  if (!reported) return std::nullopt;
  std::string_view s = TrimSpaces(*reported);
  while (s.size() >= 2 && s.front() == '(' && s.back() == ')') s = TrimSpaces(s.substr(1, s.size() - 2));
  // MySQL reports text defaults without quotes, so empty text there is a real empty default. The
  // other dialects report that one as ''.
  if (s.empty() && dialect != Dialect::kMySQL) return std::nullopt;
  if (Lower(s) == "null") return std::nullopt;
  std::string value;
  std::string_view rest;
  if (auto quoted = ReadQuoted(s, rest)) {
    // PostgreSQL adds a cast ('x'::character varying); nothing else may follow.
    rest = TrimSpaces(rest);
    // Something other than a cast after the literal makes this an expression, which is returned
    // whole so that it is not mistaken for the plain literal.
    if (!rest.empty() && rest.rfind("::", 0) != 0) return std::string(s);
    value = *quoted;
  } else {
    value = std::string(s);
    if (dialect == Dialect::kPostgres) {
      const size_t cast = value.find("::");
      if (cast != std::string::npos) value = value.substr(0, cast);
    }
  }
  // Booleans are reported as words, digits or bit literals, so all of them are reduced to the "1"
  // or "0" that CanonicalDeclaredDefault gives.
  if (c.type == Type::Bool) {
    const std::string v = Lower(value);
    if (v == "true" || v == "1" || v == "b'1'") return "1";
    if (v == "false" || v == "0" || v == "b'0'") return "0";
  }
  return value;
}

}  // namespace

ColumnDiff CompareColumn(Dialect dialect, const Column& declared, const ColumnState& existing) {
  ColumnDiff diff;
  // The database decides the type details and the default of an id column, such as PostgreSQL's
  // nextval, so comparing them would report differences where none exist.
  if (declared.AutoIncrement()) return diff;
  diff.type = NormalizeType(dialect, existing.type) != ExpectedType(dialect, declared);
  diff.nullable = existing.nullable != declared.nullable;
  // Both sides are optional: no default equals no default, but differs from an empty string. On
  // PostgreSQL a declared false and a reported "false" both become "0" and count as equal.
  diff.defaultValue =
      CanonicalReportedDefault(dialect, declared, existing.defaultValue) != CanonicalDeclaredDefault(declared);
  return diff;
}

std::vector<std::string> AlterColumn(Dialect dialect, const Table& t, const Column& c, const ColumnDiff& diff) {
  const std::string table = QuoteIdent(dialect, t.name);
  const std::string column = QuoteIdent(dialect, c.name);
  if (!diff.Any()) return {};
  if (dialect == Dialect::kMySQL) {
    // MODIFY COLUMN replaces the whole definition, so it is restated in full even when a single
    // attribute differs; one left out would be lost.
    return {"ALTER TABLE " + table + " MODIFY COLUMN " + column + " " + ColumnDefinition(dialect, c)};
  }
  if (dialect != Dialect::kPostgres) return {};
  std::vector<std::string> out;
  const std::string alter = "ALTER TABLE " + table + " ALTER COLUMN " + column;
  if (diff.type) {
    const std::string type = ColumnType(dialect, c);
    // A default of the old type may not convert; it is set again below.
    out.push_back(alter + " DROP DEFAULT");
    // USING gives an explicit cast, needed where PostgreSQL has no automatic conversion, such as
    // text to bigint. The type must be castable, which bigserial is not; CompareColumn reports no
    // difference for id columns, so they stop at the empty diff above.
    out.push_back(alter + " TYPE " + type + " USING " + column + "::" + type);
  }
  // SET NOT NULL fails if a row still holds NULL in this column; nothing here fills such rows
  // first.
  if (diff.nullable) out.push_back(alter + (c.nullable ? " DROP NOT NULL" : " SET NOT NULL"));
  // A type change has already dropped the default, so it is set again even if it did not differ.
  // With a type difference and a declared default of 3, the list is DROP DEFAULT, TYPE, SET
  // DEFAULT 3.
  if (diff.defaultValue || diff.type) {
    if (c.defaultValue.empty()) {
      if (!diff.type) out.push_back(alter + " DROP DEFAULT");
    } else {
      out.push_back(alter + " SET DEFAULT " + DefaultLiteral(dialect, c));
    }
  }
  return out;
}

// Creates the declared table under a temporary name, copies the rows, drops the old table and
// renames the new one. Columns that exist but are not declared are kept with their data. Just the
// indexes passed in are recreated, so declared ones that did not exist yet are left to the caller.
std::vector<std::string> SQLiteRebuild(const Table& t, const std::vector<SQLiteExistingColumn>& existing,
                                       const std::vector<SQLiteExistingIndex>& indexes) {
  const Dialect d = Dialect::kSQLite;
  const std::string temp = t.name + "__rebuild";

  std::vector<std::string> extras;
  std::set<std::string> present;
  for (const auto& e : existing) {
    present.insert(e.name);
    // Declared columns get their definition from t, so the old one matters for undeclared columns
    // alone.
    if (t.FindColumn(e.name)) continue;
    std::string def = QuoteIdent(d, e.name);
    if (!e.type.empty()) def += " " + e.type;
    if (e.notNull) def += " NOT NULL";
    if (e.defaultValue) def += " DEFAULT " + *e.defaultValue;
    extras.push_back(def);
  }

  // Rows are copied column by column; a NOT NULL column without a default
  // that the old table lacks gets its type's zero value.
  std::string into;
  std::string select;
  // Extends both lists together so that each target column lines up with its source. With id
  // present and a new NOT NULL integer n, the lists are `id`,`n` and `id`,0.
  auto add = [&](const std::string& target, const std::string& source) {
    if (!into.empty()) {
      into += ",";
      select += ",";
    }
    into += QuoteIdent(d, target);
    select += source;
  };
  bool autoIncrement = false;
  for (const auto& c : t.columns) {
    autoIncrement = autoIncrement || c.AutoIncrement();
    if (present.count(c.name)) {
      // A missing column that is nullable or has a default matches neither branch and stays out of
      // the INSERT, so SQLite fills in NULL or the default.
      add(c.name, QuoteIdent(d, c.name));
    } else if (!c.nullable && c.defaultValue.empty() && !c.AutoIncrement()) {
      add(c.name, ZeroLiteral(d, c));
    }
  }
  for (const auto& e : existing) {
    if (!t.FindColumn(e.name)) add(e.name, QuoteIdent(d, e.name));
  }

  std::vector<std::string> out;
  out.push_back(CreateTableNamed(d, t, temp, extras));
  out.push_back("INSERT INTO " + QuoteIdent(d, temp) + " (" + into + ") SELECT " + select + " FROM " +
                QuoteIdent(d, t.name));
  // The copy sets the counter to the highest id still present. If ids ran to 10 and row 10 was
  // deleted, that is 9 and 10 would be given out again; taking over the old seq makes the next id
  // 11. This must precede DROP TABLE, which removes the old counter row, while RENAME carries the
  // new one along.
  if (autoIncrement) {
    // Ids keep rising past those of rows deleted before the rebuild.
    out.push_back("DELETE FROM sqlite_sequence WHERE name = " + QuoteText(temp));
    out.push_back("INSERT INTO sqlite_sequence (name, seq) SELECT " + QuoteText(temp) +
                  ", seq FROM sqlite_sequence WHERE name = " + QuoteText(t.name));
  }
  // The old table has to go first, as the rename needs its name to be free. Its indexes go with
  // it.
  out.push_back("DROP TABLE " + QuoteIdent(d, t.name));
  out.push_back("ALTER TABLE " + QuoteIdent(d, temp) + " RENAME TO " + QuoteIdent(d, t.name));
  for (const auto& i : indexes) {
    bool replaced = false;
    for (const auto& c : t.columns) {
      // A unique index made by AddUniqueConstraint is now covered by the UNIQUE constraint in the
      // new table, so recreating it would index the column twice.
      if (c.unique && UniqueConstraintName(t, c) == i.name) replaced = true;
    }
    // SQLite keeps no SQL for the indexes it makes for constraints, so those are skipped; the new
    // table brings its own. The rest run after the rename because their SQL refers to the final
    // table name.
    if (!replaced && !i.sql.empty()) out.push_back(i.sql);
  }
  return out;
}

}  // namespace kestrune::infrastructure::persistence::models
