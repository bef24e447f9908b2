#pragma once
// Registry values: text values under keys, kept in one small JSON file (by
// default registry.json in the data folder; NW_REGISTRY_FILE overrides it).

#include <mutex>
#include <cstdint>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace nw::platform {

class Registry {
 public:
  explicit Registry(std::string path) : path_(std::move(path)) {}
  // The process's registry at its fixed location.
  static Registry& Default();

  // ErrRegistryNotFound when the key or the value does not exist.
  Result<std::string> GetString(const std::string& key, const std::string& name);
  // A whole number kept as its decimal text (64-bit, optional sign);
  // ErrRegistryNotFound as GetString, ErrRegistryUnexpectedType for any
  // other value.
  Result<int64_t> GetInt(const std::string& key, const std::string& name);
  // Creates the key when needed.
  Result<void> SetString(const std::string& key, const std::string& name, const std::string& value);
  Result<void> CreateKey(const std::string& key);
  const std::string& Path() const { return path_; }

 private:
  std::mutex mu_;
  std::string path_;
};

extern const Error ErrRegistryNotFound;
// The value exists but is not of the type asked for.
extern const Error ErrRegistryUnexpectedType;

// The key of a service's values.
std::string ServiceKey(const std::string& service);

}  // namespace nw::platform
