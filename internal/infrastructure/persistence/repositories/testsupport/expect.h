#pragma once
// Assertions on the errors stores throw.
#include <gtest/gtest.h>

#include <string>

#include "platform/errors/errors.h"

namespace kestrune::infrastructure::persistence::repositories::testsupport {

// The text of the error fn throws, after checking that it matches want;
// a failure (and an empty text) when fn returns or throws something else.
template <typename F>
std::string ExpectError(F&& fn, const platform::errors::Error& want) {
  try {
    fn();
  } catch (const platform::errors::Error& e) {
    EXPECT_TRUE(platform::errors::Is(e, want)) << "got \"" << e.Text() << "\", want \"" << want.Text() << "\"";
    return e.Text();
  }
  ADD_FAILURE() << "no error, want \"" << want.Text() << "\"";
  return {};
}

}  // namespace kestrune::infrastructure::persistence::repositories::testsupport
