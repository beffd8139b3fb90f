/*
 * Turns HTTP requests for entries into use case calls and writes the typed results back as JSON.
 * Each route collects what the request names (type key, id, body or query) together with the
 * caller, makes one use case call and passes the result to a response struct that only refers to
 * it. A helper that returns nothing either has written the answer already, as readBody does, or
 * leaves that to the route, as readListQuery does. The routes catch no use case error themselves;
 * WriteError and WriteRestoreError turn such errors into a status and text.
 */
#include "api/handlers/entry/entry.h"

#include "api/handlers/history/history.h"
#include "api/pkg/access/access.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/decode/values.h"
#include "api/pkg/listquery/listquery.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "internal/domain/history/history.h"

namespace kestrune::api::handlers::entry {

namespace errors = platform::errors;
namespace json = platform::json;
namespace response = pkg::response;
namespace domainentry = domain::entry;
namespace ct = domain::contenttype;

namespace {

constexpr int64_t kDefaultPage = 1;
constexpr int64_t kDefaultSize = 25;
// Pages above the store's last are refused by the use case; anything larger
// reads as just past it.
constexpr int64_t kPastLastPage = 1000001;

}  // namespace

void WriteError(http::ResponseWriter& w, const errors::Error& err) {
  // A missing permission is tried before the table; once it is answered, nothing more may be
  // written to w.
  if (pkg::access::WriteIfMissingPermission(w, err)) return;
  if (errors::Is(err, ct::ErrContentTypeNotFound)) {
    http::Error(w, "content_type_not_found", 404);
  } else if (errors::Is(err, domainentry::ErrEntryNotFound)) {
    http::Error(w, "entry_not_found", 404);
  } else if (errors::Is(err, ct::ErrNotSingleType)) {
    http::Error(w, "content_type_not_single", 409);
  } else if (errors::Is(err, domainentry::ErrSingleTypeHasEntry)) {
    http::Error(w, "single_entry_exists", 409);
  } else if (auto* fe = errors::As<domainentry::FieldError>(err)) {
    // A field error carries its own message, so it is tested before the plain ErrInvalidEntry
    // below, whose fixed text names no field. The status depends on what else the error matches: a
    // value already used is a conflict (409), any other field error is 422.
    http::Error(w, "invalid_entry: " + fe->Message(), errors::Is(err, domainentry::ErrUniqueValueUsed) ? 409 : 422);
  } else if (errors::Is(err, domainentry::ErrInvalidPage) || errors::Is(err, domainentry::ErrInvalidSort)) {
    http::Error(w, response::BadBody, 400);
  } else if (errors::Is(err, domainentry::ErrInvalidEntry)) {
    http::Error(w, "invalid_entry", 422);
  } else {
    // An error outside the table gets a fixed text, so its own message does not reach the client.
    http::Error(w, response::InternalError, 500);
  }
}

void WriteRestoreError(http::ResponseWriter& w, const errors::Error& err) {
  // WriteError has no row for a missing version, so without this test it would end in the 500
  // there.
  if (errors::Is(err, domain::history::ErrVersionNotFound)) {
    http::Error(w, "version_not_found", 404);
    return;
  }
  WriteError(w, err);
}

namespace {

// The body: {"data": {...}} with data present and an object.
struct EntryBody {
  std::optional<json::Object> Data;

