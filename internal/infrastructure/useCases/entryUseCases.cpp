/*
 * Carries out the operations on entries: create, update, delete, read one, list, and the variant
 * for types with a single entry. The basic operations pass the gate, load the type and only then
 * turn to the entries, where owns compares a loaded entry with the caller. Create and update build
 * the full data, run it through checkData, store it, record the audit event and answer through the
 * resolvers that served the checks. The single-entry variant finds the id of the stored entry and
 * leaves the rest to the get, update and create use cases.
 */
#include "internal/infrastructure/useCases/entryUseCases.h"

#include <algorithm>

#include "internal/domain/audit/changes.h"
#include "internal/domain/role/role.h"
#include "internal/domain/transaction/transaction.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;
namespace json = platform::json;
namespace audit = domain::audit;
namespace role = domain::role;
using platform::context::Context;

namespace {

// Checked before the type is looked up, so a caller without the permission
// learns nothing about which types exist.
role::Scope gate(const ContentCaller& caller, std::string_view permission, std::string_view typeKey) {
  // Passing the gate is not yet access to a given entry: a narrower scope than all gets through
  // too, so callers must follow up with owns on the loaded entry or, when listing, with a filter
  // on the creator.
  role::Scope scope = caller.Grants.ScopeFor(permission, typeKey);
  if (scope == role::ScopeNone) throw errors::Make<role::MissingPermissionError>(std::string(permission));
  return scope;
}

bool owns(const ContentCaller& caller, std::string_view permission, std::string_view typeKey, const entry::Entry& e) {
  return caller.Grants.Permits(permission, typeKey, caller.UserID, e.CreatedBy);
}

// Validation, then the references, then uniqueness: the order in which a
// client learns what is wrong with its data.
void checkData(const Context& ctx, const entryStores& stores, relationResolver& relations, const json::Object& data,
               const json::Object* stored, uint32_t excludedID, const contenttype::ContentType& ct) {
  // Validate is given no store, so malformed data is refused before the checks below read any
  // repository.
  entry::Validate(ct.Fields, data);
  ensureMediaExists(ctx, *stores.images, data, stored, ct);
  ensureRelationsExist(ctx, relations, data, stored, ct);
  ensureUnique(ctx, *stores.entries, data, excludedID, ct);
}

}  // namespace

TypedEntry CreateEntryUseCase::Create(const Context& ctx, std::string_view typeKey, const json::Object& data,
                                      const ContentCaller& caller) {
  gate(caller, "content.create", typeKey);
  contenttype::ContentType ct = stores_.contentTypes->GetByKey(ctx, typeKey);
  // Entries are counted only for single types; other types skip that read.
  if (ct.Single && stores_.entries->CountByContentType(ctx, ct.ID) > 0) throw entry::ErrSingleTypeHasEntry;
  // Defaults go in before the checks, so a default value has to pass the same validation,
  // reference and uniqueness tests as a sent one.
  json::Object completed = entry::ApplyDefaults(ct.Fields, data);
  entryResolvers resolvers = stores_.resolvers();
  // There is no earlier data and no entry to leave out yet, hence the null pointer and the 0: each
  // reference counts as new.
  checkData(ctx, stores_, resolvers.relations, completed, nullptr, 0, ct);

  entry::Entry e;
  e.ContentTypeID = ct.ID;
  e.Data = std::move(completed);
  e.CreatedBy = e.UpdatedBy = caller.UserID;
  // One clock reading serves both times, so a new entry has equal creation and update times.
  e.CreatedAt = e.UpdatedAt = now_();
  entry::Entry stored = stores_.entries->Create(ctx, e);
  // The event uses the entry the store returned, because e never had an id set here. If the store
  // throws, this step is not reached and nothing is recorded.
  recorder_->Record(ctx, audit::EntryEvent("entry.create", stored.ID, stored.Data, ct));
  return typedEntry(ctx, resolvers, ct, stored);
}

