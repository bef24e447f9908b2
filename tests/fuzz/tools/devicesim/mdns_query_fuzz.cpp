// mDNS queries as any host of the LAN may send them to a simulated device:
// whatever reads must have bounded questions and names, and every answer
// built for it must be a response of one PTR answer whose counts match.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devicesim/dns.hpp"
#include "devicesim/mdns.hpp"

using namespace nw::devicesim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto q = ParseDnsQuery(in);
  if (!q) {
    if (q.error().Message().empty()) std::abort();
    return 0;
  }
  if (q->questions.size() > 64) std::abort();
  LanIdentity id;
  id.serial = "0A1B2C3D4E5F";
  id.address = "10.77.8.1";
  id.http_port = 80;
  id.https_port = 443;
  id.host_label = "vexo-0a1b2c3d4e5f";
  id.bonjour_name = "VEXO P7101 - 0A1B2C3D4E5F";
  for (const auto& question : q->questions) {
    size_t wire = 1;
    for (const auto& label : question.name) {
      if (label.empty() || label.size() > 63) std::abort();
      wire += 1 + label.size();
    }
    if (wire > 255) std::abort();
  }
  for (auto& m : MatchMdnsQuery(*q, id)) {
    MdnsForm form{.multicast = false, .id = q->id, .question = m.question, .legacy = true};
    std::string a = BuildMdnsAnswer(id, m.service, form);
    auto back = ParseDnsQuery(a);  // an answer is no query
    if (back || a.size() < 12 || static_cast<uint8_t>(a[2]) != 0x84 || a[7] != 1) std::abort();
  }
  return 0;
}
