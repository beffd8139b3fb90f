#pragma once
// Articles: one language version of a story, the partial update that edits
// it, list filters, its publication schedule and its SEO summary. A story is
// the group of language versions of one article; all versions of a story
// share the StoryID, and within one site and one language a slug is unique.
//
// Two counters describe the history of a version: EditRevision counts every
// saved edit and is what a client quotes back to detect a concurrent edit;
// ContentRevision counts only edits of the translatable text. A translation
// remembers the ContentRevision of its source when it was copied
// (SourceRevision), which tells when it has fallen behind its source.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/author/author.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::domain::article {

using platform::timeutil::Duration;
using platform::timeutil::Time;

// A field of a partial update that may also be cleared: Set false leaves the
// stored value unchanged; Set true with no Value clears it; otherwise Value
// replaces it.
template <typename T>
struct Nullable {
  bool Set = false;
  std::optional<T> Value;

  static Nullable Absent() { return {}; }
  static Nullable Null() { return {true, std::nullopt}; }
  static Nullable Of(T v) { return {true, std::move(v)}; }

  friend bool operator==(const Nullable&, const Nullable&) = default;
};

// The stored SEO status of a version. The SEO check writes "hidden",
// "suggestions" or "ready"; the empty status means stale (not yet computed
// for the current content).
struct SEOSummary {
  std::string Status;
  int64_t Suggestions = 0;

  bool Stale() const { return Status.empty(); }
  friend bool operator==(const SEOSummary&, const SEOSummary&) = default;
};

inline constexpr std::string_view kSEOStatusHidden = "hidden";
inline constexpr std::string_view kSEOStatusSuggestions = "suggestions";
inline constexpr std::string_view kSEOStatusReady = "ready";

// A computed summary to store, valid only while the version's SEOVersion
// still equals Version.
struct SEORecord {
  uint32_t ArticleID = 0;
  uint32_t Version = 0;
  SEOSummary Summary;
  friend bool operator==(const SEORecord&, const SEORecord&) = default;
};

struct ScheduleActor {
  uint32_t ID = 0;  // user id
  std::string Name;
  friend bool operator==(const ScheduleActor&, const ScheduleActor&) = default;
};

// Why and when the publishing scheduler gave up.
struct ScheduleFailure {
  std::string Reason;
  Time FailedAt;
  friend bool operator==(const ScheduleFailure&, const ScheduleFailure&) = default;
};

// The reasons the publishing scheduler records.
inline constexpr std::string_view kFailureMissed = "missed";
inline constexpr std::string_view kFailureLanguageDisabled = "language_disabled";
inline constexpr std::string_view kFailureSlugTaken = "slug_taken";
inline constexpr std::string_view kFailureSchedulerPermissionLost = "scheduler_permission_lost";
inline constexpr std::string_view kFailureUnknown = "unknown";

// One publication schedule. Its state follows from the fields present:
// pending (neither RanAt nor Failure), ran (RanAt) or failed (Failure).
struct Schedule {
  Time PublishAt;  // UTC
  ScheduleActor ScheduledBy;
  Time ScheduledAt;  // UTC
  // The API key it was scheduled through; 0 when not through a key
  // (revoking the key cancels its pending schedules).
  uint32_t APIKeyID = 0;
  std::optional<Time> RanAt;
  std::optional<ScheduleFailure> Failure;

  bool Pending() const { return !RanAt && !Failure; }
  bool Ran() const { return RanAt.has_value(); }
  bool Failed() const { return Failure.has_value(); }
  // More than 24 hours late (exactly 24 hours is not missed).
  bool MissedAt(Time now) const;
  // now minus PublishAt, or zero before the publication time.
  Duration LateBy(Time now) const;
  // A fresh pending schedule; nothing of this one survives. A caller that
  // schedules through an API key sets APIKeyID afterwards.
  Schedule Reschedule(Time publishAt, ScheduleActor by, Time now) const;

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

// What an edit changed: anything that counts as an edit, and the
// translatable text.
struct Impact {
  bool Edited = false;
  bool Content = false;
  friend bool operator==(const Impact&, const Impact&) = default;
};

// One language version.
struct Article {
  uint32_t ID = 0;
  // 3 to 200 characters, checked by the article use cases.
  std::string Title;
  // As stored, in HTML.
  std::string Body;
  bool IsOnline = false;
  uint32_t SiteID = 0;
  // Decides whether the version is the caller's own content; not in JSON.
  uint32_t CreatedBy = 0;
  // Credited authors in credit order.
  std::vector<author::Byline> Authors;
  std::string Slug;
  std::string Excerpt;
  std::string SEOTitle;
  std::string SEODescription;
  std::optional<uint32_t> CoverImageID;
  std::string CoverImageAlt;
  std::string SocialTitle;
  std::string SocialDescription;
  std::optional<uint32_t> SocialImageID;
  std::string CanonicalURL;
  bool Noindex = false;
  // SEO suggestion codes the editors dismissed.
  std::vector<std::string> SEODismissed;
  Time CreatedAt;
  // First publication; kept when the version goes offline.
  std::optional<Time> PublishedAt;
  Time UpdatedAt;
  // Empty while the version has no language yet.
  std::string Lang;
  uint32_t StoryID = 0;
  // The fields below are not written to JSON.
  uint32_t ContentRevision = 0;
  uint32_t EditRevision = 0;
  std::optional<uint32_t> SourceArticleID;
  uint32_t SourceRevision = 0;
  SEOSummary SEO;
  // Raised by the store whenever the SEO status becomes stale; a new status
  // is accepted only for the version it was computed from.
  uint32_t SEOVersion = 0;
  std::optional<article::Schedule> Schedule;

