// libFuzzer target for the parsers of outside input in this folder: the
// bytes are read as authenticator data, its credential key as a COSE key,
// and the whole as one CBOR item (an attestation object's form). Build it
// with the fuzz preset (clang); the unit tests run a fixed set of mutations.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/cbor/cbor.h"
#include "platform/webauthn/authdata.h"
#include "platform/webauthn/cose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace webauthn = kestrune::platform::webauthn;
  std::span<const uint8_t> in(data, size);
  try {
    webauthn::AuthenticatorData ad = webauthn::ParseAuthenticatorData(in);
    if (ad.Attested) webauthn::PublicKey::ParseCOSE(ad.Attested->PublicKey);
  } catch (const kestrune::platform::errors::Error&) {
  }
  try {
    kestrune::platform::cbor::Decode(in);
  } catch (const kestrune::platform::errors::Error&) {
  }
  return 0;
}
