#pragma once
// Internal: one server connection, and the stream a handler gets when it
// takes the connection over.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/detail/dial.hpp"
#include "http/detail/request_parser.hpp"
#include "http/detail/stream.hpp"
#include "http/response.hpp"
#include "http/server.hpp"
#include "util/sync.hpp"

namespace nw::http::detail {

class Writer;

class Conn : public std::enable_shared_from_this<Conn>, public RequestSource, public BodyReader {
 public:
  // Body: a small body is read ahead on the loop before the handler runs,
  // so that a slow client costs no thread.
  enum class Phase { Handshake, Idle, Head, Body, Active, Hijacked, Closed };

  Conn(Server::Impl& srv, tcp::socket sock, std::shared_ptr<ssl::context> tls, asio::any_io_executor io_ex);
  ~Conn() override;

  // Event loop side.
  void Start();
  void CloseIfIdle();
  // Any thread: cancel the request and wake every blocked operation.
  void ForceClose();

  // RequestSource
  BodyReader& Body() override { return *this; }
  void SetBodyLimit(uint64_t n) override;
  const Context& Ctx() override NW_EXCLUDES(ctx_mu_);

  // BodyReader (the request body)
  Result<size_t> Read(char* buf, size_t n) override;

  // The connection's strand: every completion of its operations runs there.
  const asio::any_io_executor& Executor() const { return ex_; }
  NetStream& Stream() { return stream_; }
  const std::string& RemoteAddr() const { return remote_; }
  Phase CurrentPhase() const { return phase_.load(); }
  // Runs `f` when the server shuts down (websocket code says goodbye here).
  void SetShutdownHook(std::function<void()> f) NW_EXCLUDES(ctx_mu_);
  void RunShutdownHook() NW_EXCLUDES(ctx_mu_);
  // Event loop side: close the descriptor.
  void CloseNow();

 private:
  friend class Writer;

  void WaitRequest();
  void DoRead();
  void OnRead(const error_code& ec, size_t n);
  void TryParse();
  void SetDeadlineIn(std::chrono::milliseconds d);
  void SetDeadlineAt(Clock::time_point t);
  void OnTimer(const error_code& ec);
  void Reject(const Rejection& r);
  enum class Next { Keep, Close, Cut, Hijacked };
  void NewRequest();
  std::optional<Rejection> PrepareRequest();
  void Dispatch();
  bool ShouldReadAhead() const;
  void ReadAhead();
  void OnReadAhead(const error_code& ec, size_t n);
  void StartHandler();
  void Serve();
  void AfterServe(Next n);
  Next ServeOne();
  static std::string RejectionText(const Rejection& r);
  void RunHandler(Writer& w);
  bool DrainBody();
  void EndRequestContext() NW_EXCLUDES(ctx_mu_);
  void ResetRequestContext() NW_EXCLUDES(ctx_mu_);
  void CancelRequest() NW_EXCLUDES(ctx_mu_);
  void LingerClose();
  Result<size_t> Pull(char* p, size_t n);
  Result<void> WriteSync(std::string_view data);

  Server::Impl& srv_;
  asio::any_io_executor ex_;     // the connection's strand
  asio::any_io_executor io_ex_;  // its loop
  NetStream stream_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // of the current loop phase
  Clock::time_point timer_at_;
  bool timer_armed_ = false;
  Clock::time_point head_start_;
  boost::beast::flat_buffer buf_;
  std::atomic<Phase> phase_{Phase::Idle};
  std::string remote_, local_;
  std::optional<TLSState> tls_state_;

  // The request being served.
  std::unique_ptr<Request> req_;
  std::optional<RequestParser> parser_;
  Writer* writer_ = nullptr;
  uint64_t body_limit_ = UINT64_MAX;
  uint64_t body_read_ = 0;
  bool body_done_ = false;
  std::optional<Error> body_error_;
  bool close_after_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool read_ahead_timed_out_ = false;

  Mutex ctx_mu_;
  std::optional<Context> ctx_ NW_GUARDED_BY(ctx_mu_);
  CancelFunc cancel_ NW_GUARDED_BY(ctx_mu_);
  uint64_t watch_id_ NW_GUARDED_BY(ctx_mu_) = 0;
  bool ctx_ended_ NW_GUARDED_BY(ctx_mu_) = false;
  std::atomic<bool> force_closed_{false};
  std::function<void()> shutdown_hook_ NW_GUARDED_BY(ctx_mu_);
};

// The connection after Hijack: blocking reads and writes carried out on the
// connection's strand (so TLS state is only ever touched there).
class HijackedStream : public HijackedConn {
 public:
  explicit HijackedStream(std::shared_ptr<Conn> c) : c_(std::move(c)), io_(c_->Stream(), c_->Executor()) {}
  ~HijackedStream() override { Close(); }
  Result<size_t> Read(char* buf, size_t n) override;
  Result<void> Write(std::string_view data) override;
  void CloseWrite() override { io_.CloseWrite(); }
  void Close() override;
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

  const std::shared_ptr<Conn>& Connection() const { return c_; }

 private:
  std::shared_ptr<Conn> c_;
  StrandIO io_;
  std::atomic<bool> closed_{false};
};

}  // namespace nw::http::detail
