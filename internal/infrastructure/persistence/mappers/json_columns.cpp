/*
 * Writes string lists and objects as JSON text and reads them back. A JSON null reads as an empty
 * list or object, and a value of the wrong kind raises the error TypeError builds.
 * DecodeStringsOrEmpty wraps the strict DecodeStrings for callers that prefer an empty list to an
 * error.
 */
#include "internal/infrastructure/persistence/mappers/json_columns.h"

namespace kestrune::infrastructure::persistence::mappers::jsoncol {

namespace errors = platform::errors;

std::string KindName(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Bool:
      return "bool";
    case json::Value::Kind::Number:
      return "number";
    case json::Value::Kind::String:
      return "string";
    case json::Value::Kind::Array:
      return "array";
    case json::Value::Kind::Object:
      return "object";
    case json::Value::Kind::Null:
      break;
  }
  return "null";
}

// A number inside a string list gives "json: cannot unmarshal number into Go value of type
// string".
errors::Error TypeError(const json::Value& v, std::string_view where, std::string_view type) {
  std::string text = "json: cannot unmarshal " + KindName(v) + " into Go ";
  text += where.empty() ? "value" : "struct field " + std::string(where);
  text += " of type " + std::string(type);
  return errors::New(text);
}

// An empty list becomes "[]", not null.
std::string EncodeStrings(const std::vector<std::string>& list) {
  json::Writer w;
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
  return w.Take();
}

std::vector<std::string> DecodeStrings(std::string_view text) {
  const json::Value v = json::Parse(text);
  std::vector<std::string> out;
  if (v.IsNull()) return out;
  if (!v.IsArray()) throw TypeError(v, "", "[]string");
  for (const auto& item : v.AsArray()) {
    // A null item keeps its place as an empty string: ["a",null] gives two entries.
    if (item.IsNull()) {
      out.emplace_back();
    } else if (item.IsString()) {
      out.push_back(item.AsString());
    } else {
      throw TypeError(item, "", "string");
    }
  }
  return out;
}

std::vector<std::string> DecodeStringsOrEmpty(std::string_view text) {
  if (text.empty()) return {};
  try {
    return DecodeStrings(text);
  } catch (const errors::Error&) {
    // One bad item loses the whole list: ["a",1] gives an empty list, not "a".
    return {};
  }
}

std::string EncodeObject(const json::Object& object) { return json::Marshal(json::Value(object)); }

json::Object DecodeObject(std::string_view text) {
  const json::Value v = json::Parse(text);
  if (v.IsNull()) return {};
  if (!v.IsObject()) throw TypeError(v, "", "map[string]interface {}");
  return v.AsObject();
}

}  // namespace kestrune::infrastructure::persistence::mappers::jsoncol
