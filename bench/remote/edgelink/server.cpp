// Benchmark server: the HTTP tunnel on a real signaling link to the
// simulated cloud, every request sent to one local endpoint (the GraphQL
// route, a server that accepts any certificate), and with --kel the
// websocket tunnel beside it, its device connections to that address.
//
//   edgelink-bench-server --control http://127.0.0.1:CP --signaling wss://.../prod/signaling/target
//                         --ca FILE --local https://127.0.0.1:PORT [--kel http://127.0.0.1:PORT]
//
// Registers its own key for the target "bench" with the simulated cloud,
// prints "connected" once the link is up, and stops on SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "crypto/key.hpp"
#include "httpclient/curl_transport.hpp"
#include "remote/edgelink/handler.hpp"
#include "remote/edgelinkws/handler.hpp"
#include "remote/signaling/signer.hpp"
#include "remote/signaling/target.hpp"

int main(int argc, char** argv) {
  std::string control, signalingURL, caFile, local, kel;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--control") control = argv[i + 1];
    else if (a == "--signaling") signalingURL = argv[i + 1];
    else if (a == "--ca") caFile = argv[i + 1];
    else if (a == "--local") local = argv[i + 1];
    else if (a == "--kel") kel = argv[i + 1];
  }
  if (control.empty() || signalingURL.empty() || caFile.empty() || local.empty()) {
    std::fprintf(stderr, "usage: edgelink-bench-server --control URL --signaling URL --ca FILE --local URL [--kel URL]\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto key = nw::crypto::GenerateRSA(2048);
  if (!key) return 1;
  nw::httpclient::Client c(nw::httpclient::MustNewCurlTransport({}), std::chrono::seconds(10));
  nw::httpclient::Request reg{.Method = "POST", .URL = control + "/control/signaling/targets"};
  reg.SetBody(nlohmann::json{{"targetId", "bench"}, {"publicKey", key->Public().PEM()}}.dump());
  auto r = c.Do(std::move(reg));
  if (!r || r->StatusCode != 200) {
    std::fprintf(stderr, "could not register the target\n");
    return 1;
  }
  std::ifstream in(caFile);
  std::string ca((std::istreambuf_iterator<char>(in)), {});

  nw::signaling::LinkOptions o;
  o.ExtraRootsPEM = ca;
  nw::signaling::Targets targets(o);
  std::vector<std::shared_ptr<nw::signaling::MessageHandler>> handlers = {
      nw::edgelink::NewMessageHandler(local, std::nullopt, nw::edgelink::Nop(), {}, {})};
  if (!kel.empty())
    handlers.push_back(nw::edgelinkws::NewMessageHandler(nw::edgelinkws::NewQuiraConnector({nw::edgelinkws::WithKel(kel)})));
  auto signer = nw::signaling::NewJwtSigner(*key);
  nw::signaling::Config cfg{"bench", "org-bench", signalingURL, "", "", *signer};
  std::thread link([&] {
    auto done = targets.Connect(
        [] {
          std::printf("connected\n");
          std::fflush(stdout);
        },
        nullptr, handlers, cfg);
    if (!done) std::fprintf(stderr, "link ended: %s\n", done.error().Message().c_str());
  });
  int sig = 0;
  sigwait(&set, &sig);
  targets.Disconnect();
  link.join();
  return 0;
}
