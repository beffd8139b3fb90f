#pragma once
// Password hashing (bcrypt with cost 12).
#include <string>
#include <string_view>

#include "platform/context/context.h"

namespace kestrune::domain::hash {

namespace context = platform::context;

// Implemented by the accounts layer.
class Hasher {
 public:
  virtual ~Hasher() = default;
  // Returns when the password matches the stored hash, throws otherwise.
  virtual void Compare(const context::Context& ctx, std::string_view storedHash, std::string_view password) = 0;
  virtual std::string Hash(const context::Context& ctx, std::string_view password) = 0;
};

}  // namespace kestrune::domain::hash
