#include "cmd/server/server.h"

#include <iostream>

namespace kestrune::cmd::server {

int Main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::cout << KESTRUNE_VERSION << "\n";
  return 0;
}

}  // namespace kestrune::cmd::server
