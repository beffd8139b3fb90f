#pragma once
// Small conversions between domain values and statement values shared by the
// account, media and webhook stores: NULL for an empty text or a zero id,
// zero values for NULL columns, the store's own "now", and the column lists
// of the row records for inserts and reads.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/infrastructure/persistence/models/codec.h"
#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::persistence::repositories::cols {

namespace sql = platform::sql;
namespace timeutil = platform::timeutil;

// The time a store writes by itself (creation and update times). Cut to the
// millisecond, the finest step every database keeps, so that the record a
// write returns equals the record read back later.
inline timeutil::Time Now() { return timeutil::Now().Truncate(std::chrono::milliseconds(1)); }

inline sql::Value TextOrNull(std::string_view s) { return s.empty() ? sql::Value() : sql::Value(s); }
inline sql::Value IDOrNull(uint32_t id) { return id == 0 ? sql::Value() : sql::Value(id); }
inline sql::Value TimeOrNull(const std::optional<timeutil::Time>& t) { return t ? sql::Value(*t) : sql::Value(); }

// Reads the values of one fetched row in column order; NULL gives the zero
// value of the target unless the target is optional.
class Reader {
 public:
  explicit Reader(const std::vector<sql::Value>& values) : values_(values) {}

  template <typename T>
  T Next() {
    const sql::Value& v = values_.at(i_++);
    if constexpr (IsOptional<T>::value) {
      return v.As<T>();
    } else {
      return v.IsNull() ? T{} : v.As<T>();
    }
  }

  // Skips a column.
  void Skip() { i_++; }

 private:
  template <typename T>
  struct IsOptional : std::false_type {};
  template <typename T>
  struct IsOptional<std::optional<T>> : std::true_type {};

  const std::vector<sql::Value>& values_;
  size_t i_ = 0;
};

// The columns, placeholders and values of an INSERT of a whole row record,
// the id left out when the database assigns it.
struct RowInsert {
  std::string columns;
  std::string placeholders;
  std::vector<sql::Value> args;
};

template <typename Row>
RowInsert InsertOf(const Row& row, bool withID) {
  RowInsert out;
  for (const auto& f : models::Codec<Row>().Fields()) {
    if (!withID && f.column == "id") continue;
    if (!out.args.empty()) {
      out.columns += ", ";
      out.placeholders += ", ";
    }
    out.columns += f.column;
    out.placeholders += "?";
    out.args.push_back(f.get(row));
  }
  return out;
}

// Every column of the row record, in table order, for a SELECT.
template <typename Row>
const std::string& SelectList() {
  static const std::string list = models::Codec<Row>().SelectList();
  return list;
}

template <typename Row>
Row Scan(const std::vector<sql::Value>& values) {
  return models::Codec<Row>().Scan(values);
}

}  // namespace kestrune::infrastructure::persistence::repositories::cols
