/*
 * Implements the ordered field list by linear scans that compare names without regard to case,
 * along with the checks and clean-up a proxy needs. Get and Values return views into the stored
 * strings, so a caller must copy them before changing the header.
 */
#include "http/header.hpp"

#include <algorithm>

#include "util/strings.hpp"

namespace nw::http {

Header::Header(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  fields_.reserve(fields.size());
  for (auto& [n, v] : fields) Add(n, v);
}

std::string_view Header::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.Name, name)) return f.Value;
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.Name, name); });
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (EqualFold(f.Name, name)) out.push_back(f.Value);
  return out;
}

// Overwrites the first match in place, keeping its position and name spelling, then drops later
// matches. Setting A to 9 in A:1, B:2, a:3 leaves A:9, B:2.
void Header::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.Name, name); });
  if (it == fields_.end()) {
    Add(name, value);
    return;
  }
  it->Value.assign(value);
  auto rest = std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return EqualFold(f.Name, name); });
  fields_.erase(rest, fields_.end());
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Header::Del(std::string_view name) {
  auto rest = std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.Name, name); });
  fields_.erase(rest, fields_.end());
}

bool Header::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& f : fields_) {
    if (!EqualFold(f.Name, name)) continue;
    bool found = false;
    // ForEachToken can't be stopped early, so found has to keep an earlier match when later tokens
    // differ.
    ForEachToken(f.Value, [&](std::string_view t) { found = found || EqualFold(t, token); });
    if (found) return true;
  }
  return false;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) {
      switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
          ok = true;
          break;
        default:
          break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

bool IsValidFieldValue(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set; without it the literal would end before
  // the NUL.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void RemoveHopByHopHeaders(Header& h) {
  // The names are copied because deleting fields would invalidate views into them. They are
  // collected before Connection itself goes: "Connection: close, X-Foo" also removes X-Foo.
  std::vector<std::string> named;
  for (auto v : h.Values("Connection")) ForEachToken(v, [&](std::string_view t) { named.emplace_back(t); });
  for (const auto& n : named) h.Del(n);
  for (std::string_view n : {"Connection", "Proxy-Connection", "Keep-Alive", "TE", "Transfer-Encoding", "Upgrade",
                             "Proxy-Authorization", "Proxy-Authenticate"})
    h.Del(n);
}

}  // namespace nw::http
