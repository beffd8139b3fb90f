/*
 * Produces registration and sign-in answers in software, so that a relying party can be tested
 * without a browser or a device. The constructor makes the key pair and credential id; Register
 * and Assert fill an Answer from the options, let the tweak alter it, and only then serialise,
 * hash and sign, so signatures cover the altered data. Both work on one State: Register remembers
 * the user handle that Assert sends later, and each stores the counter it reported. Register
 * therefore comes first where a sign-in needs a handle.
 */
#include "platform/webauthn/testsupport/authenticator.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "platform/cbor/cbor.h"
#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"
#include "platform/random/random.h"

namespace kestrune::platform::webauthn::testsupport {

namespace json = platform::json;
using cbor::Value;

namespace {

std::string b64(const Bytes& b) {
  return encoding::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                                encoding::Base64::RawURL);
}

Bytes unb64(std::string_view s) {
  std::string raw = encoding::Base64Decode(s, encoding::Base64::RawURL);
  return Bytes(raw.begin(), raw.end());
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes sha256(const Bytes& b) {
  return bytesOf(crypto::Sha256(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
}

// Turns a failed library call into a std::runtime_error rather than an errors::Error, the type the
// relying party throws for its refusals.
void need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("software authenticator: ") + what);
}

// With width 0 the number takes its shortest form, as the RSA values do; otherwise zeros fill it
// on the left. EC coordinates need this: an x that fits in 31 bytes still comes out as 32 for
// P-256, starting with 0x00. A number too large for width throws.
Bytes bnBytes(const BIGNUM* bn, size_t width = 0) {
  Bytes out(width ? width : static_cast<size_t>(BN_num_bytes(bn)));
  need(BN_bn2binpad(bn, out.data(), static_cast<int>(out.size())) > 0, "bignum");
  return out;
}

Bytes signWith(EVP_PKEY* key, const EVP_MD* md, const Bytes& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  need(ctx && EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1, "sign init");
  // The first call has no buffer and only asks for the largest possible size. A DER ECDSA
  // signature may be shorter, for P-256 at most 72 bytes but often 70 or 71, so the second call
  // sets the real length and the buffer is cut to it.
  size_t len = 0;
  need(EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size()) == 1, "sign size");
  Bytes sig(len);
  need(EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) == 1, "sign");
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// A self-signed version 3 certificate of key, in DER.
Bytes certificate(EVP_PKEY* key, const std::string& ou, bool ca) {
  X509* cert = X509_new();
  need(cert != nullptr, "certificate");
  // X.509 versions are encoded from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  // The name belongs to cert and is not freed here. Its entries supply the country, organization
  // and common name that verifyPacked demands; the unit is the caller's, so a test can give a
  // wrong one.
  X509_NAME* name = X509_get_subject_name(cert);
  auto add = [&](const char* field, const std::string& value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                               -1, 0);
  };
  add("C", "SE");
  add("O", "Test Authenticators");
  add("OU", ou);
  add("CN", "Test Attestation");
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  need(bc != nullptr, "basic constraints");
  // The certificate's signature covers its extensions, so this has to come before X509_sign.
  // X509_add_ext stores a copy, which is why bc is freed next.
  X509_add_ext(cert, bc, -1);
  X509_EXTENSION_free(bc);
  need(X509_sign(cert, key, EVP_sha256()) > 0, "certificate signature");
  // With der null, i2d_X509 allocates the buffer itself, and OPENSSL_free has to release it.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  need(len > 0, "certificate encoding");
  Bytes out(der, der + len);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

}  // namespace

// Owns the key and frees it on destruction, so a State must not be copied: two copies would free
// the same key.
struct Authenticator::State {
  int64_t alg = -7;
  EVP_PKEY* key = nullptr;
  Bytes credentialID;
  Bytes userHandle;
  uint32_t signCount = 0;
  uint8_t baseFlags = 0x01 | 0x04;

  ~State() { EVP_PKEY_free(key); }

  const EVP_MD* md() const {
    switch (alg) {
      case -7:
        return EVP_sha256();
      case -35:
        return EVP_sha384();
      case -36:
        return EVP_sha512();
      case -257:
        return EVP_sha256();
      // Ed25519 does its own hashing, and OpenSSL expects a null digest for it.
      case -8:
        return nullptr;
      default:
        throw std::runtime_error("software authenticator: unsupported algorithm");
    }
  }

  Bytes sign(const Bytes& data) const { return signWith(key, md(), data); }

