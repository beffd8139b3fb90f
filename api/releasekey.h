#pragma once
// The release signing key compiled into the program (the build embeds the
// file the KESTRUNE_RELEASE_KEY cache variable names), and its decoding.
#include <string>
#include <string_view>

namespace kestrune::api {

// The key file's text: base64 of the 32-byte ed25519 key and a line feed.
std::string_view embeddedReleaseKey();

// The 32 key bytes; throws when the embedded text is not such a key.
std::string releasePublicKey();

}  // namespace kestrune::api
