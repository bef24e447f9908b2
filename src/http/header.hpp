#pragma once
// HTTP header fields: an ordered list of (name, value) pairs with
// case-insensitive lookup. The same type carries the fields of server
// requests and responses and of outbound requests (round_tripper.hpp).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nw::http {

class Header {
 public:
  struct Field {
    std::string Name;
    std::string Value;
  };

  Header() = default;
  Header(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of `name` with one value (appended when absent).
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  // True when one of the comma-separated tokens of `name`'s values equals
  // `token` (case-insensitive), as for "Connection: keep-alive, Upgrade".
  bool HasToken(std::string_view name, std::string_view token) const;

  size_t Size() const { return fields_.size(); }
  bool Empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }
  void Reserve(size_t n) { fields_.reserve(n); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  const std::vector<Field>& Fields() const { return fields_; }

  bool operator==(const Header&) const = default;

 private:
  std::vector<Field> fields_;
};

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
