// The websocket sessions of plain HTTP connections.
#include "devicesim/fleet_sessions.hpp"

namespace nw::devicesim::fleet_internal {

template awaitable<void> ServeWebSocket(SessionEnv, beast::tcp_stream&, beast::tcp_stream&, RequestParser&, Request&,
                                        const RecordRequest&);

}  // namespace nw::devicesim::fleet_internal
