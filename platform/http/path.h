#pragma once
// Slash-separated path helpers with the usual lexical rules.
#include <string>
#include <string_view>

namespace kestrune::platform::http {

// The shortest equivalent path: repeated "/" collapsed, "." elements
// dropped, ".." removing the element before it (never above the root of a
// rooted path), no trailing "/" except for the root; "" gives ".".
std::string CleanPath(std::string_view p);

// Decodes %XX escapes of a request path ("+" stays). Returns false for a
// malformed escape.
bool UnescapePath(std::string_view in, std::string& out);
// Escapes a decoded path the default way (keeps "/" and the reserved
// characters a path may hold unescaped).
std::string EscapePath(std::string_view p);

}  // namespace kestrune::platform::http
