/*
 * Checks the SQL dump from its smallest parts up to whole files. Table-driven tests pin the
 * literals, identifier quoting, value conversion, sequence resets and column definitions without a
 * server. The remaining tests create tables on a real PostgreSQL or MySQL server, open a dump
 * source, and compare its output with the expected text byte for byte; they are skipped when that
 * server is not configured. Since the comparisons are exact, a change in spacing, order or number
 * format fails them even if the SQL means the same.
 */
#include "internal/infrastructure/persistence/database/dump.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/infrastructure/persistence/database/schema_testing.h"

namespace kestrune::infrastructure::persistence::database {
namespace {

namespace errors = platform::errors;
using platform::timeutil::Time;
using testing::TestDatabase;

// The type is the upper-case name a result column would report, and an empty optional stands for
// SQL NULL. The name appears in the failure message.
struct LiteralCase {
  std::string name;
  std::string type;
  DumpValue value;
  std::string want;
};

// The literal functions append to their output, so starting from an empty string leaves exactly
// one literal to compare.
std::string Literal(dumpLiteral literal, const LiteralCase& c) {
  std::string out;
  literal(out, c.type, c.value);
  return out;
}

// The case with every escaped byte passes its length, 11, because the text holds a zero byte that
// would otherwise end it. It is also split after \x1a, as the following e would be read as another
// hex digit. Binary columns become hex, so "AZ" gives 0x415a, while the same kind of bytes in a
// text column would be quoted.
TEST(DumpLiterals, MySQL) {
  const std::vector<LiteralCase> cases = {
      {"null", "TEXT", std::nullopt, "NULL"},
      {"empty text", "VARCHAR", "", "''"},
      {"quote and line break on one line", "TEXT", "it's\nfine", "'it\\'s\\nfine'"},
      {"every escaped byte", "LONGTEXT",
       std::string("a\\b\0c\rd\x1a"
                   "e\"f",
                   11),
       "'a\\\\b\\0c\\rd\\Ze\"f'"},
      {"tinyint", "TINYINT", "1", "1"},
      {"bigint", "BIGINT", "-9223372036854775808", "-9223372036854775808"},
      {"unsigned bigint", "UNSIGNED BIGINT", "18446744073709551615", "18446744073709551615"},
      {"decimal", "DECIMAL", "-12.50", "-12.50"},
      {"double in exponent form", "DOUBLE", "1e+06", "1e+06"},
      {"lower-case type name", "int", "7", "7"},
      {"numeric column with a non-number", "DECIMAL", "12,5", "'12,5'"},
      {"datetime", "DATETIME", "2025-03-14 09:15:02.042000", "'2025-03-14 09:15:02.042000'"},
      {"zero datetime", "DATETIME", "0000-00-00 00:00:00", "'0000-00-00 00:00:00'"},
      {"empty blob", "LONGBLOB", "", "''"},
      {"blob", "BLOB", std::string("\x00\xff\x10", 3), "0x00ff10"},
      {"varbinary", "VARBINARY", "AZ", "0x415a"},
      {"bit", "BIT", "\x01", "0x01"},
      {"number in a text column", "VARCHAR", "42", "'42'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Literal(sqlLiteral, c), c.want) << c.name;
}

// A numeric column does not guarantee a bare number: NaN and +Inf fail the numeric check and are
// quoted, which PostgreSQL accepts as input for these types. Booleans are quoted too, and a
// backslash stays single, since the dump's preamble turns standard_conforming_strings on.
TEST(DumpLiterals, PostgreSQL) {
  const std::vector<LiteralCase> cases = {
      {"null", "TEXT", std::nullopt, "NULL"},
      {"empty text", "TEXT", "", "''"},
      {"backslash stays single, line break stays", "TEXT", "a\\b\nit's", "'a\\b\nit''s'"},
      {"empty bytea", "BYTEA", "", "'\\x'"},
      {"bytea", "BYTEA", std::string("\x00\xab", 2), "'\\x00ab'"},
      {"boolean is quoted", "BOOL", "true", "'true'"},
      {"int8", "INT8", "-42", "-42"},
      {"int2", "INT2", "7", "7"},
      {"oid", "OID", "16384", "16384"},
      {"numeric", "NUMERIC", "3.14", "3.14"},
      {"numeric NaN", "NUMERIC", "NaN", "'NaN'"},
      {"float8 exponent", "FLOAT8", "1e-05", "1e-05"},
      {"float4 infinity", "FLOAT4", "+Inf", "'+Inf'"},
      {"number in a varchar", "VARCHAR", "12", "'12'"},
      {"time", "TIMESTAMPTZ", "2025-03-14 09:15:02.5Z", "'2025-03-14 09:15:02.5Z'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Literal(postgresLiteral, c), c.want) << c.name;
}

// Doubling the quote character keeps a name from ending early: a`b becomes `a``b`, which the
// server reads back as a`b.
TEST(DumpLiterals, Quoting) {
  EXPECT_EQ(quoteIdentifier("a`b"), "`a``b`");
  EXPECT_EQ(quotePostgresIdentifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quotePostgresIdentifier("users"), "\"users\"");
}

// Runs both converters on the same value, since they differ only for times. MySQL gets six
// fraction digits and no zone, PostgreSQL the digits it needs and "Z".
TEST(DumpConverters, Values) {
  struct Case {
    std::string name;
    sql::Value value;
    DumpValue mysql;
    DumpValue postgres;
  };
  // The last argument of FromCivil is in nanoseconds: 500000000 is half a second, written .500000
  // for MySQL and .5 for PostgreSQL. Empty text must remain a present value, or it would be dumped
  // as NULL. The default Time lies in year 1, which PostgreSQL writes as such and MySQL as its
  // zero date.
  const std::vector<Case> cases = {
      {"null", sql::Value(), std::nullopt, std::nullopt},
      {"empty text stays present", sql::Value(""), "", ""},
      {"bytes", sql::Value(sql::Bytes{std::string("\x00\x01", 2)}), std::string("\x00\x01", 2),
       std::string("\x00\x01", 2)},
      {"integer", sql::Value(int64_t{-5}), "-5", "-5"},
      {"unsigned", sql::Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615", "18446744073709551615"},
      {"a million", sql::Value(1e6), "1e+06", "1e+06"},
      {"a half", sql::Value(0.5), "0.5", "0.5"},
      {"small", sql::Value(0.00001), "1e-05", "1e-05"},
      {"flag", sql::Value(true), "true", "true"},
      {"half a second", sql::Value(Time::FromCivil(2025, 3, 14, 9, 15, 2, 500000000)), "2025-03-14 09:15:02.500000",
       "2025-03-14 09:15:02.5Z"},
      {"whole second", sql::Value(Time::FromCivil(2025, 3, 14, 9, 15, 2)), "2025-03-14 09:15:02.000000",
       "2025-03-14 09:15:02Z"},
      {"microseconds", sql::Value(Time::FromCivil(1999, 12, 31, 23, 59, 59, 123456000)), "1999-12-31 23:59:59.123456",
       "1999-12-31 23:59:59.123456Z"},
      {"zero time", sql::Value(Time()), "0000-00-00 00:00:00", "0001-01-01 00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dumpBytes(c.value), c.mysql) << c.name;
    EXPECT_EQ(postgresDumpBytes(c.value), c.postgres) << c.name;
  }
}

// The third argument of setval says whether the given value has been used. With a highest id of 7
// the call is setval(..., 7, true) and the next id is 8; for an empty table it is setval(..., 1,
// false) and the next id is 1.
TEST(PostgresDump, SequenceReset) {
  struct Case {
    std::string name;
    std::string table;
    std::vector<DumpColumn> columns;
    std::vector<std::string> want;
  };
  // pg_get_serial_sequence takes the table as text that it parses as an identifier, so the name is
  // quoted twice: it's "odd" first becomes "it's ""odd""", then its single quote is doubled inside
  // the string literal. The column name beside it is plain text. A text id, or a column called ID,
  // gives no statement.
  const std::vector<Case> cases = {
      {"bigint id",
       "articles",
       {{"name", "TEXT"}, {"id", "INT8"}},
       {"SELECT setval(pg_get_serial_sequence('\"articles\"', 'id'), COALESCE((SELECT MAX(\"id\") FROM \"articles\"), "
        "1), (SELECT COUNT(*) > 0 FROM \"articles\"));"}},
      {"integer id, name with quotes",
       "it's \"odd\"",
       {{"id", "INT4"}},
       {"SELECT setval(pg_get_serial_sequence('\"it''s \"\"odd\"\"\"', 'id'), COALESCE((SELECT MAX(\"id\") FROM "
        "\"it's \"\"odd\"\"\"), 1), (SELECT COUNT(*) > 0 FROM \"it's \"\"odd\"\"\"));"}},
      {"text id", "passkey_challenges", {{"id", "TEXT"}}, {}},
      {"no id", "migration_markers", {{"name", "VARCHAR"}, {"applied_at", "TIMESTAMPTZ"}}, {}},
      {"name differs in case", "t", {{"ID", "INT8"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(postgresSequenceReset(c.table, c.columns), c.want) << c.name;
}

// A serial type creates its own sequence on restore, so the nextval default is dropped in its
// favour; keeping it would name a sequence that the dump does not create.
TEST(PostgresDump, ColumnDefinitions) {
  struct Case {
    postgresColumn column;
    std::string want;
  };
  // Identity "a" (GENERATED ALWAYS) is written as BY DEFAULT as well, because PostgreSQL refuses
  // explicit values for an ALWAYS column and the INSERT statements carry them. A numeric column
  // has no serial type, so its nextval default stays as it is.
  const std::vector<Case> cases = {
      {{"id", "bigint", true, "nextval('users_id_seq'::regclass)", ""}, "\"id\" bigserial NOT NULL"},
      {{"id", "integer", true, "nextval('t_id_seq'::regclass)", ""}, "\"id\" serial NOT NULL"},
      {{"n", "smallint", true, "nextval('t_n_seq'::regclass)", ""}, "\"n\" smallserial NOT NULL"},
      {{"id", "integer", true, "", "d"}, "\"id\" integer GENERATED BY DEFAULT AS IDENTITY NOT NULL"},
      {{"id", "bigint", true, "", "a"}, "\"id\" bigint GENERATED BY DEFAULT AS IDENTITY NOT NULL"},
      {{"n", "numeric", true, "nextval('t_n_seq'::regclass)", ""},
       "\"n\" numeric DEFAULT nextval('t_n_seq'::regclass) NOT NULL"},
      {{"bio", "text", true, "''::text", ""}, "\"bio\" text DEFAULT ''::text NOT NULL"},
      {{"at", "timestamp with time zone", false, "", ""}, "\"at\" timestamp with time zone"},
      {{"n", "bigint", false, "0", ""}, "\"n\" bigint DEFAULT 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(postgresColumnDefinition(c.column), c.want) << c.want;
}

// Collects the pieces writeDump hands out into one string, wired with the parts of a dialect. The
// source stays open, so closing it is left to the caller.
std::string Dump(const dumpDialect& d, DumpSource& source) {
  std::string out;
  writeDump([&out](std::string_view s) { out.append(s); }, source, d.preamble, d.postamble, d.quote, d.literal,
            d.tableTrailer);
  return out;
}

// Runs source, dialect and writer together. The tables are created as users, labels, empty_counts
// and expected in name order, which shows that the dump does not follow creation order.
TEST(PostgresDump, FileFromTheCatalogue) {
  auto t = TestDatabase::Open("postgres");
  if (!t) GTEST_SKIP() << "postgres test server not configured";
  const sql::DB& db = t->db();
  // Covers what the catalogue queries have to tell apart: indexes that belong to constraints, a
  // plain index, and a partial index on an expression. The first kind must appear only as
  // constraints.
  db.Exec(
      "CREATE TABLE users (id bigserial PRIMARY KEY, name varchar(20) NOT NULL, flag boolean NOT NULL DEFAULT false, "
      "created_at timestamptz, avatar bytea, note text, score double precision, amount numeric(10,2), "
      "CONSTRAINT uni_users_name UNIQUE (name), CONSTRAINT chk_users_name CHECK (name <> ''))");
  db.Exec("CREATE INDEX idx_users_created_at ON users (created_at)");
  db.Exec("CREATE UNIQUE INDEX idx_users_lower_name ON users (lower(name)) WHERE flag");
  db.Exec("CREATE TABLE labels (id text PRIMARY KEY, counter integer GENERATED BY DEFAULT AS IDENTITY)");
  db.Exec("CREATE TABLE empty_counts (id serial PRIMARY KEY)");
  // After C++ and E'' escaping the note holds one backslash and one real line break, and the
  // avatar holds the two bytes 00 and ff.
  db.Exec(
      "INSERT INTO users (name, flag, created_at, avatar, note, score, amount) VALUES ('ann', true, "
      "'2025-03-14 09:15:02.5Z', '\\x00ff', E'it''s a back\\\\slash\\nand a line', 1e6, 12.5)");
  // Puts an empty bytea and an empty text next to NULLs, so the three must come out differently:
  // '\x', '' and NULL. The flag is omitted and takes its default, false.
  db.Exec("INSERT INTO users (name, created_at, avatar, note, score) VALUES ('bob', NULL, '', '', 0.5)");
  // The counter is not given, so its identity sequence supplies 1, which the dump then writes as
  // an explicit value.
  db.Exec("INSERT INTO labels (id) VALUES ('x')");

  auto source = openPostgresDumpSource(db);
  const std::string dump = Dump(postgresDumpDialect(), *source);
  source->Close();
  // The amount 12.5 comes back as 12.50 because numeric(10,2) stores two decimals. The table
  // empty_counts has a setval but no INSERT, and labels has no setval, since its id is text and
  // the reset looks at a column of that name; its counter column is not considered.
  EXPECT_EQ(
      dump,
      "SET client_encoding = 'UTF8';\n"
      "SET standard_conforming_strings = on;\n"
      "SET TimeZone = 'UTC';\n"
      "CREATE TABLE \"empty_counts\" (\n"
      "  \"id\" serial NOT NULL,\n"
      "  CONSTRAINT \"empty_counts_pkey\" PRIMARY KEY (id)\n"
      ");\n"
      "SELECT setval(pg_get_serial_sequence('\"empty_counts\"', 'id'), COALESCE((SELECT MAX(\"id\") FROM "
      "\"empty_counts\"), 1), (SELECT COUNT(*) > 0 FROM \"empty_counts\"));\n"
      "CREATE TABLE \"labels\" (\n"
      "  \"id\" text NOT NULL,\n"
      "  \"counter\" integer GENERATED BY DEFAULT AS IDENTITY NOT NULL,\n"
      "  CONSTRAINT \"labels_pkey\" PRIMARY KEY (id)\n"
      ");\n"
      "INSERT INTO \"labels\" (\"id\",\"counter\") VALUES ('x',1);\n"
      "CREATE TABLE \"users\" (\n"
      "  \"id\" bigserial NOT NULL,\n"
      "  \"name\" character varying(20) NOT NULL,\n"
      "  \"flag\" boolean DEFAULT false NOT NULL,\n"
      "  \"created_at\" timestamp with time zone,\n"
      "  \"avatar\" bytea,\n"
      "  \"note\" text,\n"
      "  \"score\" double precision,\n"
      "  \"amount\" numeric(10,2),\n"
      "  CONSTRAINT \"users_pkey\" PRIMARY KEY (id),\n"
      "  CONSTRAINT \"chk_users_name\" CHECK (((name)::text <> ''::text)),\n"
      "  CONSTRAINT \"uni_users_name\" UNIQUE (name)\n"
      ");\n"
      "CREATE INDEX idx_users_created_at ON users USING btree (created_at);\n"
      "CREATE UNIQUE INDEX idx_users_lower_name ON users USING btree (lower(name::text)) WHERE flag;\n"
      "INSERT INTO \"users\" (\"id\",\"name\",\"flag\",\"created_at\",\"avatar\",\"note\",\"score\",\"amount\") "
      "VALUES (1,'ann','true','2025-03-14 09:15:02.5Z','\\x00ff','it''s a back\\slash\nand a line',1e+06,12.50);\n"
      "INSERT INTO \"users\" (\"id\",\"name\",\"flag\",\"created_at\",\"avatar\",\"note\",\"score\",\"amount\") "
      "VALUES (2,'bob','false',NULL,'\\x','',0.5,NULL);\n"
      "SELECT setval(pg_get_serial_sequence('\"users\"', 'id'), COALESCE((SELECT MAX(\"id\") FROM \"users\"), 1), "
      "(SELECT COUNT(*) > 0 FROM \"users\"));\n");
}

// Only the first existing schema of the search path is dumped: with "app, public" the users table
// in public is left out, although the session could reach it.
TEST(PostgresDump, TablesOfTheCurrentSchema) {
  auto t = TestDatabase::Open("postgres");
  if (!t) GTEST_SKIP() << "postgres test server not configured";
  const sql::DB& db = t->db();
  db.Exec("CREATE TABLE public.users (id bigserial PRIMARY KEY)");
  db.Exec("CREATE SCHEMA app");
  db.Exec("CREATE TABLE app.schema_versions (id bigint PRIMARY KEY)");
  db.Exec("CREATE TABLE app.articles (id bigserial PRIMARY KEY, title text)");
  db.Exec("CREATE INDEX idx_articles_title ON app.articles (title)");
  db.Exec("CREATE SCHEMA elsewhere");
  db.Exec("CREATE TABLE elsewhere.notes (id bigint)");

  struct Case {
    std::string searchPath;
    std::vector<std::string> tables;  // empty: refused
  };
  // The schema elsewhere exists but holds neither schema_versions nor users, and public behind it
  // does not rescue the dump. The schema missing does not exist, so there is no current schema at
  // all.
  const std::vector<Case> cases = {
      {"public", {"users"}},
      {"app, public", {"articles", "schema_versions"}},
      {"elsewhere, public", {}},
      {"missing", {}},
  };
  for (const auto& c : cases) {
    // One connection, so the search path holds for the dump's transaction.
    db.SetMaxOpenConns(1);
    db.Exec("SET search_path TO " + c.searchPath);
    auto source = openPostgresDumpSource(db);
    if (c.tables.empty()) {
      try {
        // Opening succeeds even for a refused schema; the error comes from Tables, before anything
        // of the dump is written.
        source->Tables();
        ADD_FAILURE() << c.searchPath << ": no error";
      } catch (const errors::Error& e) {
        // Tables wraps the error with the schema's name, so the test looks for it inside the chain
        // instead of comparing the text.
        EXPECT_TRUE(errors::Is(e, errDumpWithoutApplicationTables)) << e.Text();
      }
    } else {
      EXPECT_EQ(source->Tables(), c.tables) << c.searchPath;
      if (c.searchPath.starts_with("app")) {
        // Indexes name their table as the restoring session will find it.
        EXPECT_EQ(source->CreateStatement("articles"),
                  "CREATE TABLE \"articles\" (\n  \"id\" bigserial NOT NULL,\n  \"title\" text,\n  CONSTRAINT "
                  "\"articles_pkey\" PRIMARY KEY (id)\n);\nCREATE INDEX idx_articles_title ON articles USING btree "
                  "(title)");
      }
    }
    // Ends the transaction that holds the pool's one connection, which the next case needs for its
    // SET search_path.
    source->Close();
  }
}

// The MySQL counterpart of the catalogue test. The CREATE statements come from the server itself,
// so the interest lies in the row literals and in the statements around the tables.
TEST(MySQLDump, File) {
  auto t = TestDatabase::Open("mysql");
  if (!t) GTEST_SKIP() << "mysql test server not configured";
  const sql::DB& db = t->db();
  // One column for each kind of value with its own rule: an integer beyond the signed range, a
  // decimal, a time with a fraction, a zero date, and binary data that is empty or not.
  db.Exec(
      "CREATE TABLE users (id int unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, flag tinyint(1) NOT NULL DEFAULT 0, "
      "big bigint unsigned, amount decimal(10,2), at datetime(6) NULL, zero datetime NULL, data longblob, "
      "code varbinary(8), note longtext, score double) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin");
  // A name with a backquote has to survive both SHOW CREATE TABLE and the dump. The table stays
  // empty, so it adds no INSERT.
  db.Exec("CREATE TABLE `a``b` (v text)");
  db.Exec(
      "INSERT INTO users (flag, big, amount, at, zero, data, code, note, score) VALUES (1, 18446744073709551615, 12.5, "
      "'2025-03-14 09:15:02.5', '0000-00-00 00:00:00', '', X'00ff', 'it''s\\na \\\\ \"line\"', 1e6)");
  // Leaves the nullable columns unset, so the second row must show NULL where the first shows ''
  // for the empty blob.
  db.Exec("INSERT INTO users (flag) VALUES (0)");

  auto source = openMySQLDumpSource(db);
  const std::string dump = Dump(mysqlDumpDialect(), *source);
  source->Close();
  // Asks the server for the expected CREATE text, whose exact form differs between MySQL and
  // MariaDB and between their releases.
  auto create = [&](const std::string& table) {
    return (*db.QueryRow("SHOW CREATE TABLE " + quoteIdentifier(table)))[1].As<std::string>();
  };
  EXPECT_EQ(dump,
            "SET NAMES utf8mb4;\n"
            "SET sql_mode = 'NO_AUTO_VALUE_ON_ZERO';\n"
            "SET foreign_key_checks = 0;\n" +
                create("a`b") + ";\n" + create("users") +
                ";\n"
                "INSERT INTO `users` (`id`,`flag`,`big`,`amount`,`at`,`zero`,`data`,`code`,`note`,`score`) VALUES "
                "(1,1,18446744073709551615,12.50,'2025-03-14 09:15:02.500000','0000-00-00 00:00:00','',0x00ff,"
                "'it\\'s\\na \\\\ \"line\"',1e+06);\n"
                "INSERT INTO `users` (`id`,`flag`,`big`,`amount`,`at`,`zero`,`data`,`code`,`note`,`score`) VALUES "
                "(2,0,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL);\n"
                "SET foreign_key_checks = 1;\n");
  // Two rows were inserted, so the next id is 3. CREATE TABLE carries that counter itself, which
  // is why no statement follows the rows as it does for PostgreSQL.
  EXPECT_NE(create("users").find("AUTO_INCREMENT=3"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::infrastructure::persistence::database
