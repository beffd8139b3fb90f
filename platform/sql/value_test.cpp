/*
 * Pins the exact texts, numbers and error messages that the SQL value layer has to produce. Where
 * a test keeps a table of cases, one loop runs each row through the function under test and prints
 * the input or the expected message when a row fails. The groups follow a value's route: its text
 * forms, its conversion to C++ types, then its placement into a query by Rebind and the cutting of
 * long lists by ForEachChunk. No state is shared between tests, so they can run in any order.
 */
#include "platform/sql/value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/sql/sql.h"

namespace kestrune::platform::sql {
namespace {

using timeutil::Time;

TEST(FormatFloat, GoShortestForm) {
  struct Case {
    double in;
    const char* want;
  };
  // The rows sit on both sides of the switch to exponent form: 123456 has decimal exponent 5 and
  // stays plain, while 1e6 has exponent 6 and becomes "1e+06". At the small end 0.0001 (exponent
  // -4) stays plain and 0.00001 (exponent -5) does not.
  const Case cases[] = {
      {0, "0"},           {-0.0, "-0"},        {1, "1"},
      {0.1, "0.1"},       {123456, "123456"},  {1234567, "1.234567e+06"},
      {1e6, "1e+06"},     {1e21, "1e+21"},     {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {-2.5, "-2.5"},      {1.0 / 3, "0.3333333333333333"},
      {HUGE_VAL, "+Inf"}, {-HUGE_VAL, "-Inf"}, {std::nan(""), "NaN"},
  };
  // The comparison is on text, so the NaN row can match and -0.0 is told apart from 0, which
  // comparing doubles would not do.
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.in;
}

TEST(TimeText, SQLiteFormAndParse) {
  struct Case {
    Time t;
    const char* text;
  };
  // A default Time is the first instant of year 1, which is why it prints as "0001-01-01" and not
  // as 1970.
  const Case cases[] = {
      {Time::FromCivil(2024, 5, 1, 10, 0, 0), "2024-05-01 10:00:00+00:00"},
      {Time::FromCivil(2024, 5, 1, 10, 0, 0, 500000000), "2024-05-01 10:00:00.5+00:00"},
      {Time::FromCivil(2024, 5, 1, 10, 0, 0, 123456789), "2024-05-01 10:00:00.123456789+00:00"},
      {Time(), "0001-01-01 00:00:00+00:00"},
  };
  // Both directions are checked on the same row, so whatever is written to SQLite must read back
  // as the same instant, down to the nanosecond.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSQLiteTime(c.t), c.text);
    EXPECT_EQ(ParseTime(c.text), c.t) << c.text;
  }
}

TEST(TimeText, ParsesTheFormsTheDatabasesGive) {
  const Time base = Time::FromCivil(2024, 5, 1, 10, 0, 0);
  struct Case {
    const char* text;
    std::optional<Time> want;
  };
  // An offset is subtracted to reach UTC: 12:00 at +02:00 and 05:30 at -0430 are both 10:00. The
  // all-zero dates read as the default Time instead of failing, but a day that the calendar lacks,
  // such as 30 February, gives nothing and does not roll over into March.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", base},
      {"2024-05-01 10:00:00", base},
      {"2024-05-01 10:00", base},
      {"2024-05-01", Time::FromCivil(2024, 5, 1)},
      {"2024-05-01 12:00:00+02:00", base},
      {"2024-05-01 12:00:00+02", base},
      {"2024-05-01 05:30:00-0430", base},
      {"2024-05-01 10:00:00.123456+00", base.Add(std::chrono::microseconds(123456))},
      {"0000-00-00 00:00:00", Time()},
      {"0000-00-00", Time()},
      {"2024-02-30 10:00:00", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2024-05-01 24:00:00", std::nullopt},
      {"2024-05-01 10:00:00 BC", std::nullopt},
      {"infinity", std::nullopt},
      {"2024-05-01 10:00:00.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTime(c.text), c.want) << c.text;
}

TEST(TimeText, PostgresFormCutsToMicroseconds) {
  // Rounding 123456789 ns would end in .123457; cutting gives .123456. In the next check 999 ns
  // cut to zero microseconds, so the fraction and its point disappear.
  EXPECT_EQ(FormatPostgresTime(Time::FromCivil(2024, 5, 1, 10, 0, 0, 123456789)), "2024-05-01 10:00:00.123456+00");
  EXPECT_EQ(FormatPostgresTime(Time::FromCivil(2024, 5, 1, 10, 0, 0, 999)), "2024-05-01 10:00:00+00");
}

TEST(Value, Conversions) {
  EXPECT_EQ(Value(int64_t{-5}).As<int32_t>(), -5);
  EXPECT_EQ(Value(uint64_t{7}).As<int64_t>(), 7);
  // 4294967295 is the largest uint32, so this shows that the upper limit itself is accepted.
  EXPECT_EQ(Value(int64_t{4294967295}).As<uint32_t>(), 4294967295u);
  EXPECT_EQ(Value("42").As<uint32_t>(), 42u);
  EXPECT_EQ(Value(true).As<int>(), 1);
  EXPECT_EQ(Value(int64_t{1}).As<bool>(), true);
  EXPECT_EQ(Value("f").As<bool>(), false);
  EXPECT_EQ(Value(3.0).As<int64_t>(), 3);
  EXPECT_EQ(Value("2.5").As<double>(), 2.5);
  EXPECT_EQ(Value(int64_t{12}).As<std::string>(), "12");
  EXPECT_EQ(Value(Bytes{"ab"}).As<std::string>(), "ab");
  EXPECT_EQ(Value("2024-05-01 10:00:00+00:00").As<Time>(), Time::FromCivil(2024, 5, 1, 10));
  EXPECT_EQ(Value().As<std::optional<int>>(), std::nullopt);
  EXPECT_EQ(Value(int64_t{3}).As<std::optional<int>>(), 3);
  // An empty optional becomes NULL whatever its element type, while a filled one takes the kind of
  // its content.
  EXPECT_EQ(Value(std::optional<std::string>()).kind(), Value::Kind::kNull);
  EXPECT_EQ(Value(std::optional<std::string>("x")).As<std::string>(), "x");
}

TEST(Value, RefusedConversions) {
  struct Case {
    Value v;
    // The target type is a template argument of As, so each row wraps its own call in a function
    // to let one loop run them all.
    std::function<void(const Value&)> convert;
    const char* message;
  };
  const Case cases[] = {
      {Value(), [](const Value& v) { v.As<int64_t>(); }, "converting NULL to int64 is unsupported"},
      {Value(int64_t{-1}), [](const Value& v) { v.As<uint32_t>(); },
       "converting int64 -1 to uint32: value out of range"},
      {Value(int64_t{256}), [](const Value& v) { v.As<uint8_t>(); },
       "converting int64 256 to uint8: value out of range"},
      {Value(uint64_t{1} << 63), [](const Value& v) { v.As<int64_t>(); },
       "converting uint64 9223372036854775808 to int64: value out of range"},
      {Value("abc"), [](const Value& v) { v.As<int64_t>(); }, "converting text \"abc\" to int64: invalid syntax"},
      {Value(int64_t{2}), [](const Value& v) { v.As<bool>(); }, "converting int64 2 to bool: value out of range"},
      {Value(1.5), [](const Value& v) { v.As<int64_t>(); }, "converting float64 1.5 to int64: not an integer"},
      {Value("x"), [](const Value& v) { v.As<Time>(); }, "converting text \"x\" to time: unrecognised time format"},
  };
  for (const auto& c : cases) {
    try {
      c.convert(c.v);
      // This is reached only when the conversion did not throw; the failure is recorded and the
      // loop goes on to the next row.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.Text(), c.message);
    }
  }
}

TEST(Rebind, PlaceholdersPerDialect) {
  struct Case {
    Dialect dialect;
    std::string query;
    std::vector<Value> args;
    std::string want;
    size_t flat;
  };
  // Question marks inside quotes, comments and dollar-quoted text must stay as they are and take
  // no number. A list uses one number per element, so {1, 2, 3} followed by 9 ends at $4 with four
  // flat values; an empty list writes NULL and adds no flat value.
  const std::vector<Case> cases = {
      {Dialect::kPostgres,
       "SELECT a FROM t WHERE a = ? AND b = ?",
       {1, 2},
       "SELECT a FROM t WHERE a = $1 AND b = $2",
       2},
      {Dialect::kMySQL, "SELECT a FROM t WHERE a = ? AND b = ?", {1, 2}, "SELECT a FROM t WHERE a = ? AND b = ?", 2},
      {Dialect::kPostgres,
       "SELECT '?', \"?\", ? -- ?\n/* ? */ FROM t",
       {1},
       "SELECT '?', \"?\", $1 -- ?\n/* ? */ FROM t",
       1},
      {Dialect::kPostgres, "SELECT 'it''s ?', ?", {1}, "SELECT 'it''s ?', $1", 1},
      {Dialect::kPostgres, "SELECT E'a\\'?', ?", {1}, "SELECT E'a\\'?', $1", 1},
      {Dialect::kPostgres, "SELECT $x$ ? $x$, ?", {1}, "SELECT $x$ ? $x$, $1", 1},
      {Dialect::kMySQL, "SELECT 'a\\'?', `?`, ? # ?\n", {1}, "SELECT 'a\\'?', `?`, ? # ?\n", 1},
      {Dialect::kPostgres,
       "WHERE id IN (?) AND x = ?",
       {In(std::vector<int>{1, 2, 3}), 9},
       "WHERE id IN ($1, $2, $3) AND x = $4",
       4},
      {Dialect::kSQLite, "WHERE id IN (?)", {In(std::vector<int>{4, 5})}, "WHERE id IN (?, ?)", 2},
      {Dialect::kMySQL, "WHERE id IN (?)", {In(std::vector<int>{})}, "WHERE id IN (NULL)", 0},
  };
  for (const auto& c : cases) {
    std::string q;
    // Holds pointers and not copies, so the values pointed at must outlive the use of this vector.
    std::vector<const Value*> flat;
    Rebind(c.dialect, c.query, c.args, q, flat);
    EXPECT_EQ(q, c.want);
    EXPECT_EQ(flat.size(), c.flat) << c.query;
  }
}

TEST(Rebind, ArgumentCountMustMatch) {
  std::string q;
  std::vector<const Value*> flat;
  std::vector<Value> one{1};
  std::vector<Value> two{1, 2};
  try {
    Rebind(Dialect::kPostgres, "SELECT ?, ?", one, q, flat);
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.Text(), "sql: expected 2 arguments, got 1");
  }
  // Too many arguments are refused as well as too few.
  EXPECT_THROW(Rebind(Dialect::kPostgres, "SELECT ?", two, q, flat), errors::Error);
  // The span passes only the first element, a list, to a query with two placeholders. A list
  // counts as one argument however many values it holds, so this must throw.
  std::vector<Value> list{In(std::vector<int>{1}), 2};
  EXPECT_THROW(Rebind(Dialect::kSQLite, "SELECT ? IN (?)", std::span<const Value>(list.data(), 1), q, flat),
               errors::Error);
}

TEST(ForEachChunk, SplitsIntoPiecesOfAtMostTheSize) {
  std::vector<int> items(1201);
  for (int i = 0; i < 1201; i++) items[static_cast<size_t>(i)] = i;
  std::vector<size_t> sizes;
  int next = 0;
  ForEachChunk(items, kInListChunk, [&](std::span<const int> chunk) {
    sizes.push_back(chunk.size());
    // The running counter proves that the chunks keep the order, without gaps or repeats, which
    // the sizes alone would not show.
    for (int v : chunk) EXPECT_EQ(v, next++);
  });
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 201}));
  int calls = 0;
  ForEachChunk(std::vector<int>{}, 500, [&](std::span<const int>) { calls++; });
  // An empty input must not call the function even once, so a caller never has to handle an empty
  // chunk.
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kestrune::platform::sql
