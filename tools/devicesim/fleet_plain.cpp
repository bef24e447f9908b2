// The sessions of plain HTTP connections (their websockets in
// fleet_plain_websocket.cpp, their core-dump polls in fleet_plain_corepoll.cpp).
#include "devicesim/fleet_sessions.hpp"

namespace nw::devicesim::fleet_internal {

awaitable<void> ServePlain(SessionEnv env, Conn& conn, beast::tcp_stream& stream) {
  co_await Serve(env, conn, stream, stream, kHttp);
}

}  // namespace nw::devicesim::fleet_internal
