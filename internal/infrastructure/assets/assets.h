#pragma once
// The administration application: a prebuilt single-page web application
// compiled into the program from the dist folder.
#include "platform/embedfs/embedfs.h"

namespace kestrune::infrastructure::assets {

// The application's files ("index.html", "assets/..."), or nullptr for a
// build that carries no application (the dist folder was empty).
const platform::embedfs::FS* DistFS();

}  // namespace kestrune::infrastructure::assets
