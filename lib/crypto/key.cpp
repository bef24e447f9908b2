/*
 * Generates, parses, assembles and encodes RSA, EC and Ed25519 keys held as OpenSSL EVP_PKEY
 * objects. Each way in ends in PublicKey::FromNative, which settles type and curve and refuses
 * anything else; PrivateKey::FromNative goes through it too. DER input is read by Decode, while
 * RSA and EC keys given as numbers are built by FromData and then tested by CheckPublic and, for
 * private keys, CheckPair. Key objects share the native key by reference count, and the accessors
 * read their values from it when called.
 */
#include "crypto/key.hpp"
#include "crypto/keycheck.hpp"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "crypto/ossl.hpp"
#include "crypto/pem.hpp"
#include "crypto/signature.hpp"
#include "util/format.hpp"

namespace nw::crypto {

namespace {

using ossl::PKeyPtr;

// This and the next three deleters let unique_ptr release OpenSSL's helper objects on every return
// path.
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};
struct EncoderFree {
  void operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
};

// Decodes one DER structure of the given kind; refuses trailing bytes.
Result<PKeyPtr> Decode(std::string_view der, const char* structure, const char* keyType, int selection,
                       std::string_view what) {
  EVP_PKEY* pkey = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> dctx(
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, keyType, selection, nullptr, nullptr));
  if (!dctx) return Unexpected(ossl::Failure(Sprintf("%s: no decoder", what)));
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  // The key may have been created even though the call failed, so it is freed here; EVP_PKEY_free
  // accepts null. OpenSSL's own reason is dropped in favour of one fixed text.
  if (der.empty() || OSSL_DECODER_from_data(dctx.get(), &data, &len) != 1 || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    ossl::DrainErrors();
    return Err("%s: structure error", what);
  }
  PKeyPtr out(pkey);
  // The decoder lowers len by what it consumed: a 119-byte structure in a 121-byte input leaves 2
  // and is refused. By now out owns the key, so this return frees it.
  if (len != 0) return Err("%s: trailing data", what);
  return out;
}

// OpenSSL allocates the output because data starts as null. That buffer may hold a private key, so
// it is cleared as it is freed; the returned string holds the same bytes and is the caller's to
// wipe.
Result<std::string> Encode(EVP_PKEY* k, int selection, const char* structure, std::string_view what) {
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> ectx(
      OSSL_ENCODER_CTX_new_for_pkey(k, selection, "DER", structure, nullptr));
  unsigned char* data = nullptr;
  size_t len = 0;
  // A context is handed out even when no encoder fits the key and structure, so the count has to
  // be checked as well.
  if (!ectx || OSSL_ENCODER_CTX_get_num_encoders(ectx.get()) == 0 ||
      OSSL_ENCODER_to_data(ectx.get(), &data, &len) != 1)
    return Unexpected(ossl::Failure(Sprintf("encode %s", what)));
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_clear_free(data, len);
  return out;
}

// Gives an empty string when the key does not have the parameter. OpenSSL allocates the number on
// success, and owned frees it after the bytes are taken.
std::string BNParam(EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) {
    ossl::DrainErrors();
    return {};
  }
  ossl::BNPtr owned(bn);
  return ossl::BNBytes(bn);
}

// Puts back the leading zero bytes that a number does not keep. A P-256 coordinate with 31
// significant bytes gets one zero in front to reach 32; a string already long enough is left as it
// is.
std::string LeftPad(std::string s, size_t n) {
  if (s.size() < n) s.insert(0, n - s.size(), '\0');
  return s;
}

Result<PKeyPtr> FromData(const char* keyType, OSSL_PARAM_BLD* bld, int selection, std::string_view what) {
  // The builder holds only references to what was pushed, and this call copies the values out.
  // Numbers and strings given to the builder must therefore stay alive up to this point, but not
  // beyond it.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, keyType, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) != 1 || !pkey) {
    ossl::DrainErrors();
    return Err("%s: invalid key", what);
  }
  return PKeyPtr(pkey);
}

// Checks a public key that came from outside (EC: the point is on its
// curve and in its group; RSA: sane modulus and exponent).
Result<void> CheckPublic(EVP_PKEY* k, std::string_view what) {
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
  if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) {
    ossl::DrainErrors();
    return Err("%s: invalid public key", what);
  }
  return {};
}

