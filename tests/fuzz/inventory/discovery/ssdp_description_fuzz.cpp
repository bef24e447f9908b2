// Description documents from any host that answered a search: the path
// reader and the field checks. Paths stay within their bounds.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inventory/discovery/ssdp_description.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view d(reinterpret_cast<const char*>(data), size);
  namespace ssdp = nw::discovery::ssdp;
  if (auto m = ssdp::parseXMLForXPath(d)) {
    size_t bytes = 0;
    for (const auto& [path, value] : *m) {
      if (path.empty() || path[0] != '/') std::abort();
      bytes += path.size();
    }
    if (bytes > (1u << 20)) std::abort();
  }
  if (auto x = ssdp::parseSSDPXml(d)) {
    if (x->SerialNumber.size() < 12 || x->PresentationURL.find("://") == std::string_view::npos) std::abort();
  }
  return 0;
}
