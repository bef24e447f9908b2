// SCTP packets from a peer, fed through the AF_CONN input path of an
// association that has just sent its INIT. The input is a list of packets,
// each behind a two-byte length; the harness fills in each packet's CRC32c
// so that the packets reach the chunk parsers instead of the checksum test.

#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <string_view>

#include "util/context.hpp"
#include "util/strand.hpp"
#include "util/workerpool.hpp"
#include "webrtc/sctp.hpp"

using namespace nw;
using namespace nw::webrtc;

namespace {

uint32_t CRC32c(const unsigned char* p, size_t n) {
  static uint32_t table[256];
  static bool made = false;
  if (!made) {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      table[i] = c;
    }
    made = true;
  }
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; i++) c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return ~c;
}

WorkerPool& Pool() {
  static WorkerPool* pool = [] {
    auto* p = new WorkerPool({.Name = "fuzz", .Workers = 1, .QueueCapacity = 64});
    (void)p->Start(Context::Background());
    return p;
  }();
  return *pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto net = Strand::New(Pool(), {.QueueCapacity = 1024});
  auto events = Strand::New(Pool(), {.QueueCapacity = 1024});
  auto t = SCTPTransport::New({.Net = net, .Events = events, .Output = [](std::string_view) {}});
  t->OnDataChannel([](std::shared_ptr<DataChannel> c) {
    c->OnMessage([](std::string, bool) {});
  });
  std::string in(reinterpret_cast<const char*>(data), size);
  std::promise<void> done;
  (void)net->Post([&](const Context&) {
    (void)t->Start({.DTLSClient = (size & 1) != 0});
    size_t at = 0;
    while (at + 2 <= in.size()) {
      size_t n = (static_cast<unsigned char>(in[at]) << 8) | static_cast<unsigned char>(in[at + 1]);
      at += 2;
      n = std::min(n, in.size() - at);
      std::string packet = in.substr(at, n);
      at += n;
      if (packet.size() >= 12) {
        std::memset(packet.data() + 8, 0, 4);
        uint32_t crc = CRC32c(reinterpret_cast<const unsigned char*>(packet.data()), packet.size());
        std::memcpy(packet.data() + 8, &crc, 4);  // little-endian on the wire, as SCTP puts it
      }
      t->HandlePacket(packet);
    }
    t->Close();
    done.set_value();
  });
  done.get_future().wait();
  net->Close();
  events->Close();
  return 0;
}