// A private key made from components belongs to the public half it was
// given with: a signature it makes verifies under that half.
Result<void> CheckPair(const PrivateKey& k, std::string_view what) {
  // The probe needs a scheme that the key type can sign with; the choice puts no limit on how the
  // key is used later.
  SignatureScheme s = k.Type() == KeyType::RSA  ? SignatureScheme::RSAPKCS1(Hash::SHA256)
                      : k.Type() == KeyType::EC ? SignatureScheme::ECDSA(Hash::SHA256)
                                                : SignatureScheme::Ed25519();
  constexpr std::string_view kProbe = "key pair check";
  auto sig = Sign(k, s, kProbe);
  // Signing uses the private numbers and verifying the public ones, so a private part from another
  // key shows up even though both halves sit in one native object. A failure to sign is reported
  // as a mismatch too.
  if (!sig || !Verify(k.Public(), s, kProbe, *sig)) return Err("%s: private key does not match public key", what);
  return {};
}

// OpenSSL's group names, which differ from those of EnumName: P-256 is prime256v1 here. The same
// names serve to create keys and to recognise them in PublicKey::FromNative, so both directions
// have to stay in step.
const char* GroupName(Curve c) {
  switch (c) {
    case Curve::P256: return "prime256v1";
    case Curve::P384: return "secp384r1";
    case Curve::P521: return "secp521r1";
  }
  return "";
}

}  // namespace

std::string_view EnumName(KeyType t) {
  switch (t) {
    case KeyType::RSA: return "RSA";
    case KeyType::EC: return "EC";
    case KeyType::Ed25519: return "Ed25519";
  }
  return "?";
}

std::string_view EnumName(Curve c) {
  switch (c) {
    case Curve::P256: return "P-256";
    case Curve::P384: return "P-384";
    case Curve::P521: return "P-521";
  }
  return "?";
}

// The match is exact and uses the names from EnumName: "P-256" is found, "p-256" and "prime256v1"
// are not.
std::optional<Curve> CurveFromName(std::string_view name) {
  for (Curve c : {Curve::P256, Curve::P384, Curve::P521})
    if (EnumName(c) == name) return c;
  return std::nullopt;
}

size_t CurveFieldBytes(Curve c) {
  switch (c) {
    case Curve::P256: return 32;
    case Curve::P384: return 48;
    // 521 bits round up to 66 bytes, as 65 * 8 = 520 is one bit short.
    case Curve::P521: return 66;
  }
  return 0;
}

// --- PublicKey ------------------------------------------------------------------

Result<PublicKey> PublicKey::FromNative(std::shared_ptr<EVP_PKEY> k) {
  if (!k) return Err("no key");
  PublicKey p;
  // An RSA-PSS key has an id of its own, so it lands in the default case and is refused.
  switch (EVP_PKEY_get_base_id(k.get())) {
    case EVP_PKEY_RSA: p.type_ = KeyType::RSA; break;
    case EVP_PKEY_ED25519: p.type_ = KeyType::Ed25519; break;
    case EVP_PKEY_EC: {
      p.type_ = KeyType::EC;
      char name[64] = {0};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(k.get(), OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
        ossl::DrainErrors();
        return Err("EC key without a named curve");
      }
      // A group such as secp256k1 matches none of the three and is refused below. A set curve_
      // therefore means an EC key on a supported curve, which ECX and ECY rely on.
      for (Curve c : {Curve::P256, Curve::P384, Curve::P521})
        if (std::strcmp(name, GroupName(c)) == 0) p.curve_ = c;
      if (!p.curve_) return Err("unsupported EC curve %s", std::string(name));
      break;
    }
    default: {
      const char* name = EVP_PKEY_get0_type_name(k.get());
      return Err("unsupported key type %s", std::string(name ? name : "unknown"));
    }
  }
  p.k_ = std::move(k);
  return p;
}

int PublicKey::Bits() const { return k_ ? EVP_PKEY_get_bits(k_.get()) : 0; }

