// Any input either fails to parse with the error type or gives a value that
// writes out as JSON which parses back to the same value; deep documents must
// neither exhaust the stack while parsing nor while being compared, written
// or destroyed. The strict parser of request bodies accepts a part of what
// the other accepts, and reads it the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/json/json.h"
#include "platform/json/strict.h"

namespace json = kestrune::platform::json;
namespace errors = kestrune::platform::errors;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool first_value_only : {false, true}) {
    json::Value v;
    bool strict = true;
    json::Value checked;
    try {
      checked = json::ParseStrict(text, first_value_only);
    } catch (const errors::Error&) {
      strict = false;
    }
    try {
      v = json::Parse(text, first_value_only);
    } catch (const errors::Error&) {
      if (strict) __builtin_trap();
      continue;
    }
    if (strict && !(checked == v)) __builtin_trap();
    std::string written = json::Marshal(v);
    json::Value again = json::Parse(written);
    if (!(again == v)) __builtin_trap();
    if (json::Marshal(again) != written) __builtin_trap();
    (void)json::Indent(written, "", "  ");
  }
  return 0;
}
