#pragma once
// The version history of articles and entries: the settings that decide
// whether and how long versions live, the subject a version belongs to, the
// stored version with its JSON size, the article fields a version keeps, and
// the stores.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::domain::history {

namespace errors = platform::errors;
namespace json = platform::json;
namespace timeutil = platform::timeutil;
namespace context = platform::context;

inline constexpr int RetentionDayChoices[] = {0, 7, 30, 90, 365};
inline constexpr int SizeLimitChoices[] = {0, 10, 50, 100, 500, 1000};
inline constexpr int PageSizes[] = {5, 25, 50, 100};

// One row of settings; the store answers enabled, 90 days, 100 MB and no
// excluded types when nothing is stored.
struct Settings {
  bool Enabled = false;
  // One of RetentionDayChoices; 0 = no age limit.
  int RetentionDays = 0;
  // One of SizeLimitChoices, in MB of 2^20 bytes; 0 = no size limit.
  int MaxMB = 0;
  // Content type keys whose entries get no versions.
  std::vector<std::string> ExcludedTypes;

  // Throws ErrInvalidHistorySettings.
  void Validate() const;
  bool Keeps(std::string_view contentTypeKey) const;
  // "off", "excluded" or "on".
  std::string Recording(std::string_view contentTypeKey) const;
  bool HasAgeLimit() const { return RetentionDays != 0; }
  bool HasSizeLimit() const { return MaxMB != 0; }
  // Versions created before this instant are past the age limit; absent
  // without an age limit, so no caller can take "now" for a cut-off.
  std::optional<timeutil::Time> Cutoff(timeutil::Time now) const;
  int64_t MaxBytes() const;
};

// What a version belongs to.
struct Subject {
  // "article" for an article, otherwise an entry.
  std::string Kind;
  // The entry's content type key; the capture uses "article" for articles.
  std::string ContentTypeKey;
  uint32_t ID = 0;

  bool IsArticle() const;
  // The activity target of the subject: type "article" or "entry", decimal id.
  audit::TargetRef Target() const;
  friend bool operator==(const Subject&, const Subject&) = default;

 private:
  std::string targetType() const;
};

inline constexpr std::string_view KindArticle = "article";
inline constexpr std::string_view KindEntry = "entry";

struct Version {
  uint64_t ID = 0;
  history::Subject Subject;
  // 1, 2, 3 ... per subject, given by the store.
  uint32_t Number = 0;
  // The activity action that produced it.
  std::string Action;
  audit::Actor Actor;
  timeutil::Time CreatedAt;
  json::Object Data;
  // Length in bytes of the JSON text of Data.
  int64_t SizeBytes = 0;
  // Number of the version this one was restored from; 0 when none.
  uint32_t RestoredFrom = 0;

  // Whether data has the same JSON text as this version's data.
  bool SameData(const json::Object& data) const;
};

// Throws the encoding error when the data cannot be written as JSON.
Version NewVersion(Subject subject, std::string action, json::Object data, audit::Actor actor, timeutil::Time at);

// The article fields a version keeps.
struct ArticleContent {
  std::string Title;
  std::string Body;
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
  std::vector<uint32_t> AuthorIDs;

  // The fields as a JSON object: numbers become float64, absent image ids null.
  json::Object Data() const;
  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const ArticleContent&, const ArticleContent&) = default;
};

// The article fields of a version's data, decoded as through JSON; throws
// the decoding error of a value of the wrong shape.
ArticleContent DecodeArticleContent(const json::Object& data);

struct Paging {
  int Page = 1;
  int Size = 25;
  // Throws ErrInvalidHistoryPage.
  void Validate() const;
};

struct Page {
  std::vector<Version> Items;
  int64_t Total = 0;
};

struct Stats {
  int64_t Versions = 0;
  int64_t SizeBytes = 0;
};

struct TypeStats {
  std::string ContentType;
  int64_t Versions = 0;
  int64_t SizeBytes = 0;
};

struct CleanupResult {
  int64_t Removed = 0;
};

// The restore marker: a request context may carry the number of the version
// being restored, so the capture can mark the saved version as a restore.
context::Context WithRestoreSource(const context::Context& ctx, uint32_t number);
std::optional<uint32_t> RestoreSourceOf(const context::Context& ctx);
// The same marker in the form the capture and the restores use.
context::Context WithRestore(const context::Context& ctx, uint32_t number);
// The marker's number, 0 when the context carries none.
uint32_t RestoredFrom(const context::Context& ctx);

extern const errors::Error ErrInvalidHistorySettings;
extern const errors::Error ErrInvalidHistoryPage;
extern const errors::Error ErrVersionNotFound;

// The version store (implemented by the data-access layer).
class Repository {
 public:
  virtual ~Repository() = default;
  // Numbers the version as the subject's highest number plus one.
  virtual Version Append(const context::Context& ctx, const Version& version) = 0;
  virtual int64_t DeleteAll(const context::Context& ctx) = 0;
  // Every entry version of that content type.
  virtual int64_t DeleteContentType(const context::Context& ctx, std::string_view contentTypeKey) = 0;
  virtual int64_t DeleteOlderThan(const context::Context& ctx, timeutil::Time cutoff) = 0;
  // Up to count of the oldest versions; nothing for a count of 0 or less.
  virtual int64_t DeleteOldest(const context::Context& ctx, int64_t count) = 0;
  virtual int64_t DeleteSubject(const context::Context& ctx, const Subject& subject) = 0;
  // ErrVersionNotFound.
  virtual Version Get(const context::Context& ctx, const Subject& subject, uint32_t number) = 0;
  // The subject's highest numbered version, if any.
  virtual std::optional<Version> Latest(const context::Context& ctx, const Subject& subject) = 0;
  // Newest first.
  virtual history::Page List(const context::Context& ctx, const Subject& subject, const Paging& paging) = 0;
  virtual history::Stats Stats(const context::Context& ctx) = 0;
  virtual std::vector<TypeStats> StatsByType(const context::Context& ctx) = 0;
};

class SettingsRepository {
 public:
  virtual ~SettingsRepository() = default;
  virtual Settings Get(const context::Context& ctx) = 0;
  virtual void Save(const context::Context& ctx, const Settings& settings) = 0;
};

}  // namespace kestrune::domain::history
