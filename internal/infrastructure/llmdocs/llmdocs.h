#pragma once
// The machine-readable documentation of the API (the index and full text
// for language-model agents, one Markdown page per topic, the OpenAPI
// description), compiled into the program from the generated folder.
#include "platform/embedfs/embedfs.h"

namespace kestrune::infrastructure::llmdocs {

// The documentation files ("llms.txt", "llms/api.md", ...), or nullptr for a
// build that carries none (the generated folder was empty).
const platform::embedfs::FS* GeneratedFS();

}  // namespace kestrune::infrastructure::llmdocs
