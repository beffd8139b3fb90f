/*
 * Holds the steps shared by the author use cases: free-or-taken checks, the linked user's address,
 * and the list of changes between two states of an author. The checks load from a repository and
 * read its not-found error as "free", while other errors travel on to the caller. Lookups that
 * only serve display catch the error and fall back to an id or to nothing, so a missing image or
 * user cannot stop an edit.
 */
#include "internal/infrastructure/useCases/authorUseCases.h"
#include "platform/errors/errors.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;
namespace audit = domain::audit;
namespace user = domain::user;
namespace image = domain::image;
using platform::context::Context;

namespace {

// The image's file name, its id when it has none or cannot be read, empty
// without an image.
std::string avatarLabel(const Context& ctx, image::Repository& images, std::optional<uint32_t> id) {
  if (!id) return "";
  try {
    image::Image img = images.Get(ctx, *id);
    if (!img.Filename.empty()) return img.Filename;
  } catch (const errors::Error&) {
    // A label never fails the edit.
  }
  return std::to_string(*id);
}

// Equal values add nothing, which is what lets authorChanges return an empty list for an edit
// without effect.
void appendChange(std::vector<audit::Change>& out, std::string field, std::string before, std::string after) {
  if (before == after) return;
  audit::Change c;
  c.Field = std::move(field);
  c.Kind = std::string(audit::ChangeText);
  c.Before = std::move(before);
  c.After = std::move(after);
  out.push_back(std::move(c));
}

}  // namespace

audit::Target authorTarget(const author::Author& a) { return audit::NewTarget("author", std::to_string(a.ID), a.Name); }

// The answer holds only for the moment of the look; another request may take the slug before the
// caller writes.
bool isSlugTaken(const Context& ctx, author::Repository& authors, const std::string& slug) {
  try {
    authors.GetBySlug(ctx, slug);
    return true;
  } catch (const errors::Error& e) {
    if (errors::Is(e, author::ErrAuthorNotFound)) return false;
    throw;
  }
}

void ensureUserCanBeLinked(const Context& ctx, user::Repository& users, author::Repository& authors, uint32_t userID) {
  // Called for its error alone: an unknown user ends the check here.
  users.Get(ctx, userID);
  try {
    authors.GetByUserID(ctx, userID);
  } catch (const errors::Error& e) {
    if (errors::Is(e, author::ErrAuthorNotFound)) return;
    throw;
  }
  // Reached only when the lookup above found an author, that is, when the user is already linked.
  throw author::ErrUserHasAuthor;
}

author::Author withUserEmail(const Context& ctx, user::Repository& users, author::Author a) {
  // Cleared first, so that an address already in the copy does not survive a missing link or a
  // failed lookup.
  a.UserEmail.reset();
  if (!a.UserID) return a;
  try {
    a.UserEmail = users.Get(ctx, *a.UserID).Email;
  } catch (const errors::Error&) {
    // An address that cannot be read is left out.
  }
  return a;
}

// Links are joined in their given order, so the same links in another order count as a change.
std::string linksLabel(const std::vector<author::SocialLink>& links) {
  std::string out;
  for (const auto& l : links) {
    if (!out.empty()) out += ", ";
    out += l.Type + ": " + l.URL;
  }
  return out;
}

std::string usernameLabel(const Context& ctx, user::Repository& users, std::optional<uint32_t> userID) {
  if (!userID) return "";
  try {
    return users.Get(ctx, *userID).Username;
  } catch (const errors::Error&) {
    return std::to_string(*userID);
  }
}

std::vector<audit::Change> authorChanges(const Context& ctx, user::Repository& users, image::Repository& images,
                                         const author::Author& before, const author::Author& after) {
  std::vector<audit::Change> out;
  appendChange(out, "name", before.Name, after.Name);
  appendChange(out, "slug", before.Slug, after.Slug);
  appendChange(out, "bio", before.Bio, after.Bio);
  // An absent website and an empty one compare as equal.
  appendChange(out, "website", before.Website.value_or(""), after.Website.value_or(""));
  appendChange(out, "social_links", linksLabel(before.SocialLinks), linksLabel(after.SocialLinks));
  // Compares ids, not labels: two images with the same file name are still a change, and an
  // unchanged avatar costs no lookup.
  if (before.AvatarID != after.AvatarID) {
    out.push_back(audit::Change{"avatar", std::string(audit::ChangeText), avatarLabel(ctx, images, before.AvatarID),
                                avatarLabel(ctx, images, after.AvatarID), std::nullopt});
  }
  if (before.UserID != after.UserID) {
    out.push_back(audit::Change{"user", std::string(audit::ChangeText), usernameLabel(ctx, users, before.UserID),
                                usernameLabel(ctx, users, after.UserID), std::nullopt});
  }
  return out;
}

}  // namespace kestrune::infrastructure::useCases
