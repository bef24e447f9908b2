#include "cloudtasks/tasks/credentials.hpp"

#include <openssl/crypto.h>

#include "log/log.hpp"
#include "util/strings.hpp"

namespace nw::tasks {

namespace {

constexpr std::string_view kAddDeviceKeys[] = {"password", "factoryDefaultPassword"};
constexpr std::string_view kImportKeys[] = {"password"};

void Wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

Result<std::string> Open(std::string_view value, std::string_view key, record::Sealer* sealer) {
  if (!sealer) return Err("no sealing key is configured");
  auto sealed = Base64Decode(value);
  if (!sealed) return Unexpected(sealed.error());
  return sealer->Open(*sealed, key);
}

}  // namespace

std::span<const std::string_view> CredentialKeys(types::TaskType type) {
  switch (type) {
    case types::TaskType::ADD_DEVICE_TO_SITE_V2: return kAddDeviceKeys;
    case types::TaskType::DISCOVER_AND_ADD_DEVICE: return kImportKeys;
    default: return {};
  }
}

Result<void> SealCredentials(types::TaskType type, nlohmann::ordered_json& payload, record::Sealer* sealer) {
  auto keys = CredentialKeys(type);
  if (keys.empty() || !payload.is_object()) return {};
  for (std::string_view key : keys) {
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) continue;
    auto& plain = it->get_ref<std::string&>();
    if (plain.empty()) continue;
    if (!sealer) return Err("failed to seal the payload field %q: no sealing key is configured", key);
    auto sealed = sealer->Seal(plain, key);
    if (!sealed) return Err("failed to seal the payload field %q: %w", key, sealed.error());
    Wipe(plain);
    std::string text;
    text.reserve(kSealedPrefix.size() + (sealed->size() + 2) / 3 * 4);
    text.append(kSealedPrefix).append(Base64Encode(*sealed));
    *it = std::move(text);
  }
  return {};
}

void OpenCredentials(types::TaskType type, nlohmann::ordered_json& payload, record::Sealer* sealer,
                     std::string_view taskID) {
  auto keys = CredentialKeys(type);
  if (keys.empty() || !payload.is_object()) return;
  for (std::string_view key : keys) {
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) continue;
    const auto& stored = it->get_ref<const std::string&>();
    if (!stored.starts_with(kSealedPrefix)) continue;
    auto plain = Open(std::string_view(stored).substr(kSealedPrefix.size()), key, sealer);
    if (!plain) {
      nw::log::Errorf("task %q: the sealed payload field %q does not open and reads as empty: %v", taskID, key,
                      plain.error());
      *it = std::string();
      continue;
    }
    *it = std::move(*plain);
  }
}

}  // namespace nw::tasks
