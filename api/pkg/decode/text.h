#pragma once
// The rule for text that enters with a request (path, query, the name of an
// uploaded file): valid UTF-8 without a NUL, which every
// database stores as it came. PostgreSQL refuses both, MariaDB refuses the
// first, SQLite would keep them and hand them to readers that end at a NUL.
#include <string_view>

namespace kestrune::api::pkg::decode {

bool ValidText(std::string_view s);

}  // namespace kestrune::api::pkg::decode
