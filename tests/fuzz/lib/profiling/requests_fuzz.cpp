// What a client of the profiling server sends: a query (before the first
// line feed) and a symbol-lookup body (the rest). A "seconds" value is
// always within its range, and every address of a lookup is one of the
// body's "+"-separated words, read back as the same number.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "profiling/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view query = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  if (auto s = nw::profiling::ParseSeconds(query); s && (*s < 1 || *s > 120)) std::abort();

  size_t words = 1;
  for (char c : body) words += c == '+';
  auto addrs = nw::profiling::ParseSymbolRequest(body);
  if (addrs.size() > words) std::abort();
  for (const auto& [text, pc] : addrs) {
    if (text.size() < 3 || text.size() > 18 || body.find(text) == std::string_view::npos) std::abort();
    if (std::strtoull(text.c_str() + 2, nullptr, 16) != pc) std::abort();
  }
  return 0;
}
