#pragma once
// What provisioning keeps in the key/value table, read and written inside a
// caller's transaction. Errors name the storage key, quoted, and wrap the
// table's own error, so its not-found error stays recognisable.
//
// Certificates and the private keys are "JSON byte strings": the JSON text
// of a string holding the padded standard Base64 of the bytes. The bytes of
// a private key are its PEM sealed with the record sealer (AES-256-GCM, the
// storage key bound as context); bytes that begin "-----BEGIN" are a key an
// older version stored in the clear, read as they are.

#include <string>
#include <string_view>

#include "cloudlink/provisioning/certid.hpp"
#include "record/msgpack.hpp"
#include "storage/database/db.hpp"
#include "util/error.hpp"

namespace nw::provisioning {

inline constexpr const char* kCloudEnvKey = "nwServer.CloudEnv";
inline constexpr const char* kDeviceIAMIDKey = "deviceIAMID";
inline constexpr const char* kPreProvisioningSiteIDKey = "PreProvisioningSiteID";

// The bytes of a JSON byte string, and back.
Result<std::string> GetJSONBytes(database::Tx& tx, std::string_view key);
Result<void> SetJSONBytes(database::Tx& tx, std::string_view key, std::string_view bytes);

// True when the stored value of the key reads; false when it is not stored.
// Any other failure: "get JSON value %q: %w".
Result<bool> hasPrivateKey(database::Tx& tx, CertID id);
// The PEM of the key, opened; "get JSON value for %q: %w".
Result<std::string> readPrivateKey(database::Tx& tx, record::Sealer& sealer, CertID id);
// Seals and stores the PEM; "set JSON value for %q: %w".
Result<void> writePrivateKey(database::Tx& tx, record::Sealer& sealer, CertID id, std::string_view pem);
// Certificates PEM as received; carriage returns are dropped when writing.
Result<std::string> readCert(database::Tx& tx, CertID id);
Result<void> writeCert(database::Tx& tx, CertID id, std::string_view pem);
// "get JSON value %q: %w", "set JSON value %q: %w".
Result<std::string> readCloudEnv(database::Tx& tx);
Result<void> writeCloudEnv(database::Tx& tx, std::string_view env);
// The raw text; "get value %q: %w", "set value %q: %w".
Result<std::string> readTrack(database::Tx& tx);
Result<void> writeTrack(database::Tx& tx, std::string_view text);

// A stored private-key value that is a PEM in the clear.
bool IsPlainPEM(std::string_view bytes);

}  // namespace nw::provisioning
