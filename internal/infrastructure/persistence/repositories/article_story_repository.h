#pragma once
// The story listings of the article store. A story is the group of article
// rows sharing one story_id (one live row per language); the listings count
// and page stories, each shown through one representative version, or, when
// the filters ask for one language, single versions in that language.
//
// Everything is assembled from the condition builders below: pure functions
// that turn the story filters into SQL boolean fragments with the values of
// their placeholders. The queries run each statement on its own on the
// handle given, outside any transaction.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/article/article.h"
#include "internal/domain/article/repository.h"
#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace sql = platform::sql;

// SQL boolean fragments and the values of their "?" placeholders, built side
// by side so that two lists concatenated stay in step. Whoever uses them
// joins the fragments with " AND ", without parentheses around the whole.
struct conditionList {
  std::vector<std::string> fragments;
  std::vector<sql::Value> args;

  void add(std::string fragment, std::vector<sql::Value> values = {});
  void append(const conditionList& other);
  bool empty() const { return fragments.empty(); }
  std::string joined() const;
};

// What the caller may read of the version under alias: not deleted; online
// only (OnlyOnline); online or created by the user (VisibleTo).
conditionList readableCondition(std::string_view alias, const domain::article::StoryFilters& filters);
// The status, SEO status, author and version-id filters on alias.
conditionList versionFilterCondition(std::string_view alias, const domain::article::StoryFilters& filters);
// alias.id within ids, in chunks of 500; "1 = 0" for an empty list.
conditionList titleMatchCondition(std::string_view alias, const std::vector<uint32_t>& ids);
// The story of q has no readable version in the language the expression
// names (the expression's arguments follow the readable ones).
conditionList lacksReadableVersionIn(std::string_view languageExpression, const std::vector<sql::Value>& languageArgs,
                                     const domain::article::StoryFilters& filters);
// The story of q has a readable version with a language.
conditionList holdsReadableLanguage(const domain::article::StoryFilters& filters);
// The story of q lacks a language its site has enabled (Lang, or any).
conditionList missingCondition(const domain::article::StoryFilters& filters);
// Every condition a version q meets to qualify for the listing.
conditionList qualifyingVersions(const domain::article::StoryFilters& filters);

// A statement text and its arguments.
struct boundStatement {
  std::string text;
  std::vector<sql::Value> args;
};

// The ordered unit rows (story_id, article_id) for the filters: one row per
// story naming its representative version, or, per language, one row per
// qualifying version.
boundStatement storyRowsQuery(const domain::article::StoryFilters& filters);

// The story queries of the article store.
domain::article::StoryPage findStoryPage(const sql::DB& db, const domain::article::StoryFilters& filters);
domain::article::StoryCounts countStories(const sql::DB& db, const domain::article::StoryFilters& filters);
int64_t countSuggestedStories(const sql::DB& db, const domain::article::StoryFilters& filters);
std::vector<uint32_t> findTitleMatches(const sql::DB& db, std::string_view q,
                                       const domain::article::StoryFilters& filters);
std::vector<domain::article::Article> listVersions(const sql::DB& db, const std::vector<uint32_t>& ids);
std::vector<domain::article::Article> listByStories(const sql::DB& db, const std::vector<uint32_t>& storyIDs,
                                                    const domain::article::StoryFilters& filters);

// The article store with the story listings: the one article object, handed
// out as ListingRepository and under every narrower article interface.
class ArticleListingRepository final : public ArticleRepository, public virtual domain::article::ListingRepository {
 public:
  explicit ArticleListingRepository(sql::DB db) : ArticleRepository(std::move(db)) {}

  std::optional<domain::article::DataStamp> Stamp(const platform::context::Context& ctx) override;
  uint64_t LastChange(uint64_t tables) override;

  domain::article::StoryCounts CountStories(const platform::context::Context& ctx,
                                            const domain::article::StoryFilters& filters) override;
  int64_t CountSuggestedStories(const platform::context::Context& ctx,
                                const domain::article::StoryFilters& filters) override;
  domain::article::StoryPage FindStoryPage(const platform::context::Context& ctx,
                                           const domain::article::StoryFilters& filters) override;
  std::vector<uint32_t> FindTitleMatches(const platform::context::Context& ctx, const std::string& q,
                                         const domain::article::StoryFilters& filters) override;
  std::vector<domain::article::Article> ListByStories(const platform::context::Context& ctx,
                                                      const std::vector<uint32_t>& storyIDs,
                                                      const domain::article::StoryFilters& filters) override;
  std::vector<domain::article::Article> ListVersions(const platform::context::Context& ctx,
                                                     const std::vector<uint32_t>& ids) override;
};

std::unique_ptr<ArticleListingRepository> NewArticleListingRepository(const sql::DB& db);

}  // namespace kestrune::infrastructure::persistence::repositories
