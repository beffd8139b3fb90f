/*
 * Hands the process arguments to Main and returns its status.
 */
#include "cmd/server/server.h"

int main(int argc, char** argv) { return kestrune::cmd::server::Main(argc, argv); }
