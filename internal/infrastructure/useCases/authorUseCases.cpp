/*
 * Carries out the creation, editing, deletion and listing of authors on top of the repositories.
 * The writes follow one path: prepare an audit event, run checks and the store call inside
 * recordingFailure so that a refusal is logged and thrown on, then record the success outside it.
 * What is loaded before that wrapper fails without an event. Creation, editing and listing by
 * editors return authors through present, which decides whether the linked user's address is
 * shown.
 */
#include "internal/infrastructure/useCases/authorUseCases.h"

#include "internal/infrastructure/useCases/auditFailures.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;
namespace audit = domain::audit;
namespace role = domain::role;
namespace user = domain::user;
using platform::context::Context;

namespace {

// Counted in runes, not bytes: 280 accented letters pass although they take more than 280 bytes,
// and 281 are refused.
constexpr size_t kMaxBioRunes = 280;
constexpr size_t kMaxOwnNameRunes = 100;
constexpr int64_t kOwnSlugAttempts = 50;

// Checks bio and links and gives the website as it is stored.
std::optional<std::string> validateAuthorContent(const std::string& bio, const std::optional<std::string>& website,
                                                 const std::vector<author::SocialLink>& links) {
  if (platform::text::RuneCount(bio) > kMaxBioRunes) throw author::ErrBioTooLong;
  author::ValidateLinks(links);
  return author::NormalizeWebsite(website);
}

audit::Event authorEvent(std::string action, audit::Target target) {
  audit::Event e = audit::NewEvent(std::move(action), audit::CategoryAuthors);
  e.Target = std::move(target);
  return e;
}

// The target of a creation that may fail before the author has an id.
audit::Target requestedAuthor(std::string name) { return audit::NewTarget("author", "", std::move(name)); }

// A scope limited in some way is enough; only having no scope at all hides the addresses.
bool mayViewUsers(const role::GrantSet& grants) { return grants.ScopeFor("users.view") != role::ScopeNone; }

// Without the right to view users the address is cleared, whatever the loaded author carried, and
// no user is looked up.
author::Author present(const Context& ctx, user::Repository& users, const role::GrantSet& grants, author::Author a) {
  if (!mayViewUsers(grants)) {
    a.UserEmail.reset();
    return a;
  }
  return withUserEmail(ctx, users, std::move(a));
}

std::string trimmed(std::string_view s) { return std::string(platform::text::TrimSpace(s)); }

}  // namespace

author::Author CreateAuthorUseCase::Create(const Context& ctx, std::string_view name, std::string_view slug,
                                           std::string_view bio, std::optional<uint32_t> avatarID,
                                           std::optional<std::string> website, std::vector<author::SocialLink> links,
                                           std::optional<uint32_t> userID, const role::GrantSet& grants) {
  author::Author a;
  // Trimmed before the event is prepared, because a failed creation is logged under this name with
  // an empty id.
  a.Name = trimmed(name);
  author::Author stored;
  recordingFailure(ctx, *recorder_, authorEvent("author.create", requestedAuthor(a.Name)), [&] {
    a.Bio = bio;
    a.Website = validateAuthorContent(a.Bio, website, links);
    a.SocialLinks = std::move(links);
    // The image itself is not needed; loading it makes an unknown id fail before anything is
    // stored.
    if (avatarID) images_->Get(ctx, *avatarID);
    a.AvatarID = avatarID;
    if (userID) ensureUserCanBeLinked(ctx, *users_, *authors_, *userID);
    a.UserID = userID;
    a.IsLinked = userID.has_value();
    // A slug made from the name goes through the same two checks as a given one, so a name that
    // yields no valid slug is refused.
    a.Slug = slug.empty() ? author::GenerateSlug(a.Name) : std::string(slug);
    if (!author::IsValidSlug(a.Slug)) throw author::ErrInvalidAuthorSlug;
    if (isSlugTaken(ctx, *authors_, a.Slug)) throw author::ErrAuthorSlugExists;
    stored = authors_->Create(ctx, a);
  });
  // Stays outside the wrapper: inside it, an error from Record would log a failed creation for an
  // author that is already stored. The target now has the stored id.
  recorder_->Record(ctx, authorEvent("author.create", authorTarget(stored)));
  return present(ctx, *users_, grants, std::move(stored));
}

