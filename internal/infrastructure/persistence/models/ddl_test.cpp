/*
 * Pins the exact SQL text that the DDL generator gives for declared tables, and the verdicts of
 * its catalogue comparison, without opening a database. Tables and columns are looked up by name
 * in the real schema, so changing a declaration used here also changes what these tests must
 * expect. Most tests are lists of cases run through one loop, with a trace naming the failing
 * case. Statement lists are compared in order, because the migration depends on one statement
 * having run before the next. The last tests cover the SQLite rebuild, where the order of copying,
 * dropping and renaming decides whether data survives.
 */
#include "internal/infrastructure/persistence/models/ddl.h"

#include <gtest/gtest.h>

namespace kestrune::infrastructure::persistence::models {
namespace {

// Throws on an unknown name instead of handing back null, so a mistyped table in a case list fails
// with its name in the message rather than crashing on a dereference.
const Table& T(std::string_view name) {
  const Table* t = FindTable(name);
  if (!t) throw std::runtime_error("no table " + std::string(name));
  return *t;
}

// Goes through the table lookup above, so a wrong table is reported as such before the column is
// searched for.
const Column& C(std::string_view table, std::string_view column) {
  const Column* c = T(table).FindColumn(column);
  if (!c) throw std::runtime_error("no column " + std::string(column));
  return *c;
}

TEST(DDL, DialectNames) {
  // Round trip: the name given for each dialect must parse back to that same dialect. A new
  // dialect has to be added to this list to be covered.
  for (auto d : {Dialect::kSQLite, Dialect::kMySQL, Dialect::kPostgres}) {
    EXPECT_EQ(DialectFromName(DialectName(d)), d);
  }
  // Unknown names give no value rather than a fallback dialect, and the match is case-sensitive,
  // as the capitalised spelling below shows.
  EXPECT_EQ(DialectFromName("sqlserver"), std::nullopt);
  EXPECT_EQ(DialectFromName("SQLite"), std::nullopt);
}

TEST(DDL, Quoting) {
  EXPECT_EQ(QuoteIdent(Dialect::kSQLite, "role"), "`role`");
  // The dialect's own quote character inside a name is doubled, so it cannot end the identifier
  // early. MySQL doubles the backtick and PostgreSQL the double quote.
  EXPECT_EQ(QuoteIdent(Dialect::kMySQL, "a`b"), "`a``b`");
  EXPECT_EQ(QuoteIdent(Dialect::kPostgres, "a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(QuoteText("it's"), "'it''s'");
}

// Each logical type in each dialect.
TEST(DDL, ColumnDefinitions) {
  // One declared column with its expected definition in each of the three dialects, so a change
  // made for one dialect that leaks into another is caught.
  struct Case {
    std::string table, column;
    std::string sqlite, mysql, postgres;
  };
  // Widths follow what each dialect can hold. PostgreSQL has no unsigned types, so a 32-bit
  // unsigned column becomes bigint (4294967295 would overflow integer, which ends at 2147483647)
  // and an 8-bit one becomes smallint. SQLite drops text lengths, so varchar(100) is plain text
  // there. Its auto-increment key needs exactly the type integer with the key words inline,
  // whereas PostgreSQL's bigserial implies NOT NULL and leaves the primary key to the table.
  const std::vector<Case> cases = {
      {"articles", "id", "integer PRIMARY KEY AUTOINCREMENT", "int unsigned NOT NULL AUTO_INCREMENT", "bigserial"},
      {"audit_events", "id", "integer PRIMARY KEY AUTOINCREMENT", "bigint unsigned NOT NULL AUTO_INCREMENT",
       "bigserial"},
      {"passkeys", "flags", "integer NOT NULL", "tinyint unsigned NOT NULL", "smallint NOT NULL"},
      {"articles", "site_id", "integer", "int unsigned", "bigint"},
      {"articles", "seo_suggestions", "integer NOT NULL DEFAULT 0", "bigint NOT NULL DEFAULT 0",
       "bigint NOT NULL DEFAULT 0"},
      {"articles", "is_online", "numeric NOT NULL DEFAULT false", "boolean NOT NULL DEFAULT false",
       "boolean NOT NULL DEFAULT false"},
      {"site_languages", "enabled", "numeric NOT NULL DEFAULT true", "boolean NOT NULL DEFAULT true",
       "boolean NOT NULL DEFAULT true"},
      {"articles", "published_at", "datetime", "datetime(3) NULL", "timestamptz"},
      {"audit_events", "created_at", "datetime NOT NULL", "datetime(3) NOT NULL", "timestamptz NOT NULL"},
      {"passkeys", "public_key", "blob NOT NULL", "longblob NOT NULL", "bytea NOT NULL"},
      {"articles", "slug", "text NOT NULL DEFAULT ''", "varchar(100) NOT NULL DEFAULT ''",
       "varchar(100) NOT NULL DEFAULT ''"},
      {"sites", "time_zone", "text NOT NULL DEFAULT 'UTC'", "varchar(100) NOT NULL DEFAULT 'UTC'",
       "varchar(100) NOT NULL DEFAULT 'UTC'"},
      {"history_versions", "data", "text NOT NULL", "longtext NOT NULL", "text NOT NULL"},
      {"audit_events", "params", "text NOT NULL", "text NOT NULL", "text NOT NULL"},
      {"articles", "content_revision", "integer NOT NULL DEFAULT 1", "int unsigned NOT NULL DEFAULT 1",
       "bigint NOT NULL DEFAULT 1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.table + "." + tc.column);
    const Column& c = C(tc.table, tc.column);
    EXPECT_EQ(ColumnDefinition(Dialect::kSQLite, c), tc.sqlite);
    EXPECT_EQ(ColumnDefinition(Dialect::kMySQL, c), tc.mysql);
    EXPECT_EQ(ColumnDefinition(Dialect::kPostgres, c), tc.postgres);
  }
}

// Compares complete statements, so column order, separators and the place of every constraint are
// all fixed.
TEST(DDL, CreateTable) {
  struct Case {
    std::string table;
    Dialect dialect;
    std::string want;
  };
  // The primary key moves with the dialect. SQLite's generated id already carries it inline, so a
  // second clause would be an error and stories has none, while migration_markers has a text key
  // and does need the clause. MySQL and PostgreSQL name the key in a clause in both situations.
  // The site_languages case covers a key of two columns, and users covers several unique
  // constraints, which follow the columns in declaration order.
  const std::vector<Case> cases = {
      {"stories", Dialect::kSQLite,
       "CREATE TABLE `stories` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime)"},
      {"stories", Dialect::kMySQL,
       "CREATE TABLE `stories` (`id` int unsigned NOT NULL AUTO_INCREMENT,`created_at` datetime(3) NULL,"
       "PRIMARY KEY (`id`)) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin"},
      {"stories", Dialect::kPostgres,
       "CREATE TABLE \"stories\" (\"id\" bigserial,\"created_at\" timestamptz,PRIMARY KEY (\"id\"))"},
      {"migration_markers", Dialect::kSQLite,
       "CREATE TABLE `migration_markers` (`name` text NOT NULL,`applied_at` datetime NOT NULL,PRIMARY KEY (`name`))"},
      {"migration_markers", Dialect::kPostgres,
       "CREATE TABLE \"migration_markers\" (\"name\" varchar(64) NOT NULL,\"applied_at\" timestamptz NOT NULL,"
       "PRIMARY KEY (\"name\"))"},
      {"site_languages", Dialect::kMySQL,
       "CREATE TABLE `site_languages` (`site_id` int unsigned NOT NULL,`lang` varchar(35) NOT NULL,"
       "`is_default` boolean NOT NULL DEFAULT false,`enabled` boolean NOT NULL DEFAULT true,"
       "`confirmed` boolean NOT NULL DEFAULT false,`social_locale` varchar(35),`created_at` datetime(3) NULL,"
       "`updated_at` datetime(3) NULL,PRIMARY KEY (`site_id`,`lang`)) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin"},
      {"users", Dialect::kSQLite,
       "CREATE TABLE `users` (`id` integer PRIMARY KEY AUTOINCREMENT,`username` text NOT NULL,`password` text NOT "
       "NULL,`password_reset_code` text,`email` text NOT NULL,`display_name` text NOT NULL DEFAULT '',"
       "`is_verified` numeric NOT NULL DEFAULT false,`role_id` integer,`role_assigned_by_id` integer,"
       "`verification_code` text,`verification_expiration` datetime,`password_reset_expiration` datetime,"
       "`pending_email` text,`email_change_code` text,`email_change_expiration` datetime,`token_version` integer "
       "NOT NULL DEFAULT 0,`created_at` datetime,`updated_at` datetime,CONSTRAINT `uni_users_username` UNIQUE "
       "(`username`),CONSTRAINT `uni_users_password_reset_code` UNIQUE (`password_reset_code`),CONSTRAINT "
       "`uni_users_email` UNIQUE (`email`),CONSTRAINT `uni_users_verification_code` UNIQUE (`verification_code`))"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.table + " " + std::string(DialectName(tc.dialect)));
    EXPECT_EQ(CreateTable(tc.dialect, T(tc.table)), tc.want);
  }
}

TEST(DDL, CreateTableStatementsCarryTheIndexes) {
  const auto sql = CreateTableStatements(Dialect::kPostgres, T("history_versions"));
  // One statement for the table and one for each of its three indexes. The size is asserted
  // fatally because the lines below index into the list. The table must come first, since an index
  // cannot be created on a table that does not exist yet.
  ASSERT_EQ(sql.size(), 4u);
  EXPECT_EQ(sql[1],
            "CREATE UNIQUE INDEX \"idx_history_versions_number\" ON \"history_versions\" "
            "(\"subject_kind\",\"subject_id\",\"number\")");
  EXPECT_EQ(sql[2], "CREATE INDEX \"idx_history_versions_type\" ON \"history_versions\" (\"subject_type_key\")");
  EXPECT_EQ(sql[3], "CREATE INDEX \"idx_history_versions_created_at\" ON \"history_versions\" (\"created_at\")");
}

// MySQL commits each DDL statement on its own. With the indexes declared inside CREATE TABLE, an
// interrupted run cannot leave the table behind without them.
TEST(DDL, MySQLCreatesIndexesWithTheTable) {
  EXPECT_EQ(CreateTableStatements(Dialect::kMySQL, T("article_authors")),
            std::vector<std::string>{
                "CREATE TABLE `article_authors` (`id` int unsigned NOT NULL AUTO_INCREMENT,`article_id` int unsigned "
                "NOT NULL,`author_id` int unsigned NOT NULL,`position` bigint NOT NULL,PRIMARY KEY (`id`),UNIQUE INDEX "
                "`idx_article_authors_pair` (`article_id`,`author_id`),INDEX `idx_article_authors_author_id` "
                "(`author_id`)) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin"});
}

TEST(DDL, AddUniqueConstraint) {
  // All three dialects must use the same constraint name. That lets a later SQLite rebuild
  // recognise the index as the counterpart of the table's own constraint.
  const Column& email = C("users", "email");
  EXPECT_EQ(AddUniqueConstraint(Dialect::kSQLite, T("users"), email),
            "CREATE UNIQUE INDEX `uni_users_email` ON `users` (`email`)");
  EXPECT_EQ(AddUniqueConstraint(Dialect::kMySQL, T("users"), email),
            "ALTER TABLE `users` ADD CONSTRAINT `uni_users_email` UNIQUE (`email`)");
  EXPECT_EQ(AddUniqueConstraint(Dialect::kPostgres, T("users"), email),
            "ALTER TABLE \"users\" ADD CONSTRAINT \"uni_users_email\" UNIQUE (\"email\")");
}

TEST(DDL, AddColumn) {
  struct Case {
    Dialect dialect;
    std::string table, column;
    std::vector<std::string> want;
  };
  // A column that is nullable or has a declared default takes one statement in each dialect. The
  // hashed_key column is NOT NULL without a default, so PostgreSQL needs a temporary one to fill
  // existing rows, and the second statement removes it so that later inserts must supply a value.
  // MySQL gets by with one statement for the same column. The lang case shows that a declared
  // default is kept and not dropped afterwards.
  const std::vector<Case> cases = {
      {Dialect::kSQLite, "articles", "slug", {"ALTER TABLE `articles` ADD COLUMN `slug` text NOT NULL DEFAULT ''"}},
      {Dialect::kMySQL, "users", "role_id", {"ALTER TABLE `users` ADD COLUMN `role_id` int unsigned"}},
      {Dialect::kMySQL,
       "api_keys",
       "hashed_key",
       {"ALTER TABLE `api_keys` ADD COLUMN `hashed_key` varchar(64) NOT NULL"}},
      {Dialect::kPostgres,
       "api_keys",
       "hashed_key",
       {"ALTER TABLE \"api_keys\" ADD COLUMN \"hashed_key\" varchar(64) NOT NULL DEFAULT ''",
        "ALTER TABLE \"api_keys\" ALTER COLUMN \"hashed_key\" DROP DEFAULT"}},
      {Dialect::kPostgres,
       "audit_events",
       "created_at",
       {"ALTER TABLE \"audit_events\" ADD COLUMN \"created_at\" timestamptz NOT NULL DEFAULT '0001-01-01 00:00:00+00'",
        "ALTER TABLE \"audit_events\" ALTER COLUMN \"created_at\" DROP DEFAULT"}},
      {Dialect::kPostgres,
       "articles",
       "lang",
       {"ALTER TABLE \"articles\" ADD COLUMN \"lang\" varchar(35) NOT NULL DEFAULT ''"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.table + "." + tc.column + " " + std::string(DialectName(tc.dialect)));
    EXPECT_EQ(AddColumn(tc.dialect, T(tc.table), C(tc.table, tc.column)), tc.want);
  }
  // SQLite can add slug because its default fills existing rows, and role_id because it may be
  // NULL. It refuses a NOT NULL column without a default, and a primary key can never be added, so
  // the last two must go through the rebuild.
  EXPECT_TRUE(SQLiteCanAddColumn(C("articles", "slug")));
  EXPECT_TRUE(SQLiteCanAddColumn(C("users", "role_id")));
  EXPECT_FALSE(SQLiteCanAddColumn(C("api_keys", "hashed_key")));
  EXPECT_FALSE(SQLiteCanAddColumn(C("api_keys", "id")));
}

TEST(DDL, NormalizeType) {
  struct Case {
    Dialect dialect;
    std::string reported, want;
  };
  // Integer display widths are noise that some servers report and others omit, so int(10) unsigned
  // and int unsigned must end up equal. The width is meaningful in tinyint(1), which is how MySQL
  // reports a boolean, and in varchar and datetime, where it is a real length or precision and
  // must stay. Case is folded to lower. PostgreSQL's long type name is left as it is, so the
  // expected type has to use that form too.
  const std::vector<Case> cases = {
      {Dialect::kMySQL, "int(10) unsigned", "int unsigned"},
      {Dialect::kMySQL, "int unsigned", "int unsigned"},
      {Dialect::kMySQL, "tinyint(3) unsigned", "tinyint unsigned"},
      {Dialect::kMySQL, "tinyint(1)", "boolean"},
      {Dialect::kMySQL, "bigint(20)", "bigint"},
      {Dialect::kMySQL, "VARCHAR(100)", "varchar(100)"},
      {Dialect::kMySQL, "datetime(3)", "datetime(3)"},
      {Dialect::kSQLite, "INTEGER", "integer"},
      {Dialect::kPostgres, "character varying(35)", "character varying(35)"},
  };
  for (const auto& tc : cases) EXPECT_EQ(NormalizeType(tc.dialect, tc.reported), tc.want) << tc.reported;
}

// What each catalogue reports for a column created from the declaration
// compares equal; a change in any part is found.
TEST(DDL, CompareColumn) {
  // A declared column, the state a catalogue might report for it, and the exact parts that should
  // differ.
  struct Case {
    std::string name;
    Dialect dialect;
    std::string table, column;
    ColumnState state;
    ColumnDiff want;
  };
  // The initialisers below follow the member order type, nullable, default. Reordering the members
  // of ColumnDiff would silently change what these constants mean.
  const ColumnDiff same;
  const ColumnDiff type{true, false, false};
  const ColumnDiff nullable{false, true, false};
  const ColumnDiff def{false, false, true};
  // Defaults are compared by meaning, not by spelling. SQLite's 0 equals a declared false, the
  // text NULL counts as no default, MySQL's UTC matches with or without quotes, and PostgreSQL's
  // cast suffix is ignored. Without this, each migration run would find differences to alter
  // again. The cases with a real difference change one part only: varchar(64) against a declared
  // varchar(100) sets type alone, and 'GMT' against 'UTC' sets the default alone.
  const std::vector<Case> cases = {
      {"sqlite bool", Dialect::kSQLite, "articles", "is_online", {"is_online", "numeric", false, "false"}, same},
      {"sqlite bool as 0", Dialect::kSQLite, "articles", "is_online", {"is_online", "NUMERIC", false, "0"}, same},
      {"sqlite text", Dialect::kSQLite, "sites", "time_zone", {"time_zone", "text", false, "'UTC'"}, same},
      {"sqlite nullable became not null",
       Dialect::kSQLite,
       "articles",
       "source_revision",
       {"source_revision", "integer", true, "0"},
       nullable},
      {"sqlite default missing", Dialect::kSQLite, "articles", "slug", {"slug", "text", false, std::nullopt}, def},
      {"sqlite explicit null default", Dialect::kSQLite, "articles", "title", {"title", "text", true, "NULL"}, same},
      {"mariadb int", Dialect::kMySQL, "articles", "story_id", {"story_id", "int(10) unsigned", false, "0"}, same},
      {"mariadb quoted text",
       Dialect::kMySQL,
       "sites",
       "time_zone",
       {"time_zone", "varchar(100)", false, "'UTC'"},
       same},
      {"mysql unquoted text", Dialect::kMySQL, "sites", "time_zone", {"time_zone", "varchar(100)", false, "UTC"}, same},
      {"mariadb empty text", Dialect::kMySQL, "articles", "slug", {"slug", "varchar(100)", false, "''"}, same},
      {"mysql empty text", Dialect::kMySQL, "articles", "slug", {"slug", "varchar(100)", false, ""}, same},
      {"mariadb null default",
       Dialect::kMySQL,
       "articles",
       "published_at",
       {"published_at", "datetime(3)", true, "NULL"},
       same},
      {"mysql bool", Dialect::kMySQL, "articles", "noindex", {"noindex", "tinyint(1)", false, "0"}, same},
      {"mysql shorter varchar", Dialect::kMySQL, "articles", "slug", {"slug", "varchar(64)", false, "''"}, type},
      {"mysql other default",
       Dialect::kMySQL,
       "sites",
       "time_zone",
       {"time_zone", "varchar(100)", false, "'GMT'"},
       def},
      {"postgres text",
       Dialect::kPostgres,
       "sites",
       "time_zone",
       {"time_zone", "character varying(100)", false, "'UTC'::character varying"},
       same},
      {"postgres empty text",
       Dialect::kPostgres,
       "articles",
       "slug",
       {"slug", "character varying(100)", false, "''::character varying"},
       same},
      {"postgres bool", Dialect::kPostgres, "site_languages", "enabled", {"enabled", "boolean", false, "true"}, same},
      {"postgres time",
       Dialect::kPostgres,
       "articles",
       "published_at",
       {"published_at", "timestamp with time zone", true, std::nullopt},
       same},
      {"postgres uint8", Dialect::kPostgres, "passkeys", "flags", {"flags", "smallint", false, std::nullopt}, same},
      {"postgres text type",
       Dialect::kPostgres,
       "audit_events",
       "params",
       {"params", "text", false, std::nullopt},
       same},
      {"postgres integer instead of bigint",
       Dialect::kPostgres,
       "articles",
       "story_id",
       {"story_id", "integer", false, "0"},
       type},
      {"postgres serial id is not compared",
       Dialect::kPostgres,
       "articles",
       "id",
       {"id", "bigint", false, "nextval('articles_id_seq'::regclass)"},
       same},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const ColumnDiff got = CompareColumn(tc.dialect, C(tc.table, tc.column), tc.state);
    // The flags are checked one by one rather than through Any(), because AlterColumn chooses its
    // PostgreSQL statements by flag, so a difference reported under the wrong one would alter the
    // wrong thing.
    EXPECT_EQ(got.type, tc.want.type);
    EXPECT_EQ(got.nullable, tc.want.nullable);
    EXPECT_EQ(got.defaultValue, tc.want.defaultValue);
  }
}

TEST(DDL, AlterColumn) {
  const Table& articles = T("articles");
  const Column& sourceRevision = C("articles", "source_revision");
  // MODIFY COLUMN replaces the whole definition, so type and default are restated even though only
  // nullability differs. Leaving the default out would remove it.
  EXPECT_EQ(AlterColumn(Dialect::kMySQL, articles, sourceRevision, {false, true, false}),
            (std::vector<std::string>{
                "ALTER TABLE `articles` MODIFY COLUMN `source_revision` int unsigned NOT NULL DEFAULT 0"}));
  // PostgreSQL changes each property separately, so only the flagged parts appear and the type is
  // left alone.
  EXPECT_EQ(AlterColumn(Dialect::kPostgres, articles, sourceRevision, {false, true, true}),
            (std::vector<std::string>{
                "ALTER TABLE \"articles\" ALTER COLUMN \"source_revision\" SET NOT NULL",
                "ALTER TABLE \"articles\" ALTER COLUMN \"source_revision\" SET DEFAULT 0",
            }));
  // A type change takes the default off first and puts it back last, although only the type is
  // flagged. PostgreSQL would otherwise have to convert the old default too, and fails when it has
  // no automatic cast for it. The USING clause converts the stored values explicitly.
  EXPECT_EQ(AlterColumn(Dialect::kPostgres, articles, C("articles", "slug"), {true, false, false}),
            (std::vector<std::string>{
                "ALTER TABLE \"articles\" ALTER COLUMN \"slug\" DROP DEFAULT",
                "ALTER TABLE \"articles\" ALTER COLUMN \"slug\" TYPE varchar(100) USING \"slug\"::varchar(100)",
                "ALTER TABLE \"articles\" ALTER COLUMN \"slug\" SET DEFAULT ''",
            }));
  // The declared title has no default, so bringing it into line means dropping the one in the
  // database.
  EXPECT_EQ(AlterColumn(Dialect::kPostgres, articles, C("articles", "title"), {false, false, true}),
            (std::vector<std::string>{"ALTER TABLE \"articles\" ALTER COLUMN \"title\" DROP DEFAULT"}));
  // A diff with nothing set yields no statements, so a matching column costs no ALTER.
  EXPECT_TRUE(AlterColumn(Dialect::kPostgres, articles, C("articles", "title"), {}).empty());
}

TEST(DDL, SQLiteRebuildKeepsUndeclaredColumnsAndIndexes) {
  const Table& users = T("users");
  // An older users table: a legacy role column, no role_id, a nullable email.
  const std::vector<SQLiteExistingColumn> existing = {
      {"id", "integer", false, std::nullopt},
      {"username", "text", true, std::nullopt},
      {"password", "text", true, std::nullopt},
      {"email", "text", false, std::nullopt},
      {"role", "text", false, "'writer'"},
      {"created_at", "datetime", false, std::nullopt},
      {"updated_at", "datetime", false, std::nullopt},
  };
  // The first index names role_id, which the old table lacks. It can still be replayed because the
  // rebuilt table has the declared column by then.
  const std::vector<SQLiteExistingIndex> indexes = {
      {"idx_users_role_id", "CREATE INDEX `idx_users_role_id` ON `users` (`role_id`)"},
      {"uni_users_email", "CREATE UNIQUE INDEX `uni_users_email` ON `users` (`email`)"},
  };
  const auto sql = SQLiteRebuild(users, existing, indexes);
  ASSERT_EQ(sql.size(), 7u);
  // Finding the text at position 0 makes this a prefix check. The full users definition is already
  // pinned in the CreateTable test, so only the temporary name and the opening columns matter
  // here.
  EXPECT_EQ(sql[0].rfind("CREATE TABLE `users__rebuild` (`id` integer PRIMARY KEY AUTOINCREMENT,`username` text NOT "
                         "NULL,",
                         0),
            0u)
      << sql[0];
  // The undeclared role column sits after the last declared column but before the constraints,
  // since SQLite accepts no column definition after a table constraint. It keeps its stored type
  // and default.
  EXPECT_NE(sql[0].find(",`updated_at` datetime,`role` text DEFAULT 'writer',CONSTRAINT `uni_users_username` "
                        "UNIQUE (`username`),"),
            std::string::npos)
      << sql[0];
  // Both lists name the columns in the same order, so values land correctly even where the old
  // table's physical order differs. Columns the old table lacks, such as role_id or display_name,
  // are left out and receive NULL or their declared default.
  EXPECT_EQ(sql[1],
            "INSERT INTO `users__rebuild` (`id`,`username`,`password`,`email`,`created_at`,`updated_at`,`role`) "
            "SELECT `id`,`username`,`password`,`email`,`created_at`,`updated_at`,`role` FROM `users`");
  // Copying rows makes SQLite record the highest copied id for the new table. That entry is
  // replaced with the old table's counter, which may be higher: with ids 1 and 2 left and a
  // counter of 3, the next id must be 4. This has to happen before the drop, which deletes the old
  // counter.
  EXPECT_EQ(sql[2], "DELETE FROM sqlite_sequence WHERE name = 'users__rebuild'");
  EXPECT_EQ(sql[3],
            "INSERT INTO sqlite_sequence (name, seq) SELECT 'users__rebuild', seq FROM sqlite_sequence WHERE name = "
            "'users'");
  // The old table goes only after its rows and counter are copied, and before the rename, because
  // its name must be free. Its indexes go with it, which frees their names for the statement that
  // follows the rename.
  EXPECT_EQ(sql[4], "DROP TABLE `users`");
  EXPECT_EQ(sql[5], "ALTER TABLE `users__rebuild` RENAME TO `users`");
  // The unique index is replaced by the table's own constraint.
  EXPECT_EQ(sql[6], "CREATE INDEX `idx_users_role_id` ON `users` (`role_id`)");
}

TEST(DDL, SQLiteRebuildFillsNewNotNullColumnsWithZero) {
  const Table& keys = T("api_keys");
  const std::vector<SQLiteExistingColumn> existing = {{"id", "integer", false, std::nullopt},
                                                      {"user_id", "integer", true, std::nullopt}};
  // Three declared columns are missing here, and all are NOT NULL without a default. Unlike the
  // missing columns in the previous test they cannot be left out of the insert, so the SELECT
  // supplies a zero literal in each position.
  const auto sql = SQLiteRebuild(keys, existing, {});
  // Only the copy statement matters here, so the check just guards the access to the second
  // element and leaves the total length open.
  ASSERT_GE(sql.size(), 2u);
  EXPECT_EQ(sql[1],
            "INSERT INTO `api_keys__rebuild` (`id`,`user_id`,`name`,`prefix`,`hashed_key`) SELECT "
            "`id`,`user_id`,'','','' FROM `api_keys`");
}

}  // namespace
}  // namespace kestrune::infrastructure::persistence::models
