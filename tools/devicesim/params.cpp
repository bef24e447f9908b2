/*
 * Keeps the parameters in a vector, in insertion order, with a hash map from name to position for
 * lookups. Outside changes go through Set, which asks the parameter's definition, while Force and
 * Put skip that check. Whatever moves vector elements must rebuild the map, as RemoveGroup does
 * through Reindex.
 */
#include "devicesim/params.hpp"

#include <algorithm>
#include <charconv>

namespace nw::devicesim {

ParamDef ParamDef::Enum(std::vector<std::string> entries) {
  ParamDef d;
  d.kind = Kind::kEnum;
  d.entries = std::move(entries);
  return d;
}

ParamDef ParamDef::Int(int64_t min, int64_t max) {
  ParamDef d;
  d.kind = Kind::kInt;
  d.min = min;
  d.max = max;
  return d;
}

// Keeps the string kind with its default length limit; only Set looks at the readonly flag,
// Accepts does not.
ParamDef ParamDef::ReadOnly() { return ParamDef{}.AsReadOnly(); }

// Works on a copy, so calls can be chained and a shared definition stays unchanged.
ParamDef ParamDef::WithMaxLen(size_t n) const {
  ParamDef d = *this;
  d.max_len = n;
  return d;
}

ParamDef ParamDef::AsReadOnly() const {
  ParamDef d = *this;
  d.readonly = true;
  return d;
}

bool ParamDef::Accepts(std::string_view value) const {
  switch (kind) {
    case Kind::kString:
      return value.size() <= max_len;
    case Kind::kEnum:
      return std::find(entries.begin(), entries.end(), value) != entries.end();
    case Kind::kInt: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // The whole text must be the number: "12x" stops early and fails, as do "", "+5" and a value
      // beyond int64_t. Both bounds are included.
      return ec == std::errc() && p == value.data() + value.size() && v >= min && v <= max;
    }
  }
  return false;
}

void ParamStore::Put(std::string name, std::string value, ParamDef def) {
  if (Param* p = Find(name)) {
    p->value = std::move(value);
    p->def = std::move(def);
    return;
  }
  // The position is taken before push_back, when size() is the new element's index, and `name` is
  // used before it is moved. Growth may move the elements, so pointers from Find or Group do not
  // outlast a Put of a new name.
  index_[name] = params_.size();
  params_.push_back(Param{std::move(name), std::move(value), std::move(def)});
}

const Param* ParamStore::Find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &params_[it->second];
}

Param* ParamStore::Find(std::string_view name) {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &params_[it->second];
}

std::string ParamStore::Value(std::string_view name) const {
  const Param* p = Find(name);
  return p == nullptr ? std::string() : p->value;
}

ParamStore::SetResult ParamStore::Set(std::string_view name, std::string value) {
  Param* p = Find(name);
  if (p == nullptr) return SetResult::kUnknown;
  // Tested before the value, so a bad value for a read-only parameter reports kReadOnly.
  if (p->def.readonly) return SetResult::kReadOnly;
  if (!p->def.Accepts(value)) return SetResult::kInvalid;
  p->value = std::move(value);
  return SetResult::kOk;
}

void ParamStore::Force(std::string_view name, std::string value) {
  // An unknown name is ignored, not added.
  if (Param* p = Find(name)) p->value = std::move(value);
}

std::vector<const Param*> ParamStore::Group(std::string_view prefix) const {
  std::vector<const Param*> out;
  for (const auto& p : params_) {
    // The dot keeps whole name segments: "Network" matches "Network.HostName" but not
    // "NetworkX.A". An empty prefix selects everything.
    if (prefix.empty() ||
        (p.name.size() > prefix.size() && p.name.compare(0, prefix.size(), prefix) == 0 && p.name[prefix.size()] == '.')) {
      out.push_back(&p);
    }
  }
  return out;
}

void ParamStore::RemoveGroup(std::string_view prefix) {
  std::string dotted = std::string(prefix) + ".";
  std::erase_if(params_, [&](const Param& p) { return p.name.compare(0, dotted.size(), dotted) == 0; });
  // Erasing shifts the later elements down, which leaves their old positions in index_ wrong.
  Reindex();
}

void ParamStore::Reindex() {
  index_.clear();
  for (size_t i = 0; i < params_.size(); ++i) index_[params_[i].name] = i;
}

std::string_view StripRoot(std::string_view name) {
  constexpr std::string_view kRoot = "root.";
  // Removes one prefix only: "root.root.A" becomes "root.A", while "root" alone stays.
  if (name.size() >= kRoot.size() && name.compare(0, kRoot.size(), kRoot) == 0) return name.substr(kRoot.size());
  return name;
}

}  // namespace nw::devicesim
