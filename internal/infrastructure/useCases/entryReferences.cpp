/*
 * Collects the media and relation references that a type's field list finds in an entry's data,
 * then either turns each into an item for display or checks that its target exists. Reading starts
 * at typedEntry, which hands the projected entry to both resolvers; each looks in its cache before
 * asking a repository. The relation check of a write borrows the same relationResolver, so a
 * target type looked up while checking is not fetched again when the written entry is resolved. A
 * repository's not-found error becomes an answer here, while its other errors pass through.
 */
#include "internal/infrastructure/useCases/entryReferences.h"

#include "platform/errors/errors.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;
namespace json = platform::json;
using platform::context::Context;

std::map<std::string, EntryMedia> mediaResolver::resolve(const Context& ctx, const contenttype::ContentType& owner,
                                                         const entry::Entry& record) {
  std::map<std::string, EntryMedia> out;
  // Items are keyed by field, not by image: two fields holding image 7 give two items but cost one
  // repository read.
  for (const auto& ref : contenttype::MediaRefs(owner.Fields, record.Data)) {
    out[ref.Field.Key] = lookup(ctx, ref.ID);
  }
  return out;
}

// A missing image is cached like a found one, so a dead id is asked for once. Any other error
// leaves before the cache is written, and a later call asks again.
EntryMedia mediaResolver::lookup(const Context& ctx, uint32_t id) {
  if (auto it = cache_.find(id); it != cache_.end()) return it->second;
  EntryMedia m;
  m.ID = id;
  try {
    image::Image img = images_->Get(ctx, id);
    m.Filename = img.Filename;
    if (img.Width > 0) m.Width = img.Width;
    if (img.Height > 0) m.Height = img.Height;
    m.Size = img.Size;
    m.ThumbnailURL = img.Path;
  } catch (const errors::Error& e) {
    if (!errors::Is(e, image::ErrImageNotFound)) throw;
    m.Missing = true;
  }
  cache_[id] = m;
  return m;
}

std::map<std::string, EntryRelations> relationResolver::resolve(const Context& ctx,
                                                                const contenttype::ContentType& owner,
                                                                const entry::Entry& record) {
  std::map<std::string, EntryRelations> out;
  for (const auto& ref : contenttype::RelationRefs(owner.Fields, record.Data)) {
    EntryRelations rel;
    // Many follows the field's kind, not the number of ids, so a list field with one target is
    // still a list. Missing targets keep their place in Items, which therefore has one item per
    // id.
    rel.Many = ref.Field.HoldsManyRelations();
    for (uint32_t id : ref.IDs) rel.Items.push_back(lookup(ctx, ref.Field.Relation->ContentType, id));
    out[ref.Field.Key] = std::move(rel);
  }
  return out;
}

std::optional<contenttype::ContentType> relationResolver::targetType(const Context& ctx, std::string_view key) {
  // The map compares transparently, so a string_view is searched for without building a string;
  // one is built only for the insert below.
  if (auto it = types_.find(key); it != types_.end()) return it->second;
  std::optional<contenttype::ContentType> found;
  try {
    found = contentTypes_->GetByKey(ctx, key);
  } catch (const errors::Error& e) {
    if (!errors::Is(e, contenttype::ErrContentTypeNotFound)) throw;
  }
  types_.emplace(std::string(key), found);
  return found;
}

EntryRelation relationResolver::lookup(const Context& ctx, const std::string& typeKey, uint32_t id) {
  // Entries are fetched within their type, so id 5 under two type keys means two targets and needs
  // two cache slots.
  auto key = std::make_pair(typeKey, id);
  if (auto it = targets_.find(key); it != targets_.end()) return it->second;
  EntryRelation r = fetch(ctx, typeKey, id);
  targets_[key] = r;
  return r;
}

EntryRelation relationResolver::fetch(const Context& ctx, const std::string& typeKey, uint32_t id) {
  EntryRelation missing;
  missing.ID = id;
  missing.Missing = true;
  auto target = targetType(ctx, typeKey);
  // A target type without fields counts as gone. The exists method makes the same test, and the
  // two must agree, or a write could accept a reference that reads then show as missing.
  if (!target || target->Fields.empty()) return missing;
  entry::Entry e;
  try {
    e = entries_->Get(ctx, target->ID, id);
  } catch (const errors::Error& err) {
    if (errors::Is(err, entry::ErrEntryNotFound)) return missing;
    throw;
  }
  EntryRelation r;
  r.ID = id;
  r.ContentType = typeKey;
  if (auto shown = contenttype::FirstShownField(target->Fields)) {
    r.FirstField.Key = shown->Key;
    r.FirstField.Type = shown->Type;
    // An entry without a value for the shown field still gets the field's key and type; only Value
    // stays at its default.
    if (auto it = e.Data.find(shown->Key); it != e.Data.end()) r.FirstField.Value = it->second;
  } else {
    r.FirstField.Type = std::string(contenttype::FieldText);
  }
  return r;
}

bool relationResolver::exists(const Context& ctx, const std::string& typeKey, uint32_t id) {
  auto target = targetType(ctx, typeKey);
  if (!target || target->Fields.empty()) return false;
  try {
    entries_->Get(ctx, target->ID, id);
    return true;
  } catch (const errors::Error& e) {
    if (errors::Is(e, entry::ErrEntryNotFound)) return false;
    throw;
  }
}

