/*
 * Creates, changes, deletes and reads content types while keeping them consistent with stored
 * entries, role grants and the relations between types. The writing use cases run their checks
 * first and throw at the first one that fails, then store, and record an audit event last, so an
 * event describes something already stored. Updates also test the stored entries against the new
 * fields, without rewriting them. The reading ones pass straight through to the repository or the
 * built-in catalogue.
 */
#include "internal/infrastructure/useCases/contentTypeUseCases.h"

#include <map>

#include "internal/domain/audit/changes.h"
#include "internal/domain/transaction/transaction.h"
#include "internal/infrastructure/useCases/entryReferences.h"
#include "platform/errors/errors.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;
namespace json = platform::json;
namespace audit = domain::audit;
namespace builtintype = domain::builtintype;
using platform::context::Context;

namespace {

// A key must be free among both the built-in and the stored types. Both lookups report absence by
// throwing, so "not found" is the good outcome here; other errors, such as a failed read, are
// passed on and never taken for a free key.
void ensureKeyFree(const Context& ctx, contenttype::Repository& contentTypes, std::string_view key) {
  try {
    builtintype::Find(key);
    // Thrown inside the try, so the handler below may catch it; it is not the "not found" error
    // and is therefore thrown on.
    throw contenttype::ErrContentTypeKeyExists;
  } catch (const errors::Error& e) {
    if (!errors::Is(e, builtintype::ErrBuiltInTypeNotFound)) throw;
  }
  try {
    contentTypes.GetByKey(ctx, key);
  } catch (const errors::Error& e) {
    if (errors::Is(e, contenttype::ErrContentTypeNotFound)) return;
    throw;
  }
  throw contenttype::ErrContentTypeKeyExists;
}

// Every stored entry must be a valid entry of the new schema, as if its data
// had been cut to the new fields and completed with their defaults, and no
// two may share a unique value. The entries themselves stay as stored.
void checkCompatibility(const std::vector<contenttype::Field>& before, const std::vector<contenttype::Field>& after,
                        const std::vector<entry::Entry>& stored) {
  // Holds views and pointers into before, which must stay unchanged while the map is in use.
  std::map<std::string_view, const contenttype::Field*> old;
  for (const auto& f : before) old.emplace(f.Key, &f);
  for (const auto& f : after) {
    // A field that keeps its key must keep its type. Added and dropped keys pass. Since this
    // function runs only when entries exist, a type without entries may change its field types.
    auto it = old.find(f.Key);
    if (it != old.end() && it->second->Type != f.Type) throw contenttype::ErrInvalidField;
  }
  // The values met so far for each unique field. Each new value is compared with all earlier ones
  // through SameValue, so 1000 entries with distinct values cost up to 499,500 comparisons per
  // field.
  std::map<std::string, std::vector<json::Value>> seen;
  for (const auto& e : stored) {
    // For example, when the fields a and b become a and c, the data {a: 1, b: 2} is cut to {a: 1}
    // and then gains the default of c, if it has one. A required c without a default then fails
    // validation.
    json::Object reduced = entry::ApplyDefaults(after, entry::Project(after, e.Data));
    try {
      entry::Validate(after, reduced);
    } catch (const errors::Error&) {
      throw contenttype::ErrIncompatibleSchema;
    }
    for (auto& u : entry::UniqueValues(after, reduced)) {
      auto& values = seen[u.Key];
      for (const auto& v : values) {
        if (entry::SameValue(v, u.Value)) throw contenttype::ErrIncompatibleSchema;
      }
      // Added only after the comparison, so a value never clashes with itself.
      values.push_back(std::move(u.Value));
    }
  }
}

}  // namespace

contenttype::ContentType CreateContentTypeUseCase::Create(const Context& ctx, std::string_view key,
                                                          std::string_view name, const std::optional<std::string>& icon,
                                                          const std::vector<contenttype::Field>& fields, bool single) {
  contenttype::ValidateKey(key);
  contenttype::ValidateName(name);
  std::optional<std::string> validIcon = contenttype::ValidateIcon(icon);
  // From here on the normalised fields are used, not the caller's.
  std::vector<contenttype::Field> normalised = contenttype::ValidateFields(fields);
  ensureRelationTargets(ctx, *contentTypes_, key, normalised);
  ensureKeyFree(ctx, *contentTypes_, key);

  contenttype::ContentType ct;
  ct.Key = key;
  ct.Name = name;
  ct.Icon = validIcon;
  ct.Fields = std::move(normalised);
  ct.Single = single;
  // One clock reading for both, so a new type starts with equal times.
  ct.CreatedAt = ct.UpdatedAt = now_();
  contenttype::ContentType stored;
  // Both steps must use the repositories of tx; going through contentTypes_ would leave the
  // transaction. An error from Run also skips the event below.
  transactor_->Run(ctx, [&](const domain::transaction::Repositories& tx) {
    stored = tx.ContentTypes.Create(ctx, ct);
    tx.Roles.RemoveTypedGrants(ctx, stored.Key);
  });
  recorder_->Record(ctx, audit::ContentTypeEvent("content_type.create", stored));
  return stored;
}

