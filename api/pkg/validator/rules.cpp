// The custom tags of this system and the process-wide validator.
#include <re2/re2.h>

#include <memory>
#include <mutex>

#include "api/pkg/validator/validator.h"
#include "internal/domain/image/variant.h"
#include "internal/domain/user/user.h"

namespace kestrune::api::pkg::validator {

namespace {

namespace image = domain::image;
namespace user = domain::user;

// One or more characters other than white space and "@", "@", a label of
// characters other than white space, "@" and ".", then one or more groups of
// "." and such a label. White space is space, tab, line feed, form feed and
// carriage return.
constexpr std::string_view inviteEmailPattern = R"(^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$)";

const re2::RE2& inviteEmailRE() {
  // Byte-wise matching: a multi-byte character never holds an ASCII byte, and
  // an invalid byte counts as an ordinary character, as it does for a
  // matcher that reads it as U+FFFD.
  static const re2::RE2 re = [] {
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    return re2::RE2(std::string(inviteEmailPattern), options);
  }();
  return re;
}

bool isInviteEmail(const FieldLevel& fl) { return re2::RE2::PartialMatch(fl.Text(), inviteEmailRE()); }

bool isVariantName(const FieldLevel& fl) { return image::IsValidVariantName(fl.Text()); }

bool isUsername(const FieldLevel& fl) { return user::IsValidUsername(fl.Text()); }

std::unique_ptr<Validator> shared;
std::once_flag sharedOnce;

}  // namespace

void InitValidator() {
  std::call_once(sharedOnce, [] {
    auto v = std::make_unique<Validator>();
    v->RegisterValidation("inviteemail", isInviteEmail);
    v->RegisterValidation("variantname", isVariantName);
    v->RegisterValidation("username", isUsername);
    shared = std::move(v);
  });
}

const Validator& SharedValidator() {
  InitValidator();
  return *shared;
}

}  // namespace kestrune::api::pkg::validator
