#pragma once
// The request validator: request records list their fields with rule tags
// ("required,max=100", "omitempty,oneof=25 50 100", "required,dive") and
// SharedValidator().Struct(record) checks them, giving nil or a list of
// field failures whose text has one line per failure:
//   Key: 'PostSite.Name' Error:Field validation for 'Name' failed on the 'required' tag
//
// A record describes itself:
//   struct PostSite {
//     std::string Name;
//     std::optional<std::string> Slug;         // absent = JSON null or missing
//     std::vector<PutLanguage> Languages;
//     static constexpr std::string_view ValidationName = "PostSite";
//     void ValidationFields(validator::Fields& f) const {
//       f.Add("Name", Name, "required,sitename");
//       f.Add("Slug", Slug, "omitempty,max=200");
//       f.Add("Languages", Languages, "required,dive");
//     }
//   };
// Field values may be text, bool, integers, floating point, records with
// ValidationFields (checked after their own tags, as nested records), lists
// of those (std::vector), and std::optional of any of them, which stands for
// a pointer: absent is nil, present counts as a value even when empty. A
// plain list counts as absent when it is empty; use std::optional to tell an
// empty list from a missing one.
//
// Built-in tags: required, required_without=Field, omitempty, min, max, len,
// eq, ne, gt, gte, lt, lte (texts by character count, lists by length,
// numbers by value; eq and ne compare texts by value), oneof (space-separated,
// 'quoted values' may hold spaces), unique (a list without repeats) and dive
// (the following tags apply to each element, named "Field[i]"). An absent
// (nil) field fails on its first tag unless that tag is omitempty or runs on
// absent values. An unknown tag or a malformed parameter is a programming
// error and throws.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errors/errors.h"

namespace kestrune::api::pkg::validator {

namespace errors = platform::errors;

class Fields;

// A view of one field value.
struct Value {
  enum class Kind { Nil, String, Int, Uint, Float, Bool, List, Record };
  Kind kind = Kind::Nil;
  // Reached through std::optional (a pointer in the record).
  bool pointer = false;
  std::string_view text;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  size_t length = 0;
  std::function<Value(size_t)> element;
  std::function<void(Fields&)> describe;
};

template <typename T>
Value ValueOf(const T& v);

// The fields of one record, in the order they are added.
class Fields {
 public:
  template <typename T>
  void Add(std::string_view name, const T& value, std::string_view tags = {}) {
    entries_.push_back(Entry{std::string(name), ValueOf(value), std::string(tags)});
  }

  struct Entry {
    std::string name;
    Value value;
    std::string tags;
  };
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
inline constexpr bool kUnsupported = false;
}  // namespace detail

template <typename T>
Value ValueOf(const T& v) {
  Value out;
  if constexpr (detail::IsOptional<T>::value) {
    if (!v) {
      out.kind = Value::Kind::Nil;
      out.pointer = true;
      return out;
    }
    out = ValueOf(*v);
    out.pointer = true;
  } else if constexpr (std::is_same_v<T, bool>) {
    out.kind = Value::Kind::Bool;
    out.b = v;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out.kind = Value::Kind::Int;
    out.i = v;
  } else if constexpr (std::is_integral_v<T>) {
    out.kind = Value::Kind::Uint;
    out.u = v;
  } else if constexpr (std::is_floating_point_v<T>) {
    out.kind = Value::Kind::Float;
    out.f = static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.kind = Value::Kind::String;
    out.text = std::string_view(v);
  } else if constexpr (detail::IsVector<T>::value) {
    out.kind = Value::Kind::List;
    out.length = v.size();
    out.element = [&v](size_t i) { return ValueOf(v[i]); };
  } else if constexpr (requires(Fields & f) { v.ValidationFields(f); }) {
    out.kind = Value::Kind::Record;
    out.describe = [&v](Fields& f) { v.ValidationFields(f); };
  } else {
    static_assert(detail::kUnsupported<T>, "validator cannot check this field type");
  }
  return out;
}

// One failed rule.
struct FieldError {
  // The record's name, then ".Field", nested records and list indexes
  // ("PostSetup.Sites[0].Key").
  std::string Namespace;
  // The field's own name ("Key", "Codes[1]").
  std::string Field;
  std::string Tag;
  std::string Param;
  // "Key: '%s' Error:Field validation for '%s' failed on the '%s' tag".
  std::string Text() const;
};

// The failures of one validation, in the order of the record's fields.
class ValidationErrors : public errors::Node {
 public:
  explicit ValidationErrors(std::vector<FieldError> failures) : failures_(std::move(failures)) {}
  // One line per failure, joined by line feeds.
  std::string Message() const override;
  const std::vector<FieldError>& Failures() const { return failures_; }

 private:
  std::vector<FieldError> failures_;
};

// What a rule sees of the field it checks.
class FieldLevel {
 public:
  FieldLevel(const Value& value, std::string_view param, const Fields* parent)
      : value_(value), param_(param), parent_(parent) {}
  const Value& Field() const { return value_; }
  // The tag's parameter ("5" of max=5).
  std::string_view Param() const { return param_; }
  // An absent pointer field (JSON null or missing).
  bool IsAbsent() const { return value_.kind == Value::Kind::Nil; }
  // The text of a text field; empty for anything else.
  std::string_view Text() const { return value_.kind == Value::Kind::String ? value_.text : std::string_view{}; }
  // A field of the same record by name, if there is one.
  const Value* Sibling(std::string_view name) const;

 private:
  const Value& value_;
  std::string_view param_;
  const Fields* parent_;
};

using Rule = std::function<bool(const FieldLevel&)>;

class Validator {
 public:
  // A validator with the built-in tags.
  Validator();

  // Adds or replaces a tag. A rule that runs on absent values is also asked
  // for an absent pointer field; otherwise such a field fails on the tag.
  void RegisterValidation(std::string tag, Rule rule, bool runsOnAbsent = false);

  // Nil, or an error holding ValidationErrors.
  template <typename T>
  errors::Error Struct(const T& record) const {
    Fields f;
    record.ValidationFields(f);
    return check(std::string(T::ValidationName), f);
  }

 private:
  struct Registered {
    Rule rule;
    bool runsOnAbsent = false;
  };
  struct Tag {
    std::string name;
    std::string param;
  };
  errors::Error check(const std::string& recordName, const Fields& fields) const;
  void checkRecord(const Fields& fields, const std::string& ns, std::vector<FieldError>& out) const;
  void traverse(const Fields& parent, const std::string& ns, const std::string& name, const Value& value,
                const std::vector<Tag>& tags, size_t from, std::vector<FieldError>& out) const;
  static std::vector<Tag> parseTags(std::string_view tags);
  const Registered& lookup(const std::string& name) const;

  std::map<std::string, Registered, std::less<>> rules_;
};

// Builds the one process-wide validator with the custom tags of this
// system; runs once, before any request (later calls do nothing).
void InitValidator();
// The process-wide validator (built on first use if InitValidator has not
// run yet).
const Validator& SharedValidator();

// Whether err holds field failures of which one is on the tag "username".
bool IsUsernameRejection(const errors::Error& err);

}  // namespace kestrune::api::pkg::validator
