// The core-dump long polls of plain HTTP connections.
#include "devicesim/fleet_sessions.hpp"

namespace nw::devicesim::fleet_internal {

template awaitable<void> ServeCorePoll(SessionEnv, beast::tcp_stream&, beast::tcp_stream&, unsigned,
                                       const RecordRequest&);

}  // namespace nw::devicesim::fleet_internal
