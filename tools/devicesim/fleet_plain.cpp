// The sessions of plain HTTP connections.
#include "devicesim/fleet_sessions.hpp"

namespace nw::devicesim::fleet_internal {

awaitable<void> ServePlain(SessionEnv env, Conn& conn, beast::tcp_stream& stream) {
  co_await Serve(env, conn, stream, stream, kHttp);
}

}  // namespace nw::devicesim::fleet_internal
