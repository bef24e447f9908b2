// The websocket sessions of HTTPS connections.
#include "devicesim/fleet_sessions.hpp"

namespace nw::devicesim::fleet_internal {

template awaitable<void> ServeWebSocket(SessionEnv, TlsStream&, beast::tcp_stream&, RequestParser&, Request&,
                                        const RecordRequest&);

}  // namespace nw::devicesim::fleet_internal
