#include "platform/webauthn/cose.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "platform/cbor/cbor.h"

namespace kestrune::platform::webauthn {

const errors::Error ErrInvalidPublicKey = errors::New("webauthn: invalid credential public key");

namespace {

// COSE key parameters.
constexpr int64_t kKeyType = 1;
constexpr int64_t kKeyAlg = 3;
constexpr int64_t kCurve = -1;  // EC2 and OKP
constexpr int64_t kX = -2;      // EC2 and OKP
constexpr int64_t kY = -3;      // EC2
constexpr int64_t kN = -1;      // RSA
constexpr int64_t kE = -2;      // RSA

constexpr int64_t kKtyOKP = 1;
constexpr int64_t kKtyEC2 = 2;
constexpr int64_t kKtyRSA = 3;

// Shorter RSA moduli are refused: they no longer protect anything.
constexpr int kMinRSABits = 2048;
// The largest modulus accepted, so a key cannot make each check arbitrarily slow.
constexpr int kMaxRSABits = 8192;

struct Curve {
  int64_t cose;
  const char* name;
  size_t coordinate;
};

enum class Family { EC, Ed25519, RSAPKCS1, RSAPSS };

struct AlgInfo {
  Family family;
  const EVP_MD* (*md)();  // nullptr for EdDSA
  int64_t curve;          // EC only
};

std::optional<AlgInfo> algInfo(int64_t alg) {
  switch (alg) {
    case kAlgES256:
      return AlgInfo{Family::EC, EVP_sha256, 1};
    case kAlgES384:
      return AlgInfo{Family::EC, EVP_sha384, 2};
    case kAlgES512:
      return AlgInfo{Family::EC, EVP_sha512, 3};
    case kAlgEdDSA:
      return AlgInfo{Family::Ed25519, nullptr, 6};
    case kAlgRS256:
      return AlgInfo{Family::RSAPKCS1, EVP_sha256, 0};
    case kAlgRS384:
      return AlgInfo{Family::RSAPKCS1, EVP_sha384, 0};
    case kAlgRS512:
      return AlgInfo{Family::RSAPKCS1, EVP_sha512, 0};
    case kAlgPS256:
      return AlgInfo{Family::RSAPSS, EVP_sha256, 0};
    case kAlgPS384:
      return AlgInfo{Family::RSAPSS, EVP_sha384, 0};
    case kAlgPS512:
      return AlgInfo{Family::RSAPSS, EVP_sha512, 0};
    default:
      return std::nullopt;
  }
}

std::optional<Curve> curveOf(int64_t cose) {
  switch (cose) {
    case 1:
      return Curve{1, "prime256v1", 32};
    case 2:
      return Curve{2, "secp384r1", 48};
    case 3:
      return Curve{3, "secp521r1", 66};
    default:
      return std::nullopt;
  }
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const cbor::Bytes& bytesAt(const cbor::Value& key, int64_t label) {
  const cbor::Value* v = key.Find(label);
  if (v == nullptr || !v->Is(cbor::Value::Kind::Bytes)) throw ErrInvalidPublicKey;
  return v->AsBytes();
}

int64_t intAt(const cbor::Value& key, int64_t label) {
  const cbor::Value* v = key.Find(label);
  std::optional<int64_t> i = v ? v->AsInt() : std::nullopt;
  if (!i) throw ErrInvalidPublicKey;
  return *i;
}

Pkey fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!ok) {
    EVP_PKEY_free(pkey);
    throw ErrInvalidPublicKey;
  }
  return Pkey(pkey);
}

// A point that is not on its curve is refused here, not at the first check.
void checkPublic(EVP_PKEY* pkey) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  bool ok = ctx && EVP_PKEY_public_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) throw ErrInvalidPublicKey;
}

Pkey ecKey(const cbor::Value& key, int64_t curve) {
  std::optional<Curve> c = curveOf(intAt(key, kCurve));
  if (!c || c->cose != curve) throw ErrInvalidPublicKey;
  const cbor::Bytes& x = bytesAt(key, kX);
  const cbor::Bytes& y = bytesAt(key, kY);
  if (x.size() != c->coordinate || y.size() != c->coordinate) throw ErrInvalidPublicKey;
  std::vector<unsigned char> point;
  point.push_back(0x04);
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) throw ErrInvalidPublicKey;
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, c->name, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  try {
    Pkey pkey = fromParams("EC", bld);
    OSSL_PARAM_BLD_free(bld);
    checkPublic(pkey.get());
    return pkey;
  } catch (const std::exception&) {
    OSSL_PARAM_BLD_free(bld);
    throw;
  }
}

Pkey edKey(const cbor::Value& key) {
  if (intAt(key, kCurve) != 6) throw ErrInvalidPublicKey;
  const cbor::Bytes& x = bytesAt(key, kX);
  if (x.size() != 32) throw ErrInvalidPublicKey;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, x.data(), x.size());
  if (!pkey) throw ErrInvalidPublicKey;
  return Pkey(pkey);
}

Pkey rsaKey(const cbor::Value& key) {
  const cbor::Bytes& n = bytesAt(key, kN);
  const cbor::Bytes& e = bytesAt(key, kE);
  if (n.empty() || e.empty() || n.size() > kMaxRSABits / 8 || e.size() > 8) throw ErrInvalidPublicKey;
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  bool pushed = bn && be && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
                OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1;
  Pkey pkey;
  try {
    if (!pushed) throw ErrInvalidPublicKey;
    pkey = fromParams("RSA", bld);
  } catch (const std::exception&) {
    BN_free(bn);
    BN_free(be);
    OSSL_PARAM_BLD_free(bld);
    throw;
  }
  BN_free(bn);
  BN_free(be);
  OSSL_PARAM_BLD_free(bld);
  int bits = EVP_PKEY_get_bits(pkey.get());
  if (bits < kMinRSABits || bits > kMaxRSABits) throw ErrInvalidPublicKey;
  return pkey;
}

