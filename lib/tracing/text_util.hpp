#pragma once
// Small text and list helpers shared by the header parsers of this library.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace nw::tracing::detail {

// Strips the optional white space (spaces and tabs) of HTTP lists.
inline std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of a hex digit of either case, or -1.
inline int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a "%" without two hex digits fails.
Result<std::string> PercentDecode(std::string_view s);

// The members whose Key is not `key`, in order.
template <class M>
std::vector<M> WithoutKey(const std::vector<M>& members, std::string_view key) {
  std::vector<M> out;
  for (auto& m : members)
    if (m.Key != key) out.push_back(m);
  return out;
}

template <class M>
const M* FindKey(const std::vector<M>& members, std::string_view key) {
  for (auto& m : members)
    if (m.Key == key) return &m;
  return nullptr;
}

}  // namespace nw::tracing::detail
