#pragma once
// The declared shape of every table the server keeps: logical column types,
// nullability, database defaults, automatic times, primary keys, indexes and
// unique constraints. The DDL of each dialect is generated from this one list
// (ddl.h) and the start-up migration brings a database to it; existing
// databases hold data in exactly this form, so every name here is fixed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::infrastructure::persistence::models {

// Logical column types; ddl.h gives their form in each dialect.
enum class Type {
  ID32,    // unsigned 32-bit primary key assigned by the database
  ID64,    // unsigned 64-bit primary key assigned by the database
  Uint8,   // unsigned 8-bit integer
  Uint32,  // unsigned 32-bit integer
  Int64,   // signed 64-bit integer
  Bool,
  Time,    // point in time
  Bytes,   // byte string
  Str,     // text of at most `size` characters
  String,  // text without a declared bound
  Text,    // declared long text
};

// Automatic times: filled with the current time by the stores' row writes.
enum class AutoTime {
  None,
  OnInsert,           // when inserted with the zero time
  OnInsertAndUpdate,  // as above, and at every update through the row record
};

// A database default, as a typed literal.
struct Default {
  enum class Kind { None, Bool, Int, Text };
  Kind kind = Kind::None;
  bool boolValue = false;
  int64_t intValue = 0;
  std::string textValue;

  bool empty() const { return kind == Kind::None; }
  friend bool operator==(const Default&, const Default&) = default;
};

struct Column {
  std::string name;
  Type type = Type::String;
  int size = 0;  // characters, for Str
  bool nullable = false;
  Default defaultValue;
  AutoTime autoTime = AutoTime::None;
  // A single-column unique constraint named uni_<table>_<column>.
  bool unique = false;
  // The row record's field is not optional although the column accepts NULL:
  // the stores always write a value, and a NULL left by older rows reads as
  // the type's zero. The automatic times behave so without it.
  bool zeroWhenNull = false;

  // Builders for the declarations in schema.cpp.
  Column& Null() {
    nullable = true;
    return *this;
  }
  Column& DefaultBool(bool v) {
    defaultValue = Default{Default::Kind::Bool, v, 0, {}};
    return *this;
  }
  Column& DefaultInt(int64_t v) {
    defaultValue = Default{Default::Kind::Int, false, v, {}};
    return *this;
  }
  Column& DefaultText(std::string v) {
    defaultValue = Default{Default::Kind::Text, false, 0, std::move(v)};
    return *this;
  }
  Column& SetOnInsert() {
    autoTime = AutoTime::OnInsert;
    return *this;
  }
  Column& SetOnInsertAndUpdate() {
    autoTime = AutoTime::OnInsertAndUpdate;
    return *this;
  }
  Column& Unique() {
    unique = true;
    return *this;
  }
  Column& ZeroWhenNull() {
    zeroWhenNull = true;
    return *this;
  }

  // Whether the database assigns the value (ID32, ID64).
  bool AutoIncrement() const { return type == Type::ID32 || type == Type::ID64; }
  // Whether the row record's field is optional: NULL is a value of its own.
  bool OptionalField() const { return nullable && !zeroWhenNull && autoTime == AutoTime::None; }
};

// A column of that name and type, to be shaped by the builders above.
Column Col(std::string name, Type type);

struct Index {
  std::string name;
  std::vector<std::string> columns;  // in index order
  bool unique = false;
};

struct Table {
  std::string name;    // "articles"
  std::string record;  // the row record's name, "Article" (rows.h)
  std::vector<Column> columns;
  std::vector<std::string> primaryKey;
  std::vector<Index> indexes;  // indexes the migration creates from this list
  // Rows whose deleted_at is set count as removed (articles, images).
  bool softDelete = false;
  // A log that most writes add to and no kept answer is read from: on
  // MySQL its writes raise no change counter, and a statement that names
  // it is never kept (DB::CountChangesIn).
  bool uncounted = false;

  const Column* FindColumn(std::string_view column) const;
  const Index* FindIndex(std::string_view index) const;
  bool IsPrimaryKey(std::string_view column) const;
  // The names of the columns, in declared order.
  std::vector<std::string> ColumnNames() const;
};

// The name of the unique constraint on one column: uni_<table>_<column>.
std::string UniqueConstraintName(const Table& table, const Column& column);

// Every table, in the order the migration brings them up to date.
const std::vector<Table>& Tables();
// The table of that name; nullptr when there is none.
const Table* FindTable(std::string_view name);

// The indexes that the migration creates with raw SQL after the tables
// (their form depends on the data or on the dialect).
inline constexpr std::string_view kImagePathIndex = "idx_images_path";
inline constexpr std::string_view kArticleStoryLanguageIndex = "idx_articles_story_lang";
inline constexpr std::string_view kArticleSiteSlugIndex = "idx_articles_site_slug";

}  // namespace kestrune::infrastructure::persistence::models