std::string PublicKey::RSAModulus() const {
  return type_ == KeyType::RSA ? BNParam(k_.get(), OSSL_PKEY_PARAM_RSA_N) : std::string();
}
std::string PublicKey::RSAExponent() const {
  return type_ == KeyType::RSA ? BNParam(k_.get(), OSSL_PKEY_PARAM_RSA_E) : std::string();
}
// curve_ is set for EC keys alone, so it doubles as the type check. The result has the curve's
// full width, which is the size ECPublicKeyFromPoint demands.
std::string PublicKey::ECX() const {
  return curve_ ? LeftPad(BNParam(k_.get(), OSSL_PKEY_PARAM_EC_PUB_X), CurveFieldBytes(*curve_)) : std::string();
}
std::string PublicKey::ECY() const {
  return curve_ ? LeftPad(BNParam(k_.get(), OSSL_PKEY_PARAM_EC_PUB_Y), CurveFieldBytes(*curve_)) : std::string();
}
std::string PublicKey::Ed25519Bytes() const {
  if (type_ != KeyType::Ed25519) return {};
  std::string out(32, '\0');
  // len goes in as the room available and comes back as the bytes written.
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(k_.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) return {};
  out.resize(len);
  return out;
}

std::string PublicKey::PKIXDER() const {
  if (!k_) return {};
  unsigned char* der = nullptr;
  // OpenSSL allocates the buffer because der is null, so it is freed once copied.
  int n = i2d_PUBKEY(k_.get(), &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string PublicKey::PEM() const { return EncodePEM("PUBLIC KEY", PKIXDER()); }

Result<std::string> PublicKey::PKCS1DER() const {
  if (type_ != KeyType::RSA || !k_) return Err("PKCS #1 needs an RSA key");
  // For an RSA key, "type-specific" selects the PKCS #1 structure.
  return Encode(k_.get(), EVP_PKEY_PUBLIC_KEY, "type-specific", "PKCS #1 public key");
}

bool PublicKey::Equal(const PublicKey& o) const {
  // Two empty keys are equal; an empty key and a set one are not.
  if (!k_ || !o.k_) return !k_ && !o.k_;
  // EVP_PKEY_eq returns negative values as well, for instance for keys of different types, so only
  // 1 counts as equal.
  return EVP_PKEY_eq(k_.get(), o.k_.get()) == 1;
}

// --- PrivateKey -----------------------------------------------------------------

Result<PrivateKey> PrivateKey::FromNative(std::shared_ptr<EVP_PKEY> k) {
  // k is passed by copy because both halves keep a reference to the same native key. The native
  // object behind the public half thus still contains the private numbers, and an encoder given it
  // has to select the public part, as PublicKey::PKCS1DER does.
  auto pub = PublicKey::FromNative(k);
  if (!pub) return Unexpected(pub.error());
  PrivateKey p;
  p.k_ = std::move(k);
  p.pub_ = std::move(*pub);
  return p;
}

Result<std::string> PrivateKey::PKCS1DER() const {
  if (!k_ || Type() != KeyType::RSA) return Err("PKCS #1 needs an RSA key");
  return Encode(k_.get(), EVP_PKEY_KEYPAIR, "type-specific", "PKCS #1 private key");
}

Result<std::string> PrivateKey::PKCS1PEM() const {
  auto der = PKCS1DER();
  if (!der) return Unexpected(der.error());
  std::string pem = EncodePEM("RSA PRIVATE KEY", *der);
  // The DER form is the bare private key, so it is wiped as soon as the PEM text exists. That text
  // is just as secret and is left to the caller.
  OPENSSL_cleanse(der->data(), der->size());
  return pem;
}

Result<std::string> PrivateKey::PKCS8DER() const {
  if (!k_) return Err("no key");
  return Encode(k_.get(), EVP_PKEY_KEYPAIR, "PrivateKeyInfo", "PKCS #8 private key");
}

Result<std::string> PrivateKey::PKCS8PEM() const {
  auto der = PKCS8DER();
  if (!der) return Unexpected(der.error());
  std::string pem = EncodePEM("PRIVATE KEY", *der);
  OPENSSL_cleanse(der->data(), der->size());
  return pem;
}

// --- generation -----------------------------------------------------------------

Result<PrivateKey> GenerateRSA(int bits) {
  // Checked before the cast, which would turn a negative count into a huge unsigned one.
  if (bits < 1024 || bits > 16384) return Err("generate RSA key: %d bits out of range", bits);
  PKeyPtr k(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  if (!k) return Unexpected(ossl::Failure("generate RSA key"));
  return PrivateKey::FromNative(ossl::Share(std::move(k)));
}

Result<void> CheckPrivateKey(const PrivateKey& key) {
  if (!key) return Err("key check failed: no key");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.Native(), nullptr),
                                                                 EVP_PKEY_CTX_free);
  // Tests the key as a whole, private numbers included, which for RSA involves costly primality
  // tests. The parsing functions do not run it, so a caller that wants this check asks for it.
  if (!ctx || EVP_PKEY_check(ctx.get()) != 1) return Unexpected(ossl::Failure("key check failed"));
  return {};
}

Result<PrivateKey> GenerateEC(Curve c) {
  PKeyPtr k(EVP_EC_gen(GroupName(c)));
  if (!k) return Unexpected(ossl::Failure("generate EC key"));
  return PrivateKey::FromNative(ossl::Share(std::move(k)));
}

Result<PrivateKey> GenerateEd25519() {
  PKeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!k) return Unexpected(ossl::Failure("generate Ed25519 key"));
  return PrivateKey::FromNative(ossl::Share(std::move(k)));
}

