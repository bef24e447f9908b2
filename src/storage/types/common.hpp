#pragma once
// Building blocks of the domain records: named text types, name tables of
// integer enumerations, and the optional-value helpers used wherever records
// are filled.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nw::types {

// A text type of its own (a hardware ID, a firmware rule, an app state): it
// holds any text, so values unknown to this program survive a round trip,
// and it is stored and sent as plain text. The known values are constants
// beside each type.
template <class Self>
struct NamedText : std::string {
  NamedText() = default;
  NamedText(const char* s) : std::string(s) {}
  NamedText(std::string_view s) : std::string(s) {}
  NamedText(std::string s) : std::string(std::move(s)) {}
  const std::string& str() const { return *this; }
};

// The name table of an integer enumeration: specialise with
//   static constexpr std::array<std::pair<E, std::string_view>, N> kNames;
//   static constexpr std::string_view kOther;   // the name of any other value
template <class E>
struct EnumNames;

template <class E>
concept TableEnum = std::is_enum_v<E> && requires {
  EnumNames<E>::kNames;
  EnumNames<E>::kOther;
};

// The name of a value (Sprintf "%v" prints it).
template <TableEnum E>
constexpr std::string_view EnumName(E e) {
  for (const auto& [v, n] : EnumNames<E>::kNames)
    if (v == e) return n;
  return EnumNames<E>::kOther;
}

// The value with this name (exact letter case).
template <TableEnum E>
constexpr std::optional<E> ParseEnum(std::string_view name) {
  for (const auto& [v, n] : EnumNames<E>::kNames)
    if (n == name) return v;
  return std::nullopt;
}

// Optional values: the text or "" when absent; new optional copies.
inline std::string String(const std::optional<std::string>& s) { return s ? *s : std::string(); }
// The same without a copy, valid while `s` is.
inline std::string_view StringView(const std::optional<std::string>& s) {
  return s ? std::string_view(*s) : std::string_view();
}
inline std::optional<std::string> StringPtr(std::string_view s) { return std::string(s); }
inline std::optional<int> IntPtr(int i) { return i; }
inline std::optional<bool> BoolPtr(bool b) { return b; }

// An absent boolean counts as false.
inline bool IsTrue(const std::optional<bool>& b) { return b.value_or(false); }

}  // namespace nw::types
