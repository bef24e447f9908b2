#pragma once
// Internal: outbound connections of the layer (websocket clients, the
// upgrade dialer of the reverse proxy) and blocking waits on strand work.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/detail/stream.hpp"
#include "http/url.hpp"
#include "util/context.hpp"
#include "util/sync.hpp"

namespace nw::http::detail {

// A one-shot result that a completion handler fills and a caller waits for.
// The wait counts as handler time for the pool's watchdog.
struct Waiter {
  Mutex mu;
  CondVar cv;
  bool done NW_GUARDED_BY(mu) = false;
  error_code ec NW_GUARDED_BY(mu);
  size_t n NW_GUARDED_BY(mu) = 0;
  void Set(error_code e, size_t k = 0) NW_EXCLUDES(mu);
  // False on time-out; 0 waits without limit.
  bool Wait(std::chrono::milliseconds timeout) NW_EXCLUDES(mu);
  // After a Wait that returned true.
  error_code Code() NW_EXCLUDES(mu) {
    MutexLock l(mu);
    return ec;
  }
  size_t Count() NW_EXCLUDES(mu) {
    MutexLock l(mu);
    return n;
  }
};

// A descriptor that becomes readable once `ctx` ends, to poll() beside a
// socket so that a blocking step ends with its context.
class CancelFD {
 public:
  explicit CancelFD(const Context& ctx);
  int fd() const { return holder_ ? holder_->fd : -1; }

 private:
  struct Holder {
    int fd = -1;
    ~Holder();
  };
  std::shared_ptr<Holder> holder_;  // also held by the done-callback
  DoneRegistration reg_;
};

// Runs an asynchronous step on the strand `ex` and waits for it. On time-out
// the stream is aborted and timed_out returned: the wait ends then, even
// when the strand does not get to run (its loop stalled), so whatever the
// step touches must be owned by the step itself.
error_code RunStep(const asio::any_io_executor& ex, NetStream& ns, std::chrono::milliseconds timeout,
                   std::function<void(std::function<void(error_code)>)> start);

// Connects to `host`:`port` within `timeout` (0: no bound of its own),
// trying each address in turn; `ctx` ending ends the attempt at once.
Result<tcp::socket> ConnectTCP(const asio::any_io_executor& ex, const std::string& host, const std::string& port,
                               std::chrono::milliseconds timeout, const Context& ctx = Context::Background());

struct ClientTLS {
  bool Insecure = false;  // no certificate check at all
  std::string CAPEM;      // trusted beside the system's store
  // Runs after chain verification with the verified chain (leaf first,
  // DER) in place of the host-name check.
  std::function<Result<void>(const std::vector<std::string>&)> VerifyPeer;
};

// Marks the failure of ClientTLS::VerifyPeer, which the dial returns as
// the hook gave it.
struct PeerRefused {};

// Through `proxy` (see DialOptions::Proxy; empty: direct), a tunnel to
// `host`:`port` over the connected socket `s` to the proxy. Blocking; ends
// when `ctx` ends.
Result<void> ProxyHandshake(tcp::socket& s, const Url& proxy, const std::string& host, const std::string& port,
                            const Context& ctx);

// A connection to the URL's host (TLS with SNI and host-name checking when
// `tls`), its operations bound to `ex`, through `proxy` when not empty.
// `ctx` ending aborts the attempt.
Result<std::shared_ptr<NetStream>> DialStream(const asio::any_io_executor& ex, const Url& u, bool tls,
                                              const ClientTLS& t, std::chrono::milliseconds timeout,
                                              const Context& ctx, const std::string& proxy = {});

// Blocking reads and writes of a NetStream, carried out as asynchronous
// operations on its strand, so that two threads may read and write at once
// (TLS state is only touched on the strand).
class StrandIO {
 public:
  StrandIO(NetStream& s, asio::any_io_executor ex) : s_(s), ex_(std::move(ex)) {}
  // 0 when the peer has ended its side.
  Result<size_t> Read(char* buf, size_t n);
  Result<void> Write(std::string_view data);
  void CloseWrite();
  const asio::any_io_executor& Executor() const { return ex_; }

 private:
  NetStream& s_;
  asio::any_io_executor ex_;
};

}  // namespace nw::http::detail