TypedEntry UpdateEntryUseCase::Update(const Context& ctx, std::string_view typeKey, uint32_t entryID,
                                      const json::Object& data, const ContentCaller& caller) {
  gate(caller, "content.update", typeKey);
  contenttype::ContentType ct = stores_.contentTypes->GetByKey(ctx, typeKey);
  entry::Entry before = stores_.entries->Get(ctx, ct.ID, entryID);
  // Ownership can be judged only after the entry is loaded, since it depends on the stored
  // creator. A refusal here reports the missing permission, whereas reading another person's entry
  // answers not found.
  if (!owns(caller, "content.update", ct.Key, before)) {
    throw errors::Make<role::MissingPermissionError>("content.update");
  }
  json::Object merged = entry::MergeForUpdate(ct.Fields, data, before.Data);
  entryResolvers resolvers = stores_.resolvers();
  // The checks see the merged data, so stored values that the request left out are checked as
  // well. The stored data tells kept references from new ones, and the id keeps the entry from
  // colliding with itself.
  checkData(ctx, stores_, resolvers.relations, merged, &before.Data, before.ID, ct);

  // Starting from a copy carries over the id, the type, the creator and the creation time, which
  // an update leaves alone.
  entry::Entry next = before;
  next.Data = std::move(merged);
  next.UpdatedBy = caller.UserID;
  next.UpdatedAt = now_();
  entry::Entry written = stores_.entries->Update(ctx, next);
  // The comparison uses what the store returned, not what was sent. Saving identical data still
  // moves the update time and the updating user, but yields no changes and so no event.
  std::vector<audit::Change> changes = audit::EntryChanges(ct.Fields, before.Data, written.Data);
  if (!changes.empty()) {
    audit::Event ev = audit::EntryEvent("entry.edit", written.ID, written.Data, ct);
    ev.Changes = std::move(changes);
    recorder_->Record(ctx, std::move(ev));
  }
  // The edit is in, and a restore that made it records itself only after
  // this answer: resolving the entry must not fail because the client left.
  const Context committed = domain::transaction::AfterCommit(ctx);
  return typedEntry(committed, resolvers, ct, written);
}

void DeleteEntryUseCase::Delete(const Context& ctx, std::string_view typeKey, uint32_t entryID,
                                const ContentCaller& caller) {
  gate(caller, "content.delete", typeKey);
  contenttype::ContentType ct = stores_.contentTypes->GetByKey(ctx, typeKey);
  // Loaded before deletion for two reasons: the ownership test needs its creator, and the audit
  // event below needs its data once the entry is gone.
  entry::Entry e = stores_.entries->Get(ctx, ct.ID, entryID);
  if (!owns(caller, "content.delete", ct.Key, e)) throw errors::Make<role::MissingPermissionError>("content.delete");
  stores_.entries->Delete(ctx, ct.ID, e.ID);
  recorder_->Record(ctx, audit::EntryEvent("entry.delete", e.ID, e.Data, ct));
}

TypedEntry GetEntryUseCase::Get(const Context& ctx, std::string_view typeKey, uint32_t entryID,
                                const ContentCaller& caller) {
  gate(caller, "content.read", typeKey);
  contenttype::ContentType ct = stores_.contentTypes->GetByKey(ctx, typeKey);
  entry::Entry e = stores_.entries->Get(ctx, ct.ID, entryID);
  if (!owns(caller, "content.read", ct.Key, e)) throw entry::ErrEntryNotFound;
  entryResolvers resolvers = stores_.resolvers();
  return typedEntry(ctx, resolvers, ct, e);
}

