#pragma once
// Authors, the public bylines of articles. Editors create, edit, list and
// delete them; every verified user may create the author of their own
// account; the account description asks for the author linked to a user.
// Creates, edits that change something and deletes record "authors" events;
// refusals after the author was loaded are recorded as failed events.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "internal/domain/author/author.h"
#include "internal/domain/image/image.h"
#include "internal/domain/role/role.h"
#include "internal/domain/user/user.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

namespace author = domain::author;

// The small shared steps of the author use cases.
domain::audit::Target authorTarget(const author::Author& a);
// ErrAuthorNotFound means free; other store errors are thrown.
bool isSlugTaken(const platform::context::Context& ctx, author::Repository& authors, const std::string& slug);
// ErrUserNotFound, ErrUserHasAuthor.
void ensureUserCanBeLinked(const platform::context::Context& ctx, domain::user::Repository& users,
                           author::Repository& authors, uint32_t userID);
// The linked user's address, or none when there is no linked user that loads.
author::Author withUserEmail(const platform::context::Context& ctx, domain::user::Repository& users, author::Author a);
std::string linksLabel(const std::vector<author::SocialLink>& links);
std::string usernameLabel(const platform::context::Context& ctx, domain::user::Repository& users,
                          std::optional<uint32_t> userID);
std::vector<domain::audit::Change> authorChanges(const platform::context::Context& ctx, domain::user::Repository& users,
                                                 domain::image::Repository& images, const author::Author& before,
                                                 const author::Author& after);

class CreateAuthorUseCase {
 public:
  CreateAuthorUseCase(std::shared_ptr<author::Repository> authors, std::shared_ptr<domain::user::Repository> users,
                      std::shared_ptr<domain::image::Repository> images,
                      std::shared_ptr<domain::audit::Recorder> recorder)
      : authors_(std::move(authors)),
        users_(std::move(users)),
        images_(std::move(images)),
        recorder_(std::move(recorder)) {}

  // An empty slug is made from the name (and not varied when taken).
  author::Author Create(const platform::context::Context& ctx, std::string_view name, std::string_view slug,
                        std::string_view bio, std::optional<uint32_t> avatarID, std::optional<std::string> website,
                        std::vector<author::SocialLink> links, std::optional<uint32_t> userID,
                        const domain::role::GrantSet& grants);

 private:
  std::shared_ptr<author::Repository> authors_;
  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<domain::image::Repository> images_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

class CreateMyAuthorUseCase {
 public:
  CreateMyAuthorUseCase(std::shared_ptr<author::Repository> authors, std::shared_ptr<domain::user::Repository> users,
                        std::shared_ptr<domain::audit::Recorder> recorder)
      : authors_(std::move(authors)), users_(std::move(users)), recorder_(std::move(recorder)) {}

  // The author named after the user, under the first free slug of the name
  // and its numbered forms up to 50; second: whether that slug is not the
  // plain one.
  std::pair<author::Author, bool> Create(const platform::context::Context& ctx, uint32_t userID);

 private:
  std::shared_ptr<author::Repository> authors_;
  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

struct AuthorCaller {
  uint32_t UserID = 0;
  domain::role::GrantSet Grants;
};

// Absent members leave the value as it is; the Set flags say whether a
// clearable member was sent, its value being none for a sent null.
struct AuthorPatch {
  std::optional<std::string> Name;
  std::optional<std::string> Slug;
  std::optional<std::string> Bio;
  bool AvatarSet = false;
  std::optional<uint32_t> AvatarID;
  bool WebsiteSet = false;
  std::optional<std::string> Website;
  std::optional<std::vector<author::SocialLink>> SocialLinks;
  bool UserSet = false;
  std::optional<uint32_t> UserID;
};

class UpdateAuthorUseCase {
 public:
  UpdateAuthorUseCase(std::shared_ptr<author::Repository> authors, std::shared_ptr<domain::user::Repository> users,
                      std::shared_ptr<domain::image::Repository> images,
                      std::shared_ptr<domain::audit::Recorder> recorder)
      : authors_(std::move(authors)),
        users_(std::move(users)),
        images_(std::move(images)),
        recorder_(std::move(recorder)) {}

  // Scope "own" of authors.edit reaches only the author linked to the
  // caller, and only "all" may link or unlink a user (ErrOnlyOwnerOrAdmin).
  author::Author Update(const platform::context::Context& ctx, uint32_t authorID, const AuthorCaller& caller,
                        const AuthorPatch& patch);

 private:
  std::shared_ptr<author::Repository> authors_;
  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<domain::image::Repository> images_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

// What happens to the credits of a deleted author.
struct Reassignment {
  enum class Kind { Absent, None, Author, Invalid };
  Kind kind = Kind::Absent;
  uint32_t AuthorID = 0;  // for Kind::Author
};

class DeleteAuthorUseCase {
 public:
  DeleteAuthorUseCase(std::shared_ptr<author::Repository> authors, std::shared_ptr<domain::audit::Recorder> recorder)
      : authors_(std::move(authors)), recorder_(std::move(recorder)) {}

  // An uncredited author goes whatever the reassignment says; a credited one
  // needs "none" (the credits go) or another existing author (they move).
  void Delete(const platform::context::Context& ctx, uint32_t authorID, const Reassignment& reassignment);

 private:
  std::shared_ptr<author::Repository> authors_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

struct AuthorPage {
  std::vector<author::Author> Items;
  int64_t Total = 0;
  int64_t Page = 0;
  int64_t Size = 0;
};

class ListAuthorsUseCase {
 public:
  ListAuthorsUseCase(std::shared_ptr<author::Repository> authors, std::shared_ptr<domain::user::Repository> users)
      : authors_(std::move(authors)), users_(std::move(users)) {}

  // Newest first; e-mail addresses only for callers who may view users.
  AuthorPage List(const platform::context::Context& ctx, std::string_view q, int64_t page, int64_t size,
                  const domain::role::GrantSet& grants);

 private:
  std::shared_ptr<author::Repository> authors_;
  std::shared_ptr<domain::user::Repository> users_;
};

class GetMyAuthorUseCase {
 public:
  explicit GetMyAuthorUseCase(std::shared_ptr<author::Repository> authors) : authors_(std::move(authors)) {}

  // None when no author is linked to the user.
  std::optional<author::Author> Get(const platform::context::Context& ctx, uint32_t userID);

 private:
  std::shared_ptr<author::Repository> authors_;
};

}  // namespace kestrune::infrastructure::useCases
