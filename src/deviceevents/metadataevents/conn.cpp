#include "deviceevents/metadataevents/conn.hpp"

namespace nw::metadataevents {

namespace ssl = boost::asio::ssl;

const Error ErrConnClosed = Error::Sentinel("use of closed network connection");

ssl::context& DeviceTLSContext() {
  static ssl::context* c = [] {
    auto* ctx = new ssl::context(ssl::context::tls_client);
    ctx->set_verify_mode(ssl::verify_none);
    return ctx;
  }();
  return *c;
}

}  // namespace nw::metadataevents