// --- parsing --------------------------------------------------------------------

// OpenSSL's decoders take other structures of the same key where a
// type-specific one is asked for; a PKCS #1 structure is DER, so it must
// encode back to exactly the bytes it came from.
Result<void> SameEncoding(EVP_PKEY* k, int selection, std::string_view der, std::string_view what) {
  auto again = Encode(k, selection, "type-specific", what);
  // The comparison has to come before the wipe. As an example, a PKCS #8 key that the decoder
  // accepted as RSA encodes back without its outer wrapper, so the bytes differ and it is refused.
  bool same = again && *again == der;
  if (again) OPENSSL_cleanse(again->data(), again->size());
  if (!same) return Err("%s: structure error", what);
  return {};
}

Result<PrivateKey> ParsePKCS1PrivateKey(std::string_view der) {
  auto k = Decode(der, "type-specific", "RSA", EVP_PKEY_KEYPAIR, "PKCS #1 private key");
  if (!k) return Unexpected(k.error());
  if (auto r = SameEncoding(k->get(), EVP_PKEY_KEYPAIR, der, "PKCS #1 private key"); !r) return Unexpected(r.error());
  return PrivateKey::FromNative(ossl::Share(std::move(*k)));
}

Result<PrivateKey> ParsePKCS8PrivateKey(std::string_view der) {
  // The null key type lets the decoder accept whatever algorithm the structure names; FromNative
  // then narrows it to the supported ones.
  auto k = Decode(der, "PrivateKeyInfo", nullptr, EVP_PKEY_KEYPAIR, "PKCS #8 private key");
  if (!k) return Unexpected(k.error());
  return PrivateKey::FromNative(ossl::Share(std::move(*k)));
}

Result<PrivateKey> ParseECPrivateKey(std::string_view der) {
  // The public point is optional in this structure, so valid input need not encode back to the
  // same bytes.
  auto k = Decode(der, "type-specific", "EC", EVP_PKEY_KEYPAIR, "EC private key");
  if (!k) return Unexpected(k.error());
  return PrivateKey::FromNative(ossl::Share(std::move(*k)));
}

Result<PublicKey> ParsePKIXPublicKey(std::string_view der) {
  auto k = Decode(der, "SubjectPublicKeyInfo", nullptr, EVP_PKEY_PUBLIC_KEY, "public key");
  if (!k) return Unexpected(k.error());
  return PublicKey::FromNative(ossl::Share(std::move(*k)));
}

