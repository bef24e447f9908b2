#pragma once
// What every connection of the tunnel's legs shares: the TLS client
// settings towards devices and the error of a connection that was closed
// under a read or write.

#include <boost/asio/ssl/context.hpp>

#include "util/error.hpp"

namespace nw::metadataevents {

// The TLS client settings of every device connection: no certificate
// check (devices present self-signed certificates).
boost::asio::ssl::context& DeviceTLSContext();

// Reads and writes after Close: "use of closed network connection".
extern const Error ErrConnClosed;

}  // namespace nw::metadataevents
