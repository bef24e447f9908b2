// What the websocket tunnel reads from the cloud: a message's type, the
// three request kinds (the raw "data" text of a data message must stand in
// the message as it is) and the handshake fields an init message asks for.
// The first byte picks which; nothing may crash.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote/edgelinkws/connector.hpp"
#include "remote/edgelinkws/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace nw::edgelinkws;
  switch (data[0] % 4) {
    case 0:
      (void)MsgType(in);
      (void)ParseEnd(in);
      break;
    case 1:
      if (auto m = ParseDefault(in); m && in.find(m->Data) == std::string_view::npos) std::abort();
      break;
    case 2:
      if (auto m = ParseInit(in)) {
        if (auto h = HandshakeHeader(m->Headers))
          for (const auto& f : *h)
            if (f.Value.find_first_of("\r\n") != std::string::npos || f.Name == "Host") std::abort();
        (void)GetWSURL("http://127.0.0.1:4144", m->URL);
      }
      break;
    default:
      (void)RawMember(in, "data");
      break;
  }
  return 0;
}
