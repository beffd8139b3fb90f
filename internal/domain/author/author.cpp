/*
 * Holds the rules for author records: which names, slugs, addresses and social links are accepted,
 * how slugs are made and numbered, and how authors are written as JSON. Names and slugs are
 * answered with a bool, while addresses and links throw one of the errors defined at the top.
 * Slugs beginning with the deleted-user prefix are reserved, so generated and numbered slugs that
 * would take it get a guard prefix, within the same length limit. DeletedSlugAttempt is the one
 * function here that builds such a reserved slug.
 */
#include "internal/domain/author/author.h"

#include <algorithm>
#include <array>

#include "internal/domain/slug/slug.h"
#include "platform/compiler/warnings.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace kestrune::domain::author {

namespace errors = platform::errors;
namespace json = platform::json;
namespace text = platform::text;
namespace url = platform::url;

// The functions below throw only ErrInvalidAuthorURL, ErrTooManySocialLinks and
// ErrInvalidSocialLinkType; the other errors are defined here for use elsewhere.
const errors::Error ErrAuthorNotFound = errors::New("author not found");
const errors::Error ErrAuthorSlugExists = errors::New("an author with that slug already exists");
const errors::Error ErrAuthorStillCredited = errors::New("the author is still credited on articles");
const errors::Error ErrUserHasAuthor = errors::New("the user already has an author");
const errors::Error ErrAuthorLinked = errors::New("the author is already linked to a user");
const errors::Error ErrOnlyOwnerOrAdmin = errors::New("only an owner or admin can change this author");
const errors::Error ErrBioTooLong = errors::New("the bio is too long");
const errors::Error ErrInvalidAuthorURL = errors::New("invalid url");
const errors::Error ErrTooManySocialLinks = errors::New("too many social links");
const errors::Error ErrInvalidAuthorSlug = errors::New("invalid slug");
const errors::Error ErrInvalidAuthorReassignDestination = errors::New("invalid reassign destination");
const errors::Error ErrInvalidSocialLinkType = errors::New("invalid social link type");

namespace {

constexpr size_t kMaxNameChars = 100;
constexpr size_t kMaxURLBytes = 2048;
constexpr size_t kMaxSocialLinks = 5;
// Matched exactly, so "GitHub" is not accepted for "github".
constexpr std::array<std::string_view, 5> kSocialLinkTypes = {"x", "github", "linkedin", "mastodon", "custom"};
constexpr std::string_view kGuardPrefix = "author-";
// Room left for a slug once the guard prefix is in front of it.
constexpr size_t kGuardedRoom = slug::kMaxLength - kGuardPrefix.size();

void TrimRightHyphens(std::string& s) {
  while (!s.empty() && s.back() == '-') s.pop_back();
}

// s cut to at most room bytes, without a hyphen at the cut end.
std::string FitTo(std::string s, size_t room) {
  // Only a text that is really cut loses its trailing hyphens; one that fits is returned
  // unchanged.
  if (s.size() > room) {
    s.resize(room);
    TrimRightHyphens(s);
  }
  return s;
}

// The numbering of slug::WithSuffix within room bytes instead of the full
// slug length.
std::string WithSuffixWithin(std::string_view s, int64_t n, size_t room) {
  if (n < 2) return FitTo(std::string(s), room);
  const std::string suffix = "-" + std::to_string(n);
  // The suffix counts against the room, so the base is cut and the number survives whole: with 93
  // bytes of room and n = 12, the base keeps at most 90.
  return FitTo(std::string(s), room - suffix.size()) + suffix;
}

}  // namespace

void SocialLink::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("type", Type);
  w.Field("url", URL);
  w.EndObject();
}

namespace {

// The array is written even when there are no links, so readers find the key in either case.
void WriteLinks(json::Writer& w, const std::vector<SocialLink>& links) {
  w.Key("social_links");
  w.BeginArray();
  for (const auto& l : links) l.WriteJSON(w);
  w.EndArray();
}

}  // namespace

void Byline::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("name", Name);
  w.Field("slug", Slug);
  w.Field("bio", Bio);
  w.Field("avatar_id", AvatarID);
  w.Field("website", Website);
  WriteLinks(w, SocialLinks);
  w.EndObject();
}

