// The sessions of HTTPS connections (their websockets in
// fleet_tls_websocket.cpp, their core-dump polls in fleet_tls_corepoll.cpp).
#include "devicesim/fleet_sessions.hpp"

namespace nw::devicesim::fleet_internal {

awaitable<void> ServeTLS(SessionEnv env, Conn& conn, beast::ssl_stream<beast::tcp_stream>& stream) {
  co_await Serve(env, conn, stream, beast::get_lowest_layer(stream), kHttps);
}

}  // namespace nw::devicesim::fleet_internal
