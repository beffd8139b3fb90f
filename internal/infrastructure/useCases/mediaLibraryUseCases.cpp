/*
 * Builds the media list and single media items by joining image rows with article uses, uses
 * counted by combinedImageUsage, cached variants and uploader names, and renames images with an
 * audit event. List loads the whole library and the articles up front, counts uses in memory, then
 * filters and sorts before cutting out the page. Get and Describe ask the repositories about one
 * image instead. Both paths have to arrive at the same number, so they share groupOf, the
 * whole-name test and combinedImageUsage; a change to the counting belongs in both.
 */
#include "internal/infrastructure/useCases/mediaLibraryUseCases.h"

#include <algorithm>
#include <set>

#include "internal/infrastructure/useCases/auditFailures.h"
#include "internal/infrastructure/useCases/mediaUploadUseCases.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::useCases {

namespace article = domain::article;
namespace audit = domain::audit;
namespace errors = platform::errors;
namespace image = domain::image;

namespace {

// Gives the key under which an article's uses are counted. Articles 11 and 12, both with a
// language and story 5, give {5, 0} and count as one; an article lacking a language or a story
// gives {0, ID}. The separate fields keep story 5 from colliding with article 5.
articleGroup groupOf(const article::Article& a) {
  if (!a.Lang.empty() && a.StoryID != 0) return articleGroup{a.StoryID, 0};
  return articleGroup{0, a.ID};
}

const std::vector<failureReason>& renameFailureReasons() {
  static const std::vector<failureReason> rows = {
      {image::ErrInvalidFilename, "That file name is not valid."},
  };
  return rows;
}

}  // namespace

std::map<uint32_t, int64_t> ListMediaUseCase::usageCounts(const platform::context::Context& ctx,
                                                          const std::vector<image::Image>& library) {
  article::Filters all;
  // Paging is switched off because articles left out here would make used images look unused.
  all.Unpaged = true;
  const std::vector<article::Article> articles = articleRepository_->FindByFilters(ctx, all);
  std::map<uint32_t, int64_t> counts = combinedImageUsage(ctx, *sites_, *authors_, entries_.counter());
  std::map<std::string, uint32_t, std::less<>> byName;
  // emplace keeps the first image when two rows share a stored name, so a mention in a body counts
  // for that one.
  for (const image::Image& img : library) byName.emplace(image::StoredName(img.Path), img.ID);
  // One set per image, so an article that shows it both in the body and as cover still adds a
  // single use.
  std::map<uint32_t, std::set<articleGroup>> groups;
  for (const article::Article& a : articles) {
    const articleGroup g = groupOf(a);
    for (const std::string& candidate : image::StoredNameCandidates(a.Body)) {
      auto it = byName.find(candidate);
      // The same whole-name test as the usage list, so a count never
      // disagrees with what a deletion clears.
      if (it != byName.end() && image::ContainsStoredName(a.Body, candidate)) groups[it->second].insert(g);
    }
    if (a.CoverImageID) groups[*a.CoverImageID].insert(g);
    if (a.SocialImageID) groups[*a.SocialImageID].insert(g);
  }
  // Added to what combinedImageUsage found: 2 uses there and 3 article groups make 5. An image may
  // have no entry at all, which List reads as 0.
  for (const auto& [id, set] : groups) counts[id] += static_cast<int64_t>(set.size());
  return counts;
}

