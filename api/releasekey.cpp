/*
 * Decodes the compiled-in release key; any standard exception from parsing is rethrown with a
 * fixed prefix, so a failed start names its cause.
 */
#include "api/releasekey.h"

#include "internal/infrastructure/update/release.h"
#include "platform/errors/errors.h"

namespace kestrune::api {

std::string releasePublicKey() {
  try {
    return infrastructure::update::ParsePublicKey(embeddedReleaseKey());
  } catch (const std::exception& e) {
    platform::errors::Error err = platform::errors::From(e);
    throw platform::errors::WithText("Unable to read the embedded release key: " + err.Text(), err);
  }
}

}  // namespace kestrune::api
