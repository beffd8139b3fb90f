#pragma once
// The history settings handlers (read with the space used, change, purge)
// and the steps the restore handlers share: the version number of the path
// and the header naming the version a restore saved.
#include <cstdint>
#include <memory>
#include <optional>

#include "internal/infrastructure/useCases/historyUseCases.h"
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
// Plain-text answer of a history failure.
void WriteError(http::ResponseWriter& w, const platform::errors::Error& err);

struct SettingsHandler {
  std::shared_ptr<useCases::GetHistorySettingsUseCase> GetUseCase;
  std::shared_ptr<useCases::UpdateHistorySettingsUseCase> UpdateUseCase;
  std::shared_ptr<useCases::PurgeHistoryUseCase> PurgeUseCase;

  void Get(http::ResponseWriter& w, http::Request& r) const;
  void Update(http::ResponseWriter& w, http::Request& r) const;
  void Purge(http::ResponseWriter& w, http::Request& r) const;
};

}  // namespace kestrune::api::handlers::history