  // Whether the cover or the social image is that image.
  bool UsesImage(uint32_t imageID) const;
  // The record as a new version is first stored: both revisions 1, no
  // publication time.
  Article Opened() const;
  // The revisions raised as the impact says.
  Article Revised(Impact impact) const;
  Article Revised(bool edited, bool content) const { return Revised(Impact{edited, content}); }
  // target with this (source) version's translatable content copied in.
  Article CopiedInto(Article target) const;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const Article&, const Article&) = default;
};

// What an edit changed between the version before and after it; the credits
// are compared by the caller.
Impact ImpactOf(const Article& before, const Article& after, bool creditsChanged);

// The empty text, or an https address of at most 2048 characters with a host;
// ErrInvalidCanonicalURL.
void ValidateCanonicalURL(std::string_view raw);

// A partial update of one version; an absent field leaves the value unchanged.
struct Update {
  std::optional<std::string> Title;
  // The EditRevision the editor opened; a different stored one refuses the
  // update with RevisionConflictError.
  std::optional<uint32_t> IfRevision;
  std::optional<std::string> Body;
  std::optional<uint32_t> SiteID;
  std::optional<std::vector<uint32_t>> AuthorIDs;
  std::optional<std::string> Slug;
  std::optional<std::string> Excerpt;
  std::optional<std::string> SEOTitle;
  std::optional<std::string> SEODescription;
  Nullable<uint32_t> CoverImageID;
  std::optional<std::string> CoverImageAlt;
  std::optional<std::string> SocialTitle;
  std::optional<std::string> SocialDescription;
  Nullable<uint32_t> SocialImageID;
  std::optional<std::string> CanonicalURL;
  std::optional<bool> Noindex;
  std::optional<std::vector<std::string>> SEODismissed;
  // Written as UpdatedAt; the zero time means the current time.
  Time At;
};

// The version a translation was made from and that version's content revision.
struct Source {
  uint32_t ArticleID = 0;
  uint32_t Revision = 0;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const Source&, const Source&) = default;
};

// The versions whose cover, respectively social, image pointed at an image.
struct ImageReferences {
  std::vector<uint32_t> Cover;
  std::vector<uint32_t> Social;

  bool Empty() const { return Cover.empty() && Social.empty(); }
  friend bool operator==(const ImageReferences&, const ImageReferences&) = default;
};

// Position in the queue of due schedules, by publication time then id; the
// zero cursor is the start of the queue.
struct DueCursor {
  Time PublishAt;
  uint32_t ID = 0;

  bool Zero() const { return PublishAt.IsZero() && ID == 0; }
  friend bool operator==(const DueCursor&, const DueCursor&) = default;
};

// What one run of the publishing scheduler did.
struct ScheduleRunResult {
  int64_t Published = 0;
  int64_t Failed = 0;

  int64_t Total() const { return Published + Failed; }
};

// "title", "status", "created_at", "updated_at", "published_at" and, for flat
// article lists only, "id".
using SortField = std::string;
inline constexpr std::string_view kSortTitle = "title";
inline constexpr std::string_view kSortStatus = "status";
inline constexpr std::string_view kSortCreatedAt = "created_at";
inline constexpr std::string_view kSortUpdatedAt = "updated_at";
inline constexpr std::string_view kSortPublishedAt = "published_at";
inline constexpr std::string_view kSortID = "id";

// "asc" or "desc".
using SortDirection = std::string;
inline constexpr std::string_view kSortAsc = "asc";
inline constexpr std::string_view kSortDesc = "desc";

