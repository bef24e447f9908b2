#pragma once
// One TCP (or TLS) connection of the tunnel, read and written by blocking
// calls of the task that owns it, and closed from any thread: a context that
// ends or a watcher shuts the socket down, which ends a read or write in
// progress at once.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "httpclient/http.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::metadataevents {

// The TLS client settings of every device connection: no certificate
// check (devices present self-signed certificates).
boost::asio::ssl::context& DeviceTLSContext();

// Reads and writes after Close: "use of closed network connection".
extern const Error ErrConnClosed;

class Conn : public httpclient::BodyReader {
 public:
  // Connects to host:port; with `tls`, a TLS handshake follows without any
  // certificate check (devices present self-signed certificates). `ctx`
  // ending aborts the attempt with its error.
  static Result<std::shared_ptr<Conn>> Dial(const Context& ctx, const std::string& host, const std::string& port,
                                            bool tls);
  ~Conn() override;

  // 0 once the peer has ended its side.
  Result<size_t> Read(char* buf, size_t n) override;
  Result<void> Write(std::string_view data);
  // Ends the connection; any thread, any number of times.
  void Close();
  bool Closed() const { return closed_.load(); }

  struct Impl;

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> closed_{false};
};

}  // namespace nw::metadataevents