// Whether the key's kind fits the algorithm (a certificate's key, for one).
bool keyFits(EVP_PKEY* pkey, const AlgInfo& info) {
  switch (info.family) {
    case Family::EC: {
      if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) return false;
      char group[64] = {0};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
        return false;
      }
      std::optional<Curve> c = curveOf(info.curve);
      return c && std::strcmp(group, c->name) == 0;
    }
    case Family::Ed25519:
      return EVP_PKEY_get_base_id(pkey) == EVP_PKEY_ED25519;
    case Family::RSAPKCS1:
    case Family::RSAPSS: {
      int bits = EVP_PKEY_get_bits(pkey);
      return EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA && bits >= kMinRSABits && bits <= kMaxRSABits;
    }
  }
  return false;
}

}  // namespace

struct PublicKey::Key {
  Pkey pkey;
  AlgInfo info;
};

PublicKey::PublicKey(std::unique_ptr<Key> key, int64_t alg) : key_(std::move(key)), alg_(alg) {}
PublicKey::~PublicKey() = default;
PublicKey::PublicKey(PublicKey&&) noexcept = default;
PublicKey& PublicKey::operator=(PublicKey&&) noexcept = default;

PublicKey PublicKey::ParseCOSE(std::span<const uint8_t> cose) {
  cbor::Value key;
  try {
    key = cbor::Decode(cose);
  } catch (const errors::Error&) {
    throw ErrInvalidPublicKey;
  }
  if (!key.Is(cbor::Value::Kind::Map)) throw ErrInvalidPublicKey;
  int64_t kty = intAt(key, kKeyType);
  int64_t alg = intAt(key, kKeyAlg);
  std::optional<AlgInfo> info = algInfo(alg);
  if (!info) throw ErrInvalidPublicKey;
  Pkey pkey;
  switch (info->family) {
    case Family::EC:
      if (kty != kKtyEC2) throw ErrInvalidPublicKey;
      pkey = ecKey(key, info->curve);
      break;
    case Family::Ed25519:
      if (kty != kKtyOKP) throw ErrInvalidPublicKey;
      pkey = edKey(key);
      break;
    case Family::RSAPKCS1:
    case Family::RSAPSS:
      if (kty != kKtyRSA) throw ErrInvalidPublicKey;
      pkey = rsaKey(key);
      break;
  }
  return PublicKey(std::make_unique<Key>(Key{std::move(pkey), *info}), alg);
}

bool PublicKey::Verify(std::span<const uint8_t> data, std::span<const uint8_t> signature) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return false;
  EVP_PKEY_CTX* pctx = nullptr;
  const EVP_MD* digest = key_->info.md ? key_->info.md() : nullptr;
  bool ok = EVP_DigestVerifyInit(md, &pctx, digest, nullptr, key_->pkey.get()) == 1;
  if (ok && key_->info.family == Family::RSAPSS) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, digest) == 1;
  }
  ok = ok && EVP_DigestVerify(md, signature.data(), signature.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

AttestationCertificate ParseAttestationCertificate(std::span<const uint8_t> der, int64_t alg) {
  std::optional<AlgInfo> info = algInfo(alg);
  if (!info) throw ErrInvalidPublicKey;
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert || p != der.data() + der.size()) {
    X509_free(cert);
    throw ErrInvalidPublicKey;
  }
  struct CertFree {
    X509* c;
    ~CertFree() { X509_free(c); }
  } certFree{cert};
  Pkey pkey(X509_get_pubkey(cert));
  if (!pkey || !keyFits(pkey.get(), *info)) throw ErrInvalidPublicKey;

  AttestationCertificate out{PublicKey(std::make_unique<PublicKey::Key>(PublicKey::Key{std::move(pkey), *info}), alg),
                             0,
                             false,
                             false,
                             false,
                             false,
                             {},
                             std::nullopt};
  out.Version = X509_get_version(cert) + 1;
  BASIC_CONSTRAINTS* bc =
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
  out.IsCA = bc != nullptr && bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  X509_NAME* subject = X509_get_subject_name(cert);
  auto entry = [&](int nid) -> std::optional<std::string> {
    int at = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (at < 0) return std::nullopt;
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  };
  out.HasCountry = entry(NID_countryName).has_value();
  out.HasOrganization = entry(NID_organizationName).has_value();
  out.HasCommonName = entry(NID_commonName).has_value();
  out.OrganizationalUnit = entry(NID_organizationalUnitName).value_or("");

  // id-fido-gen-ce-aaguid: an OCTET STRING wrapping the 16-byte AAGUID.
  ASN1_OBJECT* aaguidOID = OBJ_txt2obj("1.3.6.1.4.1.45724.1.1.4", 1);
  int at = aaguidOID ? X509_get_ext_by_OBJ(cert, aaguidOID, -1) : -1;
  ASN1_OBJECT_free(aaguidOID);
  if (at >= 0) {
    ASN1_OCTET_STRING* outer = X509_EXTENSION_get_data(X509_get_ext(cert, at));
    const unsigned char* q = ASN1_STRING_get0_data(outer);
    ASN1_OCTET_STRING* inner = d2i_ASN1_OCTET_STRING(nullptr, &q, ASN1_STRING_length(outer));
    if (!inner) throw ErrInvalidPublicKey;
    const unsigned char* d = ASN1_STRING_get0_data(inner);
    out.AAGUID = std::vector<uint8_t>(d, d + ASN1_STRING_length(inner));
    ASN1_OCTET_STRING_free(inner);
  }
  return out;
}

}  // namespace kestrune::platform::webauthn