  void ReadJSON(pkg::decode::Object& o) {
    const json::Value* v = o.Raw("data");
    // An absent key and an explicit null both leave Data unset without marking a mismatch;
    // readBody then refuses the body because Data is empty.
    if (v == nullptr || v->IsNull()) return;
    if (!v->IsObject()) {
      o.Mismatched();
      return;
    }
    Data = v->AsObject();
  }
};

// Gives the "data" object of the body, or nothing after it has written the failure itself. A
// caller that gets nothing must return without touching w again.
std::optional<json::Object> readBody(http::ResponseWriter& w, http::Request& r) {
  // The limit has to be set before JSONBody reads the body.
  r.MaxBytes(pkg::decode::kMaxJSONBody);
  EntryBody body;
  // A body that decodes but has no data object takes the same failure path as one that does not
  // decode. An empty object, {"data": {}}, does pass here; judging its fields is left to the use
  // case.
  if (!pkg::decode::JSONBody(r, body) || !body.Data) {
    pkg::decode::WriteBodyFailure(w, r);
    return std::nullopt;
  }
  return std::move(body.Data);
}

// Refers to the media item without owning it, so it must not outlive the TypedEntry it comes from.
// For a missing item only the id and "missing": true are written; clients must not count on
// filename or sizes then.
struct mediaBody {
  const useCases::EntryMedia& m;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("id", m.ID);
    if (m.Missing) {
      w.Field("missing", true);
    } else {
      w.Field("filename", m.Filename);
      w.Field("width", m.Width);
      w.Field("height", m.Height);
      w.Field("size", m.Size);
      w.Field("thumbnail_url", m.ThumbnailURL);
    }
    w.EndObject();
  }
};

// Writes one complete object as a value, so the caller must have just written a key or be inside
// an open array. A missing target keeps its id, and the content type and first field are left out.
void writeRelation(json::Writer& w, const useCases::EntryRelation& rel) {
  w.BeginObject();
  w.Field("id", rel.ID);
  if (rel.Missing) {
    w.Field("missing", true);
  } else {
    w.Field("content_type", rel.ContentType);
    w.Key("first_field");
    w.BeginObject();
    w.Field("key", rel.FirstField.Key);
    w.Field("type", rel.FirstField.Type);
    w.Field("value", rel.FirstField.Value);
    w.EndObject();
  }
  w.EndObject();
}

// The JSON of one entry, shared by the single answers and the items of a page. It keeps a
// reference, so the TypedEntry must live until WriteJSON has run; the routes hold it in a local
// for that.
struct entryResponse {
  const useCases::TypedEntry& t;
  void WriteJSON(json::Writer& w) const {
    const domainentry::Entry& e = t.Entry;
    w.BeginObject();
    w.Field("id", e.ID);
    w.Field("content_type", t.ContentTypeKey);
    w.Field("data", json::Value(e.Data));
    w.Field("created_by", e.CreatedBy);
    w.Field("updated_by", e.UpdatedBy);
    w.Field("created_at", e.CreatedAt);
    w.Field("updated_at", e.UpdatedAt);
    w.Key("media");
    w.BeginObject();
    for (const auto& [key, m] : t.Media) w.Field(key, mediaBody{m});
    w.EndObject();
    w.Key("relations");
    w.BeginObject();
    for (const auto& [key, rels] : t.Relations) {
      w.Key(key);
      // The shape follows the Many flag and not the number of items: a many relation with no items
      // is [], a single one with no items is null, and a single one with items is the bare object
      // of the first.
      if (rels.Many) {
        w.BeginArray();
        for (const auto& item : rels.Items) writeRelation(w, item);
        w.EndArray();
      } else if (!rels.Items.empty()) {
        writeRelation(w, rels.Items.front());
      } else {
        w.Null();
      }
    }
    w.EndObject();
    w.EndObject();
  }
};

// Wraps the entries in the page envelope. Total, page and size are those the use case reports, not
// the values asked for in the query.
struct pageResponse {
  const useCases::EntryPage& p;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Key("items");
    w.BeginArray();
    for (const auto& item : p.Items) entryResponse{item}.WriteJSON(w);
    w.EndArray();
    w.Field("total", p.Total);
    w.Field("page", p.Page);
    w.Field("size", p.Size);
    w.EndObject();
  }
};

// page and size as the list asks for them, and the sort; nothing when one
// does not read.
std::optional<useCases::ListEntriesCommand> readListQuery(const platform::url::Values& q) {
  auto page = pkg::listquery::IntQueryParam(q, "page", kDefaultPage);
  auto size = pkg::listquery::IntQueryParam(q, "size", kDefaultSize);
  // A page below 1 or a size that IsPageSize does not accept is refused here, before any use case
  // runs.
  if (!page || !size || *page < 1 || !pkg::listquery::IsPageSize(*size)) return std::nullopt;
  useCases::ListEntriesCommand c;
  // The cap comes before the cast, so a huge page cannot change its value when narrowed to int:
  // page=5000000000 becomes 1000001, while page=7 stays 7.
  c.Page = static_cast<int>(std::min(*page, kPastLastPage));
  c.Size = static_cast<int>(*size);
  c.Sort = domainentry::Sort{"updated_at", "desc"};
  // Has is asked rather than testing for an empty text, so "sort=" also goes through ParseSort;
  // the default order holds only when the parameter is absent.
  if (q.Has("sort")) {
    try {
      c.Sort = domainentry::ParseSort(q.Get("sort"));
    } catch (const errors::Error&) {
      // The parse error ends here as an empty result, which List answers with the same 400 that
      // WriteError gives for ErrInvalidSort.
      return std::nullopt;
    }
  }
  return c;
}

}  // namespace

