#pragma once
// Authors: the public bylines of articles, optionally linked to one user
// account, with the rules for names, addresses, social links and slugs.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"

namespace kestrune::domain::author {

// The social link types: "x", "github", "linkedin", "mastodon", "custom".
struct SocialLink {
  std::string Type;
  std::string URL;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const SocialLink&, const SocialLink&) = default;
};

// The public part of an author, as article records carry it.
struct Byline {
  uint32_t ID = 0;
  std::string Name;
  std::string Slug;
  std::string Bio;
  std::optional<uint32_t> AvatarID;
  std::optional<std::string> Website;
  std::vector<SocialLink> SocialLinks;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const Byline&, const Byline&) = default;
};

struct Author {
  uint32_t ID = 0;
  // 1 to 100 characters after trimming blanks.
  std::string Name;
  // Unique handle, a valid slug.
  std::string Slug;
  std::string Bio;
  std::optional<uint32_t> AvatarID;
  // An https address.
  std::optional<std::string> Website;
  // At most 5.
  std::vector<SocialLink> SocialLinks;
  // The user account this author belongs to; one author per user.
  std::optional<uint32_t> UserID;
  bool IsLinked = false;
  // Number of credited article versions, filled by the store.
  int64_t ArticleCount = 0;
  // E-mail address of the linked user; left out of JSON when absent.
  std::optional<std::string> UserEmail;

  // The first seven fields.
  author::Byline Byline() const;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const Author&, const Author&) = default;
};

struct ListQuery {
  std::string Q;
  int64_t Page = 0;
  int64_t Size = 0;
};

struct Page {
  std::vector<Author> Items;
  int64_t Total = 0;
};

// Reserved for the authors of deleted accounts; slugs generated from names
// never begin with it.
inline constexpr std::string_view kDeletedUserPrefix = "deleted-user-";

extern const platform::errors::Error ErrAuthorNotFound;       // "author not found"
extern const platform::errors::Error ErrAuthorSlugExists;     // "an author with that slug already exists"
extern const platform::errors::Error ErrAuthorStillCredited;  // "the author is still credited on articles"
extern const platform::errors::Error ErrUserHasAuthor;        // "the user already has an author"
extern const platform::errors::Error ErrAuthorLinked;         // "the author is already linked to a user"
extern const platform::errors::Error ErrOnlyOwnerOrAdmin;     // "only an owner or admin can change this author"
extern const platform::errors::Error ErrBioTooLong;           // "the bio is too long"
extern const platform::errors::Error ErrInvalidAuthorURL;     // "invalid url"
extern const platform::errors::Error ErrTooManySocialLinks;   // "too many social links"
extern const platform::errors::Error ErrInvalidAuthorSlug;    // "invalid slug"
extern const platform::errors::Error ErrInvalidAuthorReassignDestination;  // "invalid reassign destination"
extern const platform::errors::Error ErrInvalidSocialLinkType;             // "invalid social link type"

// 1 to 100 characters once blanks are trimmed from both ends.
bool IsValidName(std::string_view name);

// A valid slug that does not take the deleted-user prefix.
bool IsValidSlug(std::string_view slug);

// An https address of at most 2048 bytes with a host; ErrInvalidAuthorURL.
void ValidateURL(std::string_view raw);

// Nothing for an absent or empty website, else the address when ValidateURL
// accepts it.
std::optional<std::string> NormalizeWebsite(const std::optional<std::string>& website);

// At most 5 links (ErrTooManySocialLinks), each of a known type
// (ErrInvalidSocialLinkType) with a valid address (ErrInvalidAuthorURL); the
// first failing link decides.
void ValidateLinks(const std::vector<SocialLink>& links);

// The slug made from a name ("author" when the name yields nothing); a slug
// that would take the deleted-user prefix gets "author-" in front. Always a
// valid slug.
std::string GenerateSlug(std::string_view name);

// The slug numbered with n, with the same prefix guard; always at most 100
// bytes.
std::string SlugWithSuffix(std::string_view slug, int64_t n);

// The slug tried for the author of a deleted account: "deleted-user-<id>",
// and from attempt 2 on "deleted-user-<id>-<attempt>".
std::string DeletedSlugAttempt(uint32_t authorID, int64_t attempt);

// The author store, implemented by the data-access layer.
class Repository {
 public:
  virtual ~Repository() = default;

  // Gives the image back to those of the authors that have no avatar now
  // (one another change gave a different image keeps it); answers the
  // authors changed, ascending.
  virtual std::vector<uint32_t> AssignAvatar(const platform::context::Context& ctx,
                                             const std::vector<uint32_t>& authorIDs, uint32_t imageID) = 0;
  // How many authors use each image as avatar.
  virtual std::map<uint32_t, int64_t> AvatarUsage(const platform::context::Context& ctx) = 0;
  // Removes the image wherever it is an avatar; answers the authors changed.
  virtual std::vector<uint32_t> ClearAvatar(const platform::context::Context& ctx, uint32_t imageID) = 0;
  // ErrAuthorSlugExists, ErrUserHasAuthor.
  virtual Author Create(const platform::context::Context& ctx, const Author& author) = 0;
  // With a destination the credits move there; without one
  // ErrAuthorStillCredited while the author is credited; then the author goes.
  virtual void DeleteMovingCredits(const platform::context::Context& ctx, uint32_t authorID,
                                   std::optional<uint32_t> destinationID) = 0;
  // Removes the author together with its credits.
  virtual void DeleteUncrediting(const platform::context::Context& ctx, uint32_t authorID) = 0;
  // Authors using the image, by id.
  virtual std::vector<Author> FindByAvatar(const platform::context::Context& ctx, uint32_t imageID) = 0;
  // ErrAuthorNotFound.
  virtual Author Get(const platform::context::Context& ctx, uint32_t authorID) = 0;
  virtual Author GetBySlug(const platform::context::Context& ctx, const std::string& slug) = 0;
  virtual Author GetByUserID(const platform::context::Context& ctx, uint32_t userID) = 0;
  // Newest first; with Q only the authors whose name or slug contains it,
  // folded for accents and case.
  virtual Page List(const platform::context::Context& ctx, const ListQuery& query) = 0;
  // Answers how many authors changed.
  virtual int64_t RepointAvatar(const platform::context::Context& ctx, const std::vector<uint32_t>& oldImageIDs,
                                uint32_t newImageID) = 0;
  // Same uniqueness errors as Create.
  virtual Author Update(const platform::context::Context& ctx, const Author& author) = 0;
};

}  // namespace kestrune::domain::author
