#pragma once
// Header fields. The server layer uses the same Header type as the
// process's outbound client (httpclient/http.hpp): ordered (name, value)
// pairs, names compared without case and stored in canonical form, so a
// proxy copies fields between the two sides as they are.

#include <string_view>

#include "httpclient/http.hpp"

namespace nw::http {

using Header = httpclient::Header;

// Calls f(token) for each comma-separated, trimmed, non-empty token of `v`.
template <class F>
void ForEachToken(std::string_view v, F&& f) {
  while (!v.empty()) {
    size_t c = v.find(',');
    std::string_view t = v.substr(0, c);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (!t.empty()) f(t);
    if (c == std::string_view::npos) break;
    v.remove_prefix(c + 1);
  }
}

// True when one of the comma-separated tokens of `name`'s values equals
// `token` (case-insensitive), as for "Connection: keep-alive, Upgrade".
bool HasToken(const Header& h, std::string_view name, std::string_view token);

// RFC 9110 token characters (field names, methods).
bool IsToken(std::string_view s);
// A field value that may be written as is: no CR, LF or NUL.
bool IsValidFieldValue(std::string_view s);

// Removes the hop-by-hop fields of RFC 9110 section 7.6.1: "Connection" and
// every field it names, "Proxy-Connection", "Keep-Alive", "TE",
// "Transfer-Encoding" and "Upgrade", and the proxy credentials
// "Proxy-Authorization" and "Proxy-Authenticate", which belong to the hop
// that asked for them.
void RemoveHopByHopHeaders(Header& h);

}  // namespace nw::http
