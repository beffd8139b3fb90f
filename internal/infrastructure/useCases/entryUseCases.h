#pragma once
// Entries of the user-defined content types. Every operation checks the
// caller's content permission for the entry's type itself (a typed grant
// first, then the plain one; "own" means the entries the caller created),
// before it even looks the type up. Writes validate the data against the
// type, check the media and relation references and the unique values, and
// record "entry.create", "entry.edit" (only when a field value changed) and
// "entry.delete"; refusals record nothing. Every read and write answers the
// entry as a TypedEntry.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/access/access.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/contenttype/contenttype.h"
#include "internal/domain/entry/entry.h"
#include "internal/domain/image/image.h"
#include "internal/infrastructure/useCases/entryReferences.h"
#include "platform/context/context.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

using domain::access::ContentCaller;
using EntryClock = std::function<platform::timeutil::Time()>;

// The stores every entry use case reads.
struct entryStores {
  std::shared_ptr<contenttype::Repository> contentTypes;
  std::shared_ptr<entry::Repository> entries;
  std::shared_ptr<image::Repository> images;

  entryResolvers resolvers() const {
    return entryResolvers{mediaResolver(images), relationResolver(contentTypes, entries)};
  }
};

class CreateEntryUseCase {
 public:
  CreateEntryUseCase(entryStores stores, EntryClock now, std::shared_ptr<domain::audit::Recorder> recorder)
      : stores_(std::move(stores)), now_(std::move(now)), recorder_(std::move(recorder)) {}

  TypedEntry Create(const platform::context::Context& ctx, std::string_view typeKey, const platform::json::Object& data,
                    const ContentCaller& caller);

 private:
  entryStores stores_;
  EntryClock now_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

class UpdateEntryUseCase {
 public:
  UpdateEntryUseCase(entryStores stores, EntryClock now, std::shared_ptr<domain::audit::Recorder> recorder)
      : stores_(std::move(stores)), now_(std::move(now)), recorder_(std::move(recorder)) {}

  // The data replaces the stored data, except that read-only and hidden
  // fields it leaves out keep their stored value.
  TypedEntry Update(const platform::context::Context& ctx, std::string_view typeKey, uint32_t entryID,
                    const platform::json::Object& data, const ContentCaller& caller);

 private:
  entryStores stores_;
  EntryClock now_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

class DeleteEntryUseCase {
 public:
  DeleteEntryUseCase(entryStores stores, std::shared_ptr<domain::audit::Recorder> recorder)
      : stores_(std::move(stores)), recorder_(std::move(recorder)) {}

  void Delete(const platform::context::Context& ctx, std::string_view typeKey, uint32_t entryID,
              const ContentCaller& caller);

 private:
  entryStores stores_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

class GetEntryUseCase {
 public:
  explicit GetEntryUseCase(entryStores stores) : stores_(std::move(stores)) {}

  // Another person's entry under scope "own" answers ErrEntryNotFound.
  TypedEntry Get(const platform::context::Context& ctx, std::string_view typeKey, uint32_t entryID,
                 const ContentCaller& caller);

 private:
  entryStores stores_;
};

struct ListEntriesCommand {
  std::string ContentTypeKey;
  int Page = 1;
  int Size = 25;
  entry::Sort Sort;
  std::string Query;
  ContentCaller Caller;
};

struct EntryPage {
  std::vector<TypedEntry> Items;
  int Total = 0;
  int Page = 0;
  int Size = 0;
};

class ListEntriesUseCase {
 public:
  explicit ListEntriesUseCase(entryStores stores) : stores_(std::move(stores)) {}

  // Without a query one page straight from the store; with one every
  // candidate is matched and paged here.
  EntryPage ListPage(const platform::context::Context& ctx, const ListEntriesCommand& command);

 private:
  entryStores stores_;
};

class SingleEntryUseCase {
 public:
  SingleEntryUseCase(entryStores stores, std::shared_ptr<GetEntryUseCase> get,
                     std::shared_ptr<CreateEntryUseCase> create, std::shared_ptr<UpdateEntryUseCase> update)
      : stores_(std::move(stores)), get_(std::move(get)), create_(std::move(create)), update_(std::move(update)) {}

  // ErrNotSingleType; ErrEntryNotFound before the first save.
  TypedEntry Get(const platform::context::Context& ctx, std::string_view typeKey, const ContentCaller& caller);
  // Updates the one entry, or creates it on the first save (second: true).
  std::pair<TypedEntry, bool> Put(const platform::context::Context& ctx, std::string_view typeKey,
                                  const platform::json::Object& data, const ContentCaller& caller);

 private:
  std::optional<entry::Entry> storedEntry(const platform::context::Context& ctx, std::string_view typeKey);

  entryStores stores_;
  std::shared_ptr<GetEntryUseCase> get_;
  std::shared_ptr<CreateEntryUseCase> create_;
  std::shared_ptr<UpdateEntryUseCase> update_;
};

}  // namespace kestrune::infrastructure::useCases
