#pragma once
// The wiring of the privileged helper's run (the apply-update command): its
// stores reached through the no-follow file system, systemctl for the
// service, the health probe on the IPv4 loopback address and the embedded
// release key.
#include <memory>
#include <string>

#include "internal/infrastructure/useCases/helperUseCases.h"

namespace kestrune::api {

// Throws "Unable to read the embedded release key: ..." when the built-in
// key does not decode.
std::shared_ptr<infrastructure::useCases::ApplyRestartRequestUseCase> InitApplyUpdateCommand(const std::string& service,
                                                                                             const std::string& binary,
                                                                                             const std::string& dataDir,
                                                                                             const std::string& port);

// The collaborators of enable-browser-updates and disable-browser-updates,
// new for each run, with the unit directory given.
infrastructure::useCases::BrowserUpdatesDeps browserUpdatesDeps(const std::string& unitDirectory);

}  // namespace kestrune::api
