#pragma once
// Parsing text that enters from outside (request bodies). It reads like
// Parse, except that a string holding invalid UTF-8, an unpaired surrogate
// escape or a NUL (\u0000) fails with a SyntaxError where Parse would put
// U+FFFD or keep the NUL: the databases refuse or truncate such text, and a
// replacement character would change what the sender wrote without a word.
// An object that names a member twice, at any depth, also fails, keys
// compared as records match them (Value::FindFold, without regard to
// letter case), where Parse keeps the last value: two readers of one body
// must not disagree on which value counts.
#include <string_view>

#include "platform/json/json.h"

namespace kestrune::platform::json {

Value ParseStrict(std::string_view text, bool first_value_only = false);

}  // namespace kestrune::platform::json
