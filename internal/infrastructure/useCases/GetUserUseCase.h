#pragma once
// The user lookup the middleware receive: exactly what the account store
// gives for an id.
#include <memory>

#include "internal/domain/access/access.h"
#include "internal/domain/user/user.h"

namespace kestrune::infrastructure::useCases {

class GetUserUseCase final : public domain::access::UserGetter {
 public:
  explicit GetUserUseCase(std::shared_ptr<domain::user::Repository> users) : userRepository_(std::move(users)) {}
  // user::ErrUserNotFound, or a store error.
  domain::user::User GetUser(const platform::context::Context& ctx, uint32_t id) override {
    return userRepository_->Get(ctx, id);
  }

 private:
  std::shared_ptr<domain::user::Repository> userRepository_;
};

inline std::shared_ptr<GetUserUseCase> NewGetUserUseCase(std::shared_ptr<domain::user::Repository> users) {
  return std::make_shared<GetUserUseCase>(std::move(users));
}

}  // namespace kestrune::infrastructure::useCases
