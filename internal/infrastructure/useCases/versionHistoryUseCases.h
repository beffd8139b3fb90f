#pragma once
// Reading and restoring the history of one article or entry: its saved
// versions, its successful activity events, and the restore of a saved
// version. A restore never writes the item itself; it sends the saved
// content through the ordinary edit, marked as a restore in the context, so
// every rule of an edit applies and the capture listener saves the result as
// a restore version.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/access/access.h"
#include "internal/domain/article/article.h"
#include "internal/domain/article/repository.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/contenttype/contenttype.h"
#include "internal/domain/entry/entry.h"
#include "internal/domain/history/history.h"
#include "internal/infrastructure/useCases/UpdateArticleUseCase.h"
#include "internal/infrastructure/useCases/entryUseCases.h"
#include "platform/context/context.h"
#include "platform/json/json.h"

namespace kestrune::infrastructure::useCases {

// Whether a caller may see or restore the history of one item: the scope of
// the permission for the item's type must not be "none" (checked before the
// item is read, so such a caller learns nothing of it), the item must exist,
// and the scope must cover the item's creator.
class historyAccess {
 public:
  historyAccess(std::shared_ptr<domain::article::Repository> articles,
                std::shared_ptr<domain::contenttype::Repository> contentTypes,
                std::shared_ptr<domain::entry::Repository> entries)
      : articles_(std::move(articles)), contentTypes_(std::move(contentTypes)), entries_(std::move(entries)) {}

  // MissingPermissionError naming the permission; the item's not-found error.
  void authorize(const platform::context::Context& ctx, std::string_view permission,
                 const domain::history::Subject& subject, const ContentCaller& caller) const;
  uint32_t creatorOf(const platform::context::Context& ctx, const domain::history::Subject& subject) const;

  const std::shared_ptr<domain::contenttype::Repository>& contentTypes() const { return contentTypes_; }
  const std::shared_ptr<domain::entry::Repository>& entries() const { return entries_; }

 private:
  std::shared_ptr<domain::article::Repository> articles_;
  std::shared_ptr<domain::contenttype::Repository> contentTypes_;
  std::shared_ptr<domain::entry::Repository> entries_;
};

struct VersionListPage {
  // Newest first, without their data.
  std::vector<domain::history::Version> Items;
  int64_t Total = 0;
  int Page = 0;
  int Size = 0;
  // "on", "off" or "excluded" for the item's type.
  std::string Recording;
};

class ListVersionsUseCase {
 public:
  ListVersionsUseCase(std::shared_ptr<domain::history::Repository> versions,
                      std::shared_ptr<domain::history::SettingsRepository> settings, historyAccess access)
      : versions_(std::move(versions)), settings_(std::move(settings)), access_(std::move(access)) {}

  // ErrInvalidHistoryPage before any access check.
  VersionListPage List(const platform::context::Context& ctx, const domain::history::Subject& subject,
                       const ContentCaller& caller, int page, int size);
  // ErrVersionNotFound.
  domain::history::Version Get(const platform::context::Context& ctx, const domain::history::Subject& subject,
                               uint32_t number, const ContentCaller& caller);

 private:
  std::shared_ptr<domain::history::Repository> versions_;
  std::shared_ptr<domain::history::SettingsRepository> settings_;
  historyAccess access_;
};

struct ItemHistoryPage {
  // Newest first.
  std::vector<domain::audit::Event> Items;
  int64_t Total = 0;
  int Page = 0;
  int Size = 0;
};

class ListItemHistoryUseCase {
 public:
  ListItemHistoryUseCase(std::shared_ptr<domain::audit::Repository> events, historyAccess access)
      : events_(std::move(events)), access_(std::move(access)) {}

  // The successful events whose target is the item; ErrInvalidHistoryPage
  // before any access check.
  ItemHistoryPage List(const platform::context::Context& ctx, const domain::history::Subject& subject,
                       const ContentCaller& caller, int page, int size);

 private:
  std::shared_ptr<domain::audit::Repository> events_;
  historyAccess access_;
};

// The data an entry restore sends: the current values of the schema's fields,
// each overwritten by the version's value when the version holds it. Fields
// added since the version keep their value; fields removed since stay gone.
platform::json::Object restoredData(const std::vector<domain::contenttype::Field>& fields,
                                    const platform::json::Object& current, const platform::json::Object& version);

// The number a restore saved: after when it grew past before, else 0.
uint32_t savedAs(uint32_t before, uint32_t after);

class RestoreVersionUseCase {
 public:
  RestoreVersionUseCase(std::shared_ptr<domain::history::Repository> versions, historyAccess access,
                        std::shared_ptr<UpdateArticleUseCase> updateArticle,
                        std::shared_ptr<UpdateEntryUseCase> updateEntry,
                        std::shared_ptr<domain::audit::Recorder> recorder)
      : versions_(std::move(versions)),
        access_(std::move(access)),
        updateArticle_(std::move(updateArticle)),
        updateEntry_(std::move(updateEntry)),
        recorder_(std::move(recorder)) {}

  // The article after the edit (body in the given format) and the number of
  // the version the restore saved, 0 when the content was already current.
  std::pair<domain::article::Article, uint32_t> RestoreArticle(const platform::context::Context& ctx, uint32_t id,
                                                               uint32_t number, const ContentCaller& caller,
                                                               const domain::article::BodyFormat& format);
  std::pair<TypedEntry, uint32_t> RestoreEntry(const platform::context::Context& ctx, std::string_view typeKey,
                                               uint32_t id, uint32_t number, const ContentCaller& caller);

 private:
  domain::history::Version authorizedVersion(const platform::context::Context& ctx,
                                             const domain::history::Subject& subject, uint32_t number,
                                             const ContentCaller& caller);
  uint32_t latestNumber(const platform::context::Context& ctx, const domain::history::Subject& subject);
  void recordRestore(const platform::context::Context& ctx, uint32_t restored, uint32_t saved,
                     domain::audit::Event event);

  std::shared_ptr<domain::history::Repository> versions_;
  historyAccess access_;
  std::shared_ptr<UpdateArticleUseCase> updateArticle_;
  std::shared_ptr<UpdateEntryUseCase> updateEntry_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

}  // namespace kestrune::infrastructure::useCases
