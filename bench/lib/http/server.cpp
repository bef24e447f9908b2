// Benchmark server: answers every request with a fixed 1 KiB body, over
// plain HTTP or HTTPS; "/ws" is a websocket that echoes, event-driven (the
// way the GraphQL runtime serves its sessions), for the figures with
// thousands of idle upgrades open.
//
//   http-bench-server --port 8080 [--tls CERT KEY] [--threads N]
//
// Prints "listening on <addr>" once it serves; stops on SIGINT/SIGTERM.

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "http/server.hpp"
#include "http/websocket.hpp"
#include "support/server_main.hpp"

namespace {

// Reads and echoes each message without a thread of its own.
struct Echo : std::enable_shared_from_this<Echo> {
  std::shared_ptr<nw::http::WebSocket> ws;
  void Next() {
    ws->ReadAsync([self = shared_from_this()](nw::Result<nw::http::Message> m) {
      if (!m) return;
      self->ws->WriteAsync(m->Type, std::move(m->Data), [self](const nw::Result<void>& w) {
        if (w) self->Next();
      });
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  size_t threads = 0;
  const char* cert = nullptr;
  const char* key = nullptr;
  nwbench::StopSignals stop;
  nwbench::Options args(argc, argv, "--port N [--tls CERT KEY] [--threads N]");
  args.Int("--port", port).Size("--threads", threads).Pair("--tls", cert, key);
  if (!args.Parse()) return 2;
  // Room for thousands of connections.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  const std::string body(1024, 'x');
  nw::http::ServerOptions opts;
  opts.IoThreads = threads;
  opts.MaxConnections = 20000;
  nw::http::Server srv(
      [&body](nw::http::ResponseWriter& w, nw::http::Request& r) {
        if (r.URL.Path == "/ws") {
          auto ws = nw::http::WebSocket::Accept(w, r);
          if (!ws) return;
          auto e = std::make_shared<Echo>();
          e->ws = std::move(*ws);
          e->Next();
          return;
        }
        w.Header().Set("Content-Type", "text/plain");
        (void)w.Write(body);
      },
      opts);
  auto l = nw::http::Listener::Listen("127.0.0.1", static_cast<uint16_t>(port));
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::string addr = l->Address();
  nw::Result<void> r;
  if (cert) {
    nw::http::TLSConfig tls;
    tls.CertificateChainPEM = nwbench::ReadFile(cert);
    tls.PrivateKeyPEM = nwbench::ReadFile(key);
    r = srv.ServeTLS(std::move(*l), tls);
  } else {
    r = srv.Serve(std::move(*l));
  }
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", addr.c_str());
  std::fflush(stdout);
  stop.Wait();
  (void)srv.Shutdown(std::chrono::seconds(5));
  return 0;
}
