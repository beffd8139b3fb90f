// Conversion between the rows of articles (and the author rows behind
// bylines) and the domain records.
#include "internal/infrastructure/persistence/models/codec.h"
#include "internal/infrastructure/persistence/repositories/article_store.h"
#include "platform/json/json.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace json = platform::json;

namespace {

// A JSON text member of an element: absent or null gives empty text, any
// other kind makes the whole list unreadable.
bool textMember(const json::Value& element, std::string_view key, std::string& out) {
  const json::Value* v = element.FindFold(key);
  if (!v || v->IsNull()) return true;
  if (!v->IsString()) return false;
  out = v->AsString();
  return true;
}

std::optional<json::Value> parseList(std::string_view text) {
  if (text.empty()) return std::nullopt;
  try {
    json::Value v = json::Parse(text);
    if (!v.IsArray()) return std::nullopt;
    return v;
  } catch (const errors::Error&) {
    return std::nullopt;
  }
}

std::vector<domain::author::SocialLink> decodeSocialLinks(std::string_view text) {
  auto list = parseList(text);
  if (!list) return {};
  std::vector<domain::author::SocialLink> out;
  for (const auto& element : list->AsArray()) {
    domain::author::SocialLink link;
    if (element.IsNull()) {
      out.push_back(link);
      continue;
    }
    if (!element.IsObject() || !textMember(element, "type", link.Type) || !textMember(element, "url", link.URL)) {
      return {};
    }
    out.push_back(std::move(link));
  }
  return out;
}

}  // namespace

std::string encodeDismissed(const std::vector<std::string>& codes) { return json::Marshal(codes); }

std::vector<std::string> decodeDismissed(std::string_view text) {
  auto list = parseList(text);
  if (!list) return {};
  std::vector<std::string> out;
  for (const auto& element : list->AsArray()) {
    if (element.IsNull()) {
      out.emplace_back();
    } else if (element.IsString()) {
      out.push_back(element.AsString());
    } else {
      return {};
    }
  }
  return out;
}

std::optional<article::Schedule> scheduleToDomain(const models::Article& row) {
  if (!row.SchedulePublishAt) return std::nullopt;
  article::Schedule s;
  s.PublishAt = *row.SchedulePublishAt;
  s.ScheduledBy.ID = row.ScheduleBy;
  s.ScheduledAt = row.ScheduleAt.value_or(article::Time());
  s.APIKeyID = row.ScheduleAPIKeyID;
  s.RanAt = row.ScheduleRanAt;
  if (!row.ScheduleFailureReason.empty() && row.ScheduleFailedAt) {
    s.Failure = article::ScheduleFailure{row.ScheduleFailureReason, *row.ScheduleFailedAt};
  }
  return s;
}

std::vector<Assignment> scheduleColumns(const std::optional<article::Schedule>& schedule) {
  if (!schedule) {
    return {Set("schedule_publish_at", nullptr), Set("schedule_by", uint32_t{0}),
            Set("schedule_at", nullptr),         Set("schedule_api_key_id", uint32_t{0}),
            Set("schedule_ran_at", nullptr),     Set("schedule_failure_reason", ""),
            Set("schedule_failed_at", nullptr)};
  }
  const auto& s = *schedule;
  return {Set("schedule_publish_at", s.PublishAt),
          Set("schedule_by", s.ScheduledBy.ID),
          Set("schedule_at", s.ScheduledAt),
          Set("schedule_api_key_id", s.APIKeyID),
          Set("schedule_ran_at", s.RanAt),
          Set("schedule_failure_reason", s.Failure ? s.Failure->Reason : std::string()),
          Set("schedule_failed_at", s.Failure ? sql::Value(s.Failure->FailedAt) : sql::Value(nullptr))};
}

