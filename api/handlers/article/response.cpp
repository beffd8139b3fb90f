/*
 * Writes article versions as the JSON objects that the routes answer with. writeBaseKeys puts down
 * the keys shared by list items and single articles; listItemResponse::writeKeys and
 * writeArticleKeys call it first and then add their own. These three neither open nor close the
 * object, so a caller can append further keys before EndObject. encodeArticle is the plain case:
 * it opens the object, calls writeArticleKeys and takes the text.
 */
#include "api/handlers/article/internal.h"

namespace kestrune::api::handlers::article {

namespace article = domain::article;
namespace schedulewire = pkg::schedulewire;

void writeBaseKeys(json::Writer& w, const article::BodyFormat& format, bool signedIn, const article::Article& v) {
  w.Field("id", v.ID);
  w.Field("title", v.Title);
  w.Key("body");
  // The block array is part of the answer, not a text inside it.
  if (format == article::kBodyFormatJSON) {
    // The body must already hold JSON when this format is asked for; nothing here converts it.
    w.Raw(v.Body);
  } else {
    w.String(v.Body);
  }
  w.Field("body_format", format);
  w.Field("is_online", v.IsOnline);
  w.Field("site_id", v.SiteID);
  // Left out for an anonymous caller, not sent as null.
  if (signedIn) w.Field("created_by", v.CreatedBy);
  w.Field("authors", v.Authors);
  w.Field("created_at", v.CreatedAt);
  w.Field("updated_at", v.UpdatedAt);
  w.Field("published_at", v.PublishedAt);
  w.Field("lang", v.Lang);
  w.Field("story_id", v.StoryID);
  w.Field("revision", v.EditRevision);
}

// Without coverage the answer is an empty array, as the brackets are written outside the loop.
void writeCoverage(json::Writer& w, const std::vector<useCases::CoverageEntry>& coverage) {
  w.BeginArray();
  for (const auto& e : coverage) {
    const article::Translation& t = e.Translation;
    w.BeginObject();
    w.Field("id", t.ID);
    w.Field("lang", t.Lang);
    w.Field("title", t.Title);
    w.Field("is_online", t.IsOnline);
    w.Field("language_enabled", t.LanguageEnabled);
    w.Field("excluded_from_public", t.ExcludedFromPublic);
    w.Field("source_article_id", t.SourceArticleID);
    w.StringList("capabilities", t.Capabilities);
    w.Field("schedule", schedulewire::From(e.Schedule));
    w.EndObject();
  }
  w.EndArray();
}

void listItemResponse::writeKeys(json::Writer& w) const {
  writeBaseKeys(w, Format, SignedIn, Version);
  w.Field("excerpt", Version.Excerpt);
  w.Field("slug", Version.Slug);
  w.Field("seo_status", SEO.Status);
  w.Field("seo_suggestions", SEO.Suggestions);
  // The key stays in both cases, null for an anonymous caller, whereas writeArticleKeys drops it.
  if (SignedIn) {
    w.Field("schedule", schedulewire::From(Version.Schedule));
  } else {
    w.Key("schedule");
    w.Null();
  }
}

std::string encodeArticle(const article::BodyFormat& format, const pkg::access::ContentCaller& caller,
                          const article::Article& v, const useCases::ArticleDescription& d) {
  json::Writer w;
  w.BeginObject();
  writeArticleKeys(w, format, caller, v, d);
  w.EndObject();
  return w.Take();
}

void writeArticleKeys(json::Writer& w, const article::BodyFormat& format, const pkg::access::ContentCaller& caller,
                      const article::Article& v, const useCases::ArticleDescription& d) {
  // User ID 0 stands for the anonymous caller.
  bool signedIn = caller.UserID != 0;
  writeBaseKeys(w, format, signedIn, v);
  w.Field("slug", v.Slug);
  w.Field("excerpt", v.Excerpt);
  w.Field("seo_title", v.SEOTitle);
  w.Field("seo_description", v.SEODescription);
  w.Field("cover_image_id", v.CoverImageID);
  w.Field("cover_image_alt", v.CoverImageAlt);
  w.Field("social_title", v.SocialTitle);
  w.Field("social_description", v.SocialDescription);
  w.Field("social_image_id", v.SocialImageID);
  w.Field("canonical_url", v.CanonicalURL);
  w.Field("noindex", v.Noindex);
  w.StringList("seo_dismissed", v.SEODismissed);
  w.StringList("capabilities", d.Capabilities);
  w.Key("translations");
  writeCoverage(w, d.Coverage);
  w.Field("source", d.Source);
  // What only a signed-in caller gets: for the others these keys are absent, so a client has to
  // test for the key and not for a value.
  if (signedIn) {
    w.Field("source_unavailable", d.SourceUnavailable);
    w.StringList("missing_langs", d.MissingLangs);
    w.Field("excluded_from_public", d.ExcludedFromPublic);
    w.Field("partial_view", d.PartialView);
    w.Field("schedule", schedulewire::From(v.Schedule));
  }
}

}  // namespace kestrune::api::handlers::article
