// Datagrams that any host of the LAN may send to the SSDP listener: the
// header reader, the check of the location to fetch, and the address and
// port taken from a presentation URL.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inventory/discovery/ssdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view d(reinterpret_cast<const char*>(data), size);
  namespace ssdp = nw::discovery::ssdp;
  if (auto h = ssdp::parseHTTPUHeaders(d)) {
    for (const auto& f : *h)
      if (f.key.find("\r\n") != std::string::npos || f.value.find("\r\n") != std::string::npos) std::abort();
  }
  if (auto location = ssdp::locationOf(d, "192.168.1.20:1900")) (void)ssdp::checkLocation(*location, "192.168.1.20");
  auto [ip, port] = ssdp::addressAndPort(d, "192.168.1.20:1900");
  if (ip != "192.168.1.20" || port < 0 || port > 65535) std::abort();
  return 0;
}
