#pragma once
// The profiling server: the process's profiles over plain HTTP for
// google-pprof and curl, on the loopback interface only (no
// authentication; it shows the process's internals).
//
//   auto srv = profiling::Server::Listen("127.0.0.1", 6060);
//   if (!srv) ...                      // the bind failed
//   (*srv)->Serve();
//   ...
//   (*srv)->Shutdown(5s);
//
// Pages: "/debug/pprof/" (index), "cmdline", "profile" (processor profile,
// "seconds" 1 to 120, default 30), "symbol" (the address lookup of
// google-pprof); "trace" answers 404 "not available".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.hpp"
#include "http/server.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace nw::profiling {

inline constexpr uint16_t kProfilingPort = 6060;
inline constexpr const char* kProfilingEnv = "NW_PROFILING";

struct ServerOptions {
  TimeSourcePtr Time = SystemTime();
};

// The pages' router (tests serve it on a port of their own).
http::Handler Routes(ServerOptions o = {});

class Server {
 public:
  // Binds `host` (an IP address; "" is refused: every interface would
  // serve) and `port` (0: any free port).
  static Result<std::unique_ptr<Server>> Listen(const std::string& host, uint16_t port, ServerOptions o = {});
  ~Server();

  Result<void> Serve();
  uint16_t Port() const { return port_; }
  // Blocks until serving ended: http::ErrServerClosed after Shutdown.
  Result<void> Wait();
  Result<void> Shutdown(std::chrono::milliseconds timeout);

 private:
  Server(http::Listener l, ServerOptions o);
  std::optional<http::Listener> listener_;
  uint16_t port_;
  std::unique_ptr<http::Server> http_;
};

// The request parsers of the pages, outside input of the server.
// "seconds" of the processor profile from the raw query: absent is 30; a
// whole number from 1 to 120 is itself; anything else is nothing.
std::optional<int> ParseSeconds(std::string_view rawQuery);
// The addresses of a symbol lookup ("0x1a2b+0x3c4d"), each with its text as
// it came; words that are no hexadecimal address are left out.
std::vector<std::pair<std::string, uintptr_t>> ParseSymbolRequest(std::string_view body);

// True when the environment variable NW_PROFILING is "true" in any case.
bool Enabled();

}  // namespace nw::profiling
