// The core-dump long polls of HTTPS connections.
#include "devicesim/fleet_sessions.hpp"

namespace nw::devicesim::fleet_internal {

template awaitable<void> ServeCorePoll(SessionEnv, TlsStream&, beast::tcp_stream&, unsigned, const RecordRequest&);

}  // namespace nw::devicesim::fleet_internal
