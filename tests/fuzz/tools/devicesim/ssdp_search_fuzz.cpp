// SSDP datagrams as any host of the LAN may send them: a search that reads
// has an ST and, sent to the group, an MX; the answers to it are HTTP
// answers that name the target searched for.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devicesim/ssdp.hpp"

using namespace nw::devicesim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool multicast : {true, false}) {
    auto s = ParseSsdpSearch(in, multicast);
    if (!s) continue;
    if (s->st.empty() || (multicast && !s->mx) || s->headers.size() > 64) std::abort();
    LanIdentity id;
    id.serial = "0A1B2C3D4E5F";
    id.address = "10.77.8.1";
    id.http_port = 80;
    for (const auto& t : MatchSsdpSearch(*s, id)) {
      std::string a = BuildSsdpAnswer(id, t, std::chrono::system_clock::time_point{});
      if (a.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || a.find("\r\nST: " + t.st + "\r\n") == std::string::npos) std::abort();
    }
  }
  return 0;
}