contenttype::ContentType UpdateContentTypeUseCase::Update(const Context& ctx, std::string_view key,
                                                          std::string_view name, const std::optional<std::string>& icon,
                                                          const std::vector<contenttype::Field>& fields,
                                                          std::optional<bool> single) {
  contenttype::ContentType before = contentTypes_->GetByKey(ctx, key);
  contenttype::ValidateName(name);
  std::optional<std::string> validIcon = contenttype::ValidateIcon(icon);
  std::vector<contenttype::Field> normalised = contenttype::ValidateFields(fields);
  // Checked even when the type has no entries, unlike the checks in checkCompatibility.
  if (relationShapeChanged(before.Fields, normalised)) throw contenttype::ErrInvalidField;
  ensureRelationTargets(ctx, *contentTypes_, before.Key, normalised);

  entry::Filters all;
  all.ContentTypeID = before.ID;
  all.Sort = entry::Sort{"updated_at", "desc"};
  // All entries are needed: with a single page, an entry that breaks the new schema could go
  // unnoticed.
  all.Unpaged = true;
  std::vector<entry::Entry> stored = entries_->ListPage(ctx, all).Items;
  if (!stored.empty()) checkCompatibility(before.Fields, normalised, stored);
  // Counts only when the type turns single now. One entry or none is fine, two are refused.
  if (single.value_or(false) && !before.Single && entries_->CountByContentType(ctx, before.ID) > 1) {
    throw contenttype::ErrMoreThanOneEntry;
  }

  // Starting from the stored type keeps what the caller cannot change here, such as the id and the
  // key.
  contenttype::ContentType next = before;
  if (single) next.Single = *single;
  next.Name = name;
  next.Icon = validIcon;
  next.Fields = std::move(normalised);
  next.UpdatedAt = now_();
  contenttype::ContentType written = contentTypes_->Update(ctx, next);

  auto [changes, params] = audit::ContentTypeChanges(before, written);
  // An update that changes nothing is still written with a new UpdatedAt, but leaves no event.
  if (!changes.empty() || !params.empty()) {
    audit::Event e = audit::ContentTypeEvent("content_type.edit", written);
    e.Changes = std::move(changes);
    // Added to the parameters the event already has; an equal key is overwritten.
    for (auto& [k, v] : params) e.Params[k] = std::move(v);
    recorder_->Record(ctx, std::move(e));
  }
  return written;
}

void DeleteContentTypeUseCase::Delete(const Context& ctx, std::string_view key) {
  contenttype::ContentType ct = contentTypes_->GetByKey(ctx, key);
  for (const auto& other : contentTypes_->List(ctx)) {
    // A type that relates to itself does not block its own deletion.
    if (other.ID != ct.ID && contenttype::ReferencesType(other.Fields, ct.Key)) throw contenttype::ErrRelationTarget;
  }
  if (entries_->CountByContentType(ctx, ct.ID) > 0) throw contenttype::ErrContentTypeHasEntries;
  contentTypes_->Delete(ctx, ct.ID);
  // The type is gone: its grants go too, and the deletion is recorded, even
  // if the client has left.
  const Context committed = domain::transaction::AfterCommit(ctx);
  roles_->RemoveTypedGrants(committed, ct.Key);
  recorder_->Record(ctx, audit::ContentTypeEvent("content_type.delete", ct));
}

std::vector<contenttype::ContentType> ListContentTypesUseCase::List(const Context& ctx) {
  return contentTypes_->List(ctx);
}

contenttype::ContentType GetContentTypeUseCase::GetByKey(const Context& ctx, std::string_view key) {
  return contentTypes_->GetByKey(ctx, key);
}

// The catalogue is not read through a repository, so no context is needed.
std::vector<builtintype::Type> ListBuiltinTypesUseCase::List() const { return builtintype::Catalogue(); }

builtintype::Type GetBuiltinTypeUseCase::Get(std::string_view key) const { return builtintype::Find(key); }

}  // namespace kestrune::infrastructure::useCases