  // Encodes the public half as a COSE map: label 1 is the key type, 3 the algorithm, and the
  // negative labels hold the parameters of that type.
  Bytes cose() const {
    Value::Map m;
    if (alg == -8) {
      Bytes x(32);
      size_t len = x.size();
      need(EVP_PKEY_get_raw_public_key(key, x.data(), &len) == 1, "raw key");
      m = {{Value::Int(1), Value::Int(1)},
           {Value::Int(3), Value::Int(-8)},
           {Value::Int(-1), Value::Int(6)},
           {Value::Int(-2), Value::ByteString(x)}};
    } else if (alg == -257) {
      // Null at first so that EVP_PKEY_get_bn_param allocates the numbers, which then have to be
      // freed here.
      BIGNUM *n = nullptr, *e = nullptr;
      need(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1, "rsa n");
      need(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1, "rsa e");
      m = {{Value::Int(1), Value::Int(3)},
           {Value::Int(3), Value::Int(-257)},
           {Value::Int(-1), Value::ByteString(bnBytes(n))},
           {Value::Int(-2), Value::ByteString(bnBytes(e))}};
      BN_free(n);
      BN_free(e);
    } else {
      // Coordinates have the byte length of the curve's field: 521 bits need 66 bytes, since 65
      // hold only 520.
      size_t width = alg == -7 ? 32 : alg == -35 ? 48 : 66;
      int64_t crv = alg == -7 ? 1 : alg == -35 ? 2 : 3;
      BIGNUM *x = nullptr, *y = nullptr;
      need(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1, "ec x");
      need(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1, "ec y");
      m = {{Value::Int(1), Value::Int(2)},
           {Value::Int(3), Value::Int(alg)},
           {Value::Int(-1), Value::Int(crv)},
           {Value::Int(-2), Value::ByteString(bnBytes(x, width))},
           {Value::Int(-3), Value::ByteString(bnBytes(y, width))}};
      BN_free(x);
      BN_free(y);
    }
    return cbor::Encode(Value::MakeMap(std::move(m)));
  }

  // The fixed part is 37 bytes: a 32-byte hash, one byte of flags and a four-byte counter. What
  // follows depends on attested and not on a.Flags, so a tweak that clears 0x40 leaves the
  // credential data in place and makes the two disagree.
  Bytes authData(const Answer& a, bool attested) const {
    Bytes out = sha256(bytesOf(a.RPID));
    out.push_back(a.Flags);
    // Big-endian: a count of 258 is written as 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(a.SignCount >> shift));
    if (attested) {
      out.insert(out.end(), 16, 0);  // AAGUID: none, as under attestation "none"
      // A big-endian length, 00 10 for the 16-byte id. The id is the State's own, so a tweak of
      // CredentialID changes only id and rawId and leads to a mismatch.
      out.push_back(static_cast<uint8_t>(credentialID.size() >> 8));
      out.push_back(static_cast<uint8_t>(credentialID.size()));
      out.insert(out.end(), credentialID.begin(), credentialID.end());
      Bytes k = cose();
      out.insert(out.end(), k.begin(), k.end());
    }
    out.insert(out.end(), a.TrailingData.begin(), a.TrailingData.end());
    return out;
  }

  // The signature over authenticator data and client data hash, broken
  // when the answer asks for it.
  Bytes signAnswer(const Bytes& authData, const std::string& cd, const Answer& a) const {
    Bytes signedData = authData;
    Bytes h = sha256(bytesOf(cd));
    signedData.insert(signedData.end(), h.begin(), h.end());
    Bytes sig = sign(signedData);
    // The last byte of a DER ECDSA signature belongs to its second number, so the encoding stays
    // readable and the verification itself fails.
    if (a.BreakSignature) sig.back() ^= 0x01;
    return sig;
  }

  // {"id", "rawId", "type", "response": {clientDataJSON, fields...}}, then
  // the rest the browser adds.
  static std::string credential(const Answer& a, const std::string& cd,
                                const std::vector<std::pair<std::string, Bytes>>& fields, bool registration) {
    json::Writer w;
    w.BeginObject();
    w.Field("id", b64(a.CredentialID));
    w.Field("rawId", b64(a.CredentialID));
    w.Field("type", "public-key");
    w.Key("response");
    w.BeginObject();
    w.Field("clientDataJSON", b64(bytesOf(cd)));
    for (const auto& [k, v] : fields) w.Field(k, b64(v));
    if (registration) {
      w.Key("transports");
      w.BeginArray();
      w.String("internal");
      w.EndArray();
    }
    w.EndObject();
    w.Key("clientExtensionResults");
    w.BeginObject();
    w.EndObject();
    if (registration) w.Field("authenticatorAttachment", "platform");
    w.EndObject();
    return w.Take();
  }

  static std::string clientData(const Answer& a) {
    json::Writer w;
    w.BeginObject();
    w.Field("type", a.Type);
    w.Field("challenge", a.Challenge);
    w.Field("origin", a.Origin);
    // Written only when set, so a test can tell an absent member from an explicit false.
    if (a.CrossOrigin) w.Field("crossOrigin", *a.CrossOrigin);
    w.EndObject();
    return w.Take();
  }
};

