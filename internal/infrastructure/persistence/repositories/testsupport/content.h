#pragma once
// Rows the store tests build their cases from: users, authors, sites and
// article versions, written straight into a migrated database (or through
// the article store, which the tests of the stores that read articles rely
// on).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/article/article.h"
#include "internal/infrastructure/persistence/models/rows.h"
#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/conventions.h"
#include "internal/infrastructure/persistence/repositories/row_statements.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::persistence::repositories::testsupport {

inline uint32_t InsertUser(const sql::DB& db, const std::string& username, const std::string& displayName = "") {
  models::User u;
  u.Username = username;
  u.Password = "hash";
  u.Email = username + "@example.test";
  u.DisplayName = displayName;
  u.CreatedAt = u.UpdatedAt = now();
  return static_cast<uint32_t>(insertRow(db, "users", u));
}

inline uint32_t InsertAuthor(const sql::DB& db, const std::string& name, const std::string& slug,
                             const std::string& socialLinks = "[]") {
  models::Author a;
  a.Name = name;
  a.Slug = slug;
  a.Bio = "Bio of " + name;
  a.SocialLinks = socialLinks;
  a.CreatedAt = a.UpdatedAt = now();
  return static_cast<uint32_t>(insertRow(db, "authors", a));
}

inline uint32_t InsertSite(const sql::DB& db, const std::string& key, bool isDefault = false) {
  models::Site s;
  s.Name = "Site " + key;
  s.SiteKey = key;
  s.BaseURL = "https://" + key + ".example.test";
  s.DefaultRobots = "index,follow";
  s.IsDefault = isDefault;
  s.CreatedAt = s.UpdatedAt = now();
  return static_cast<uint32_t>(insertRow(db, "sites", s));
}

// A version to create: the fields the tests vary, the rest left empty.
struct VersionSpec {
  std::string title = "A title";
  std::string slug;
  uint32_t siteID = 0;
  std::string lang = "en";
  uint32_t storyID = 0;
  uint32_t createdBy = 0;
  std::vector<uint32_t> authorIDs;
  std::string body = "<p>body</p>";
};

inline article::Article Version(const VersionSpec& spec) {
  article::Article a;
  a.Title = spec.title;
  a.Slug = spec.slug;
  a.SiteID = spec.siteID;
  a.Lang = spec.lang;
  a.StoryID = spec.storyID;
  a.CreatedBy = spec.createdBy;
  a.Body = spec.body;
  for (uint32_t id : spec.authorIDs) {
    domain::author::Byline b;
    b.ID = id;
    a.Authors.push_back(b);
  }
  return a;
}

inline article::Article CreateVersion(ArticleRepository& store, const VersionSpec& spec) {
  return store.Create(platform::context::Background(), Version(spec));
}

}  // namespace kestrune::infrastructure::persistence::repositories::testsupport
