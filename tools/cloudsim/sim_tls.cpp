// The sessions of the HTTPS listener: the services.
#include "cloudsim/sim_sessions.hpp"

namespace nw::cloudsim {

template awaitable<void> Sim::Impl::Serve(Conn& conn, beast::ssl_stream<beast::tcp_stream>& stream,
                                          beast::tcp_stream& lowest, Listener kind, std::optional<std::string> subject,
                                          bool verified);

}  // namespace nw::cloudsim
