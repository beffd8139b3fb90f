/*
 * Builds the object graphs behind the helper commands and runs nothing itself.
 * InitApplyUpdateCommand fills one dependency struct step by step and moves it into the use case,
 * with the stores' paths all joined under the same data directory. browserUpdatesDeps returns its
 * collaborators as a plain aggregate, so their order there must follow the fields of
 * BrowserUpdatesDeps.
 */
#include "api/applyupdate.h"

#include "api/releasekey.h"
#include "internal/infrastructure/update/helper.h"
#include "internal/infrastructure/update/release.h"
#include "internal/infrastructure/update/stores.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::api {

namespace update = infrastructure::update;
namespace useCases = infrastructure::useCases;

namespace {

// Each probe of the restarted server.
constexpr std::chrono::seconds kProbeTimeout{2};

}  // namespace

std::shared_ptr<useCases::ApplyRestartRequestUseCase> InitApplyUpdateCommand(const std::string& service,
                                                                             const std::string& binary,
                                                                             const std::string& dataDir,
                                                                             const std::string& port) {
  // Read before anything else is built, so a key that does not decode throws while there is
  // nothing to undo.
  const std::string key = releasePublicKey();
  // The two stores and the use case share this one file system object.
  auto files = std::make_shared<update::NoFollowFilesystem>();
  useCases::ApplyRestartRequestDeps d;
  d.requests =
      std::make_shared<update::FSRestartRequestStore>(files, update::joinDataDir(dataDir, update::kRestartRequestFile));
  d.results = std::make_shared<update::FSResultStore>(files, update::joinDataDir(dataDir, update::kResultFile));
  d.running = std::make_shared<update::JSONRunningInfoStore>(update::joinDataDir(dataDir, update::kRunningFile));
  d.files = files;
  d.service = std::make_shared<update::SystemctlControl>(service);
  d.health = std::make_shared<update::HTTPHealthChecker>("http://127.0.0.1:" + port + "/healthz", kProbeTimeout);
  d.verifier = std::make_shared<update::Ed25519SignatureVerifier>(key);
  d.clock = std::make_shared<update::SystemClock>();
  d.logger = std::make_shared<update::ProcessLogger>();
  d.layout = domain::update::HelperLayout{dataDir, binary};
  d.platform = update::BuildPlatform();
  return std::make_shared<useCases::ApplyRestartRequestUseCase>(std::move(d));
}

useCases::BrowserUpdatesDeps browserUpdatesDeps(const std::string& unitDirectory) {
  // One object is passed for two of the fields below, so both roles work on the same unit
  // directory.
  auto units = std::make_shared<update::SystemdUnits>(unitDirectory);
  return useCases::BrowserUpdatesDeps{
      std::make_shared<update::SystemMachineProbe>(),
      units,
      units,
      std::make_shared<update::SystemctlControl>(std::string(useCases::kHelperServiceUnit)),
      std::make_shared<update::JSONHelperStatusWriter>(),
      [] { return platform::timeutil::Now(); }};
}

}  // namespace kestrune::api
