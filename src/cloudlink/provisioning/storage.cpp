#include "cloudlink/provisioning/storage.hpp"

#include "host/track/track.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::provisioning {

namespace {

std::string KeyOf(CertID id) {
  auto k = PrivateKeyStorageKey(id);
  return k ? std::string(*k) : std::string();
}

Result<std::string> NoKey(CertID id) { return Err("no private key belongs to %q", id); }

}  // namespace

bool IsPlainPEM(std::string_view bytes) { return bytes.rfind("-----BEGIN", 0) == 0; }

Result<std::string> GetJSONBytes(database::Tx& tx, std::string_view key) {
  std::string b64;
  if (auto r = tx.GetJSONValue(key, &b64); !r) return Unexpected(r.error());
  auto bytes = Base64Decode(b64);
  if (!bytes) return Err("failed to decode value to json, %v", bytes.error());
  return bytes;
}

Result<void> SetJSONBytes(database::Tx& tx, std::string_view key, std::string_view bytes) {
  return tx.SetJSONValue(key, Base64Encode(bytes));
}

Result<bool> hasPrivateKey(database::Tx& tx, CertID id) {
  auto key = PrivateKeyStorageKey(id);
  if (!key) return false;
  auto v = GetJSONBytes(tx, *key);
  if (v) return true;
  if (v.error().Is(database::ErrValueNotFound)) return false;
  return Err("get JSON value %q: %w", *key, v.error());
}

Result<std::string> readPrivateKey(database::Tx& tx, record::Sealer& sealer, CertID id) {
  std::string key = KeyOf(id);
  if (key.empty()) return NoKey(id);
  auto v = GetJSONBytes(tx, key);
  if (!v) return Err("get JSON value for %q: %w", key, v.error());
  if (IsPlainPEM(*v)) return v;
  auto pem = sealer.Open(*v, key);
  if (!pem) return Err("get JSON value for %q: %w", key, pem.error());
  return pem;
}

Result<void> writePrivateKey(database::Tx& tx, record::Sealer& sealer, CertID id, std::string_view pem) {
  std::string key = KeyOf(id);
  if (key.empty()) return Unexpected(NoKey(id).error());
  auto sealed = sealer.Seal(pem, key);
  if (!sealed) return Err("set JSON value for %q: %w", key, sealed.error());
  if (auto r = SetJSONBytes(tx, key, *sealed); !r) return Err("set JSON value for %q: %w", key, r.error());
  return {};
}

Result<std::string> readCert(database::Tx& tx, CertID id) {
  auto key = CertStorageKey(id);
  auto v = GetJSONBytes(tx, key);
  if (!v) return Err("get JSON value for %q: %w", key, v.error());
  return v;
}

Result<void> writeCert(database::Tx& tx, CertID id, std::string_view pem) {
  auto key = CertStorageKey(id);
  std::string clean = ReplaceAll(pem, "\r", "");
  if (auto r = SetJSONBytes(tx, key, clean); !r) return Err("set JSON value for %q: %w", key, r.error());
  return {};
}

Result<std::string> readCloudEnv(database::Tx& tx) {
  std::string env;
  if (auto r = tx.GetJSONValue(kCloudEnvKey, &env); !r) return Err("get JSON value %q: %w", kCloudEnvKey, r.error());
  return env;
}

Result<void> writeCloudEnv(database::Tx& tx, std::string_view env) {
  if (auto r = tx.SetJSONValue(kCloudEnvKey, std::string(env)); !r)
    return Err("set JSON value %q: %w", kCloudEnvKey, r.error());
  return {};
}

Result<std::string> readTrack(database::Tx& tx) {
  auto v = tx.GetValue(track::kTrackKey);
  if (!v) return Err("get value %q: %w", track::kTrackKey, v.error());
  return v;
}

Result<void> writeTrack(database::Tx& tx, std::string_view text) {
  if (auto r = tx.SetValue(track::kTrackKey, text); !r) return Err("set value %q: %w", track::kTrackKey, r.error());
  return {};
}

}  // namespace nw::provisioning
