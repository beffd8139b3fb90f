#pragma once
// The JSON forms of the text columns, with the decoding rules of Go's
// encoding/json for the target types (null decodes to nothing, a value of
// another type is an error naming it).
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

namespace kestrune::infrastructure::persistence::mappers::jsoncol {

namespace json = platform::json;

// "[]" for an empty list.
std::string EncodeStrings(const std::vector<std::string>& list);
// null gives an empty list; anything but a list of texts throws.
std::vector<std::string> DecodeStrings(std::string_view text);
// As DecodeStrings, but whatever does not decode (also empty text) gives an
// empty list.
std::vector<std::string> DecodeStringsOrEmpty(std::string_view text);

// "{}" for an empty object; throws for values JSON cannot hold (NaN).
std::string EncodeObject(const json::Object& object);
// null gives an empty object; anything but an object throws.
json::Object DecodeObject(std::string_view text);

// The error Go's decoder gives for a value of the wrong type.
platform::errors::Error TypeError(const json::Value& v, std::string_view where, std::string_view type);
std::string KindName(const json::Value& v);

}  // namespace kestrune::infrastructure::persistence::mappers::jsoncol