Authenticator::Authenticator(int64_t alg) : s_(std::make_unique<State>()) {
  s_->alg = alg;
  if (alg == -8) {
    s_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (alg == -257) {
    s_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  } else {
    const char* curve = alg == -7 ? "P-256" : alg == -35 ? "P-384" : "P-521";
    s_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  }
  need(s_->key != nullptr, "key generation");
  s_->credentialID = bytesOf(random::Bytes(16));
}

Authenticator::~Authenticator() = default;
Authenticator::Authenticator(Authenticator&&) noexcept = default;

std::string Authenticator::Register(std::string_view optionsJSON, std::string_view origin, const Tweak& tweak) {
  json::Value opts = json::Parse(optionsJSON);
  const json::Value& pk = *opts.Find("publicKey");
  s_->userHandle = unb64(pk.Find("user")->Find("id")->AsString());
  Answer a;
  a.Type = "webauthn.create";
  a.Challenge = pk.Find("challenge")->AsString();
  a.Origin = origin;
  a.RPID = pk.Find("rp")->Find("id")->AsString();
  a.Flags = s_->baseFlags | 0x40;
  a.SignCount = s_->signCount;
  a.CredentialID = s_->credentialID;
  // Runs after the defaults are in place and before anything is serialised. A changed Origin, for
  // example, ends up in the client data and its hash, so only the origin check fails.
  if (tweak) tweak(a);

  std::string cd = State::clientData(a);
  Bytes authData = s_->authData(a, true);
  Value::Map stmt;
  if (a.Format == "packed" && a.CertificateOU) {
    // The attestation key is separate from the credential key and uses P-256 with SHA-256 whatever
    // the credential's algorithm is.
    EVP_PKEY* attestationKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    need(attestationKey != nullptr, "attestation key");
    Bytes signedData = authData;
    Bytes h = sha256(bytesOf(cd));
    signedData.insert(signedData.end(), h.begin(), h.end());
    Bytes sig = signWith(attestationKey, EVP_sha256(), signedData);
    if (a.BreakSignature) sig.back() ^= 0x01;
    Bytes der = certificate(attestationKey, *a.CertificateOU, a.CertificateIsCA);
    EVP_PKEY_free(attestationKey);
    stmt = {{Value::TextString("alg"), Value::Int(a.AttestationAlg.value_or(-7))},
            {Value::TextString("sig"), Value::ByteString(sig)},
            {Value::TextString("x5c"), Value::MakeArray({Value::ByteString(der)})}};
  } else if (a.Format == "packed") {
    // AttestationAlg changes just the number named in the statement; the credential key still
    // signs. Other formats leave stmt an empty map.
    stmt = {{Value::TextString("alg"), Value::Int(a.AttestationAlg.value_or(s_->alg))},
            {Value::TextString("sig"), Value::ByteString(s_->signAnswer(authData, cd, a))}};
  }
  Bytes att = cbor::Encode(Value::MakeMap({{Value::TextString("fmt"), Value::TextString(a.Format)},
                                           {Value::TextString("attStmt"), Value::MakeMap(std::move(stmt))},
                                           {Value::TextString("authData"), Value::ByteString(authData)}}));
  s_->signCount = a.SignCount;
  return State::credential(a, cd, {{"attestationObject", att}}, true);
}

std::string Authenticator::Assert(std::string_view optionsJSON, std::string_view origin, const Tweak& tweak) {
  json::Value opts = json::Parse(optionsJSON);
  const json::Value& pk = *opts.Find("publicKey");
  Answer a;
  a.Type = "webauthn.get";
  a.Challenge = pk.Find("challenge")->AsString();
  a.Origin = origin;
  a.RPID = pk.Find("rpId")->AsString();
  a.Flags = s_->baseFlags;
  a.SignCount = s_->signCount + 1;
  a.UserHandle = s_->userHandle;
  a.CredentialID = s_->credentialID;
  if (tweak) tweak(a);

  std::string cd = State::clientData(a);
  Bytes authData = s_->authData(a, false);
  Bytes sig = s_->signAnswer(authData, cd, a);
  // The tweaked value is kept: after a tweak to 10, the next Assert starts from 11.
  s_->signCount = a.SignCount;
  std::vector<std::pair<std::string, Bytes>> fields = {{"authenticatorData", authData}, {"signature", sig}};
  // An Assert without an earlier Register has no handle to send, and FinishDiscoverableLogin
  // refuses such an answer with ErrUserMismatch.
  if (!a.UserHandle.empty()) fields.emplace_back("userHandle", a.UserHandle);
  return State::credential(a, cd, fields, false);
}

const Bytes& Authenticator::CredentialID() const { return s_->credentialID; }
Bytes Authenticator::PublicKeyCOSE() const { return s_->cose(); }
const Bytes& Authenticator::UserHandle() const { return s_->userHandle; }
uint32_t Authenticator::SignCount() const { return s_->signCount; }
void Authenticator::SetSignCount(uint32_t n) { s_->signCount = n; }
// Register still adds 0x40 to these flags.
void Authenticator::SetBaseFlags(uint8_t flags) { s_->baseFlags = flags; }

}  // namespace kestrune::platform::webauthn::testsupport