MediaPage ListMediaUseCase::List(const platform::context::Context& ctx, const image::ListQuery& query) {
  query.Validate();
  const std::vector<image::Image> library = imageRepository_->List(ctx, image::SearchQuery{});
  const std::map<uint32_t, int64_t> uses = usageCounts(ctx, library);
  auto useOf = [&uses](uint32_t id) {
    auto it = uses.find(id);
    return it == uses.end() ? int64_t{0} : it->second;
  };
  std::set<std::string> duplicateHashes;
  for (const image::Image& img : imageRepository_->ListDuplicates(ctx)) {
    // Without this test, images lacking a digest would pass as copies of one another.
    if (!img.SHA256.empty()) duplicateHashes.insert(img.SHA256);
  }
  const image::Counts stored = imageRepository_->Counts(ctx);
  MediaPage page;
  page.Counts.All = stored.All;
  page.Counts.Duplicates = stored.DuplicateGroups;
  // Counted over the whole library, so the figure does not change with the query's search or
  // filter.
  for (const image::Image& img : library) {
    if (useOf(img.ID) == 0) page.Counts.Unused++;
  }
  const std::map<std::string, image::VariantFileTotals> totals = variantFiles_->TotalsBySource(ctx);

  std::vector<image::Image> matching;
  const std::string search(platform::text::TrimSpace(query.Search));
  if (!search.empty() || !query.Hash.empty()) {
    matching = imageRepository_->List(ctx, image::SearchQuery{search, query.Hash});
  } else {
    matching = library;
  }
  // This order needs the variant totals, which are kept apart from the image rows; the other
  // orders work on the images alone.
  if (query.Sort == "total_size") {
    image::SortImagesByTotalSize(matching, totals);
  } else {
    image::SortImages(matching, query.Sort);
  }
  auto totalsOf = [&totals](const image::Image& img) {
    auto it = totals.find(image::StoredName(img.Path));
    return it == totals.end() ? image::VariantFileTotals{} : it->second;
  };
  std::vector<image::Image> kept;
  for (image::Image& img : matching) {
    const bool hasVariants = totalsOf(img).Files > 0;
    if (query.Variants == "with" && !hasVariants) continue;
    if (query.Variants == "without" && hasVariants) continue;
    if (query.Filter == "unused" && useOf(img.ID) != 0) continue;
    if (query.Filter == "duplicates" && (img.SHA256.empty() || !duplicateHashes.contains(img.SHA256))) continue;
    // Moving is fine because matching is not read again after this loop.
    kept.push_back(std::move(img));
  }
  page.Total = static_cast<int64_t>(kept.size());
  page.Page = query.Page;
  page.Size = query.Size;
  // Both ends are clamped to the number kept: with 45 images and size 20, page 3 covers 40 to 45
  // and page 4 is empty. The factors are widened before multiplying so that a large page number
  // cannot overflow int.
  const uint64_t start =
      std::min<uint64_t>(static_cast<uint64_t>(query.Page - 1) * static_cast<uint64_t>(query.Size), kept.size());
  const uint64_t end = std::min<uint64_t>(start + static_cast<uint64_t>(query.Size), kept.size());
  uploaderNames names(userRepository_);
  for (uint64_t i = start; i < end; ++i) {
    const image::Image& img = kept[i];
    const image::VariantFileTotals t = totalsOf(img);
    page.Items.push_back(MediaItem{img, names.nameOf(ctx, img.UploadedByID), useOf(img.ID),
                                   !img.SHA256.empty() && duplicateHashes.contains(img.SHA256), t.Files, t.Bytes});
  }
  return page;
}

MediaItem ListMediaUseCase::Get(const platform::context::Context& ctx, uint32_t imageID) {
  return Describe(ctx, imageRepository_->Get(ctx, imageID));
}

MediaItem ListMediaUseCase::Describe(const platform::context::Context& ctx, const image::Image& img) {
  const std::string stored = image::StoredName(img.Path);
  // Keyed by article id, since the body search and the image search can return the same article.
  std::map<uint32_t, articleGroup> seen;
  for (const article::Article& a : articleRepository_->FindByBodyContaining(ctx, stored)) {
    if (image::ContainsStoredName(a.Body, stored)) seen.emplace(a.ID, groupOf(a));
  }
  for (const article::Article& a : articleRepository_->FindByImage(ctx, img.ID)) {
    if (a.CoverImageID == img.ID || a.SocialImageID == img.ID) seen.emplace(a.ID, groupOf(a));
  }
  std::set<articleGroup> groups;
  for (const auto& [id, g] : seen) groups.insert(g);
  MediaItem item;
  item.Image = img;
  item.UsedIn = static_cast<int64_t>(groups.size());
  const std::map<uint32_t, int64_t> others = combinedImageUsage(ctx, *sites_, *authors_, entries_.counter());
  if (auto it = others.find(img.ID); it != others.end()) item.UsedIn += it->second;
  item.UploadedBy = uploaderNames(userRepository_).nameOf(ctx, img.UploadedByID);
  // More than one, because the image's own row carries the hash too.
  if (!img.SHA256.empty()) item.Duplicate = imageRepository_->FindByHash(ctx, img.SHA256).size() > 1;
  for (const image::VariantFile& f : variantFiles_->ListBySource(ctx, stored)) {
    item.VariantCount++;
    item.VariantSize += f.Size;
  }
  return item;
}

image::Image RenameMediaUseCase::Rename(const platform::context::Context& ctx, uint32_t imageID,
                                        std::string_view stem) {
  // Read before the failure recording starts, so an unknown image throws without leaving an audit
  // event. It also supplies the old name for the event and the extension to keep.
  const image::Image current = imageRepository_->Get(ctx, imageID);
  audit::Event event = audit::NewEvent("media.rename", audit::CategoryMedia);
  event.Target = audit::NewTarget("image", std::to_string(current.ID), current.Filename);
  return recordingFailure(
      ctx, *recorder_, event,
      [&] {
        const std::string filename = image::ValidateFilenameStem(stem) + image::ExtensionOf(current.Filename);
        image::Image saved = imageRepository_->Rename(ctx, imageID, filename);
        // A rename to the name the image already has succeeds without an audit event.
        if (saved.Filename != current.Filename) {
          event.Target.Name = saved.Filename;
          event.Changes.push_back(audit::Change{"filename", "text", current.Filename, saved.Filename, std::nullopt});
          recorder_->Record(ctx, std::move(event));
        }
        return saved;
      },
      renameFailureReasons());
}

}  // namespace kestrune::infrastructure::useCases
