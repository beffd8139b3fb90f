#pragma once
// What a person can do with all of their own account at once: delete it
// (the password again and a typed confirmation; the last holder of the
// owner's role, and the last owner-or-administrator, cannot leave this way)
// and download everything the system holds about them as one ZIP archive.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/access/access.h"
#include "internal/domain/apikey/apikey.h"
#include "internal/domain/article/repository.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/author/author.h"
#include "internal/domain/contenttype/contenttype.h"
#include "internal/domain/entry/entry.h"
#include "internal/domain/hash/hash.h"
#include "internal/domain/image/image.h"
#include "internal/domain/mail/mail.h"
#include "internal/domain/role/role.h"
#include "internal/domain/user/user.h"
#include "platform/context/context.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"
#include "platform/zip/zip.h"

namespace kestrune::infrastructure::useCases {

// The data of the "account-deleted" mail.
struct MailAccountDeletedData {
  std::string Host;
  platform::json::Object Object() const { return {{"Host", Host}}; }
};

// The seam to the media subsystem that account deletion needs: where an
// author's avatar is used, and discarding an image's stored and generated
// files. Until it is given, a deleted account's avatar is kept with its
// files, as if something else used it.
class AccountAvatarMedia {
 public:
  virtual ~AccountAvatarMedia() = default;
  // Whether nothing but the author with that id uses the image.
  virtual bool UsedOnlyByAuthor(const platform::context::Context& ctx, uint32_t imageID, uint32_t authorID) = 0;
  virtual void DiscardFiles(const platform::context::Context& ctx, const domain::image::Image& img) = 0;
};

class DeleteOwnAccountUseCase {
 public:
  DeleteOwnAccountUseCase(
      std::shared_ptr<domain::user::Repository> users, std::shared_ptr<domain::role::Repository> roles,
      std::shared_ptr<domain::hash::Hasher> hasher, std::shared_ptr<domain::user::Eraser> eraser,
      std::shared_ptr<domain::access::RevocationStore> sessions, std::shared_ptr<domain::mail::Repository> mail,
      std::shared_ptr<domain::mail::Dispatcher> dispatcher, std::string publicURL,
      std::shared_ptr<domain::audit::Recorder> recorder, std::shared_ptr<domain::author::Repository> authors,
      std::shared_ptr<domain::image::Repository> images, std::shared_ptr<AccountAvatarMedia> avatars)
      : users_(std::move(users)),
        roles_(std::move(roles)),
        hasher_(std::move(hasher)),
        eraser_(std::move(eraser)),
        sessions_(std::move(sessions)),
        mailRepository_(std::move(mail)),
        dispatcher_(std::move(dispatcher)),
        publicURL_(std::move(publicURL)),
        recorder_(std::move(recorder)),
        authors_(std::move(authors)),
        images_(std::move(images)),
        avatars_(std::move(avatars)) {}

  // tokenID empty: no session to revoke. ErrUserNotFound, ErrWrongPassword,
  // LastAdminError, ErrAccountNotDeletable, ErrRoleNotFound, store errors.
  void Delete(const platform::context::Context& ctx, uint32_t userID, std::string_view password,
              std::string_view tokenID, platform::timeutil::Time tokenExpiry);

 private:
  domain::user::Erasure plan(const platform::context::Context& ctx, const domain::user::User& u,
                             std::string_view password, std::optional<domain::image::Image>& avatar);

  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<domain::role::Repository> roles_;
  std::shared_ptr<domain::hash::Hasher> hasher_;
  std::shared_ptr<domain::user::Eraser> eraser_;
  std::shared_ptr<domain::access::RevocationStore> sessions_;
  std::shared_ptr<domain::mail::Repository> mailRepository_;
  std::shared_ptr<domain::mail::Dispatcher> dispatcher_;
  std::string publicURL_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
  std::shared_ptr<domain::author::Repository> authors_;
  std::shared_ptr<domain::image::Repository> images_;
  std::shared_ptr<AccountAvatarMedia> avatars_;
};

// A finished export: its file name and the archive, ready to be streamed.
struct UserDataExport {
  std::string FileName;
  platform::zip::File Archive;
};

// "kestrune-export-<username slug>-<UTC date>.zip".
std::string exportFileName(std::string_view username, platform::timeutil::Time now);

class ExportUserDataUseCase {
 public:
  // At most this many archives are built at once in the whole server.
  static constexpr int kSlots = 2;

  ExportUserDataUseCase(
      std::shared_ptr<domain::user::Repository> users, std::shared_ptr<domain::role::Repository> roles,
      std::shared_ptr<domain::author::Repository> authors, std::shared_ptr<domain::apikey::Repository> keys,
      std::shared_ptr<domain::article::Repository> articles, std::shared_ptr<domain::entry::Repository> entries,
      std::shared_ptr<domain::contenttype::Repository> contentTypes, std::shared_ptr<domain::image::Repository> images,
      std::shared_ptr<domain::audit::Repository> events, std::shared_ptr<domain::audit::Recorder> recorder,
      std::function<platform::timeutil::Time()> now = [] { return platform::timeutil::Now(); })
      : users_(std::move(users)),
        roles_(std::move(roles)),
        authors_(std::move(authors)),
        keys_(std::move(keys)),
        articles_(std::move(articles)),
        entries_(std::move(entries)),
        contentTypes_(std::move(contentTypes)),
        images_(std::move(images)),
        events_(std::move(events)),
        recorder_(std::move(recorder)),
        now_(std::move(now)),
        slots_(std::make_shared<slots>()) {}

  // Waits for a free slot as long as ctx lasts (then throws ctx's error).
  UserDataExport Export(const platform::context::Context& ctx, uint32_t userID);

 private:
  // A counting semaphore whose waiters give up when their context ends.
  struct slots {
    std::mutex mu;
    std::condition_variable cv;
    int free = kSlots;
  };
  UserDataExport build(const platform::context::Context& ctx, uint32_t userID);

  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<domain::role::Repository> roles_;
  std::shared_ptr<domain::author::Repository> authors_;
  std::shared_ptr<domain::apikey::Repository> keys_;
  std::shared_ptr<domain::article::Repository> articles_;
  std::shared_ptr<domain::entry::Repository> entries_;
  std::shared_ptr<domain::contenttype::Repository> contentTypes_;
  std::shared_ptr<domain::image::Repository> images_;
  std::shared_ptr<domain::audit::Repository> events_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
  std::function<platform::timeutil::Time()> now_;
  std::shared_ptr<slots> slots_;
};

}  // namespace kestrune::infrastructure::useCases
