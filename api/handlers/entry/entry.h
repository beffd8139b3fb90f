#pragma once
// The handlers of the entries of a content type, under
// /v1/content-type/{key}: the paged list with search and sort, one entry,
// create, replace, delete, and the one entry of a single type. The router of
// the content types mounts them behind the content permission for the
// path's type.
#include <memory>

#include "internal/infrastructure/useCases/entryUseCases.h"
#include "internal/infrastructure/useCases/versionHistoryUseCases.h"
#include "platform/errors/errors.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::api::handlers::entry {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

// The entry table: every entry route answers its failures by it.
void WriteError(http::ResponseWriter& w, const platform::errors::Error& err);
// A restore knows a missing version first, then answers as WriteError.
void WriteRestoreError(http::ResponseWriter& w, const platform::errors::Error& err);

struct Handler {
  std::shared_ptr<useCases::CreateEntryUseCase> CreateUseCase;
  std::shared_ptr<useCases::GetEntryUseCase> GetUseCase;
  std::shared_ptr<useCases::ListEntriesUseCase> ListUseCase;
  std::shared_ptr<useCases::UpdateEntryUseCase> UpdateUseCase;
  std::shared_ptr<useCases::DeleteEntryUseCase> DeleteUseCase;

  // GET /{key}/entry?page=&size=&sort=field:direction&q=
  void List(http::ResponseWriter& w, http::Request& r) const;
  // GET /{key}/entry/{id}.
  void Get(http::ResponseWriter& w, http::Request& r) const;
  // POST /{key}/entry: 201.
  void Create(http::ResponseWriter& w, http::Request& r) const;
  // PUT /{key}/entry/{id}.
  void Update(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /{key}/entry/{id}: 204.
  void Delete(http::ResponseWriter& w, http::Request& r) const;
};

Handler NewHandler(std::shared_ptr<useCases::CreateEntryUseCase> create, std::shared_ptr<useCases::GetEntryUseCase> get,
                   std::shared_ptr<useCases::ListEntriesUseCase> list,
                   std::shared_ptr<useCases::UpdateEntryUseCase> update,
                   std::shared_ptr<useCases::DeleteEntryUseCase> del);

struct SingleHandler {
  std::shared_ptr<useCases::SingleEntryUseCase> SingleUseCase;

  // GET /{key}/single.
  void Get(http::ResponseWriter& w, http::Request& r) const;
  // PUT /{key}/single: 201 on the first save, then 200.
  void Put(http::ResponseWriter& w, http::Request& r) const;
};

SingleHandler NewSingleHandler(std::shared_ptr<useCases::SingleEntryUseCase> single);

struct RestoreHandler {
  std::shared_ptr<useCases::RestoreVersionUseCase> RestoreUseCase;

  // POST /{key}/entry/{id}/versions/{number}/restore: the entry, with
  // X-Kestrune-Version naming the version the restore saved.
  void Restore(http::ResponseWriter& w, http::Request& r) const;
};

}  // namespace kestrune::api::handlers::entry
