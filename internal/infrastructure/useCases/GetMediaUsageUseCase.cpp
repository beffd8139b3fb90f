/*
 * Collects the places that use one image into a single list. Articles come from two searches, by
 * body text and by image id, and are merged by article id so that an article found by both yields
 * one item with several fields. Authors, sites and entries follow in that order, each from its own
 * lookup. The image is loaded first, since its stored name is what the body search needs.
 */
#include "internal/infrastructure/useCases/GetMediaUsageUseCase.h"

#include <algorithm>
#include <map>

namespace kestrune::infrastructure::useCases {

namespace article = domain::article;
namespace image = domain::image;

namespace {

MediaUsage namedUser(std::string type, uint32_t id, std::string title, std::string place) {
  MediaUsage u;
  u.Type = std::move(type);
  u.ID = id;
  u.Title = std::move(title);
  u.Fields = {std::move(place)};
  return u;
}

}  // namespace

bool articleMentionsImage(const article::Article& a, const image::Image& img) {
  if (a.CoverImageID == img.ID || a.SocialImageID == img.ID) return true;
  return image::ContainsStoredName(a.Body, image::StoredName(img.Path));
}

std::vector<MediaUsage> GetMediaUsageUseCase::Usage(const platform::context::Context& ctx, uint32_t imageID) {
  const image::Image img = imageRepository_->Get(ctx, imageID);
  const std::string stored = image::StoredName(img.Path);

  // Keyed by article id, which both merges the two searches and gives the articles their order in
  // the result.
  std::map<uint32_t, MediaUsage> articles;
  // Fills the shared data the first time an article is seen and later returns the same item, so an
  // article with the image in its body and as cover ends with the fields "body", "cover".
  auto itemOf = [&](const article::Article& a) -> MediaUsage& {
    auto [it, fresh] = articles.try_emplace(a.ID);
    if (fresh) {
      MediaUsage& u = it->second;
      u.Type = "article";
      u.ID = a.ID;
      u.Title = a.Title;
      u.Published = a.IsOnline;
      u.StoryID = a.StoryID;
      u.Lang = a.Lang;
    }
    return it->second;
  };
  for (const article::Article& a : articleRepository_->FindByBodyContaining(ctx, stored)) {
    // The repository's match is confirmed against the whole stored name before an item is created.
    if (image::ContainsStoredName(a.Body, stored)) itemOf(a).Fields.push_back("body");
  }
  for (const article::Article& a : articleRepository_->FindByImage(ctx, imageID)) {
    const bool cover = a.CoverImageID == imageID;
    const bool social = a.SocialImageID == imageID;
    // Skipped before itemOf, which would otherwise add an article with no fields.
    if (!cover && !social) continue;
    MediaUsage& u = itemOf(a);
    if (cover) u.Fields.push_back("cover");
    if (social) u.Fields.push_back("social");
  }

  std::vector<MediaUsage> out;
  for (auto& [id, u] : articles) out.push_back(std::move(u));
  for (const domain::author::Author& a : authors_->FindByAvatar(ctx, imageID)) {
    out.push_back(namedUser("author", a.ID, a.Name, "avatar"));
  }
  std::vector<domain::site::Site> sites = sites_->List(ctx);
  // Sorted here so the order does not depend on how the repository lists sites.
  std::sort(sites.begin(), sites.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  for (const domain::site::Site& s : sites) {
    if (s.DefaultSocialImageID != imageID) continue;
    out.push_back(namedUser("site", s.ID, s.Name, "default_social_image"));
  }
  for (const mediaEntry& e : entries_.referencing(ctx, imageID)) {
    MediaUsage u;
    u.Type = "entry";
    u.ID = e.record.ID;
    u.Fields = e.keysPointingAt({imageID});
    u.ContentTypeKey = e.owner.Key;
    u.ContentTypeName = e.owner.Name;
    // FirstField stays unset when the content type has no shown field; when the entry holds no
    // data under that key, the field is given without a value.
    if (auto first = domain::contenttype::FirstShownField(e.owner.Fields)) {
      UsageFirstField ff{first->Key, first->Type, std::nullopt};
      if (auto v = e.record.Data.find(first->Key); v != e.record.Data.end()) ff.Value = v->second;
      u.FirstField = std::move(ff);
    }
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace kestrune::infrastructure::useCases
