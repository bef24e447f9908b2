#pragma once
// The site's RSA key pair. The cloud encrypts secrets that only this site
// may read (the passwords of device-account tasks) under the public half,
// which travels to the cloud with the site record; the private half never
// leaves the site and is sealed at rest by the event store.
//
//   auto pem = sitekey::CreateSiteKeyPairIfNotExists(*store, site);  // once, at start-up
//   auto key = sitekey::PrivateKey(*pem);
//   auto password = sitekey::Decrypt(task.Payload.Password, *key);
//
// No text made here carries key material, cipher text or plain text.

#include <string>
#include <string_view>

#include "crypto/key.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/site.hpp"
#include "util/error.hpp"

namespace nw::sitekey {

// --- RSA and PEM ----------------------------------------------------------------

// A new 2048-bit RSA key from the system's random source; failure "could not
// generate RSA private key, <cause>".
Result<crypto::PrivateKey> CreateKeyRSA();
// The key as one PKCS #1 block "RSA PRIVATE KEY".
Result<std::string> EncodePrivateKeyPemRSA(const crypto::PrivateKey& key);
// The public key as one PKCS #1 block "RSA PUBLIC KEY".
Result<std::string> EncodePublicKeyPemRSA(const crypto::PublicKey& key);
// The first PEM block, whatever its type, as a PKCS #1 private key; "failed
// to decode PEM private key data" when there is no block.
Result<crypto::PrivateKey> ParsePrivateKeyRSA(std::string_view pem);

// --- the site key pair ------------------------------------------------------------

// The private key PEM of `site` (the record as the caller read it) when the
// site holds a complete pair whose halves belong together; otherwise a new
// pair, written to the stored site in one transaction (only the two key
// fields change), and its private key PEM. Failures: "failed to generate key
// pair: ..." and "failed to store key pair: ...".
Result<std::string> CreateSiteKeyPairIfNotExists(eventsource::Handler& store, const types::Site& site);

// The private key of a PEM text: "invalid pem" for empty input, "no block
// found" without a PEM block, "failed to parse private key %q, %w" (block
// type, cause) when the block holds no PKCS #1 RSA private key.
Result<crypto::PrivateKey> PrivateKey(std::string_view pem);

// The plain text of a secret the cloud encrypted for the site: standard
// base64 of an RSA-OAEP cipher text (SHA-256 for hash and mask, empty label).
// Failures "failed to decode cipher, %w" and "failed to decrypt cipher, %w".
// Safe to call from several threads with the same key.
Result<std::string> Decrypt(std::string_view cipherText, const crypto::PrivateKey& key);

}  // namespace nw::sitekey
