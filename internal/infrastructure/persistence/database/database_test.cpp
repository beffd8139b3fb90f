#include "internal/infrastructure/persistence/database/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "platform/fsutil/fsutil.h"
#include "platform/sql/testsupport/scratch.h"
#include "testsupport/testsupport.h"

namespace kestrune::infrastructure::persistence::database {
namespace {

using sql::Dialect;
namespace sqltest = platform::sql::testsupport;

std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.Text();
  }
  return "(no error)";
}

TEST(Connect, RefusesAnUnknownDriver) {
  EXPECT_EQ(Message([] { Connect("sqlserver", "x", std::nullopt); }), "unsupported database driver \"sqlserver\"");
  EXPECT_EQ(Message([] { Connect("my\nsql", "x", std::nullopt); }), "unsupported database driver \"my\\nsql\"");
  EXPECT_EQ(drivers().size(), 3u);
}

TEST(DSN, MySQL) {
  const std::string mode =
      "&loc=UTC&clientFoundRows=true&collation=utf8mb4_bin&charset=utf8mb4&timeout=5s&sql_mode=%27ONLY_FULL_GROUP_"
      "BY%2CSTRICT_TRANS_TABLES%2CNO_ZERO_IN_DATE%2CERROR_FOR_DIVISION_BY_ZERO%2CNO_ENGINE_SUBSTITUTION%27";
  EXPECT_EQ(MySQLDSN("::1", "3306", "u", "p", "db", "false"), "u:p@tcp([::1]:3306)/db?tls=false" + mode);
  EXPECT_EQ(MySQLDSN("db.example", "3307", "u", "p@ss:w/rd", "kestrune", "skip-verify"),
            "u:p%40ss%3Aw%2Frd@tcp(db.example:3307)/kestrune?tls=skip-verify" + mode);
}

TEST(DSN, Postgres) {
  EXPECT_EQ(PostgresDSN("localhost", "5432", "kestrune", "", "kestrune", "disable"),
            "postgres://kestrune:@localhost:5432/kestrune?connect_timeout=5&sslmode=disable&timezone=UTC");
  EXPECT_EQ(PostgresDSN("::1", "5432", "u", "a@b/c:d", "my db", "verify-full"),
            "postgres://u:a%40b%2Fc%3Ad@[::1]:5432/my%20db?connect_timeout=5&sslmode=verify-full&timezone=UTC");
}

