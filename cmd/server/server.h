#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace kestrune::cmd::server {

// The program's entry: dispatches on the command line and returns the exit
// status.
int Main(int argc, char** argv);

}  // namespace kestrune::cmd::server