EntryPage ListEntriesUseCase::ListPage(const Context& ctx, const ListEntriesCommand& command) {
  role::Scope scope = gate(command.Caller, "content.read", command.ContentTypeKey);
  entry::ValidatePage(command.Page, command.Size);
  if (!command.Sort.Valid()) throw entry::ErrInvalidSort;
  contenttype::ContentType ct = stores_.contentTypes->GetByKey(ctx, command.ContentTypeKey);

  // Any scope other than all is narrowed to the caller's own entries.
  const bool own = scope != role::ScopeAll;
  std::string query(platform::text::TrimSpace(command.Query));
  entry::Filters filters;
  filters.ContentTypeID = ct.ID;
  filters.Sort = command.Sort;
  if (own) filters.CreatedBy = command.Caller.UserID;
  std::vector<entry::Entry> items;
  int total = 0;
  // The query was trimmed above, so one of only spaces counts as no query and takes the paged
  // path.
  if (query.empty()) {
    filters.Page = command.Page;
    filters.Size = command.Size;
    entry::PageResult page = stores_.entries->ListPage(ctx, filters);
    items = std::move(page.Items);
    total = page.Total;
  } else {
    // The store cannot page here: MayContain only narrows the candidates and MatchesQuery decides,
    // so the total and the page limits are known only after all of them have been tested.
    filters.Unpaged = true;
    filters.MayContain = query;
    std::vector<entry::Entry> kept;
    for (auto& e : stores_.entries->ListPage(ctx, filters).Items) {
      bool visible = !own || (command.Caller.UserID != 0 && e.CreatedBy == command.Caller.UserID);
      if (visible && entry::MatchesQuery(ct.Fields, e.Data, query)) kept.push_back(std::move(e));
    }
    total = static_cast<int>(kept.size());
    if (command.Size > 0) {
      // Page 3 with size 25 starts at index 50; with 60 matches it returns the 10 entries from 50
      // to 59. Page 4 starts at 75 and is empty, yet the total stays 60.
      size_t from = static_cast<size_t>(std::max(command.Page, 1) - 1) * static_cast<size_t>(command.Size);
      for (size_t i = from; i < kept.size() && i < from + static_cast<size_t>(command.Size); ++i) {
        items.push_back(std::move(kept[i]));
      }
    }
  }

  EntryPage out;
  out.Total = total;
  out.Page = command.Page;
  out.Size = command.Size;
  // One set of resolvers serves the whole page, so an image or target shared by many of its
  // entries is read once.
  entryResolvers resolvers = stores_.resolvers();
  for (const auto& e : items) out.Items.push_back(typedEntry(ctx, resolvers, ct, e));
  return out;
}

std::optional<entry::Entry> SingleEntryUseCase::storedEntry(const Context& ctx, std::string_view typeKey) {
  contenttype::ContentType ct = stores_.contentTypes->GetByKey(ctx, typeKey);
  if (!ct.Single) throw contenttype::ErrNotSingleType;
  entry::Filters first;
  first.ContentTypeID = ct.ID;
  first.Page = 1;
  first.Size = 1;
  // Sorting by ascending id makes the choice stable: should the type hold several entries, the one
  // with the lowest id is used each time.
  first.Sort = entry::Sort{"id", "asc"};
  auto page = stores_.entries->ListPage(ctx, first);
  if (page.Items.empty()) return std::nullopt;
  return page.Items.front();
}

TypedEntry SingleEntryUseCase::Get(const Context& ctx, std::string_view typeKey, const ContentCaller& caller) {
  gate(caller, "content.read", typeKey);
  std::optional<entry::Entry> e = storedEntry(ctx, typeKey);
  if (!e) throw entry::ErrEntryNotFound;
  // Going through the get use case applies the ownership test, which storedEntry does not make.
  return get_->Get(ctx, typeKey, e->ID, caller);
}

std::pair<TypedEntry, bool> SingleEntryUseCase::Put(const Context& ctx, std::string_view typeKey,
                                                    const json::Object& data, const ContentCaller& caller) {
  std::optional<entry::Entry> e = storedEntry(ctx, typeKey);
  // Whether an entry is already stored decides which permission applies: content.update when there
  // is one, content.create on the first save.
  if (e) return {update_->Update(ctx, typeKey, e->ID, data, caller), false};
  return {create_->Create(ctx, typeKey, data, caller), true};
}

}  // namespace kestrune::infrastructure::useCases