TEST(DSN, SettingsThatDoNotParseAreRefusedWithoutDetail) {
  struct Case {
    std::string driver, dsn, want;
  };
  const Case cases[] = {
      {"mysql", MySQLDSN("127.0.0.1", "1", "u", "secret", "db", "sometimes"),
       "the mysql connection settings are invalid"},
      {"mysql", "u:secret@unix(/tmp/x)/db", "the mysql connection settings are invalid"},
      {"mysql", "u:secret@tcp(127.0.0.1:99999)/db", "the mysql connection settings are invalid"},
      {"mysql", "u:secret@tcp(127.0.0.1:1)/db?sql_mode=a%27b", "the mysql connection settings are invalid"},
      {"mysql", "u:secret@tcp(127.0.0.1:1)/db?loc=Local", "the mysql connection settings are invalid"},
      {"postgres", PostgresDSN("127.0.0.1", "1", "u", "secret", "db", "sometimes"),
       "the postgres connection settings are invalid"},
      {"postgres", "postgres://u:secret@127.0.0.1:1/db?bad key=1", "the postgres connection settings are invalid"},
      {"postgres", "host=127.0.0.1 nonsense", "the postgres connection settings are invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(Message([&] { Connect(c.driver, c.dsn, std::nullopt); }), c.want) << c.dsn;
}

TEST(DSN, AnUnreachableServerIsNamedWithItsAddress) {
  EXPECT_EQ(Message([] {
              Connect("mysql", MySQLDSN("127.0.0.1", "1", "u", "s3cret", "db", "false"), std::nullopt);
            }).rfind("cannot use the mysql server at 127.0.0.1:1: Error 2002", 0),
            0u);
  EXPECT_EQ(
      Message([] { Connect("postgres", PostgresDSN("127.0.0.1", "1", "u", "s3cret", "db", "disable"), std::nullopt); })
          .rfind("cannot use the postgres server at 127.0.0.1:1: connection to server at \"127.0.0.1\", port 1 failed",
                 0),
      0u);
}

TEST(ErrorClasses, SQLiteCodes) {
  const sqliteDriver d;
  struct Case {
    int code;
    bool contention, unique;
  };
  const Case cases[] = {
      {5, true, false},    {6, true, false},    {517, true, false}, {261, true, false},   {262, true, false},
      {2067, false, true}, {1555, false, true}, {19, false, false}, {1299, false, false}, {1, false, false},
  };
  for (const auto& c : cases) {
    auto err = errors::Wrap("context", errors::Make<sql::DBError>(Dialect::kSQLite, c.code, "", "x"));
    EXPECT_EQ(d.IsLockContention(err), c.contention) << c.code;
    EXPECT_EQ(d.IsUniqueViolation(err), c.unique) << c.code;
  }
  // Another dialect's code is not SQLite's.
  EXPECT_FALSE(d.IsLockContention(errors::Make<sql::DBError>(Dialect::kMySQL, 5, "", "x")));
}

TEST(ErrorClasses, ServerCodes) {
  const mysqlDriver my;
  const postgresDriver pg;
  for (int code : {3572, 1205, 1213, 1020})
    EXPECT_TRUE(my.IsLockContention(errors::Make<sql::DBError>(Dialect::kMySQL, code, "", "")));
  for (int code : {1062, 1586})
    EXPECT_TRUE(my.IsUniqueViolation(errors::Make<sql::DBError>(Dialect::kMySQL, code, "", "")));
  EXPECT_FALSE(my.IsUniqueViolation(errors::Make<sql::DBError>(Dialect::kMySQL, 1213, "", "")));
  for (auto state : {"55P03", "40P01", "40001"})
    EXPECT_TRUE(pg.IsLockContention(errors::Make<sql::DBError>(Dialect::kPostgres, 0, state, "")));
  EXPECT_TRUE(pg.IsUniqueViolation(errors::Make<sql::DBError>(Dialect::kPostgres, 0, "23505", "")));
  EXPECT_FALSE(pg.IsUniqueViolation(errors::Make<sql::DBError>(Dialect::kPostgres, 0, "23503", "")));
  for (const Driver* d : {static_cast<const Driver*>(&my), static_cast<const Driver*>(&pg)}) {
    EXPECT_FALSE(d->IsLockContention(errors::New("deadlock")));
    EXPECT_FALSE(d->IsUniqueViolation(errors::Error()));
  }
}

TEST(SQLiteOpen, CreatesAPrivateDirectoryAndFile) {
  kestrune::testsupport::TempDir dir;
  const std::string path = dir.File("nested/deeper/kestrune.db");
  Connection c = Connect("sqlite", path, std::nullopt);
  c.DB.Exec("CREATE TABLE t (x integer)");
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("nested/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(c.DB.QueryRow("PRAGMA busy_timeout")->Values().at(0).As<int>(), 5000);
  EXPECT_EQ(c.DB.DialectName(), "sqlite");
  EXPECT_EQ(tableOptionsFor(c.DB), "");
  c.Close();
}

// The write-ahead log, with every commit on disk before it is answered; its
// two files are as private as the database, also when the process's mask
// would let others read them; a clean close leaves the file alone holding
// everything. A file made in the old rollback-journal mode is switched over.
TEST(SQLiteOpen, KeepsAPrivateWriteAheadLogAndEmptiesItOnClose) {
  kestrune::testsupport::TempDir dir;
  const std::string path = dir.File("kestrune.db");
  {
    sql::DB old = sql::OpenSQLite({.path = path, .file_mode = 0600});
    old.Exec("CREATE TABLE t (x integer)");
    EXPECT_EQ(old.QueryRow("PRAGMA journal_mode")->Values().at(0).As<std::string>(), "delete");
    old.Close();
  }
  const mode_t mask = ::umask(0);
  Connection c = Connect("sqlite", path, std::nullopt);
  c.DB.Exec("INSERT INTO t (x) VALUES (1)");
  std::optional<sql::Row> reading;
  {
    // A reader inside its transaction while a writer commits: WAL lets both go on.
    sql::Tx read = c.DB.Begin({.read_only = true});
    EXPECT_EQ(read.db().QueryRow("SELECT count(*) FROM t")->Values().at(0).As<int>(), 1);
    c.DB.Exec("INSERT INTO t (x) VALUES (2)");
    EXPECT_EQ(read.db().QueryRow("SELECT count(*) FROM t")->Values().at(0).As<int>(), 1);
    read.Commit();
  }
  ::umask(mask);
  EXPECT_EQ(c.DB.QueryRow("PRAGMA journal_mode")->Values().at(0).As<std::string>(), "wal");
  EXPECT_EQ(c.DB.QueryRow("PRAGMA synchronous")->Values().at(0).As<int>(), 2) << "FULL";
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  c.Close();
  struct stat st {};
  EXPECT_TRUE(::stat((path + "-wal").c_str(), &st) != 0 || st.st_size == 0) << "the log went into the file";

  // The file alone, opened without its log, holds both rows.
  kestrune::testsupport::TempDir elsewhere;
  const std::string copy = elsewhere.File("copy.db");
  platform::fsutil::WriteFile(copy, platform::fsutil::ReadFile(path), 0600);
  Connection reopened = Connect("sqlite", copy, std::nullopt);
  EXPECT_EQ(reopened.DB.QueryRow("SELECT count(*) FROM t")->Values().at(0).As<int>(), 2);
  EXPECT_EQ(reopened.DB.QueryRow("PRAGMA journal_mode")->Values().at(0).As<std::string>(), "wal");
  reopened.Close();
}

TEST(SQLiteOpen, ADirectoryThatCannotBeMadeFails) {
  kestrune::testsupport::TempDir dir;
  dir.Write("file", "x");
  EXPECT_EQ(Message([&] { Connect("sqlite", dir.File("file/sub/k.db"), std::nullopt); }),
            "unable to create necessary subdirectories: mkdir " + dir.File("file") + ": not a directory");
}

TEST(SQLiteFunctions, LowerAndOctetLength) {
  kestrune::testsupport::TempDir dir;
  Connection c = Connect("sqlite", dir.File("k.db"), std::nullopt);
  struct Case {
    std::string expr;
    std::vector<sql::Value> args;
    sql::Value want;
  };
  const std::vector<Case> cases = {
      {"lower(?)", {"ÀÉÎ"}, sql::Value("àéî")},
      {"lower(?)", {"ΣΑΣ İ ABC"}, sql::Value("σασ i abc")},
      {"lower(?)", {nullptr}, sql::Value()},
      {"lower(12)", {}, sql::Value("12")},
      {"lower(1234567.0)", {}, sql::Value("1.234567e+06")},
      {"lower(0.5)", {}, sql::Value("0.5")},
      {"lower(?)", {sql::Bytes{"\xC3\x89T\xFF"}}, sql::Value("ét\xEF\xBF\xBD")},
      {"lower(?)", {"A\xFF\xFE"}, sql::Value("a\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"octet_length(?)", {"é"}, sql::Value(int64_t{2})},
      {"octet_length(?)", {sql::Bytes{std::string("\0\0\0", 3)}}, sql::Value(int64_t{3})},
      {"octet_length(?)", {nullptr}, sql::Value()},
      {"octet_length(123)", {}, sql::Value(int64_t{3})},
      {"COALESCE(octet_length(NULL), 0)", {}, sql::Value(int64_t{0})},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(c.DB.QueryRow("SELECT " + tc.expr, tc.args)->Values().at(0), tc.want) << tc.expr;
  }
  c.Close();
}

TEST(Connect, AppliesPoolSettings) {
  kestrune::testsupport::TempDir dir;
  Connection c = Connect("sqlite", dir.File("k.db"), PoolSettings{1, 0, std::chrono::hours(1)});
  c.DB.QueryRow("SELECT 1");
  EXPECT_EQ(c.DB.PoolStats().open, 0) << "no idle connection kept";
  c.Close();
}

// The same behaviour on the three dialects, through Connect.
class DriverTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_DIALECT(GetParam());
    scratch_.emplace(GetParam());
    auto s = scratch_->server();
    switch (GetParam()) {
      case Dialect::kSQLite:
        conn_ = Connect("sqlite", scratch_->name(), std::nullopt);
        break;
      case Dialect::kMySQL:
        conn_ =
            Connect("mysql", MySQLDSN(s.host, s.port, s.user, s.password, s.name, "false"), PoolSettings{10, 5, {}});
        break;
      case Dialect::kPostgres:
        conn_ = Connect("postgres", PostgresDSN(s.host, s.port, s.user, s.password, s.name, "disable"),
                        PoolSettings{10, 5, {}});
        break;
    }
  }
  void TearDown() override {
    if (conn_.DB.DialectName().size()) conn_.Close();
  }
  std::optional<sqltest::ScratchDatabase> scratch_;
  Connection conn_;
};

TEST_P(DriverTest, HandleNamesItsDriver) {
  EXPECT_EQ(conn_.DB.DialectName(), sql::DialectName(GetParam()));
  EXPECT_EQ(drivers().at(std::string(conn_.DB.DialectName())), conn_.driver);
  EXPECT_EQ(tableOptionsFor(conn_.DB),
            GetParam() == Dialect::kMySQL ? " DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin" : "");
  EXPECT_FALSE(IsLockContention(conn_.DB, errors::Error()));
  EXPECT_FALSE(IsUniqueViolation(conn_.DB, errors::Error()));
}

TEST_P(DriverTest, LikeTellsCaseApartAndLowerFoldsUnicode) {
  const auto& db = conn_.DB;
  db.Exec("CREATE TABLE names (n varchar(50))" + tableOptionsFor(db));
  db.Exec("INSERT INTO names (n) VALUES (?), (?)", {"Photo.JPG", "photo.jpg"});
  auto count = [&](const std::string& where, const sql::Value& arg) {
    return db.QueryRow("SELECT COUNT(*) FROM names WHERE " + where, {arg})->Values().at(0).As<int>();
  };
  EXPECT_EQ(count("n LIKE ? ESCAPE '!'", "%.jpg%"), 1);
  EXPECT_EQ(count("n LIKE ? ESCAPE '!'", "%.JPG%"), 1);
  EXPECT_EQ(count("LOWER(n) LIKE ? ESCAPE '!'", "%photo.jpg%"), 2);
  EXPECT_EQ(db.QueryRow("SELECT LOWER(?)", {"ÀÉÎ"})->Values().at(0).As<std::string>(), "àéî");
  EXPECT_EQ(db.QueryRow("SELECT COALESCE(OCTET_LENGTH(?), 0)", {"é"})->Values().at(0).As<int>(), 2);
}

TEST_P(DriverTest, UniqueViolationsAreClassified) {
  const auto& db = conn_.DB;
  db.Exec("CREATE TABLE u (id integer PRIMARY KEY, k varchar(10))" + tableOptionsFor(db));
  db.Exec("CREATE UNIQUE INDEX idx_u_k ON u (k)");
  db.Exec("INSERT INTO u (id, k) VALUES (1, 'a')");
  for (const char* stmt : {"INSERT INTO u (id, k) VALUES (1, 'b')", "INSERT INTO u (id, k) VALUES (2, 'a')"}) {
    try {
      db.Exec(stmt);
      ADD_FAILURE() << stmt;
    } catch (const errors::Error& e) {
      EXPECT_TRUE(IsUniqueViolation(db, e)) << e.Text();
      EXPECT_FALSE(IsLockContention(db, e)) << e.Text();
    }
  }
  try {
    db.Exec("INSERT INTO u (id, k) VALUES (NULL, NULL)");
  } catch (const errors::Error& e) {
    EXPECT_FALSE(IsUniqueViolation(db, e)) << "a not-null refusal is no unique violation: " << e.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, DriverTest, sqltest::AllDialects(), sqltest::DialectName);

class ServerDriverTest : public ::testing::TestWithParam<Dialect> {};

TEST_P(ServerDriverTest, AWrongPasswordIsMaskedInTheMessage) {
  KESTRUNE_REQUIRE_DIALECT(GetParam());
  auto s = *sqltest::ServerFor(GetParam());
  const bool mysql = GetParam() == Dialect::kMySQL;
  for (const std::string& password : {s.user, std::string("n0t-the@pass/word")}) {
    std::string dsn = mysql ? MySQLDSN(s.host, s.port, s.user, password, s.name, "false")
                            : PostgresDSN(s.host, s.port, s.user, password, s.name, "disable");
    std::string text = Message([&] { Connect(mysql ? "mysql" : "postgres", dsn, std::nullopt); });
    std::string prefix =
        std::string("cannot use the ") + (mysql ? "mysql" : "postgres") + " server at " + s.host + ":" + s.port + ": ";
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_EQ(text.find(password), std::string::npos) << text;
  }
}

TEST_P(ServerDriverTest, TLSModes) {
  KESTRUNE_REQUIRE_DIALECT(GetParam());
  auto s = *sqltest::ServerFor(GetParam());
  // The test servers speak no TLS: a mode that can go without it connects,
  // one that insists on it is refused.
  if (GetParam() == Dialect::kMySQL) {
    Connect("mysql", MySQLDSN(s.host, s.port, s.user, s.password, s.name, "preferred"), std::nullopt).Close();
    EXPECT_NE(Message([&] {
                Connect("mysql", MySQLDSN(s.host, s.port, s.user, s.password, s.name, "true"), std::nullopt);
              }).rfind("cannot use the mysql server at ", 0),
              std::string::npos);
  } else {
    EXPECT_EQ(Message([&] {
                Connect("postgres", PostgresDSN(s.host, s.port, s.user, s.password, s.name, "require"), std::nullopt);
              }).rfind("cannot use the postgres server at ", 0),
              0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerDriverTest, ::testing::Values(Dialect::kMySQL, Dialect::kPostgres),
                         sqltest::DialectName);

}  // namespace
}  // namespace kestrune::infrastructure::persistence::database