article::Article articleToDomain(const models::Article& row) {
  article::Article a;
  a.ID = row.ID;
  a.Title = row.Title;
  a.Body = row.Body;
  a.IsOnline = row.IsOnline;
  a.SiteID = row.SiteID;
  a.CreatedBy = row.CreatedBy;
  a.Slug = row.Slug;
  a.Excerpt = row.Excerpt;
  a.SEOTitle = row.SEOTitle;
  a.SEODescription = row.SEODescription;
  a.CoverImageID = row.CoverImageID;
  a.CoverImageAlt = row.CoverImageAlt;
  a.SocialTitle = row.SocialTitle;
  a.SocialDescription = row.SocialDescription;
  a.SocialImageID = row.SocialImageID;
  a.CanonicalURL = row.CanonicalURL;
  a.Noindex = row.Noindex;
  a.SEODismissed = decodeDismissed(row.SEODismissed);
  a.CreatedAt = row.CreatedAt;
  a.PublishedAt = row.PublishedAt;
  a.UpdatedAt = row.UpdatedAt;
  a.Lang = row.Lang;
  a.StoryID = row.StoryID;
  a.ContentRevision = row.ContentRevision;
  a.EditRevision = row.EditRevision;
  a.SourceArticleID = row.SourceArticleID;
  a.SourceRevision = row.SourceRevision;
  a.SEO = article::SEOSummary{row.SEOStatus, row.SEOSuggestions};
  a.SEOVersion = row.SEOVersion;
  a.Schedule = scheduleToDomain(row);
  return a;
}

models::Article articleToRow(const article::Article& a) {
  models::Article row;
  row.Title = a.Title;
  row.Body = a.Body;
  row.IsOnline = a.IsOnline;
  row.SiteID = a.SiteID;
  row.CreatedBy = a.CreatedBy;
  row.Slug = a.Slug;
  row.Excerpt = a.Excerpt;
  row.SEOTitle = a.SEOTitle;
  row.SEODescription = a.SEODescription;
  row.CoverImageID = a.CoverImageID;
  row.CoverImageAlt = a.CoverImageAlt;
  row.SocialTitle = a.SocialTitle;
  row.SocialDescription = a.SocialDescription;
  row.SocialImageID = a.SocialImageID;
  row.CanonicalURL = a.CanonicalURL;
  row.Noindex = a.Noindex;
  row.SEODismissed = encodeDismissed(a.SEODismissed);
  row.CreatedAt = a.CreatedAt;
  row.UpdatedAt = a.UpdatedAt;
  row.PublishedAt = a.PublishedAt;
  row.Lang = a.Lang;
  row.StoryID = a.StoryID;
  row.ContentRevision = a.ContentRevision;
  row.EditRevision = a.EditRevision;
  row.SourceArticleID = a.SourceArticleID;
  row.SourceRevision = a.SourceRevision;
  return row;
}

domain::author::Byline bylineOf(const models::Author& row) {
  domain::author::Byline b;
  b.ID = row.ID;
  b.Name = row.Name;
  b.Slug = row.Slug;
  b.Bio = row.Bio;
  b.AvatarID = row.AvatarID;
  b.Website = row.Website;
  b.SocialLinks = decodeSocialLinks(row.SocialLinks);
  return b;
}

const std::string& articleColumns() {
  static const std::string columns = models::Codec<models::Article>().SelectList();
  return columns;
}

std::string articleColumns(std::string_view alias) { return models::Codec<models::Article>().SelectList(alias); }

std::vector<models::Article> queryArticleRows(const sql::DB& db, std::string_view query,
                                              std::span<const sql::Value> args) {
  const auto& codec = models::Codec<models::Article>();
  std::vector<models::Article> out;
  for (auto rows = db.Query(query, args); rows.Next();) out.push_back(codec.Scan(rows.Values()));
  return out;
}

std::optional<models::Article> queryArticleRow(const sql::DB& db, std::string_view query,
                                               std::span<const sql::Value> args) {
  auto row = db.QueryRow(query, args);
  if (!row) return std::nullopt;
  return models::Codec<models::Article>().Scan(row->Values());
}

std::vector<article::Article> queryArticles(const sql::DB& db, std::string_view query,
                                            std::span<const sql::Value> args) {
  std::vector<article::Article> out;
  for (const auto& row : queryArticleRows(db, query, args)) out.push_back(articleToDomain(row));
  return out;
}

}  // namespace kestrune::infrastructure::persistence::repositories