struct Sort {
  SortField Field;
  SortDirection Direction;
  friend bool operator==(const Sort&, const Sort&) = default;
};

// An output format of the body: "markdown", "html" or "json".
using BodyFormat = std::string;
inline constexpr std::string_view kBodyFormatMarkdown = "markdown";
inline constexpr std::string_view kBodyFormatHTML = "html";
inline constexpr std::string_view kBodyFormatJSON = "json";

// The list states of Filters and StoryFilters.
inline constexpr std::string_view kStatusOnline = "online";
inline constexpr std::string_view kStatusDraft = "draft";                     // offline, no pending schedule
inline constexpr std::string_view kStatusScheduled = "scheduled";             // offline with a pending schedule
inline constexpr std::string_view kStatusScheduleFailed = "schedule_failed";  // offline with a failed schedule

// Query of a flat article list.
struct Filters {
  std::optional<bool> IsOnline;
  std::optional<uint32_t> SiteID;
  // Only versions that are online or were created by this user.
  std::optional<uint32_t> VisibleTo;
  int64_t Page = 0;  // from 1
  int64_t Size = 0;
  // Title search text.
  std::string Q;
  std::string Status;
  std::string SEOStatus;
  std::string Lang;
  // Only these languages; an empty list matches nothing.
  std::optional<std::vector<std::string>> Langs;
  std::optional<uint32_t> AuthorID;
  article::Sort Sort;
  // Every match instead of one page.
  bool Unpaged = false;
  // The versions come with empty bodies: for pages that never show them (a
  // sitemap of 500 versions would otherwise read megabytes of bodies).
  bool WithoutBody = false;
  // The number of matches, when the caller has counted them already: the
  // paged listing takes it instead of counting them again.
  std::optional<int64_t> KnownTotal;

  // The offset and the limit of the page's rows; the offset saturates at the
  // largest signed 64-bit integer.
  std::pair<int64_t, int64_t> Window() const;
};

// Query of a story list; the store gives these their query meaning.
struct StoryFilters {
  bool SkipMissing = false;
  bool OnlyOnline = false;
  std::optional<uint32_t> VisibleTo;
  std::optional<uint32_t> SiteID;
  std::string Lang;
  // Stories lacking a version in Lang.
  bool Missing = false;
  std::string Status;
  std::string SEOStatus;
  std::optional<uint32_t> AuthorID;
  // Absent: no restriction; present and empty: nothing qualifies.
  std::optional<std::vector<uint32_t>> VersionIDs;
  article::Sort Sort;
  int64_t Page = 0;
  int64_t Size = 0;

  // The list shows one language version per story.
  bool PerLanguage() const { return !Lang.empty() && !Missing; }
};

struct PageResult {
  std::vector<Article> Items;
  int64_t Total = 0;
};

struct StoryRef {
  uint32_t StoryID = 0;
  uint32_t ArticleID = 0;
  friend bool operator==(const StoryRef&, const StoryRef&) = default;
};

struct StoryPage {
  std::vector<StoryRef> Refs;
  int64_t Total = 0;
};

struct Counts {
  int64_t All = 0;
  int64_t Online = 0;
  int64_t Draft = 0;
  int64_t Scheduled = 0;
  int64_t ScheduleFailed = 0;
  int64_t Suggestions = 0;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const Counts&, const Counts&) = default;
};

struct StoryCounts {
  int64_t All = 0;
  int64_t Online = 0;
  int64_t Draft = 0;
  int64_t Scheduled = 0;
  int64_t ScheduleFailed = 0;
  int64_t Suggestions = 0;
  int64_t Missing = 0;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const StoryCounts&, const StoryCounts&) = default;
};

// What a caller may do with a version, as the article use cases fill it.
inline constexpr std::string_view kCapabilityRead = "read";
inline constexpr std::string_view kCapabilityEdit = "edit";
inline constexpr std::string_view kCapabilityPublish = "publish";
inline constexpr std::string_view kCapabilitySchedule = "schedule";
inline constexpr std::string_view kCapabilityDelete = "delete";
inline constexpr std::string_view kCapabilityCreateTranslation = "create_translation";

// One entry of a story's list of versions.
struct Translation {
  uint32_t ID = 0;
  std::string Lang;
  std::string Title;
  bool IsOnline = false;
  bool LanguageEnabled = false;
  bool ExcludedFromPublic = false;
  std::optional<uint32_t> SourceArticleID;
  std::vector<std::string> Capabilities;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const Translation&, const Translation&) = default;
};

}  // namespace kestrune::domain::article
