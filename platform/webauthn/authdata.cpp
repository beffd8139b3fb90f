#include "platform/webauthn/authdata.h"

#include <algorithm>

#include "platform/cbor/cbor.h"

namespace kestrune::platform::webauthn {

namespace {

constexpr size_t kFixedBytes = 32 + 1 + 4;
constexpr size_t kAttestedHeaderBytes = 16 + 2;

// One CBOR item at the front of rest, which must be a map; gives its length.
size_t mapAtFront(std::span<const uint8_t> rest) {
  try {
    auto [v, used] = cbor::DecodeFirst(rest);
    if (!v.Is(cbor::Value::Kind::Map)) throw ErrMalformedAuthenticatorData;
    return used;
  } catch (const errors::Error& err) {
    if (errors::Is(err, cbor::ErrMalformed)) throw ErrMalformedAuthenticatorData;
    throw;
  }
}

}  // namespace

AuthenticatorData ParseAuthenticatorData(std::span<const uint8_t> data) {
  if (data.size() < kFixedBytes) throw ErrMalformedAuthenticatorData;
  AuthenticatorData out;
  std::copy_n(data.begin(), 32, out.RPIDHash.begin());
  out.Flags = data[32];
  out.SignCount = (uint32_t{data[33]} << 24) | (uint32_t{data[34]} << 16) | (uint32_t{data[35]} << 8) | data[36];
  std::span<const uint8_t> rest = data.subspan(kFixedBytes);
  if (out.Has(kFlagAttestedCredential)) {
    if (rest.size() < kAttestedHeaderBytes) throw ErrMalformedAuthenticatorData;
    AttestedCredential a;
    std::copy_n(rest.begin(), 16, a.AAGUID.begin());
    size_t idLength = (size_t{rest[16]} << 8) | rest[17];
    rest = rest.subspan(kAttestedHeaderBytes);
    if (idLength == 0 || idLength > kMaxCredentialIDBytes || idLength > rest.size()) {
      throw ErrMalformedAuthenticatorData;
    }
    a.CredentialID.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(idLength));
    rest = rest.subspan(idLength);
    size_t keyLength = mapAtFront(rest);
    a.PublicKey.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(keyLength));
    rest = rest.subspan(keyLength);
    out.Attested = std::move(a);
  }
  if (out.Has(kFlagExtensions)) {
    size_t extLength = mapAtFront(rest);
    out.Extensions.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(extLength));
    rest = rest.subspan(extLength);
  }
  if (!rest.empty()) throw ErrMalformedAuthenticatorData;
  return out;
}

}  // namespace kestrune::platform::webauthn
