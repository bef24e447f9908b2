/*
 * Answers questions about header fields and strips those that concern a single connection,
 * building on ForEachToken for comma-separated lists.
 */
#include "http/header.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "util/strings.hpp"

namespace nw::http {

bool HasToken(const Header& h, std::string_view name, std::string_view token) {
  for (auto v : h.Values(name)) {
    bool found = false;
    ForEachToken(v, [&](std::string_view t) { found = found || EqualFold(t, token); });
    if (found) return true;
  }
  return false;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return httpclient::IsTokenChar(c); });
}

bool IsValidFieldValue(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the view
  // would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void RemoveHopByHopHeaders(Header& h) {
  // The names are copied out before anything is deleted, because the tokens are views and a
  // deletion would change the header while it is being read. "Connection: close, X-A" leads to
  // deleting "close" and "X-A" as field names.
  std::vector<std::string> named;
  for (auto v : h.Values("Connection")) ForEachToken(v, [&](std::string_view t) { named.emplace_back(t); });
  for (const auto& n : named) h.Del(n);
  for (std::string_view n : {"Connection", "Proxy-Connection", "Keep-Alive", "TE", "Transfer-Encoding", "Upgrade",
                             "Proxy-Authorization", "Proxy-Authenticate"})
    h.Del(n);
}

}  // namespace nw::http