std::pair<author::Author, bool> CreateMyAuthorUseCase::Create(const Context& ctx, uint32_t userID) {
  user::User u = users_->Get(ctx, userID);
  std::string name = trimmed(u.DisplayName);
  if (name.empty()) name = trimmed(u.Username);
  // Shortened before the slug is made, so slug and stored name come from the same text.
  name = platform::text::TruncateRunes(name, kMaxOwnNameRunes);
  const std::string base = author::GenerateSlug(name);
  author::Author stored;
  recordingFailure(ctx, *recorder_, authorEvent("author.create", requestedAuthor(name)), [&] {
    try {
      authors_->GetByUserID(ctx, userID);
      // Thrown inside the try on purpose of sharing its handler, which rethrows it because it is
      // not ErrAuthorNotFound. Only that error, meaning the user has no author yet, lets the work
      // go on.
      throw author::ErrUserHasAuthor;
    } catch (const errors::Error& e) {
      if (!errors::Is(e, author::ErrAuthorNotFound)) throw;
    }
    bool created = false;
    // Tries the candidates 1 to 50 and stops at the first one stored. If candidates 1 and 2 are
    // taken, the third is written and the loop ends with created set.
    for (int64_t n = 1; n <= kOwnSlugAttempts && !created; ++n) {
      std::string candidate = author::SlugWithSuffix(base, n);
      if (isSlugTaken(ctx, *authors_, candidate)) continue;
      author::Author a;
      a.Name = name;
      a.Slug = candidate;
      a.UserID = userID;
      a.IsLinked = true;
      try {
        stored = authors_->Create(ctx, a);
        created = true;
      } catch (const errors::Error& e) {
        // Taken between the look and the write: the next number.
        if (!errors::Is(e, author::ErrAuthorSlugExists)) throw;
      }
    }
    // All 50 candidates were taken, either at the look or at the write.
    if (!created) throw author::ErrAuthorSlugExists;
  });
  recorder_->Record(ctx, authorEvent("author.create", authorTarget(stored)));
  // Worked out before stored is moved into the result.
  bool adjusted = stored.Slug != base;
  return {std::move(stored), adjusted};
}

author::Author UpdateAuthorUseCase::Update(const Context& ctx, uint32_t authorID, const AuthorCaller& caller,
                                           const AuthorPatch& patch) {
  role::Scope scope = caller.Grants.ScopeFor("authors.edit");
  // Thrown before the author is loaded, so a caller without any edit scope learns nothing about
  // whether the id exists and leaves no event.
  if (scope == role::ScopeNone) throw errors::Make<role::MissingPermissionError>("authors.edit");
  const author::Author loaded = authors_->Get(ctx, authorID);
  const audit::Event event = authorEvent("author.edit", authorTarget(loaded));

  author::Author next = loaded;
  recordingFailure(ctx, *recorder_, event, [&] {
    // An author without a linked user is passed with owner 0. The second half refuses a caller
    // with a narrower scope as soon as the user member was sent, even if its value would change
    // nothing.
    if (!caller.Grants.Permits("authors.edit", "", caller.UserID, loaded.UserID.value_or(0)) ||
        (patch.UserSet && scope != role::ScopeAll)) {
      throw author::ErrOnlyOwnerOrAdmin;
    }
    if (patch.Name) next.Name = trimmed(*patch.Name);
    if (patch.Bio) next.Bio = *patch.Bio;
    if (patch.WebsiteSet) next.Website = patch.Website;
    if (patch.SocialLinks) next.SocialLinks = *patch.SocialLinks;
    // Checks the merged result, not just the members sent, so an edit of the name alone also
    // validates the bio and links already stored.
    next.Website = validateAuthorContent(next.Bio, next.Website, next.SocialLinks);
    // Sending the current slug back must skip the check, because isSlugTaken would find this very
    // author and refuse the edit.
    if (patch.Slug && *patch.Slug != loaded.Slug) {
      if (!author::IsValidSlug(*patch.Slug)) throw author::ErrInvalidAuthorSlug;
      if (isSlugTaken(ctx, *authors_, *patch.Slug)) throw author::ErrAuthorSlugExists;
      next.Slug = *patch.Slug;
    }
    if (patch.AvatarSet) {
      if (patch.AvatarID) images_->Get(ctx, *patch.AvatarID);
      next.AvatarID = patch.AvatarID;
    }
    if (patch.UserSet) {
      // A linked author cannot be moved to another user in one edit. With user 7 linked, sending
      // none unlinks, sending 7 changes nothing and sending 8 throws ErrAuthorLinked; the link has
      // to be removed by an earlier edit first.
      if (!patch.UserID) {
        next.UserID.reset();
      } else if (!loaded.UserID) {
        ensureUserCanBeLinked(ctx, *users_, *authors_, *patch.UserID);
        next.UserID = patch.UserID;
      } else if (*loaded.UserID != *patch.UserID) {
        throw author::ErrAuthorLinked;
      }
      next.IsLinked = next.UserID.has_value();
    }
  });

  // This comparison also decides whether anything is written. A new member of the patch must be
  // added to authorChanges as well, or an edit of that member alone would return the loaded author
  // unsaved.
  std::vector<audit::Change> changes = authorChanges(ctx, *users_, *images_, loaded, next);
  if (changes.empty()) return present(ctx, *users_, caller.Grants, loaded);
  author::Author written;
  recordingFailure(ctx, *recorder_, event, [&] { written = authors_->Update(ctx, next); });
  // Built again from the written author, so a rename is logged under the new name, while a failed
  // edit keeps the old one.
  audit::Event done = authorEvent("author.edit", authorTarget(written));
  done.Changes = std::move(changes);
  recorder_->Record(ctx, std::move(done));
  return present(ctx, *users_, caller.Grants, std::move(written));
}

