#pragma once
// Helpers of the server-layer tests: a server on a free loopback port, a
// raw client that speaks bytes, a certificate made by the openssl tool, and
// running peer programs.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/server.hpp"

namespace nw::http::test {

// A server on 127.0.0.1 and a port the system chose.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions opts = {}, std::optional<TLSConfig> tls = std::nullopt);
  ~TestServer();
  uint16_t Port() const { return port_; }
  std::string URL(std::string_view path = "/") const;
  Server& Srv() { return *srv_; }

 private:
  std::unique_ptr<Server> srv_;
  uint16_t port_ = 0;
  bool tls_ = false;
};

struct RawResponse {
  int Status = 0;
  std::string Reason;
  Header Fields;
  std::string Body;
  bool Chunked = false;
};

// A blocking TCP client for exact bytes on the wire.
class RawClient {
 public:
  explicit RawClient(uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Send(std::string_view bytes);
  // Reads one response (Content-Length, chunked or to the close). Empty
  // optional when the connection ends first or `timeout` passes.
  std::optional<RawResponse> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5), bool head = false);
  // Reads whatever arrives until the peer closes or `timeout` passes.
  std::string ReadUntilClose(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the peer closes (or resets) within `timeout`, with nothing or
  // anything unread in between.
  bool ClosedWithin(std::chrono::milliseconds timeout);
  // Bytes that arrive within `timeout` (at least one, or empty).
  std::string ReadSome(std::chrono::milliseconds timeout);
  void ShutdownWrite();
  void Close();
  int Fd() const { return fd_; }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// One request on a fresh connection.
std::optional<RawResponse> Fetch(uint16_t port, std::string_view request_bytes);
std::string SimpleGet(std::string_view path, std::string_view extra_fields = "");

// A self-signed P-256 certificate for "localhost" and 127.0.0.1 made with
// the openssl command.
struct TestCert {
  std::string CertPEM;
  std::string KeyPEM;
  std::string CertPath;  // the same, in files, for peer programs
  std::string KeyPath;
};
const TestCert& Cert(int which = 0);
std::string TempDir();

struct CommandResult {
  int ExitCode = -1;
  std::string Output;  // standard output and error
};
// Runs `cmd` through /bin/sh with a time limit (seconds).
CommandResult Run(const std::string& cmd, int timeout_seconds = 30);
std::string ShellQuote(std::string_view s);

// A program running beside the test (a peer server): standard output and
// error come through a pipe, line by line. Stopped (SIGTERM to its own id)
// when destroyed. Begin the command with "exec" so the shell is replaced.
class Process {
 public:
  explicit Process(const std::string& cmd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The exit code once it ends within `timeout`, else nullopt.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything printed so far and until it ends.
  std::string Output() const { return all_; }

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buf_, all_;
  std::optional<int> status_;
};

// `node <source>/tests/lib/http/<script> args...` as a command line.
std::string NodeScript(std::string_view script, std::string_view args);

// Runs "ws_peer.js client URL PROTOCOL" to its end and checks what it saw:
// the subprotocol, the echo of its text and binary message, the answer to
// its ping, and the close code and reason. Returns "" when all were there,
// else what was missing and the peer's output.
std::string CheckNodeWsClient(const std::string& url, const std::string& protocol, int close_code,
                              const std::string& close_reason);

// Waits until `pred` holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace nw::http::test
