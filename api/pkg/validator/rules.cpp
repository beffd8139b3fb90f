// The custom tags of this system and the process-wide validator.
#include <re2/re2.h>

#include <memory>
#include <mutex>

#include "api/pkg/validator/validator.h"
#include "internal/domain/article/article.h"
#include "internal/domain/article/publish_at.h"
#include "internal/domain/author/author.h"
#include "internal/domain/image/variant.h"
#include "internal/domain/site/location.h"
#include "internal/domain/site/site.h"
#include "internal/domain/slug/slug.h"
#include "internal/domain/user/user.h"
#include "platform/text/text.h"

namespace kestrune::api::pkg::validator {

namespace {

namespace article = domain::article;
namespace author = domain::author;
namespace image = domain::image;
namespace site = domain::site;
namespace slug = domain::slug;
namespace user = domain::user;

constexpr std::string_view socialTypes[] = {"x", "custom", "github", "linkedin", "mastodon"};

// The SEO suggestions a client may dismiss.
constexpr std::string_view seoSuggestionCodes[] = {"title_long", "title_empty", "desc_short", "desc_long",
                                                   "cover_alt",  "cover_none",  "slug_long",  "no_au",
                                                   "no_h",       "body_alt",    "short"};

constexpr std::string_view articleStatuses[] = {article::kStatusOnline, article::kStatusDraft,
                                                article::kStatusScheduled, article::kStatusScheduleFailed};

template <size_t N>
bool oneOf(std::string_view value, const std::string_view (&list)[N]) {
  for (auto item : list) {
    if (item == value) return true;
  }
  return false;
}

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

bool isSiteKey(const FieldLevel& fl) { return site::IsValidKey(fl.Text()); }

// 1 to 100 characters as stored, without trimming.
bool isSiteName(const FieldLevel& fl) {
  size_t n = platform::text::RuneCount(fl.Text());
  return n >= 1 && n <= 100;
}

bool isAuthorName(const FieldLevel& fl) { return fl.IsAbsent() || author::IsValidName(fl.Text()); }

bool isAuthorSlug(const FieldLevel& fl) { return fl.IsAbsent() || author::IsValidSlug(fl.Text()); }

bool isSocialType(const FieldLevel& fl) { return !fl.IsAbsent() && oneOf(fl.Text(), socialTypes); }

bool isArticleSlug(const FieldLevel& fl) { return fl.IsAbsent() || fl.Text().empty() || slug::IsValid(fl.Text()); }

bool isSEODismissed(const FieldLevel& fl) { return oneOf(fl.Text(), seoSuggestionCodes); }

bool isPublishAt(const FieldLevel& fl) {
  if (fl.Field().kind != Value::Kind::String) return false;
  try {
    article::ParsePublishAt(fl.Text(), site::Location::UTC());
    return true;
  } catch (const platform::errors::Error&) {
    return false;
  }
}

bool isArticleStatus(const FieldLevel& fl) { return oneOf(fl.Text(), articleStatuses); }

// Passwords are hashed by a library that reads C strings: whatever followed a
// NUL byte would silently not count, so such a secret is refused outright.
bool hasNoNUL(const FieldLevel& fl) {
  return fl.Field().kind == Value::Kind::String && fl.Text().find('\0') == std::string_view::npos;
}

std::unique_ptr<Validator> shared;
std::once_flag sharedOnce;

}  // namespace

void InitValidator() {
  std::call_once(sharedOnce, [] {
    auto v = std::make_unique<Validator>();
    v->RegisterValidation("inviteemail", isInviteEmail);
    v->RegisterValidation("variantname", isVariantName);
    v->RegisterValidation("sitekey", isSiteKey);
    v->RegisterValidation("username", isUsername);
    v->RegisterValidation("sitename", isSiteName);
    v->RegisterValidation("authorname", isAuthorName, true);
    v->RegisterValidation("authorslug", isAuthorSlug, true);
    v->RegisterValidation("socialtype", isSocialType, true);
    v->RegisterValidation("articleslug", isArticleSlug, true);
    v->RegisterValidation("seodismissed", isSEODismissed);
    v->RegisterValidation("publishat", isPublishAt);
    v->RegisterValidation("articlestatus", isArticleStatus);
    v->RegisterValidation("nonul", hasNoNUL);
    shared = std::move(v);
  });
}

const Validator& SharedValidator() {
  InitValidator();
  return *shared;
}

}  // namespace kestrune::api::pkg::validator
