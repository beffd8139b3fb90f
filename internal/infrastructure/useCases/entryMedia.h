#pragma once
// Where images are used outside article texts: entry media fields, site
// default social images and author avatars. Every operation reads the
// repositories afresh; an index lives only as long as the operation (or the
// caller's operation) that built it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/domain/author/author.h"
#include "internal/domain/contenttype/contenttype.h"
#include "internal/domain/entry/entry.h"
#include "internal/domain/site/site.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

// One entry with its whole content type.
struct mediaEntry {
  domain::contenttype::ContentType owner;
  domain::entry::Entry record;

  // The keys of the media fields holding one of the ids, in field order.
  std::vector<std::string> keysPointingAt(const std::set<uint32_t>& imageIDs) const;
};

struct entryKey {
  uint32_t typeID = 0;
  uint32_t entryID = 0;
  auto operator<=>(const entryKey&) const = default;
};

// Content type name byte by byte, then type id, then entry id.
int compareMediaEntries(const mediaEntry& a, const mediaEntry& b);

struct entryMediaIndex {
  // Each entry at most once under an image, and under every image it holds.
  std::map<uint32_t, std::vector<mediaEntry>> byImage;

  // The distinct entries holding any of the ids, in compareMediaEntries order.
  std::vector<mediaEntry> referencing(const std::vector<uint32_t>& imageIDs) const;
};

entryMediaIndex newEntryMediaIndex(const std::vector<mediaEntry>& entries);

using entryCounter = std::function<std::map<uint32_t, int64_t>(const platform::context::Context&)>;

class entryMediaScanner {
 public:
  entryMediaScanner(std::shared_ptr<domain::contenttype::Repository> contentTypes,
                    std::shared_ptr<domain::entry::Repository> entries)
      : contentTypes_(std::move(contentTypes)), entries_(std::move(entries)) {}

  entryMediaIndex index(const platform::context::Context& ctx) const;
  // Image id to the number of distinct entries holding it.
  std::map<uint32_t, int64_t> usageCounts(const platform::context::Context& ctx) const;
  std::vector<mediaEntry> referencing(const platform::context::Context& ctx, uint32_t imageID) const;
  entryCounter counter() const;

 private:
  std::shared_ptr<domain::contenttype::Repository> contentTypes_;
  std::shared_ptr<domain::entry::Repository> entries_;
};

// Rewrites, through the repository, the media fields of the listed entries
// that still hold one of the old ids; entries gone or changed since the
// index was built are skipped. `saved` holds the count so far when it throws.
int64_t repointEntries(const platform::context::Context& ctx, domain::entry::Repository& entries,
                       const std::vector<mediaEntry>& list, const std::vector<uint32_t>& oldIDs, uint32_t newID,
                       int64_t* saved = nullptr);

// Image id to the number of sites showing it as their default social image.
std::map<uint32_t, int64_t> siteImageUsage(const platform::context::Context& ctx, domain::site::Repository& sites);

// Image id to its uses by sites, authors and entries.
std::map<uint32_t, int64_t> combinedImageUsage(const platform::context::Context& ctx, domain::site::Repository& sites,
                                               domain::author::Repository& authors, const entryCounter& entries);

}  // namespace kestrune::infrastructure::useCases
