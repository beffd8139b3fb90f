/*
 * Turns the SEO records into JSON by streaming their members straight into a writer passed by the
 * caller, with no intermediate tree. Each WriteJSON writes one complete object and nothing before
 * it, so a parent must write the key first and then call the child. SEOCheck and ResolvedSEO sit
 * at the top and reach the smaller records this way or through WriteList. The writer is the sole
 * shared state, so the order of calls is the order of the output.
 */
#include "internal/domain/article/seo.h"

namespace kestrune::domain::article {

namespace json = platform::json;

namespace {

// Works for any record with a WriteJSON(Writer&) member. An empty vector still writes the key with
// an empty array, so a caller that wants the key absent must test for that first.
template <typename T>
void WriteList(json::Writer& w, std::string_view key, const std::vector<T>& items) {
  w.Key(key);
  w.BeginArray();
  for (const auto& item : items) item.WriteJSON(w);
  w.EndArray();
}

}  // namespace

void SEOSuggestion::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("code", Code);
  w.Field("field", Field);
  w.Key("params");
  w.BeginObject();
  // The map iterates in key order, so equal Params give the same text: entries "min" 30 and "max"
  // 60 come out as {"max":60,"min":30}. An empty map leaves an empty object.
  for (const auto& [k, v] : Params) w.Field(k, v);
  w.EndObject();
  w.EndObject();
}

void SEOSlugCheck::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("available", Available);
  w.Field("suggestion", Suggestion);
  w.EndObject();
}

void SEOCheck::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("status", Status);
  WriteList(w, "suggestions", Suggestions);
  w.Key("slug");
  Slug.WriteJSON(w);
  w.EndObject();
}

void SEOOpenGraph::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("type", Type);
  w.Field("title", Title);
  w.Field("description", Description);
  w.Field("image", Image);
  w.Field("image_alt", ImageAlt);
  w.Field("url", URL);
  w.Field("site_name", SiteName);
  w.Field("locale", Locale);
  w.StringList("locale_alternates", LocaleAlternates);
  w.EndObject();
}

void SEOTwitter::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("card", Card);
  w.Field("title", Title);
  w.Field("description", Description);
  w.Field("image", Image);
  w.Field("image_alt", ImageAlt);
  w.EndObject();
}

void SEOImage::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("url", URL);
  w.Field("alt", Alt);
  w.Field("source", Source);
  w.EndObject();
}

void SEOAuthor::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("name", Name);
  w.Field("url", URL);
  w.StringList("same_as", SameAs);
  w.EndObject();
}

void SEOFallbacks::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("title", Title);
  w.Field("description", Description);
  w.Field("image", Image);
  w.Field("canonical", Canonical);
  w.Field("site_text_skipped", SiteTextSkipped);
  w.EndObject();
}

void SEOJSONLDPerson::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("@type", Type);
  w.Field("name", Name);
  w.Field("url", URL);
  // The linked-data form spells this key in camel case, while SEOAuthor writes the same kind of
  // list as "same_as"; the two are not interchangeable.
  w.StringList("sameAs", SameAs);
  w.EndObject();
}

void SEOJSONLDPage::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("@type", Type);
  w.Field("@id", ID);
  w.EndObject();
}

void SEOJSONLD::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("@context", Context);
  w.Field("@type", Type);
  w.Field("headline", Headline);
  // Leaving out a member takes a test before its key is written, since a key already sent to the
  // writer needs a value. Type, Headline and DateModified have no such test and appear even when
  // empty.
  if (!Description.empty()) w.Field("description", Description);
  if (!Image.empty()) w.StringList("image", Image);
  if (!Author.empty()) WriteList(w, "author", Author);
  if (!DatePublished.empty()) w.Field("datePublished", DatePublished);
  w.Field("dateModified", DateModified);
  w.Key("mainEntityOfPage");
  MainEntityOfPage.WriteJSON(w);
  w.EndObject();
}

void Alternate::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("lang", Lang);
  w.Field("story_id", StoryID);
  w.Field("slug", Slug);
  w.Field("url", URL);
  w.EndObject();
}

void ResolvedSEO::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("title", Title);
  w.Field("description", Description);
  w.Field("canonical_url", CanonicalURL);
  w.Field("robots", Robots);
  w.Key("og");
  OG.WriteJSON(w);
  w.Key("twitter");
  Twitter.WriteJSON(w);
  w.Key("image");
  Image.WriteJSON(w);
  // Unlike "author" inside "json_ld", this list and "alternates" stay present as empty arrays.
  WriteList(w, "authors", Authors);
  w.Field("published_at", PublishedAt);
  w.Field("modified_at", ModifiedAt);
  w.Key("fallbacks");
  Fallbacks.WriteJSON(w);
  w.Key("json_ld");
  JSONLD.WriteJSON(w);
  w.Field("lang", Lang);
  WriteList(w, "alternates", Alternates);
  w.EndObject();
}

}  // namespace kestrune::domain::article
