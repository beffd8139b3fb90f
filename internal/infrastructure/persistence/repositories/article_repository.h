#pragma once
// The store of article versions (rows of articles), their stories and their
// credits: reading and listing, creating, the revision-checked update, the
// schedule queue, deletion and retirement, moves, image references and the
// stored SEO summaries. One object serves every article interface of the
// domain; bound to a transaction's handle it serves the transaction bundle.
//
// The story listings of ListingRepository are added beside this file by the
// story listing store.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/article/article.h"
#include "internal/domain/article/repository.h"
#include "internal/infrastructure/persistence/repositories/conventions.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace article = domain::article;
namespace context = platform::context;

class ArticleRepository : public virtual article::Repository, public virtual article::SEOIndex {
 public:
  explicit ArticleRepository(platform::sql::DB db) : db_(std::move(db)) {}

  const platform::sql::DB& db() const { return db_; }

  // Reading, filtering, sorting, paging and title search.
  article::PageResult FindPage(const context::Context& ctx, const article::Filters& filters) override;
  std::vector<article::Article> FindByFilters(const context::Context& ctx, const article::Filters& filters) override;
  article::Counts CountByVisibility(const context::Context& ctx, bool onlineOnly) override;
  article::Counts CountWithSuggestions(const context::Context& ctx, const article::Filters& visibility) override;
  article::Counts CountVisibleTo(const context::Context& ctx, uint32_t userID) override;
  article::Counts CountVersions(const context::Context& ctx, const article::Filters& filters) override;
  int64_t CountSuggestions(const context::Context& ctx, const article::Filters& filters) override;
  article::Article Get(const context::Context& ctx, uint32_t id) override;
  article::Article GetByName(const context::Context& ctx, const std::string& title) override;
  article::Article GetByLangSlug(const context::Context& ctx, uint32_t siteID, const std::string& lang,
                                 const std::string& slug) override;
  std::vector<article::Article> GetAll(const context::Context& ctx) override;

  // Creating, slug checks and column updates.
  article::Article Create(const context::Context& ctx, const article::Article& version) override;
  bool SlugTaken(const context::Context& ctx, uint32_t siteID, const std::string& lang, const std::string& slug,
                 uint32_t ignoreID) override;
  article::Article UpdateBody(const context::Context& ctx, uint32_t id, const std::string& body) override;

  // The revision-checked update.
  article::Article Update(const context::Context& ctx, uint32_t id, const article::Update& change) override;

  // The schedule queue and the online switch.
  bool SwapSchedule(const context::Context& ctx, uint32_t id, std::optional<article::Time> expectedPublishAt,
                    const article::Schedule& next) override;
  bool ClearScheduleIf(const context::Context& ctx, uint32_t id, const article::Schedule& seen) override;
  bool PublishFailedIf(const context::Context& ctx, uint32_t id, const article::Schedule& seen,
                       article::Time now) override;
  std::vector<article::Article> FindDueSchedules(const context::Context& ctx, const article::DueCursor& after,
                                                 article::Time now, int64_t limit) override;
  bool PublishDue(const context::Context& ctx, uint32_t id, article::Time publishAt, article::Time now) override;
  bool FailDue(const context::Context& ctx, uint32_t id, article::Time publishAt,
               const article::ScheduleFailure& failure) override;
  std::vector<article::Article> FindPendingSchedulesByAPIKeys(const context::Context& ctx,
                                                              const std::vector<uint32_t>& apiKeyIDs) override;
  article::Article UpdateIsOnline(const context::Context& ctx, uint32_t id, bool online, article::Time at) override;
  // Unconditional writes of the schedule columns, then the version re-read.
  article::Article SetSchedule(const context::Context& ctx, uint32_t id, const article::Schedule& schedule);
  article::Article ClearSchedule(const context::Context& ctx, uint32_t id);

  // Deletion, retirement, moves and image references.
  void Delete(const context::Context& ctx, uint32_t id) override;
  void DeleteStory(const context::Context& ctx, uint32_t storyID) override;
  std::vector<article::Article> ListByStory(const context::Context& ctx, uint32_t storyID) override;
  void MoveToSite(const context::Context& ctx, const std::vector<uint32_t>& ids, uint32_t siteID) override;
  std::vector<article::Article> FindByBodyContaining(const context::Context& ctx, const std::string& text) override;
  std::vector<article::Article> FindByImage(const context::Context& ctx, uint32_t imageID) override;
  article::ImageReferences ClearImage(const context::Context& ctx, uint32_t imageID) override;
  article::ImageReferences RestoreImage(const context::Context& ctx, const article::ImageReferences& refs,
                                        uint32_t imageID) override;
  std::vector<uint32_t> RepointImage(const context::Context& ctx, const std::vector<uint32_t>& oldImageIDs,
                                     uint32_t newImageID) override;
  int64_t AssignUnassignedLanguage(const context::Context& ctx, uint32_t siteID, const std::string& lang) override;
  std::vector<article::Article> ListForAccount(const context::Context& ctx, uint32_t userID,
                                               std::optional<uint32_t> authorID) override;

  // The stored SEO summaries.
  std::vector<article::Article> StaleSEO(const context::Context& ctx, uint32_t afterID, int64_t limit) override;
  void StoreSEO(const context::Context& ctx, const std::vector<article::SEORecord>& records) override;
  void MarkSiteSEOStale(const context::Context& ctx, uint32_t siteID) override;

 private:
  // Each runs on the handle given: the store's own, bound to the caller's
  // context.
  article::Article updateOnce(const platform::sql::DB& db, uint32_t id, const article::Update& change);
  article::Article updateAt(const platform::sql::DB& db, uint32_t id, uint32_t expectedSiteID,
                            const article::Update& change);
  article::Article updateColumnsAt(const platform::sql::DB& db, uint32_t id, const std::vector<Assignment>& sets,
                                   article::Time at);
  article::Article writeSchedule(const platform::sql::DB& db, uint32_t id,
                                 const std::optional<article::Schedule>& schedule);

  platform::sql::DB db_;
};

std::unique_ptr<ArticleRepository> NewArticleRepository(const platform::sql::DB& db);

}  // namespace kestrune::infrastructure::persistence::repositories
