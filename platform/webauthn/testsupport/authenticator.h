#pragma once
// Test-only: a software authenticator that answers the options of the
// relying party the way a browser and a platform authenticator together
// would: the serialised PublicKeyCredential with real CBOR, real keys and
// real signatures. Each answer starts from what an honest authenticator
// would say; a test changes one field of the Answer to see one check fail.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform::webauthn::testsupport {

using Bytes = std::vector<uint8_t>;

// What goes into one answer; filled from the options, then open to change.
struct Answer {
  std::string Type;       // client data type
  std::string Challenge;  // base64url, as the client data carries it
  std::string Origin;
  std::optional<bool> CrossOrigin;
  std::string RPID;  // hashed into the authenticator data
  uint8_t Flags = 0;
  uint32_t SignCount = 0;
  // Registration: "none" or "packed" (self attestation), or anything else.
  std::string Format = "none";
  // Registration: the algorithm named in a packed statement.
  std::optional<int64_t> AttestationAlg;
  // Registration: a packed statement signed by a fresh ES256 attestation key
  // whose self-signed certificate has this organizational unit ("x5c")
  // instead of self attestation.
  std::optional<std::string> CertificateOU;
  bool CertificateIsCA = false;
  // Sign-in: the user handle sent; empty sends none.
  Bytes UserHandle;
  // The id of the answer (rawId and id); the credential's own by default.
  Bytes CredentialID;
  // Flips a bit of the signature (the assertion's, or the packed statement's).
  bool BreakSignature = false;
  // Bytes added after the authenticator data.
  Bytes TrailingData;
};

using Tweak = std::function<void(Answer&)>;

class Authenticator {
 public:
  // A new credential key of the COSE algorithm alg (-7 ES256, -8 EdDSA,
  // -257 RS256, ...); the credential id is 16 random bytes.
  explicit Authenticator(int64_t alg = -7);
  ~Authenticator();
  Authenticator(Authenticator&&) noexcept;

  // The registration answer to creation options ({"publicKey": ...}).
  std::string Register(std::string_view optionsJSON, std::string_view origin, const Tweak& tweak = {});
  // The assertion answer to request options; the counter goes up by one
  // first unless the tweak sets it.
  std::string Assert(std::string_view optionsJSON, std::string_view origin, const Tweak& tweak = {});

  const Bytes& CredentialID() const;
  // The COSE key as Register reports it.
  Bytes PublicKeyCOSE() const;
  // The user handle taken from the last creation options.
  const Bytes& UserHandle() const;
  uint32_t SignCount() const;
  void SetSignCount(uint32_t n);
  // Flags the answers carry by default: UP, UV (and AT on registration).
  void SetBaseFlags(uint8_t flags);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kestrune::platform::webauthn::testsupport
