#pragma once
// Column-by-column conversion between the row records (rows.h) and statement
// values: the column names in table order, a row's values in that order, and
// a row built from fetched values. Each record's codec lists exactly its
// table's declared columns: the build writes the codecs from schema.cpp
// (rowgen.h), beside the records.
//
//   const auto& c = Codec<User>();
//   db.Query("SELECT " + c.SelectList() + " FROM users WHERE id = ?", {id});
//   User u = c.Scan(rows.Values());
//
// A NULL read into a field that is not optional gives the field's zero value.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/infrastructure/persistence/models/codecs.h"
#include "internal/infrastructure/persistence/models/rows.h"
#include "platform/sql/value.h"

namespace kestrune::infrastructure::persistence::models {

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
void Assign(T& field, const platform::sql::Value& v) {
  if constexpr (IsOptional<T>::value) {
    field = v.As<T>();
  } else {
    field = v.IsNull() ? T{} : v.As<T>();
  }
}
}  // namespace detail

template <typename Row>
class RowCodec {
 public:
  struct Field {
    std::string column;
    std::function<platform::sql::Value(const Row&)> get;
    std::function<void(Row&, const platform::sql::Value&)> set;
  };

  template <typename T>
  RowCodec& Add(std::string column, T Row::*member) {
    fields_.push_back(Field{std::move(column), [member](const Row& r) { return platform::sql::Value(r.*member); },
                            [member](Row& r, const platform::sql::Value& v) { detail::Assign(r.*member, v); }});
    return *this;
  }

  const std::vector<Field>& Fields() const { return fields_; }
  std::vector<std::string> Columns() const {
    std::vector<std::string> out;
    for (const auto& f : fields_) out.push_back(f.column);
    return out;
  }
  // "id, created_at, ..." (each name prefixed with "prefix." when given).
  std::string SelectList(std::string_view prefix = {}) const {
    std::string out;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i) out += ", ";
      if (!prefix.empty()) {
        out += prefix;
        out += '.';
      }
      out += fields_[i].column;
    }
    return out;
  }
  std::vector<platform::sql::Value> Values(const Row& row) const {
    std::vector<platform::sql::Value> out;
    out.reserve(fields_.size());
    for (const auto& f : fields_) out.push_back(f.get(row));
    return out;
  }
  // The value of one column; throws when the record has no such column.
  platform::sql::Value Value(const Row& row, std::string_view column) const {
    for (const auto& f : fields_) {
      if (f.column == column) return f.get(row);
    }
    throw platform::errors::New("no column " + std::string(column));
  }
  // A row from values in column order (fewer values leave the rest zero).
  Row Scan(const std::vector<platform::sql::Value>& values) const {
    Row row;
    for (size_t i = 0; i < fields_.size() && i < values.size(); ++i) fields_[i].set(row, values[i]);
    return row;
  }

 private:
  std::vector<Field> fields_;
};

// The codec of each row record (the generated codecs.h declares one per
// record of rows.h).
template <typename Row>
const RowCodec<Row>& Codec();

}  // namespace kestrune::infrastructure::persistence::models
