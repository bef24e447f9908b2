#include "api/schema/enums.hpp"

#include <algorithm>

namespace nw::apischema {

namespace {
#define NW_APISCHEMA_TABLE(Name, ...) TableOf<Name>(),
constexpr EnumTable kAll[] = {NW_APISCHEMA_ENUMS(NW_APISCHEMA_TABLE)};
#undef NW_APISCHEMA_TABLE
}  // namespace

std::span<const EnumTable> AllEnums() { return kAll; }

const EnumTable* FindEnum(std::string_view name) {
  for (const auto& e : kAll) {
    if (e.Name == name) return &e;
  }
  return nullptr;
}

bool IsValidEnumText(const EnumTable& e, std::string_view text) {
  return std::find(e.Values.begin(), e.Values.end(), text) != e.Values.end();
}

Result<size_t> UnmarshalEnumIndex(const EnumTable& e, const nlohmann::json& v) {
  if (!v.is_string()) return Err("enums must be strings");
  const auto& text = v.get_ref<const std::string&>();
  auto it = std::find(e.Values.begin(), e.Values.end(), text);
  if (it == e.Values.end()) return Err("%s is not a valid %s", text, e.Name);
  return static_cast<size_t>(it - e.Values.begin());
}

}  // namespace nw::apischema
