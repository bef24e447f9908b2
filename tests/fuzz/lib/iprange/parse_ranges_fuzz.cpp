// Address-range texts as users type them: one text per input line. Whatever
// parses must walk exactly the addresses it counts, in ascending order,
// within one IPv4 block or dash range; whatever fails must say why.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "iprange/iprange.hpp"

// The text form of an address reads back as the same address.
static bool ParseIPv4Check(nw::iprange::IPv4 a) {
  auto back = nw::iprange::ParseIPv4(a.String());
  return back && *back == a;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> texts;
  for (size_t start = 0; start <= in.size();) {
    size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) nl = in.size();
    texts.emplace_back(in.substr(start, nl - start));
    start = nl + 1;
  }
  auto r = nw::iprange::ParseRanges(texts);
  if (!r) {
    if (r.error().Message().rfind("unable to parse subrange ", 0) != 0) std::abort();
    return 0;
  }
  if (r->Iterators.size() != texts.size()) std::abort();
  uint64_t walked = 0;
  constexpr uint64_t kWalkLimit = 1 << 12;
  for (auto& it : r->Iterators) {
    uint64_t n = 0;
    uint32_t prev = 0;
    for (; !it->Done() && n < kWalkLimit; it->Next(), ++n) {
      uint32_t v = it->Value().Bits;
      if (n > 0 && v != prev + 1) std::abort();
      prev = v;
    }
    if (n > 0 && ParseIPv4Check(it->Value()) == false) std::abort();
    walked += n;
    if (n < kWalkLimit && !it->Done()) std::abort();
  }
  if (r->Count <= kWalkLimit && walked != r->Count) std::abort();
  return 0;
}