Result<PublicKey> ParsePKCS1PublicKey(std::string_view der) {
  auto k = Decode(der, "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, "PKCS #1 public key");
  if (!k) return Unexpected(k.error());
  if (auto r = SameEncoding(k->get(), EVP_PKEY_PUBLIC_KEY, der, "PKCS #1 public key"); !r) return Unexpected(r.error());
  return PublicKey::FromNative(ossl::Share(std::move(*k)));
}

Result<PrivateKey> ParsePrivateKeyPEM(std::string_view pem) {
  auto b = DecodePEM(pem);
  if (!b) return Err("no PEM block");
  // Starts out as the error, so an unknown label, such as that of an encrypted key, needs no early
  // return and still reaches the wipe below.
  Result<PrivateKey> k = Err("unsupported PEM block %q", b->Block.Type);
  if (b->Block.Type == "RSA PRIVATE KEY")
    k = ParsePKCS1PrivateKey(b->Block.Bytes);
  else if (b->Block.Type == "EC PRIVATE KEY")
    k = ParseECPrivateKey(b->Block.Bytes);
  else if (b->Block.Type == "PRIVATE KEY")
    k = ParsePKCS8PrivateKey(b->Block.Bytes);
  // All branches meet here, so the decoded private key is wiped whether or not it parsed. A return
  // added above would skip this.
  OPENSSL_cleanse(b->Block.Bytes.data(), b->Block.Bytes.size());
  return k;
}

Result<PublicKey> ParsePublicKeyPEM(std::string_view pem) {
  auto b = DecodePEM(pem);
  if (!b) return Err("no PEM block");
  const auto& t = b->Block.Type;
  if (t == "PUBLIC KEY") return ParsePKIXPublicKey(b->Block.Bytes);
  if (t == "RSA PUBLIC KEY") return ParsePKCS1PublicKey(b->Block.Bytes);
  if (t == "CERTIFICATE") {
    // The certificate serves only as a container for the key; its signature and validity period
    // play no part here.
    const auto* p = reinterpret_cast<const unsigned char*>(b->Block.Bytes.data());
    ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(b->Block.Bytes.size())));
    if (!x) {
      ossl::DrainErrors();
      return Err("certificate: structure error");
    }
    PKeyPtr k(X509_get_pubkey(x.get()));
    if (!k) return Unexpected(ossl::Failure("certificate public key"));
    return PublicKey::FromNative(ossl::Share(std::move(k)));
  }
  return Err("unsupported PEM block %q", t);
}

const Error ErrNoPEMBlock = Error::Sentinel("crypto: no PEM block");

// Reads the first block as a SubjectPublicKeyInfo whatever its label says. The sentinel lets
// callers tell text without PEM from a block that holds a bad key.
Result<PublicKey> ParseFirstPEMPublicKey(std::string_view text) {
  auto b = DecodePEM(text);
  if (!b) return Unexpected(ErrNoPEMBlock);
  return ParsePKIXPublicKey(b->Block.Bytes);
}

// --- components -----------------------------------------------------------------

namespace {

// Reads the bytes as an unsigned big-endian number. The result is null when allocation fails,
// which PushBN checks.
ossl::BNPtr BN(std::string_view bytes) {
  return ossl::BNPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                               nullptr));
}

bool PushBN(OSSL_PARAM_BLD* bld, const char* name, std::string_view bytes, std::vector<ossl::BNPtr>& keep) {
  // The builder refers to the number and does not copy it, so keep has to own it until FromData is
  // done. Growth of the vector moves only the owning pointers, not the numbers themselves.
  keep.push_back(BN(bytes));
  return keep.back() && OSSL_PARAM_BLD_push_BN(bld, name, keep.back().get()) == 1;
}

}  // namespace

Result<PublicKey> RSAPublicKeyFromComponents(std::string_view n, std::string_view e) {
  if (n.empty() || e.empty()) return Err("RSA public key: missing modulus or exponent");
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  std::vector<ossl::BNPtr> keep;
  if (!bld || !PushBN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n, keep) || !PushBN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e, keep))
    return Unexpected(ossl::Failure("RSA public key"));
  auto k = FromData("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY, "RSA public key");
  if (!k) return Unexpected(k.error());
  // Building the key does not vouch for its numbers, so they are tested before the key is handed
  // out.
  if (auto r = CheckPublic(k->get(), "RSA public key"); !r) return Unexpected(r.error());
  return PublicKey::FromNative(ossl::Share(std::move(*k)));
}

Result<PrivateKey> RSAPrivateKeyFromComponents(const RSAPrivateComponents& c) {
  if (c.N.empty() || c.E.empty() || c.D.empty()) return Err("RSA private key: missing modulus or exponent");
  // Each term is 0 or 1. A key with just N, E and D gives 0 and one with all its factors gives 5;
  // P and Q without the rest give 2 and are refused.
  int factors = !c.P.empty() + !c.Q.empty() + !c.DP.empty() + !c.DQ.empty() + !c.QI.empty();
  if (factors != 0 && factors != 5) return Err("RSA private key: incomplete factors");
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  std::vector<ossl::BNPtr> keep;
  bool ok = bld && PushBN(bld.get(), OSSL_PKEY_PARAM_RSA_N, c.N, keep) &&
            PushBN(bld.get(), OSSL_PKEY_PARAM_RSA_E, c.E, keep) && PushBN(bld.get(), OSSL_PKEY_PARAM_RSA_D, c.D, keep);
  if (ok && factors == 5)
    ok = PushBN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, c.P, keep) &&
         PushBN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, c.Q, keep) &&
         PushBN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, c.DP, keep) &&
         PushBN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, c.DQ, keep) &&
         PushBN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, c.QI, keep);
  if (!ok) return Unexpected(ossl::Failure("RSA private key"));
  auto k = FromData("RSA", bld.get(), EVP_PKEY_KEYPAIR, "RSA private key");
  // FromData has copied the values by now, so the private numbers are cleared before any of the
  // returns below, whether or not the key was accepted.
  for (auto& bn : keep) BN_clear(bn.get());
  if (!k) return Unexpected(k.error());
  if (auto r = CheckPublic(k->get(), "RSA private key"); !r) return Unexpected(r.error());
  auto key = PrivateKey::FromNative(ossl::Share(std::move(*k)));
  if (!key) return Unexpected(key.error());
  // CheckPublic looks at N and E alone; this shows that the private numbers belong to them.
  if (auto r = CheckPair(*key, "RSA private key"); !r) return Unexpected(r.error());
  return key;
}

