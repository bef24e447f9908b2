#include "cloudlink/sitekey/sitekey.hpp"

#include <openssl/crypto.h>

#include "crypto/encryption.hpp"
#include "crypto/pem.hpp"
#include "log/log.hpp"
#include "util/strings.hpp"

namespace nw::sitekey {

namespace {

constexpr int kKeyBits = 2048;

std::string Text(const std::optional<std::vector<uint8_t>>& b) {
  if (!b) return {};
  return std::string(b->begin(), b->end());
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Whether the stored halves belong to one key pair. A half that does not
// parse belongs to nothing.
bool PairMatches(std::string_view privatePem, std::string_view publicPem) {
  auto priv = ParsePrivateKeyRSA(privatePem);
  if (!priv) return false;
  auto pub = crypto::ParsePublicKeyPEM(publicPem);
  return pub && pub->Equal(priv->Public());
}

struct NewPair {
  std::string privatePem;
  std::string publicPem;
};

Result<NewPair> GeneratePair() {
  auto key = CreateKeyRSA();
  if (!key) return Err("failed to create RSA for key pair, %w", key.error());
  auto priv = EncodePrivateKeyPemRSA(*key);
  if (!priv) return Err("failed to encode private key RSA for key pair, %w", priv.error());
  auto pub = EncodePublicKeyPemRSA(key->Public());
  if (!pub) return Err("failed to encode public key RSA for key pair, %w", pub.error());
  return NewPair{std::move(*priv), std::move(*pub)};
}

Result<void> StorePair(eventsource::Handler& store, const std::string& siteID, const NewPair& pair) {
  auto tx = store.Begin(true);
  if (!tx) return Err("failed to begin db transaction for key pair, %w", tx.error());
  // Only the key, the ID and the two key fields: a merging write keeps every
  // other stored field.
  types::Site keys;
  keys.ID = siteID;
  keys.PrivatePem = Bytes(pair.privatePem);
  keys.PublicPem = Bytes(pair.publicPem);
  Result<void> r = tx->Put(keys);
  OPENSSL_cleanse(keys.PrivatePem->data(), keys.PrivatePem->size());
  if (!r) {
    tx->MustRollback();
    return Err("failed to write key pair to transaction, %w", r.error());
  }
  if (auto c = tx->Commit(); !c) {
    tx->MustRollback();
    return Err("failed to commit key pair transaction to db, %w", c.error());
  }
  return {};
}

}  // namespace

Result<crypto::PrivateKey> CreateKeyRSA() {
  auto k = crypto::GenerateRSA(kKeyBits);
  if (!k) return Err("could not generate RSA private key, %v", k.error());
  return k;
}

Result<std::string> EncodePrivateKeyPemRSA(const crypto::PrivateKey& key) { return key.PKCS1PEM(); }

Result<std::string> EncodePublicKeyPemRSA(const crypto::PublicKey& key) {
  auto der = key.PKCS1DER();
  if (!der) return Unexpected(der.error());
  return crypto::EncodePEM("RSA PUBLIC KEY", *der);
}

Result<crypto::PrivateKey> ParsePrivateKeyRSA(std::string_view pem) {
  auto b = crypto::DecodePEM(pem);
  if (!b) return Err("failed to decode PEM private key data");
  auto k = crypto::ParsePKCS1PrivateKey(b->Block.Bytes);
  OPENSSL_cleanse(b->Block.Bytes.data(), b->Block.Bytes.size());
  return k;
}

Result<std::string> CreateSiteKeyPairIfNotExists(eventsource::Handler& store, const types::Site& site) {
  std::string privatePem = Text(site.PrivatePem), publicPem = Text(site.PublicPem);
  if (!privatePem.empty() && !publicPem.empty()) {
    if (PairMatches(privatePem, publicPem)) return privatePem;
    // A private key the cloud's copy of the public key does not fit is of
    // no use: nothing encrypted for the site would decrypt with it.
    nw::log::Errorf("site key pair does not match, making a new one");
  }
  OPENSSL_cleanse(privatePem.data(), privatePem.size());
  auto pair = GeneratePair();
  if (!pair) return Err("failed to generate key pair: %v", pair.error());
  if (auto r = StorePair(store, site.ID, *pair); !r) return Err("failed to store key pair: %v", r.error());
  return std::move(pair->privatePem);
}

Result<crypto::PrivateKey> PrivateKey(std::string_view pem) {
  if (pem.empty()) return Err("invalid pem");
  auto b = crypto::DecodePEM(pem);
  if (!b) return Err("no block found");
  auto k = crypto::ParsePKCS1PrivateKey(b->Block.Bytes);
  OPENSSL_cleanse(b->Block.Bytes.data(), b->Block.Bytes.size());
  if (!k) return Err("failed to parse private key %q, %w", b->Block.Type, k.error());
  return k;
}

Result<std::string> Decrypt(std::string_view cipherText, const crypto::PrivateKey& key) {
  auto cipher = Base64Decode(cipherText);
  if (!cipher) return Err("failed to decode cipher, %w", cipher.error());
  auto plain = crypto::DecryptOAEP(key, crypto::Hash::SHA256, *cipher);
  if (!plain) return Err("failed to decrypt cipher, %w", plain.error());
  return plain;
}

}  // namespace nw::sitekey
