#include "util/version.hpp"

#include <charconv>

#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw {

Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Err("strconv.Atoi: parsing %q: invalid syntax", s);
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Err("strconv.Atoi: parsing %q: invalid syntax", s);
    if (v > (UINT64_MAX - 9) / 10) return Err("strconv.Atoi: parsing %q: value out of range", s);
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if ((!neg && v > static_cast<uint64_t>(INT64_MAX)) || (neg && v > static_cast<uint64_t>(INT64_MAX) + 1))
    return Err("strconv.Atoi: parsing %q: value out of range", s);
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return Err("strconv.ParseBool: parsing %q: invalid syntax", s);
}

namespace {
std::string ConvertBetaToSemantic(std::string v) {
  if (v.find("_beta") == std::string::npos) return v;
  v = ReplaceAll(v, "SP-", "");
  v = ReplaceAll(v, "_beta", ".");
  v = ReplaceAll(v, "-SP0", ".");
  if (!v.empty() && v.back() == '.') v.pop_back();
  return v;
}
}  // namespace

Result<std::vector<int64_t>> GetSemanticVersion(std::string_view v, std::vector<int64_t>* parsed) {
  std::vector<int64_t> out;
  for (const auto& part : Split(v, ".")) {
    auto n = Atoi(part);
    if (!n) {
      if (parsed) *parsed = out;
      return Unexpected(n.error());
    }
    out.push_back(*n);
  }
  if (parsed) *parsed = out;
  return out;
}

bool IsSemanticVersion(std::string_view v) { return GetSemanticVersion(v).has_value(); }

int CompareVersion(std::string_view a_in, std::string_view b_in) {
  if (a_in == b_in) return 0;
  std::string a(a_in), b(b_in);
  if (a.rfind("CVP-", 0) == 0 && b.rfind("CVP-", 0) == 0) {
    a.erase(0, 4);
    b.erase(0, 4);
  }
  a = ReplaceAll(a, "_alpha", "");
  b = ReplaceAll(b, "_alpha", "");
  a = ConvertBetaToSemantic(a);
  b = ConvertBetaToSemantic(b);
  auto va = GetSemanticVersion(a);
  auto vb = GetSemanticVersion(b);
  if (!va || !vb) {
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  size_t n = std::min(va->size(), vb->size());
  for (size_t i = 0; i < n; ++i) {
    if ((*va)[i] < (*vb)[i]) return -1;
    if ((*va)[i] > (*vb)[i]) return 1;
  }
  if (va->size() < vb->size()) return -1;
  if (va->size() > vb->size()) return 1;
  return 0;
}

}  // namespace nw