void DeleteAuthorUseCase::Delete(const Context& ctx, uint32_t authorID, const Reassignment& reassignment) {
  const author::Author a = authors_->Get(ctx, authorID);
  const audit::Event event = authorEvent("author.delete", authorTarget(a));
  recordingFailure(ctx, *recorder_, event, [&] {
    // The order of the branches matters. "None" is taken first, even for an author without
    // articles; a count of 0 then accepts every other kind, including an invalid one, so the
    // refusals below concern credited authors only.
    if (reassignment.kind == Reassignment::Kind::None) {
      authors_->DeleteUncrediting(ctx, a.ID);
    } else if (a.ArticleCount == 0) {
      authors_->DeleteMovingCredits(ctx, a.ID, std::nullopt);
    } else if (reassignment.kind == Reassignment::Kind::Absent) {
      throw author::ErrAuthorStillCredited;
    } else if (reassignment.kind == Reassignment::Kind::Author && reassignment.AuthorID != 0 &&
               reassignment.AuthorID != a.ID) {
      // Makes an unknown destination fail before credits are moved.
      authors_->Get(ctx, reassignment.AuthorID);
      authors_->DeleteMovingCredits(ctx, a.ID, reassignment.AuthorID);
    } else {
      // Left for an invalid kind, a destination of 0 and the author itself as destination.
      throw author::ErrInvalidAuthorReassignDestination;
    }
  });
  recorder_->Record(ctx, event);
}

AuthorPage ListAuthorsUseCase::List(const Context& ctx, std::string_view q, int64_t page, int64_t size,
                                    const role::GrantSet& grants) {
  author::Page found = authors_->List(ctx, author::ListQuery{std::string(q), page, size});
  AuthorPage out;
  out.Total = found.Total;
  out.Page = page;
  out.Size = size;
  out.Items.reserve(found.Items.size());
  // For callers who may view users, each linked author on the page costs one user lookup.
  for (auto& a : found.Items) out.Items.push_back(present(ctx, *users_, grants, std::move(a)));
  return out;
}

std::optional<author::Author> GetMyAuthorUseCase::Get(const Context& ctx, uint32_t userID) {
  try {
    return authors_->GetByUserID(ctx, userID);
  } catch (const errors::Error& e) {
    // Having no author is an ordinary answer here; other store errors still reach the caller.
    if (errors::Is(e, author::ErrAuthorNotFound)) return std::nullopt;
    throw;
  }
}

}  // namespace kestrune::infrastructure::useCases
