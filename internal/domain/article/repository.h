#pragma once
// The interfaces through which the use cases reach stored article versions.
// One store implements all of them but BodyRenderer; each use case receives
// it under the narrowest interface it needs.
//
// Conventions: a version that does not exist gives ErrArticleNotFound; a
// guarded write whose guard no longer holds changes nothing and answers false
// (compare and set); lists come in ascending id order unless said otherwise,
// with each version's credits filled in; times are UTC; every change of a
// version's content also marks its SEO summary stale.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/article/article.h"
#include "platform/context/context.h"

namespace kestrune::domain::article {

class SlugChecker {
 public:
  virtual ~SlugChecker() = default;
  // Whether another version of that site and language than ignoreID uses the slug.
  virtual bool SlugTaken(const platform::context::Context& ctx, uint32_t siteID, const std::string& lang,
                         const std::string& slug, uint32_t ignoreID) = 0;
};

// The writes behind scheduling on request.
class ScheduleStore {
 public:
  virtual ~ScheduleStore() = default;
  // Removes the schedule only if the stored one still equals expected.
  virtual bool ClearScheduleIf(const platform::context::Context& ctx, uint32_t id, const Schedule& expected) = 0;
  // Versions with a pending schedule set through one of those keys, by
  // publication time then id.
  virtual std::vector<Article> FindPendingSchedulesByAPIKeys(const platform::context::Context& ctx,
                                                             const std::vector<uint32_t>& apiKeyIDs) = 0;
  // Publishes an offline version now if its stored schedule still equals the
  // expected failed one, clearing the schedule; false when expected is not a
  // failed schedule.
  virtual bool PublishFailedIf(const platform::context::Context& ctx, uint32_t id, const Schedule& expected,
                               Time now) = 0;
  // Replaces the schedule of an offline, not yet run version only if its
  // stored publication time equals expectedPublishAt (absent: only if it has
  // no schedule).
  virtual bool SwapSchedule(const platform::context::Context& ctx, uint32_t id, std::optional<Time> expectedPublishAt,
                            const Schedule& next) = 0;
};

// The queue the publishing scheduler works through.
class ScheduleQueue : public virtual SlugChecker {
 public:
  // Records the failure on a due pending schedule whose publication time is
  // still publishAt.
  virtual bool FailDue(const platform::context::Context& ctx, uint32_t id, Time publishAt,
                       const ScheduleFailure& failure) = 0;
  // Offline versions with a pending schedule due at or before now and after
  // the cursor, by publication time then id, at most limit.
  virtual std::vector<Article> FindDueSchedules(const platform::context::Context& ctx, const DueCursor& after, Time now,
                                                int64_t limit) = 0;
  // Publishes a due pending schedule whose publication time is still
  // publishAt: online, first publication time kept or set to now, RanAt and
  // UpdatedAt now.
  virtual bool PublishDue(const platform::context::Context& ctx, uint32_t id, Time publishAt, Time now) = 0;
};

// The stored SEO summaries.
class SEOIndex {
 public:
  virtual ~SEOIndex() = default;
  // Marks the summary of every version of the site stale.
  virtual void MarkSiteSEOStale(const platform::context::Context& ctx, uint32_t siteID) = 0;
  // Versions with a stale summary and an id above afterID, in id order, at
  // most limit.
  virtual std::vector<Article> StaleSEO(const platform::context::Context& ctx, uint32_t afterID, int64_t limit) = 0;
  // Stores each summary only where the version's SEOVersion still equals the
  // record's Version.
  virtual void StoreSEO(const platform::context::Context& ctx, const std::vector<SEORecord>& records) = 0;
};

class Repository : public virtual ScheduleStore, public virtual ScheduleQueue {
 public:
  // Gives every version of the site without a language (deleted ones too)
  // the tag and marks their SEO stale; answers how many changed.
  virtual int64_t AssignUnassignedLanguage(const platform::context::Context& ctx, uint32_t siteID,
                                           const std::string& lang) = 0;
  // In one transaction removes the image from every cover and social image
  // reference; answers which versions pointed at it.
  virtual ImageReferences ClearImage(const platform::context::Context& ctx, uint32_t imageID) = 0;
  // Counts of all versions by state; with onlineOnly only the online ones.
  virtual Counts CountByVisibility(const platform::context::Context& ctx, bool onlineOnly) = 0;
  // Versions matching the filters whose SEO status is "suggestions".
  virtual int64_t CountSuggestions(const platform::context::Context& ctx, const Filters& filters) = 0;
  // Counts by state of the versions matching the filters' language,
  // visibility and online flag.
  virtual Counts CountVersions(const platform::context::Context& ctx, const Filters& filters) = 0;
  // Counts by state of the online versions and the offline ones the user created.
  virtual Counts CountVisibleTo(const platform::context::Context& ctx, uint32_t userID) = 0;
  // What CountByVisibility (IsOnline set: online only) or CountVisibleTo
  // (VisibleTo set) gives, with Suggestions as CountSuggestions gives it for
  // the same visibility: the online count and the suggestions come from one
  // walk of the versions instead of two.
  virtual Counts CountWithSuggestions(const platform::context::Context& ctx, const Filters& visibility) = 0;
  // Stores the Opened form of a new version with its credits.
  virtual Article Create(const platform::context::Context& ctx, const Article& article) = 0;
  // Deletes one version under the lock of its site: schedule cleared, slug
  // "#deleted-<id>", soft-deleted, credits removed; an emptied story is closed.
  virtual void Delete(const platform::context::Context& ctx, uint32_t id) = 0;
  // Deletes every version of the story as Delete does, then the story;
  // ErrArticleNotFound when it has no versions.
  virtual void DeleteStory(const platform::context::Context& ctx, uint32_t storyID) = 0;
  // Versions whose body contains the text literally.
  virtual std::vector<Article> FindByBodyContaining(const platform::context::Context& ctx, const std::string& text) = 0;
  // Every version matching the filters, unpaged.
  virtual std::vector<Article> FindByFilters(const platform::context::Context& ctx, const Filters& filters) = 0;
  // Versions using the image as cover or social image.
  virtual std::vector<Article> FindByImage(const platform::context::Context& ctx, uint32_t imageID) = 0;
  // One page of the versions matching the filters, with the total.
  virtual PageResult FindPage(const platform::context::Context& ctx, const Filters& filters) = 0;
  virtual Article Get(const platform::context::Context& ctx, uint32_t id) = 0;
  virtual std::vector<Article> GetAll(const platform::context::Context& ctx) = 0;
  // The version with that address.
  virtual Article GetByLangSlug(const platform::context::Context& ctx, uint32_t siteID, const std::string& lang,
                                const std::string& slug) = 0;
  // A version with exactly that title.
  virtual Article GetByName(const platform::context::Context& ctx, const std::string& title) = 0;
  virtual std::vector<Article> ListByStory(const platform::context::Context& ctx, uint32_t storyID) = 0;
  // Versions the user created; with an author id also the online versions
  // crediting that author.
  virtual std::vector<Article> ListForAccount(const platform::context::Context& ctx, uint32_t userID,
                                              std::optional<uint32_t> authorID) = 0;
  // Moves the versions to the site in one transaction, raising each one's
  // EditRevision and marking SEO stale.
  virtual void MoveToSite(const platform::context::Context& ctx, const std::vector<uint32_t>& ids, uint32_t siteID) = 0;
  // Replaces any of the old images by the new one in cover and social
  // references; answers the changed versions.
  virtual std::vector<uint32_t> RepointImage(const platform::context::Context& ctx,
                                             const std::vector<uint32_t>& oldImageIDs, uint32_t newImageID) = 0;
  // Puts the image back into those of the listed cover and social
  // references that are empty now (one another change filled keeps its
  // image); answers the references restored.
  virtual ImageReferences RestoreImage(const platform::context::Context& ctx, const ImageReferences& refs,
                                       uint32_t imageID) = 0;
  // Applies the partial update in a transaction: RevisionConflictError when
  // IfRevision differs; revisions raised by ImpactOf and Revised.
  virtual Article Update(const platform::context::Context& ctx, uint32_t id, const article::Update& update) = 0;
  // Replaces only the body and marks SEO stale.
  virtual Article UpdateBody(const platform::context::Context& ctx, uint32_t id, const std::string& body) = 0;
  // Publishes or unpublishes; on publishing the first publication time is
  // kept or set to at.
  virtual Article UpdateIsOnline(const platform::context::Context& ctx, uint32_t id, bool online, Time at) = 0;
};

// A stamp of the stored data, where the store can tell one cheaply.
struct DataStamp {
  // Equal values had no commit of any writer between them.
  uint64_t Value = 0;
  // The data changed just before: what is built on it now would most
  // likely be out of date before anyone asks for it again.
  bool Moved = false;
};

// Repository with the story lists and the SEO index.
class ListingRepository : public virtual Repository, public virtual SEOIndex {
 public:
  // Nothing where the store cannot tell one without asking a server.
  virtual std::optional<DataStamp> Stamp(const platform::context::Context& ctx) = 0;
  // The stamp of the last change known to touch one of tables, the tables
  // an answer was read from (as the store tallies them): the answer, read
  // after a Stamp that gave s, still holds while this is at most s.
  virtual uint64_t LastChange(uint64_t tables) = 0;
  // Counts of stories by state for the story list.
  virtual StoryCounts CountStories(const platform::context::Context& ctx, const StoryFilters& filters) = 0;
  // Stories holding a version whose SEO status is "suggestions".
  virtual int64_t CountSuggestedStories(const platform::context::Context& ctx, const StoryFilters& filters) = 0;
  // One page of story references with the total.
  virtual StoryPage FindStoryPage(const platform::context::Context& ctx, const StoryFilters& filters) = 0;
  // Ids of readable versions (of the filters' site) whose title contains the
  // search text, both folded for accents and case.
  virtual std::vector<uint32_t> FindTitleMatches(const platform::context::Context& ctx, const std::string& q,
                                                 const StoryFilters& filters) = 0;
  // The versions of those stories that the filters let the caller see.
  virtual std::vector<Article> ListByStories(const platform::context::Context& ctx,
                                             const std::vector<uint32_t>& storyIDs, const StoryFilters& filters) = 0;
  // The versions with those ids.
  virtual std::vector<Article> ListVersions(const platform::context::Context& ctx,
                                            const std::vector<uint32_t>& ids) = 0;
};

// Gives a stored body in an output format: "html" unchanged, "markdown" and
// "json" converted; ErrUnsupportedBodyFormat for any other format.
class BodyRenderer {
 public:
  virtual ~BodyRenderer() = default;
  virtual std::string Render(const std::string& body, const BodyFormat& format) = 0;
};

}  // namespace kestrune::domain::article
