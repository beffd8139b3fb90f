#pragma once
// Escaping text for HTML: one form for text and quoted attribute values
// alike, used wherever the system writes HTML (redirect and listing
// bodies, mail).
#include <string>
#include <string_view>

namespace kestrune::platform::html {

// s with & < > " ' replaced by their references ("&amp;", "&lt;", "&gt;",
// "&#34;", "&#39;"); every other byte as it stands, "/" included (an
// escaped "/" leaves links unreadable where the source is shown).
std::string Escape(std::string_view s);

}  // namespace kestrune::platform::html
