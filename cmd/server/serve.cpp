#include "cmd/server/serve.h"

#include "platform/errors/errors.h"

namespace kestrune::cmd::server {

void Serve(const infrastructure::config::Settings&) {
  throw platform::errors::New("the HTTP server is not part of this build yet");
}

}  // namespace kestrune::cmd::server
