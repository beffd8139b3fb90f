#pragma once
// What entries point at: the images of media fields and the entries of
// relation fields. Reads resolve those references into what a client shows
// (a file's facts, a target's first shown field) and turn vanished ones into
// "missing" items; writes refuse references to what does not exist and
// values that a unique field already holds elsewhere; schema writes refuse
// relation fields without a target and relation fields whose shape changes.
//
// Resolvers live for one use-case call: their caches make every image,
// target type and target entry read at most once per call and are never
// shared between calls or threads.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/contenttype/contenttype.h"
#include "internal/domain/entry/entry.h"
#include "internal/domain/image/image.h"
#include "platform/context/context.h"
#include "platform/json/json.h"

namespace kestrune::infrastructure::useCases {

namespace contenttype = domain::contenttype;
namespace entry = domain::entry;
namespace image = domain::image;

struct EntryMedia {
  uint32_t ID = 0;
  bool Missing = false;  // no image has the id; nothing else is set
  std::string Filename;
  std::optional<int64_t> Width;   // absent when not above 0
  std::optional<int64_t> Height;  // absent when not above 0
  int64_t Size = 0;
  std::string ThumbnailURL;  // the original's public path
};

struct EntryFirstField {
  std::string Key;
  contenttype::FieldType Type;
  platform::json::Value Value;
};

struct EntryRelation {
  uint32_t ID = 0;
  bool Missing = false;  // the target type or entry is gone; nothing else is set
  std::string ContentType;
  EntryFirstField FirstField;
};

struct EntryRelations {
  bool Many = false;  // a many-to-many field, written as a list
  std::vector<EntryRelation> Items;
};

struct TypedEntry {
  entry::Entry Entry;  // Data holds only the type's fields
  std::string ContentTypeKey;
  std::map<std::string, EntryMedia> Media;
  std::map<std::string, EntryRelations> Relations;
};

class mediaResolver {
 public:
  explicit mediaResolver(std::shared_ptr<image::Repository> images) : images_(std::move(images)) {}
  std::map<std::string, EntryMedia> resolve(const platform::context::Context& ctx,
                                            const contenttype::ContentType& owner, const entry::Entry& record);
  EntryMedia lookup(const platform::context::Context& ctx, uint32_t id);

 private:
  std::shared_ptr<image::Repository> images_;
  std::map<uint32_t, EntryMedia> cache_;
};

class relationResolver {
 public:
  relationResolver(std::shared_ptr<contenttype::Repository> contentTypes, std::shared_ptr<entry::Repository> entries)
      : contentTypes_(std::move(contentTypes)), entries_(std::move(entries)) {}
  std::map<std::string, EntryRelations> resolve(const platform::context::Context& ctx,
                                                const contenttype::ContentType& owner, const entry::Entry& record);
  // The type with the key, or none; cached, misses included.
  std::optional<contenttype::ContentType> targetType(const platform::context::Context& ctx, std::string_view key);
  EntryRelation lookup(const platform::context::Context& ctx, const std::string& typeKey, uint32_t id);
  // Whether the target exists now (the entry read is not cached).
  bool exists(const platform::context::Context& ctx, const std::string& typeKey, uint32_t id);

 private:
  EntryRelation fetch(const platform::context::Context& ctx, const std::string& typeKey, uint32_t id);

  std::shared_ptr<contenttype::Repository> contentTypes_;
  std::shared_ptr<entry::Repository> entries_;
  std::map<std::string, std::optional<contenttype::ContentType>, std::less<>> types_;
  std::map<std::pair<std::string, uint32_t>, EntryRelation> targets_;
};

struct entryResolvers {
  mediaResolver media;
  relationResolver relations;
};

// The stored entry as clients see it; throws the first lookup error that is
// not a "not found".
TypedEntry typedEntry(const platform::context::Context& ctx, entryResolvers& resolvers,
                      const contenttype::ContentType& owner, const entry::Entry& record);

// Write checks, given the stored data of an update (none on create). A
// reference the stored data already held is only checked again on a required
// field; a missing one is a FieldError "required" when kept, "type" when new.
void ensureMediaExists(const platform::context::Context& ctx, image::Repository& images,
                       const platform::json::Object& data, const platform::json::Object* stored,
                       const contenttype::ContentType& ct);
void ensureRelationsExist(const platform::context::Context& ctx, relationResolver& relations,
                          const platform::json::Object& data, const platform::json::Object* stored,
                          const contenttype::ContentType& ct);
// FieldError "unique" (cause ErrUniqueValueUsed) for the first unique or
// one-to-one field whose value another entry of the type holds.
void ensureUnique(const platform::context::Context& ctx, entry::Repository& entries, const platform::json::Object& data,
                  uint32_t excludedEntryID, const contenttype::ContentType& ct);

// Schema checks. ErrInvalidField for a relation to a type that does not exist
// or a one-to-one relation of a type to itself.
void ensureRelationTargets(const platform::context::Context& ctx, contenttype::Repository& contentTypes,
                           std::string_view ownKey, const std::vector<contenttype::Field>& fields);
// Whether a stored relation field kept under its key changed its target, its
// kind or its type.
bool relationShapeChanged(const std::vector<contenttype::Field>& stored, const std::vector<contenttype::Field>& next);

}  // namespace kestrune::infrastructure::useCases