// The values are matched to the struct by position. Reordering members of Byline that share a
// type, such as Name and Slug, would still compile and swap them. The struct name is qualified
// because the method of the same name hides it inside the class.
author::Byline Author::Byline() const { return author::Byline{ID, Name, Slug, Bio, AvatarID, Website, SocialLinks}; }

void Author::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("name", Name);
  w.Field("slug", Slug);
  w.Field("bio", Bio);
  w.Field("avatar_id", AvatarID);
  w.Field("website", Website);
  WriteLinks(w, SocialLinks);
  w.Field("user_id", UserID);
  w.Field("is_linked", IsLinked);
  w.Field("article_count", ArticleCount);
  if (UserEmail) w.Field("user_email", *UserEmail);
  w.EndObject();
}

// Trims only for the count and does not hand back the trimmed name. Characters are counted, so 100
// two-byte letters pass.
bool IsValidName(std::string_view name) {
  const size_t n = text::RuneCount(text::TrimSpace(name));
  return n >= 1 && n <= kMaxNameChars;
}

bool IsValidSlug(std::string_view s) { return slug::IsValid(s) && !s.starts_with(kDeletedUserPrefix); }

void ValidateURL(std::string_view raw) {
  if (raw.empty() || raw.size() > kMaxURLBytes) throw ErrInvalidAuthorURL;
  url::URL u;
  try {
    u = url::Parse(raw);
  } catch (const errors::Error&) {
    // Parse failures are turned into the one error that callers of this check expect.
    throw ErrInvalidAuthorURL;
  }
  if (!text::EqualFold(u.Scheme, "https") || u.Hostname().empty()) throw ErrInvalidAuthorURL;
}

std::optional<std::string> NormalizeWebsite(const std::optional<std::string>& website) {
  if (!website || website->empty()) return std::nullopt;
  ValidateURL(*website);
  return website;
}

// The count is checked before any link is looked at. Within a link the type comes before the
// address, so a link with both wrong reports the type. Repeated types are accepted.
void ValidateLinks(const std::vector<SocialLink>& links) {
  if (links.size() > kMaxSocialLinks) throw ErrTooManySocialLinks;
  for (const auto& link : links) {
    if (std::find(kSocialLinkTypes.begin(), kSocialLinkTypes.end(), link.Type) == kSocialLinkTypes.end()) {
      throw ErrInvalidSocialLinkType;
    }
    ValidateURL(link.URL);
  }
}

// The guard prefix goes in front of a slug that has first been cut to the
// room left for it, so the guarded slug stays within the slug limit.
std::string GenerateSlug(std::string_view name) {
  std::string s = slug::Generate(name, "author");
  if (!s.starts_with(kDeletedUserPrefix)) return s;
  return std::string(kGuardPrefix) + FitTo(std::move(s), kGuardedRoom);
}

std::string SlugWithSuffix(std::string_view s, int64_t n) {
  std::string numbered = slug::WithSuffix(s, n);
  // Checks the numbered slug, not s: "deleted-user" lacks the final hyphen of the prefix, but with
  // n = 2 it becomes "deleted-user-2" and has to be returned as "author-deleted-user-2". The
  // numbering is then redone from s, so that the shorter room cuts the base and not the number.
  if (!numbered.starts_with(kDeletedUserPrefix)) return numbered;
  KESTRUNE_GCC12_STRING_RESTRICT_BEGIN
  return std::string(kGuardPrefix) + WithSuffixWithin(s, n, kGuardedRoom);
  KESTRUNE_GCC12_STRING_RESTRICT_END
}

// For author 7, attempt 1 gives "deleted-user-7" and attempt 2 "deleted-user-7-2"; attempts below
// 2 add no number. IsValidSlug rejects these results because of their prefix.
std::string DeletedSlugAttempt(uint32_t authorID, int64_t attempt) {
  std::string s = std::string(kDeletedUserPrefix) + std::to_string(authorID);
  KESTRUNE_GCC12_STRING_RESTRICT_BEGIN
  if (attempt >= 2) s += "-" + std::to_string(attempt);
  KESTRUNE_GCC12_STRING_RESTRICT_END
  return s;
}

}  // namespace kestrune::domain::author
