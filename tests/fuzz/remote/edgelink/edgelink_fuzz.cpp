// What the HTTP tunnel reads from the cloud: a message's type, a whole
// "downlinkRequest" (keys in any case, Base64 payloads), the device path
// check and a schedules reload payload. The first byte picks which;
// nothing may crash.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote/edgelink/messages.hpp"
#include "remote/edgelink/routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace nw::edgelink;
  switch (data[0] % 4) {
    case 0: {
      (void)MessageType(in);
      auto j = nlohmann::ordered_json::parse(in, nullptr, false);
      DownlinkRequest r;
      if (!j.is_discarded() && DecodeDownlinkRequest(j, r) && r.Payload && r.Payload->size() > in.size()) std::abort();
      break;
    }
    case 1:
      (void)CheckQuiraPath(in);
      break;
    case 2: {
      HeaderList h{{std::string(in.substr(0, in.size() / 2)), {std::string(in.substr(in.size() / 2))}}};
      if (auto hdr = LocalHeader(h))
        for (const auto& f : *hdr)
          if (f.Value.find_first_of("\r\n") != std::string::npos) std::abort();
      break;
    }
    default: {
      static ReloadRoute route(Nop());
      DownlinkRequest r;
      r.Payload = std::string(in);
      auto [status, err] = route.Reload(r);
      if (status != 204 && status != 500) std::abort();
      break;
    }
  }
  return 0;
}
