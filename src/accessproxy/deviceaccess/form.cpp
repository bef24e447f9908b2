#include "accessproxy/deviceaccess/form.hpp"

#include "util/format.hpp"

namespace nw::deviceaccess {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string FirstValue(const FormValues& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end() || it->second.empty()) return {};
  return it->second.front();
}

Result<std::string> FormUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0) {
        std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return Err("invalid URL escape %q", bad);
      }
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

ParsedForm ParseForm(std::string_view raw) {
  ParsedForm p;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    std::string_view pair = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? raw.size() + 1 : amp + 1;
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (!p.Err) p.Err = nw::Errorf("invalid semicolon separator in query");
      continue;
    }
    size_t eq = pair.find('=');
    auto k = FormUnescape(pair.substr(0, eq));
    if (!k) {
      if (!p.Err) p.Err = k.error();
      continue;
    }
    auto v = FormUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!v) {
      if (!p.Err) p.Err = v.error();
      continue;
    }
    p.Values[*k].push_back(std::move(*v));
  }
  return p;
}

std::string FormEncode(const FormValues& v) {
  std::string out;
  for (const auto& [k, vals] : v) {
    std::string ek = FormEscape(k);
    for (const auto& val : vals) {
      if (!out.empty()) out += '&';
      out += ek;
      out += '=';
      out += FormEscape(val);
    }
  }
  return out;
}

}  // namespace nw::deviceaccess