namespace {

// Builds both kinds of EC key: with d null only the public half is loaded, otherwise the pair.
Result<PKeyPtr> ECFromData(Curve c, std::string_view x, std::string_view y, const std::string_view* d) {
  size_t n = CurveFieldBytes(c);
  // Sizes must match exactly, leading zeros included. For P-256, a 31-byte x is refused and not
  // padded.
  if (x.size() != n || y.size() != n) return Err("EC key: coordinates of the wrong size for %s", EnumName(c));
  // The byte 4 marks an uncompressed point, followed by x and y: 1 + 32 + 32 = 65 bytes for P-256.
  std::string point = "\x04";
  point.append(x);
  point.append(y);
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  std::vector<ossl::BNPtr> keep;
  // A size of 0 tells the builder to measure the string itself. point is held by reference, so it
  // must not change before FromData runs.
  bool ok = bld && OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, GroupName(c), 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1;
  if (ok && d) {
    if (d->size() != n) return Err("EC key: private scalar of the wrong size for %s", EnumName(c));
    ok = PushBN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, *d, keep);
  }
  if (!ok) return Unexpected(ossl::Failure("EC key"));
  auto k = FromData("EC", bld.get(), d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, "EC key");
  for (auto& bn : keep) BN_clear(bn.get());
  if (!k) return Unexpected(k.error());
  if (auto r = CheckPublic(k->get(), "EC key"); !r) return Unexpected(r.error());
  return k;
}

}  // namespace

Result<PublicKey> ECPublicKeyFromPoint(Curve c, std::string_view x, std::string_view y) {
  auto k = ECFromData(c, x, y, nullptr);
  if (!k) return Unexpected(k.error());
  return PublicKey::FromNative(ossl::Share(std::move(*k)));
}

Result<PrivateKey> ECPrivateKeyFromScalar(Curve c, std::string_view x, std::string_view y, std::string_view d) {
  auto k = ECFromData(c, x, y, &d);
  if (!k) return Unexpected(k.error());
  auto key = PrivateKey::FromNative(ossl::Share(std::move(*k)));
  if (!key) return Unexpected(key.error());
  // The point has already been found valid for its curve; this ties the scalar d to it.
  if (auto r = CheckPair(*key, "EC key"); !r) return Unexpected(r.error());
  return key;
}

Result<PublicKey> Ed25519PublicKeyFromBytes(std::string_view raw) {
  if (raw.size() != 32) return Err("Ed25519 key: %d bytes, want 32", raw.size());
  PKeyPtr k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()),
                                        raw.size()));
  if (!k) return Unexpected(ossl::Failure("Ed25519 key"));
  return PublicKey::FromNative(ossl::Share(std::move(k)));
}

// The public key follows from the seed, so comparing it with the expected one does the work of
// CheckPair without a probe signature. An empty expectedPublic skips the comparison.
Result<PrivateKey> Ed25519PrivateKeyFromSeed(std::string_view seed, std::string_view expectedPublic) {
  if (seed.size() != 32) return Err("Ed25519 key: %d bytes, want 32", seed.size());
  PKeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  if (!k) return Unexpected(ossl::Failure("Ed25519 key"));
  auto key = PrivateKey::FromNative(ossl::Share(std::move(k)));
  if (!key) return Unexpected(key.error());
  if (!expectedPublic.empty() && key->Public().Ed25519Bytes() != expectedPublic)
    return Err("Ed25519 key: private key does not match public key");
  return key;
}

}  // namespace nw::crypto
