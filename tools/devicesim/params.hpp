#pragma once
// The device's parameter tree: dotted names such as "Network.HostName"
// (stored without the "root." that the device shows in group listings),
// text values, and a definition per parameter that says what the device
// accepts and what its definitions listing reports.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nw::devicesim {

struct ParamDef {
  enum class Kind { kString, kEnum, kInt };
  Kind kind = Kind::kString;
  std::vector<std::string> entries;  // kEnum
  int64_t min = 0, max = 0;          // kInt
  size_t max_len = 256;              // kString
  bool readonly = false;

  static ParamDef String(size_t max_len = 256) { return ParamDef{}.WithMaxLen(max_len); }
  static ParamDef Enum(std::vector<std::string> entries);
  static ParamDef YesNo() { return Enum({"yes", "no"}); }
  static ParamDef Int(int64_t min, int64_t max);
  static ParamDef ReadOnly();
  ParamDef WithMaxLen(size_t n) const;
  ParamDef AsReadOnly() const;

  bool Accepts(std::string_view value) const;
};

struct Param {
  std::string name;
  std::string value;
  ParamDef def;
};

class ParamStore {
 public:
  // Adds a parameter at the end, or replaces one of the same name in place.
  void Put(std::string name, std::string value, ParamDef def = {});
  const Param* Find(std::string_view name) const;
  Param* Find(std::string_view name);
  std::string Value(std::string_view name) const;  // empty when absent

  enum class SetResult { kOk, kUnknown, kReadOnly, kInvalid };
  // Changes a writable parameter to a value its definition accepts.
  SetResult Set(std::string_view name, std::string value);
  // Changes a value regardless of its definition (the device's own updates).
  void Force(std::string_view name, std::string value);

  // The parameters of a group (the name itself when it is a parameter is
  // not included): every name that begins with the prefix and a dot.
  std::vector<const Param*> Group(std::string_view prefix) const;
  bool HasGroup(std::string_view prefix) const { return !Group(prefix).empty(); }
  void RemoveGroup(std::string_view prefix);

  const std::vector<Param>& All() const { return params_; }

 private:
  void Reindex();
  std::vector<Param> params_;
  std::unordered_map<std::string, size_t> index_;
};

// A name without its leading "root.", if it has one.
std::string_view StripRoot(std::string_view name);

}  // namespace nw::devicesim
