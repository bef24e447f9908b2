// The signaling messages a remote client sends through the cloud: none may
// crash, and what decodes prints (the log lines' forms) without failing.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remote/webrtcsignaling/messages.hpp"

using namespace nw::webrtcsignaling;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)MsgType(in);
  if (auto m = UnmarshalInitSessionMsg(in)) {
    (void)nw::Sprintf("%+v", m->Data);
    auto servers = ConvertToICEServers(*m);
    if (servers.size() != m->TurnServers.size() + m->StunServers.size()) std::abort();
  }
  if (auto m = UnmarshalSignalingMsg(in)) {
    if (auto d = UnmarshalSignalingData(*m)) {
      (void)nw::Sprintf("%+v", *d);
      (void)DescribeOffer(d->SessionID, d->SdpAnswer.SDP);
    }
  }
  return 0;
}
