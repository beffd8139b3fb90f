#pragma once
// The one-shot commands around the privileged helper: installing and
// removing its two systemd units, and the helper's own run, which carries
// out one restart request (a plain restart, or installing the staged
// release with a rollback when the new version does not come up).
#include <functional>
#include <memory>
#include <string>

#include "internal/domain/update/interfaces.h"
#include "platform/context/context.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

namespace update = domain::update;

struct BrowserUpdatesDeps {
  std::shared_ptr<update::MachineProbe> probe;
  std::shared_ptr<update::ServiceLocator> locator;
  std::shared_ptr<update::UnitWriter> units;
  std::shared_ptr<update::UnitManager> manager;
  std::shared_ptr<update::HelperStatusWriter> status;
  std::function<platform::timeutil::Time()> now;
};

class EnableBrowserUpdatesUseCase {
 public:
  explicit EnableBrowserUpdatesUseCase(BrowserUpdatesDeps deps) : d(std::move(deps)) {}
  // The message for the operator; throws what stopped it (the units are
  // removed again when a later step failed).
  std::string Enable(const platform::context::Context& ctx, const update::InstallOptions& options);

 private:
  BrowserUpdatesDeps d;
};

class DisableBrowserUpdatesUseCase {
 public:
  explicit DisableBrowserUpdatesUseCase(BrowserUpdatesDeps deps) : d(std::move(deps)) {}
  // Uses only the service and the data directory of the options.
  std::string Disable(const platform::context::Context& ctx, const update::InstallOptions& options);

 private:
  BrowserUpdatesDeps d;
};

inline constexpr std::string_view kHelperPathUnit = "kestrune-update.path";
inline constexpr std::string_view kHelperServiceUnit = "kestrune-update.service";

struct ApplyRestartRequestDeps {
  std::shared_ptr<update::RestartRequestStore> requests;
  std::shared_ptr<update::ResultStore> results;
  std::shared_ptr<update::RunningInfoStore> running;
  std::shared_ptr<update::HelperFilesystem> files;
  std::shared_ptr<update::ServiceControl> service;
  std::shared_ptr<update::HealthChecker> health;
  std::shared_ptr<update::SignatureVerifier> verifier;
  std::shared_ptr<update::Clock> clock;
  std::shared_ptr<update::Logger> logger;
  update::HelperLayout layout;
  update::Platform platform;
};

class ApplyRestartRequestUseCase {
 public:
  explicit ApplyRestartRequestUseCase(ApplyRestartRequestDeps deps) : d(std::move(deps)) {}
  // Throws only after the failures that may leave the site down (the
  // service not back after a plain restart, the previous program not
  // restored or not back, an abort); every other ending returns.
  void Apply(const platform::context::Context& ctx);

  // How long a restarted service has to come back, probed once a second.
  static constexpr std::chrono::seconds kComeBackLimit{60};

 private:
  friend struct helperRun;
  ApplyRestartRequestDeps d;
};

}  // namespace kestrune::infrastructure::useCases
