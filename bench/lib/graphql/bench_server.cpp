// graphql-bench-server --port P [--schema file]
//
// Serves the benchmark's schema and data (1000 items) at "/query" and every
// path below it, over HTTP (GET, POST, multipart) and websockets
// (graphql-transport-ws and graphql-ws), on 127.0.0.1. Prints
// "listening on 127.0.0.1:<port>" once it accepts connections (port 0
// picks a free one) and runs until SIGINT or SIGTERM, which ends it within
// 5 s whatever its clients do (3 s graceful, then forced).

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bench_data.hpp"
#include "graphql/http_transport.hpp"
#include "graphql/schema_builder.hpp"
#include "graphql/server.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

int main(int argc, char** argv) {
  int port = 0;
  std::string schema_path = NW_BENCH_SCHEMA;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--schema") == 0 && i + 1 < argc) {
      schema_path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s --port P [--schema file]\n", argv[0]);
      return 2;
    }
  }
  std::ifstream in(schema_path);
  std::stringstream sdl;
  sdl << in.rdbuf();
  auto schema = nw::graphql::BuildSchema(sdl.str());
  if (!schema) {
    std::fprintf(stderr, "schema: %s\n", schema.error().Message().c_str());
    return 1;
  }
  const nw::graphql::Value data = nw::graphql::bench::Data();
  nw::graphql::Resolvers r;
  r.Field("Query", "items", [&data](nw::graphql::ResolveContext& c) -> nw::Result<nw::graphql::Value> {
    const nw::graphql::Value& all = *data.Find("items");
    const int64_t first = c.Arg("first")->AsInt();
    if (first >= static_cast<int64_t>(all.Size())) return all;
    nw::graphql::Value::List some(all.AsList().begin(), all.AsList().begin() + std::max<int64_t>(first, 0));
    return nw::graphql::Value(std::move(some));
  });
  r.Subscription("ticks", [](nw::graphql::ResolveContext& c) -> nw::Result<std::unique_ptr<nw::graphql::SourceStream>> {
    nw::graphql::ChannelStream s;
    for (int64_t i = 1; i <= c.Arg("n")->AsInt() && i <= 1000; ++i) s.Push(nw::graphql::Value(i));
    s.End();
    return std::unique_ptr<nw::graphql::SourceStream>(new nw::graphql::ChannelStream(s));
  });
  auto ex = nw::graphql::Executor::Make(*schema, std::move(r));
  if (!ex) {
    std::fprintf(stderr, "%s\n", ex.error().Message().c_str());
    return 1;
  }
  auto server = std::make_shared<nw::graphql::Server>(*ex);
  nw::http::Router router;
  router.Mount("/query", nw::graphql::NewHTTPHandler(server));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
  // Room for thousands of connections.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (auto started = server->Start(nw::Context::Background()); !started) {
    std::fprintf(stderr, "%s\n", started.error().Message().c_str());
    return 1;
  }
  auto listener = nw::http::Listener::Listen("127.0.0.1", static_cast<uint16_t>(port));
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Message().c_str());
    return 1;
  }
  const uint16_t bound = listener->Port();
  nw::http::ServerOptions ho;
  ho.MaxConnections = 20000;
  nw::http::Server http(router.AsHandler(), ho);
  if (auto ok = http.Serve(std::move(*listener)); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().Message().c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", bound);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (void)http.Shutdown(std::chrono::seconds(3));
  (void)server->Stop(std::chrono::seconds(1));
  return 0;
}
