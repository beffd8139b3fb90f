#pragma once
// The SEO records of an article: the answer of an SEO check of a draft, and
// the resolved metadata a front end needs to render the head of a published
// page. The article use cases fill them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace kestrune::domain::article {

struct SEOSuggestion {
  std::string Code;
  std::string Field;
  std::map<std::string, int64_t> Params;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const SEOSuggestion&, const SEOSuggestion&) = default;
};

struct SEOSlugCheck {
  bool Available = false;
  std::optional<std::string> Suggestion;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const SEOSlugCheck&, const SEOSlugCheck&) = default;
};

// The answer of an SEO check of a draft.
struct SEOCheck {
  std::string Status;
  std::vector<SEOSuggestion> Suggestions;
  SEOSlugCheck Slug;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const SEOCheck&, const SEOCheck&) = default;
};

struct SEOOpenGraph {
  std::string Type;
  std::string Title;
  std::string Description;
  std::string Image;
  std::string ImageAlt;
  std::string URL;
  std::string SiteName;
  std::string Locale;
  std::vector<std::string> LocaleAlternates;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const SEOOpenGraph&, const SEOOpenGraph&) = default;
};

struct SEOTwitter {
  std::string Card;
  std::string Title;
  std::string Description;
  std::string Image;
  std::string ImageAlt;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const SEOTwitter&, const SEOTwitter&) = default;
};

struct SEOImage {
  std::string URL;
  std::string Alt;
  std::string Source;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const SEOImage&, const SEOImage&) = default;
};

struct SEOAuthor {
  std::string Name;
  std::string URL;
  std::vector<std::string> SameAs;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const SEOAuthor&, const SEOAuthor&) = default;
};

struct SEOFallbacks {
  std::string Title;
  std::string Description;
  std::string Image;
  std::string Canonical;
  bool SiteTextSkipped = false;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const SEOFallbacks&, const SEOFallbacks&) = default;
};

struct SEOJSONLDPerson {
  std::string Type;
  std::string Name;
  std::string URL;
  std::vector<std::string> SameAs;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const SEOJSONLDPerson&, const SEOJSONLDPerson&) = default;
};

struct SEOJSONLDPage {
  std::string Type;
  std::string ID;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const SEOJSONLDPage&, const SEOJSONLDPage&) = default;
};

// Structured data of the page; the empty description, images, authors and
// publication date are left out.
struct SEOJSONLD {
  std::string Context;  // the schema.org vocabulary
  std::string Type;
  std::string Headline;
  std::string Description;
  std::vector<std::string> Image;
  std::vector<SEOJSONLDPerson> Author;
  std::string DatePublished;
  std::string DateModified;
  SEOJSONLDPage MainEntityOfPage;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const SEOJSONLD&, const SEOJSONLD&) = default;
};

// Another language version of the same story.
struct Alternate {
  uint32_t ID = 0;
  std::string Lang;
  uint32_t StoryID = 0;
  std::string Slug;
  std::optional<std::string> URL;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const Alternate&, const Alternate&) = default;
};

// What a front end needs to render the head of a published page.
struct ResolvedSEO {
  std::string Title;
  std::string Description;
  std::string CanonicalURL;
  std::string Robots;
  SEOOpenGraph OG;
  SEOTwitter Twitter;
  SEOImage Image;
  std::vector<SEOAuthor> Authors;
  std::optional<std::string> PublishedAt;
  std::string ModifiedAt;
  SEOFallbacks Fallbacks;
  SEOJSONLD JSONLD;
  std::string Lang;
  std::vector<Alternate> Alternates;

  void WriteJSON(platform::json::Writer& w) const;
  friend bool operator==(const ResolvedSEO&, const ResolvedSEO&) = default;
};

}  // namespace kestrune::domain::article
