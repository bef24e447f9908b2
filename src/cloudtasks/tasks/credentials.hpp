#pragma once
// Device passwords inside stored task payloads. The add-device and import
// payloads carry passwords that users typed into the API; the task tables
// keep them sealed (AES-256-GCM under the nodeward's sealing key, the JSON
// key bound to the sealed bytes), written as "sealed:1:" and the standard
// base64 of the sealed bytes. A value without that prefix is a plain one from
// an older version and is read as it is.

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "record/msgpack.hpp"
#include "storage/types/task.hpp"
#include "util/error.hpp"

namespace nw::tasks {

inline constexpr std::string_view kSealedPrefix = "sealed:1:";

// The JSON keys of the type's payload that hold device passwords; empty for
// types without any.
std::span<const std::string_view> CredentialKeys(types::TaskType type);

// Seals the non-empty credential fields of `payload` in place.
Result<void> SealCredentials(types::TaskType type, nlohmann::ordered_json& payload, record::Sealer* sealer);

// Opens the sealed credential fields of `payload` in place. A field that
// does not open reads as empty, with one ERROR line that names the task and
// the key (never the value).
void OpenCredentials(types::TaskType type, nlohmann::ordered_json& payload, record::Sealer* sealer,
                     std::string_view taskID);

}  // namespace nw::tasks
