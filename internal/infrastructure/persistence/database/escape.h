#pragma once
// Percent-encoding for the connection strings.
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::infrastructure::persistence::database::detail {

// URL user information (user and password): everything but the unreserved
// characters and $ & + , ; = is written %XX.
std::string EscapeUserInfo(std::string_view s);
// A URL path: also keeps / : @.
std::string EscapePath(std::string_view s);
// A query key or value: only the unreserved characters stay; space is "+".
std::string EscapeQuery(std::string_view s);
// Undoes %XX (and, with plus_is_space, "+"); nothing when a "%" is malformed.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space);

}  // namespace kestrune::infrastructure::persistence::database::detail
