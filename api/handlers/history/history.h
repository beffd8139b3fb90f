#pragma once
// The history of articles and entries (the activity events about one item,
// its saved versions, one version with its content), the history settings
// handlers (read with the space used, change, purge) and the steps the
// restore handlers share: the version number of the path and the header
// naming the version a restore saved.
#include <cstdint>
#include <memory>
#include <optional>

#include "internal/infrastructure/useCases/historyUseCases.h"
#include "internal/infrastructure/useCases/versionHistoryUseCases.h"
#include "platform/errors/errors.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::api::handlers::history {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

// The {number} path parameter, a whole number from 1; otherwise answers 400
// and returns nothing.
std::optional<uint32_t> VersionNumber(http::ResponseWriter& w, const http::Request& r);
// Sets X-Kestrune-Version for a saved version; nothing for 0. Call it before
// the status is written.
void WriteSavedVersion(http::ResponseWriter& w, uint32_t number);
// Plain-text answer of a history failure. Every route below answers its
// failures by it, wherever it is mounted.
void WriteError(http::ResponseWriter& w, const platform::errors::Error& err);

// The activity events of one item. Articles are named by {id}, entries by
// {key} and {id}.
struct Handler {
  std::shared_ptr<useCases::ListItemHistoryUseCase> ListUseCase;

  void ArticleHistory(http::ResponseWriter& w, http::Request& r) const;
  void EntryHistory(http::ResponseWriter& w, http::Request& r) const;
};

// The saved versions of one item and one version with its content.
struct VersionHandler {
  std::shared_ptr<useCases::ListVersionsUseCase> ListUseCase;

  void ListArticleVersions(http::ResponseWriter& w, http::Request& r) const;
  void ListEntryVersions(http::ResponseWriter& w, http::Request& r) const;
  void GetArticleVersion(http::ResponseWriter& w, http::Request& r) const;
  void GetEntryVersion(http::ResponseWriter& w, http::Request& r) const;
};

struct SettingsHandler {
  std::shared_ptr<useCases::GetHistorySettingsUseCase> GetUseCase;
  std::shared_ptr<useCases::UpdateHistorySettingsUseCase> UpdateUseCase;
  std::shared_ptr<useCases::PurgeHistoryUseCase> PurgeUseCase;

  void Get(http::ResponseWriter& w, http::Request& r) const;
  void Update(http::ResponseWriter& w, http::Request& r) const;
  void Purge(http::ResponseWriter& w, http::Request& r) const;

 private:
  // The routes' bodies, run under the history table's guard.
  void get(http::ResponseWriter& w, http::Request& r) const;
  void update(http::ResponseWriter& w, http::Request& r) const;
  void purge(http::ResponseWriter& w, http::Request& r) const;
};

}  // namespace kestrune::api::handlers::history
