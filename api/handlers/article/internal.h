#pragma once
// The JSON records of the article answers, shared by the handlers of this
// folder.
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "api/handlers/article/article.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/keptanswers/keptanswers.h"
#include "api/pkg/schedulewire/schedulewire.h"
#include "api/pkg/validator/validator.h"
#include "platform/json/json.h"

namespace kestrune::api::handlers::article {

namespace json = platform::json;

// The image keys of the edit and SEO check bodies, where null clears the image.
inline constexpr std::string_view nullableArticleFields[] = {"cover_image_id", "social_image_id"};

// The number of the raw object's keys that are listed in either list, or
// nothing when a key of nonNullable holds null.
std::optional<int> countKnownFields(const json::Object& raw, std::span<const std::string_view> nonNullable,
                                    std::span<const std::string_view> nullable);
// The three-state image reference under key: absent, null (clear) or an id;
// false for any other value.
bool readImageID(const json::Value& doc, std::string_view key, domain::article::Nullable<uint32_t>& out);

// The stamp of the whole database that kept answers are kept under
// (SQLite only); nothing when it cannot be read, and the answer is then read
// as without one, so that a request at fault still hears of it before a
// failing database does.
std::optional<domain::article::DataStamp> dataStamp(useCases::ListArticlesUseCase& list, const http::Request& r);

using KeptTurn = pkg::keptanswers::KeptAnswers::Turn;
// The store's LastChange, for the kept answers.
pkg::keptanswers::KeptAnswers::LastChange lastChange(useCases::ListArticlesUseCase& list);
// The answer kept under key while it holds, written: true then, and true
// when the wait for the caller making it ended with the request's context
// (fail has answered). False when this caller, whose look gave stamp, is
// to make the answer, with turn taken where nobody makes the key's answer
// meanwhile.
bool sendKeptAnswer(pkg::keptanswers::KeptAnswers& kept, useCases::ListArticlesUseCase& list, const std::string& key,
                    const domain::article::DataStamp& stamp, http::ResponseWriter& w, const http::Request& r,
                    KeptTurn& turn, const std::function<void(const platform::errors::Error&)>& fail);
// Keeps an answer made after sendKeptAnswer, with the tables r read (its
// context's connection scope tallies them): for the turn's waiters, or
// without a turn unless the stamp had just moved, when writers are writing
// and the answer would most likely go unread.
void keepAnswer(pkg::keptanswers::KeptAnswers& kept, KeptTurn& turn, const std::string& key,
                const domain::article::DataStamp& stamp, const http::Request& r, std::string answer);

// The whole request body as one JSON object; nothing when it cannot be read,
// does not parse (anything after the object included) or is not an object.
std::optional<json::Value> readObjectBody(http::Request& r);

// The SEO and social keys that the edit and the SEO check bodies share, from
// "slug" on: read, and checked, alike in both (the images are read apart,
// with readImageID).
template <typename Body>
void readSharedFields(pkg::decode::Object& o, Body& b) {
  o.Field("slug", b.Slug);
  o.Field("excerpt", b.Excerpt);
  o.Field("seo_title", b.SEOTitle);
  o.Field("seo_description", b.SEODescription);
  o.Field("cover_image_alt", b.CoverImageAlt);
  o.Field("social_title", b.SocialTitle);
  o.Field("social_description", b.SocialDescription);
  o.Field("canonical_url", b.CanonicalURL);
  o.Field("noindex", b.Noindex);
  o.Field("seo_dismissed", b.SEODismissed);
}
template <typename Body>
void checkSharedFields(pkg::validator::Fields& f, const Body& b) {
  f.Add("Slug", b.Slug, "articleslug");
  f.Add("Excerpt", b.Excerpt, "omitempty,max=300");
  f.Add("SEOTitle", b.SEOTitle, "omitempty,max=120");
  f.Add("SEODescription", b.SEODescription, "omitempty,max=320");
  f.Add("CoverImageID", b.CoverImageID.Value, "omitempty,min=1");
  f.Add("CoverImageAlt", b.CoverImageAlt, "omitempty,max=200");
  f.Add("SocialTitle", b.SocialTitle, "omitempty,max=120");
  f.Add("SocialDescription", b.SocialDescription, "omitempty,max=320");
  f.Add("SocialImageID", b.SocialImageID.Value, "omitempty,min=1");
  f.Add("CanonicalURL", b.CanonicalURL, "omitempty,max=2048");
  f.Add("Noindex", b.Noindex);
  f.Add("SEODismissed", b.SEODismissed, "omitempty,dive,seodismissed");
}

// The keys every article answer starts with.
void writeBaseKeys(json::Writer& w, const domain::article::BodyFormat& format, bool signedIn,
                   const domain::article::Article& v);
// The keys of encodeArticle, for answers that add their own after them.
void writeArticleKeys(json::Writer& w, const domain::article::BodyFormat& format,
                      const pkg::access::ContentCaller& caller, const domain::article::Article& v,
                      const useCases::ArticleDescription& description);
// One language version of a story with its schedule.
void writeCoverage(json::Writer& w, const std::vector<useCases::CoverageEntry>& coverage);

// One row of the flat list.
struct listItemResponse {
  const domain::article::Article& Version;
  const domain::article::SEOSummary& SEO;
  const domain::article::BodyFormat& Format;
  bool SignedIn;
  void writeKeys(json::Writer& w) const;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    writeKeys(w);
    w.EndObject();
  }
};

}  // namespace kestrune::api::handlers::article
