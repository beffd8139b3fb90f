/*
 * Works out which entries use which images, points entries at another image, and adds up image use
 * over sites, author avatars and entries. The scanner reads the entries of types with media fields
 * and builds an index from image id to entries; counts and lookups each build that index afresh.
 * repointEntries takes a list of such entries but loads each one again before writing, because the
 * list may be out of date by then.
 */
#include "internal/infrastructure/useCases/entryMedia.h"

#include <algorithm>

#include "platform/errors/errors.h"

namespace kestrune::infrastructure::useCases {

namespace contenttype = domain::contenttype;
namespace entry = domain::entry;
namespace errors = platform::errors;

std::vector<std::string> mediaEntry::keysPointingAt(const std::set<uint32_t>& imageIDs) const {
  std::vector<std::string> keys;
  for (const contenttype::MediaRef& ref : contenttype::MediaRefs(owner.Fields, record.Data)) {
    if (imageIDs.contains(ref.ID)) keys.push_back(ref.Field.Key);
  }
  return keys;
}

// Type ids settle equal names and entry ids come last, so two types sharing a name do not get
// their entries mixed.
int compareMediaEntries(const mediaEntry& a, const mediaEntry& b) {
  if (int c = a.owner.Name.compare(b.owner.Name); c != 0) return c < 0 ? -1 : 1;
  if (a.owner.ID != b.owner.ID) return a.owner.ID < b.owner.ID ? -1 : 1;
  if (a.record.ID != b.record.ID) return a.record.ID < b.record.ID ? -1 : 1;
  return 0;
}

entryMediaIndex newEntryMediaIndex(const std::vector<mediaEntry>& entries) {
  entryMediaIndex idx;
  for (const mediaEntry& e : entries) {
    // A set, so an entry with image 5 in two fields is listed once under 5. Usage counts therefore
    // count entries, not fields.
    std::set<uint32_t> held;
    for (const contenttype::MediaRef& ref : contenttype::MediaRefs(e.owner.Fields, e.record.Data)) held.insert(ref.ID);
    for (uint32_t id : held) idx.byImage[id].push_back(e);
  }
  return idx;
}

std::vector<mediaEntry> entryMediaIndex::referencing(const std::vector<uint32_t>& imageIDs) const {
  // Keyed by type and entry id, so an entry holding images 3 and 7 comes back once when both are
  // asked for. The pointers refer into byImage, which does not change during this call.
  std::map<entryKey, const mediaEntry*> seen;
  for (uint32_t id : imageIDs) {
    auto it = byImage.find(id);
    if (it == byImage.end()) continue;
    for (const mediaEntry& e : it->second) seen.emplace(entryKey{e.owner.ID, e.record.ID}, &e);
  }
  std::vector<mediaEntry> out;
  out.reserve(seen.size());
  for (const auto& [key, e] : seen) out.push_back(*e);
  std::sort(out.begin(), out.end(),
            [](const mediaEntry& a, const mediaEntry& b) { return compareMediaEntries(a, b) < 0; });
  return out;
}

entryMediaIndex entryMediaScanner::index(const platform::context::Context& ctx) const {
  std::vector<mediaEntry> all;
  for (const contenttype::ContentType& ct : contentTypes_->List(ctx)) {
    if (contenttype::MediaFields(ct.Fields).empty()) continue;
    entry::Filters filters;
    filters.ContentTypeID = ct.ID;
    filters.Sort = entry::Sort{"id", "asc"};
    // A single page would leave entries out and make the counts too low.
    filters.Unpaged = true;
    for (entry::Entry& e : entries_->ListPage(ctx, filters).Items) all.push_back(mediaEntry{ct, std::move(e)});
  }
  return newEntryMediaIndex(all);
}

std::map<uint32_t, int64_t> entryMediaScanner::usageCounts(const platform::context::Context& ctx) const {
  std::map<uint32_t, int64_t> counts;
  // Images that no entry uses have no key here, rather than a zero.
  for (const auto& [id, list] : index(ctx).byImage) counts[id] = static_cast<int64_t>(list.size());
  return counts;
}

std::vector<mediaEntry> entryMediaScanner::referencing(const platform::context::Context& ctx, uint32_t imageID) const {
  return index(ctx).referencing({imageID});
}

// The returned function keeps a pointer to this scanner, which must outlive it.
entryCounter entryMediaScanner::counter() const {
  return [this](const platform::context::Context& ctx) { return usageCounts(ctx); };
}

// Returns how many entries were written. saved is brought up to date after each write, so if the
// third of five updates throws, the caller still reads 2 there.
int64_t repointEntries(const platform::context::Context& ctx, entry::Repository& entries,
                       const std::vector<mediaEntry>& list, const std::vector<uint32_t>& oldIDs, uint32_t newID,
                       int64_t* saved) {
  const std::set<uint32_t> replaced(oldIDs.begin(), oldIDs.end());
  int64_t count = 0;
  if (saved) *saved = 0;
  for (const mediaEntry& item : list) {
    entry::Entry current;
    try {
      current = entries.Get(ctx, item.owner.ID, item.record.ID);
    } catch (const std::exception& e) {
      errors::Error err = errors::From(e);
      // An entry deleted since the list was made is skipped; other errors end the run.
      if (errors::Is(err, entry::ErrEntryNotFound)) continue;
      throw err;
    }
    const mediaEntry now{item.owner, current};
    const std::vector<std::string> keys = now.keysPointingAt(replaced);
    // The entry may have been edited meanwhile and no longer use a replaced image, so it is left
    // unwritten and uncounted.
    if (keys.empty()) continue;
    entry::Entry updated = current;
    for (const std::string& key : keys) updated.Data[key] = platform::json::Value(static_cast<double>(newID));
    entries.Update(ctx, updated);
    ++count;
    if (saved) *saved = count;
  }
  return count;
}

std::map<uint32_t, int64_t> siteImageUsage(const platform::context::Context& ctx, domain::site::Repository& sites) {
  std::map<uint32_t, int64_t> counts;
  for (const domain::site::Site& s : sites.List(ctx)) {
    if (s.DefaultSocialImageID) counts[*s.DefaultSocialImageID]++;
  }
  return counts;
}

std::map<uint32_t, int64_t> combinedImageUsage(const platform::context::Context& ctx, domain::site::Repository& sites,
                                               domain::author::Repository& authors, const entryCounter& entries) {
  // An image used by one site, two authors and three entries ends up at 6. A missing id starts at
  // zero.
  std::map<uint32_t, int64_t> counts = siteImageUsage(ctx, sites);
  for (const auto& [id, n] : authors.AvatarUsage(ctx)) counts[id] += n;
  for (const auto& [id, n] : entries(ctx)) counts[id] += n;
  return counts;
}

}  // namespace kestrune::infrastructure::useCases