TypedEntry typedEntry(const Context& ctx, entryResolvers& resolvers, const contenttype::ContentType& owner,
                      const entry::Entry& record) {
  TypedEntry out;
  out.Entry = record;
  // The projection has to be in place before the resolvers run, because they read out.Entry.
  // Resolving the raw record could list references under fields the client does not receive.
  out.Entry.Data = entry::Project(owner.Fields, record.Data);
  out.ContentTypeKey = owner.Key;
  out.Media = resolvers.media.resolve(ctx, owner, out.Entry);
  out.Relations = resolvers.relations.resolve(ctx, owner, out.Entry);
  return out;
}

namespace {

bool imageExists(const Context& ctx, image::Repository& images, uint32_t id) {
  try {
    images.Get(ctx, id);
    return true;
  } catch (const errors::Error& e) {
    if (errors::Is(e, image::ErrImageNotFound)) return false;
    throw;
  }
}

}  // namespace

void ensureMediaExists(const Context& ctx, image::Repository& images, const json::Object& data,
                       const json::Object* stored, const contenttype::ContentType& ct) {
  std::map<std::string, uint32_t> before;
  if (stored) before = entry::MediaIDs(ct.Fields, *stored);
  for (const auto& ref : contenttype::MediaRefs(ct.Fields, data)) {
    auto it = before.find(ref.Field.Key);
    // Kept means the same id under the same key. Moving image 5 from one media field to another
    // makes it a new reference there, and it is looked up. On create nothing is kept, so each
    // reference is checked.
    bool kept = stored && it != before.end() && it->second == ref.ID;
    if (kept && !ref.Field.Required) continue;
    if (!imageExists(ctx, images, ref.ID)) throw entry::MissingMedia(ref.Field.Key, kept);
  }
}

void ensureRelationsExist(const Context& ctx, relationResolver& relations, const json::Object& data,
                          const json::Object* stored, const contenttype::ContentType& ct) {
  std::map<std::string, std::set<uint32_t>> before;
  if (stored) before = entry::RelationIDs(ct.Fields, *stored);
  for (const auto& ref : contenttype::RelationRefs(ct.Fields, data)) {
    auto it = before.find(ref.Field.Key);
    for (uint32_t id : ref.IDs) {
      // Each id is judged by itself: with 4 and 7 stored and 7 and 9 sent, an optional field has
      // only 9 looked up, while a required field has both checked. Order plays no part, since the
      // stored ids are a set.
      bool kept = stored && it != before.end() && it->second.count(id) > 0;
      if (kept && !ref.Field.Required) continue;
      if (!relations.exists(ctx, ref.Field.Relation->ContentType, id)) {
        throw entry::MissingRelation(ref.Field.Key, kept);
      }
    }
  }
}

void ensureUnique(const Context& ctx, entry::Repository& entries, const json::Object& data, uint32_t excludedEntryID,
                  const contenttype::ContentType& ct) {
  for (const auto& u : entry::UniqueValues(ct.Fields, data)) {
    // Leaving out the entry being written lets an update keep its own unique value without
    // colliding with itself.
    if (!entries.FindByFieldValue(ctx, ct.ID, u.Key, u.Value, excludedEntryID).empty()) {
      throw entry::UniqueViolation(u.Key);
    }
  }
}

void ensureRelationTargets(const Context& ctx, contenttype::Repository& contentTypes, std::string_view ownKey,
                           const std::vector<contenttype::Field>& fields) {
  for (const auto& f : contenttype::RelationFields(fields)) {
    // A relation to the type itself is accepted without a lookup, so it works even when nothing is
    // stored under ownKey yet.
    if (f.Relation->ContentType == ownKey) {
      if (f.Relation->Kind == contenttype::RelationOneToOne) throw contenttype::ErrInvalidField;
      continue;
    }
    try {
      contentTypes.GetByKey(ctx, f.Relation->ContentType);
    } catch (const errors::Error& e) {
      if (errors::Is(e, contenttype::ErrContentTypeNotFound)) throw contenttype::ErrInvalidField;
      throw;
    }
  }
}

bool relationShapeChanged(const std::vector<contenttype::Field>& stored, const std::vector<contenttype::Field>& next) {
  // The map borrows both the key text and the fields from next, so it must not outlive that vector
  // or see it change.
  std::map<std::string_view, const contenttype::Field*> byKey;
  for (const auto& f : next) byKey.emplace(f.Key, &f);
  for (const auto& old : contenttype::RelationFields(stored)) {
    auto it = byKey.find(old.Key);
    // A relation field that was removed, or renamed to a new key, is not a changed shape; only
    // keys present on both sides are compared.
    if (it == byKey.end()) continue;
    const contenttype::Field& now = *it->second;
    // The null test on Relation has to come before the target and kind are read through it.
    if (!now.IsRelation() || !now.Relation || now.Relation->ContentType != old.Relation->ContentType ||
        now.Relation->Kind != old.Relation->Kind) {
      return true;
    }
  }
  return false;
}

}  // namespace kestrune::infrastructure::useCases