Handler NewHandler(std::shared_ptr<useCases::CreateEntryUseCase> create, std::shared_ptr<useCases::GetEntryUseCase> get,
                   std::shared_ptr<useCases::ListEntriesUseCase> list,
                   std::shared_ptr<useCases::UpdateEntryUseCase> update,
                   std::shared_ptr<useCases::DeleteEntryUseCase> del) {
  // Aggregate initialisation: the order of the arguments must follow the order of the fields in
  // Handler.
  return Handler{std::move(create), std::move(get), std::move(list), std::move(update), std::move(del)};
}

SingleHandler NewSingleHandler(std::shared_ptr<useCases::SingleEntryUseCase> single) {
  return SingleHandler{std::move(single)};
}

void Handler::List(http::ResponseWriter& w, http::Request& r) const {
  platform::url::Values q = r.Query();
  auto command = readListQuery(q);
  if (!command) {
    http::Error(w, response::BadBody, 400);
    return;
  }
  // readListQuery fills only paging and sort; the type, the search text and the caller must be
  // added before the command is passed on.
  command->ContentTypeKey = http::URLParam(r, "key");
  command->Query = q.Get("q");
  command->Caller = pkg::access::CallerOf(r);
  const useCases::EntryPage page = ListUseCase->ListPage(r.Context(), *command);
  response::WriteJSON(w, 200, pageResponse{page});
}

void Handler::Get(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r);
  const useCases::TypedEntry e = GetUseCase->Get(r.Context(), http::URLParam(r, "key"), id, pkg::access::CallerOf(r));
  response::WriteJSON(w, 200, entryResponse{e});
}

void Handler::Create(http::ResponseWriter& w, http::Request& r) const {
  // On a refused body the answer is already written, so Create is not called and nothing is
  // stored.
  auto data = readBody(w, r);
  if (!data) return;
  const useCases::TypedEntry e =
      CreateUseCase->Create(r.Context(), http::URLParam(r, "key"), *data, pkg::access::CallerOf(r));
  response::WriteJSON(w, 201, entryResponse{e});
}

void Handler::Update(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r);
  auto data = readBody(w, r);
  if (!data) return;
  const useCases::TypedEntry e =
      UpdateUseCase->Update(r.Context(), http::URLParam(r, "key"), id, *data, pkg::access::CallerOf(r));
  response::WriteJSON(w, 200, entryResponse{e});
}

void Handler::Delete(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r);
  DeleteUseCase->Delete(r.Context(), http::URLParam(r, "key"), id, pkg::access::CallerOf(r));
  // No body goes with a 204, so the status is written directly instead of through WriteJSON.
  w.WriteHeader(204);
}

void SingleHandler::Get(http::ResponseWriter& w, http::Request& r) const {
  const useCases::TypedEntry e = SingleUseCase->Get(r.Context(), http::URLParam(r, "key"), pkg::access::CallerOf(r));
  response::WriteJSON(w, 200, entryResponse{e});
}

void SingleHandler::Put(http::ResponseWriter& w, http::Request& r) const {
  auto data = readBody(w, r);
  if (!data) return;
  const std::pair<useCases::TypedEntry, bool> saved =
      SingleUseCase->Put(r.Context(), http::URLParam(r, "key"), *data, pkg::access::CallerOf(r));
  // The flag beside the entry picks the status: true answers 201, false 200.
  response::WriteJSON(w, saved.second ? 201 : 200, entryResponse{saved.first});
}

void RestoreHandler::Restore(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r);
  auto number = history::VersionNumber(w, r);
  // VersionNumber has already answered 400 for a bad number.
  if (!number) return;
  const auto restored =
      RestoreUseCase->RestoreEntry(r.Context(), http::URLParam(r, "key"), id, *number, pkg::access::CallerOf(r));
  // The header must be set before WriteJSON sends the answer. A version number of 0 sets no
  // header.
  history::WriteSavedVersion(w, restored.second);
  response::WriteJSON(w, 200, entryResponse{restored.first});
}

}  // namespace kestrune::api::handlers::entry
