#pragma once
// The handlers of /v1/system/update: the status (settings.view), the
// release check, the start of a download and the restart request (each
// with system.apply_updates, checked by the routes). Every success answers
// the update status; every failure a plain-text sentence.
#include <memory>
#include <vector>

#include "api/pkg/response/errortable.h"
#include "internal/infrastructure/useCases/updateUseCases.h"
#include "platform/errors/errors.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::api::handlers::update {

namespace http = platform::http;
namespace useCases = infrastructure::useCases;

struct Handler {
  std::shared_ptr<useCases::GetUpdateStatusUseCase> GetUpdateStatusUseCase;
  std::shared_ptr<useCases::CheckForUpdateUseCase> CheckForUpdateUseCase;
  std::shared_ptr<useCases::StartUpdateDownloadUseCase> StartUpdateDownloadUseCase;
  std::shared_ptr<useCases::RequestRestartUseCase> RequestRestartUseCase;

  // GET /update: 200 with the status.
  void GetStatus(http::ResponseWriter& w, http::Request& r) const;
  // POST /update/check: 200 with a fresh status after the check.
  void Check(http::ResponseWriter& w, http::Request& r) const;
  // POST /update/download: 202 with the status showing the download.
  void Download(http::ResponseWriter& w, http::Request& r) const;
  // POST /update/restart with an optional {"kind": "update"|"restart"}: 202.
  void Restart(http::ResponseWriter& w, http::Request& r) const;
};

// The ordered tables of the check, the download and the restart, for their
// routes' guards; the status has none (its failures answer 500).
const std::vector<pkg::response::ErrorAnswer>& CheckErrors();
const std::vector<pkg::response::ErrorAnswer>& DownloadErrors();
const std::vector<pkg::response::ErrorAnswer>& RestartErrors();

// Whether the attached caller holds system.apply_updates at any scope.
bool canApply(const http::Request& r);

}  // namespace kestrune::api::handlers::update
