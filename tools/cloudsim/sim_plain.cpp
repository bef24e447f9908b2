// The sessions of the plain-HTTP listeners: the control endpoint and the
// upgrader app's stand-in.
#include "cloudsim/sim_sessions.hpp"

namespace nw::cloudsim {

template awaitable<void> Sim::Impl::Serve(Conn& conn, beast::tcp_stream& stream, beast::tcp_stream& lowest,
                                          Listener kind, std::optional<std::string> subject, bool verified);

}  // namespace nw::cloudsim
