/*
 * Holds the rules of an article version that need no store: lateness of a schedule, rising
 * revisions, copying into a translation, canonical addresses, page offsets and the JSON forms.
 * Methods that derive a changed Article or Schedule leave their object alone and return a copy,
 * which the caller has to keep. For an edit, ImpactOf compares the version before and after, and
 * Revised raises the counters from its result. CopiedInto notes the source's ContentRevision,
 * against which a later rise shows.
 */
#include "internal/domain/article/article.h"

#include <limits>

#include "internal/domain/article/errors.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace kestrune::domain::article {

namespace errors = platform::errors;
namespace json = platform::json;
namespace text = platform::text;
namespace url = platform::url;

namespace {

constexpr size_t kMaxCanonicalURLChars = 2048;
constexpr Duration kMissedAfter = std::chrono::hours(24);

}  // namespace

bool Schedule::MissedAt(Time now) const { return now.Sub(PublishAt) > kMissedAfter; }

Duration Schedule::LateBy(Time now) const {
  const Duration late = now.Sub(PublishAt);
  return late < Duration::zero() ? Duration::zero() : late;
}

Schedule Schedule::Reschedule(Time publishAt, ScheduleActor by, Time now) const {
  Schedule s;
  s.PublishAt = publishAt;
  s.ScheduledBy = std::move(by);
  s.ScheduledAt = now;
  return s;
}

// An empty optional equals no number, so a version without images does not match even for imageID
// 0.
bool Article::UsesImage(uint32_t imageID) const { return CoverImageID == imageID || SocialImageID == imageID; }

Article Article::Opened() const {
  Article a = *this;
  a.ContentRevision = 1;
  a.EditRevision = 1;
  a.PublishedAt.reset();
  return a;
}

Article Article::Revised(Impact impact) const {
  Article a = *this;
  if (impact.Edited) a.EditRevision++;
  if (impact.Content) a.ContentRevision++;
  return a;
}

// Title, Slug, Lang and CanonicalURL are among the fields not copied; target keeps its own.
Article Article::CopiedInto(Article target) const {
  target.Body = Body;
  target.Excerpt = Excerpt;
  target.SEOTitle = SEOTitle;
  target.SEODescription = SEODescription;
  target.CoverImageID = CoverImageID;
  target.CoverImageAlt = CoverImageAlt;
  target.SocialTitle = SocialTitle;
  target.SocialDescription = SocialDescription;
  target.SocialImageID = SocialImageID;
  target.Authors = Authors;
  target.SourceArticleID = ID;
  // This is the source's counter, not target's: copied at 3, the translation is behind once the
  // source reaches 4.
  target.SourceRevision = ContentRevision;
  return target;
}

Impact ImpactOf(const Article& before, const Article& after, bool creditsChanged) {
  Impact impact;
  // The alternative text of the cover is text to translate and counts here, while the choice of
  // image counts only as an edit below.
  impact.Content = before.Title != after.Title || before.Body != after.Body || before.Excerpt != after.Excerpt ||
                   before.Slug != after.Slug || before.CoverImageAlt != after.CoverImageAlt ||
                   before.SEOTitle != after.SEOTitle || before.SEODescription != after.SEODescription ||
                   before.SocialTitle != after.SocialTitle || before.SocialDescription != after.SocialDescription;
  // Content implies Edited, so a content change raises both counters. Moving a version to another
  // site raises only EditRevision: 5 and 2 become 6 and 2, and its translations do not fall
  // behind.
  impact.Edited = impact.Content || creditsChanged || before.SiteID != after.SiteID ||
                  before.CanonicalURL != after.CanonicalURL || before.Noindex != after.Noindex ||
                  before.CoverImageID != after.CoverImageID || before.SocialImageID != after.SocialImageID ||
                  before.SEODismissed != after.SEODismissed;
  return impact;
}

void ValidateCanonicalURL(std::string_view raw) {
  if (raw.empty()) return;
  if (text::RuneCount(raw) > kMaxCanonicalURLChars) throw ErrInvalidCanonicalURL;
  url::URL u;
  try {
    u = url::Parse(raw);
  } catch (const errors::Error&) {
    // A parse failure becomes the same error as the other refusals; exceptions of other types pass
    // through.
    throw ErrInvalidCanonicalURL;
  }
  // The scheme is compared without regard to case, so HTTPS is accepted too.
  if (!u.IsAbs() || !text::EqualFold(u.Scheme, "https") || u.Hostname().empty()) throw ErrInvalidCanonicalURL;
}

std::pair<int64_t, int64_t> Filters::Window() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // A page of 0 or below is read as the first page.
  const int64_t index = Page > 0 ? Page - 1 : 0;
  const int64_t limit = Size > 0 ? Size : 0;
  // Dividing avoids the overflow that multiplying first would cause, and the test of limit keeps
  // zero out of the division. Page 3 of size 20 gives index 2 and offset 40; with limit 2 and
  // index 2^62 the quotient 2^62 - 1 is smaller, so the offset saturates.
  if (limit > 0 && kMax / limit < index) return {kMax, limit};
  return {index * limit, limit};
}

void Article::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("title", Title);
  w.Field("body", Body);
  w.Field("is_online", IsOnline);
  w.Field("site_id", SiteID);
  w.Key("authors");
  // Opened and closed even without authors, so the field is then an empty array.
  w.BeginArray();
  for (const auto& b : Authors) b.WriteJSON(w);
  w.EndArray();
  w.Field("slug", Slug);
  w.Field("excerpt", Excerpt);
  w.Field("seo_title", SEOTitle);
  w.Field("seo_description", SEODescription);
  w.Field("cover_image_id", CoverImageID);
  w.Field("cover_image_alt", CoverImageAlt);
  w.Field("social_title", SocialTitle);
  w.Field("social_description", SocialDescription);
  w.Field("social_image_id", SocialImageID);
  w.Field("canonical_url", CanonicalURL);
  w.Field("noindex", Noindex);
  w.StringList("seo_dismissed", SEODismissed);
  w.Field("created_at", CreatedAt);
  w.Field("published_at", PublishedAt);
  w.Field("updated_at", UpdatedAt);
  w.Field("lang", Lang);
  w.Field("story_id", StoryID);
  w.EndObject();
}

void Source::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("article_id", ArticleID);
  w.Field("revision", Revision);
  w.EndObject();
}

void Counts::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("all", All);
  w.Field("online", Online);
  w.Field("draft", Draft);
  w.Field("scheduled", Scheduled);
  w.Field("schedule_failed", ScheduleFailed);
  w.Field("suggestions", Suggestions);
  w.EndObject();
}

void StoryCounts::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("all", All);
  w.Field("online", Online);
  w.Field("draft", Draft);
  w.Field("scheduled", Scheduled);
  w.Field("schedule_failed", ScheduleFailed);
  w.Field("suggestions", Suggestions);
  w.Field("missing", Missing);
  w.EndObject();
}

void Translation::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("lang", Lang);
  w.Field("title", Title);
  w.Field("is_online", IsOnline);
  w.Field("language_enabled", LanguageEnabled);
  w.Field("excluded_from_public", ExcludedFromPublic);
  w.Field("source_article_id", SourceArticleID);
  w.StringList("capabilities", Capabilities);
  w.EndObject();
}

}  // namespace kestrune::domain::article
