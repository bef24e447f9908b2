// Benchmark server: the Kel proxy with its real token half (the key sets
// preloaded from memory) in front of one device, so that each request runs
// the token check and a rule before it is forwarded; requests without
// credentials go to the same device through the same host without either.
//
//   kel-bench-server --port N --device http://HOST:PORT [--threads N] --tokens FILE [--refresh-ms N]
//
// Key-set fetches after the first take --refresh-ms (default 2000), so that a
// refresh for an unknown key ID is in flight while known tokens are checked.
// Writes on-prem tokens of device-manager scope to FILE (a JSON object:
// "RS256", "PS256", "ES256", and "unknownKid", whose key ID the sets do not
// hold), prints "listening on <port>" once it serves, and stops on SIGINT
// or SIGTERM.

#include <atomic>
#include <csignal>
#include <thread>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "accessproxy/deviceaccess/authorization.hpp"
#include "http/url.hpp"
#include "log/log.hpp"
#include "log/sinks.hpp"
#include "support/server_main.hpp"

namespace da = nw::deviceaccess;
namespace hc = nw::httpclient;

namespace {

constexpr const char* kOrg = "7b0c9c7e-0f7e-4d1a-9d59-5e9e8a1c2b3d";
constexpr const char* kSerial = "B8A44F00BE7C";

// Every token request to the one device, as the device proxy round tripper
// would send it (no credentials: the bench device answers before
// authentication).
class OneDevice : public hc::RoundTripper {
 public:
  OneDevice(std::string host, std::shared_ptr<hc::RoundTripper> t) : host_(std::move(host)), t_(std::move(t)) {}
  nw::Result<hc::Response> RoundTrip(hc::Request& req) override {
    auto u = nw::http::ParseURL(req.URL);
    if (!u) return nw::Unexpected(u.error());
    req.URL = "http://" + host_ + u->RequestURI();
    req.Header.Del("Host");
    return t_->RoundTrip(req);
  }

 private:
  std::string host_;
  std::shared_ptr<hc::RoundTripper> t_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  size_t threads = 0;
  std::string device, tokensFile;
  int refreshMs = 2000;
  nwbench::StopSignals stop;
  nwbench::Options args(argc, argv, "--port N --device URL --tokens FILE [--threads N] [--refresh-ms N]");
  args.Int("--port", port).Size("--threads", threads).Text("--device", device).Text("--tokens", tokensFile);
  args.Int("--refresh-ms", refreshMs);
  if (!args.Parse()) return 2;
  auto deviceURL = nw::http::ParseURL(device);
  if (!deviceURL || tokensFile.empty()) {
    std::fprintf(stderr, "--device URL and --tokens FILE are needed\n");
    return 2;
  }
  nwbench::QuietLog(nw::log::LogLevel::Error);
  da::SetCustomLogger(std::make_shared<da::LogAdapter>());
  da::Close();

  // The signing keys and their set.
  auto rsa = *nw::crypto::GenerateRSA(2048);
  auto ec = *nw::crypto::GenerateEC(nw::crypto::Curve::P256);
  nlohmann::ordered_json keys = {{"keys", nlohmann::ordered_json::array()}};
  keys["keys"].push_back(nw::jose::JWKFromPublicKey(rsa.Public(), "rsa")->PublicJSON());
  keys["keys"].push_back(nw::jose::JWKFromPublicKey(ec.Public(), "ec")->PublicJSON());
  std::string jwks = keys.dump();
  int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(nw::SystemTime()->Now().time_since_epoch()).count() + 24 * 3600;
  nlohmann::ordered_json claims = {{"iss", "dozodiriz-on-prem-prod"}, {"exp", exp}, {"organizationId", kOrg},
                                   {"aud", {kSerial}}, {"scope", {"QuiraDeviceManager:bench"}}};
  nlohmann::json tokens = {
      {"RS256", *nw::jose::SignJWT(nw::jose::Algorithm::RS256, rsa, {{"typ", "JWT"}, {"kid", "rsa"}}, claims)},
      {"PS256", *nw::jose::SignJWT(nw::jose::Algorithm::PS256, rsa, {{"typ", "JWT"}, {"kid", "rsa"}}, claims)},
      {"ES256", *nw::jose::SignJWT(nw::jose::Algorithm::ES256, ec, {{"typ", "JWT"}, {"kid", "ec"}}, claims)},
      {"unknownKid", *nw::jose::SignJWT(nw::jose::Algorithm::ES256, ec, {{"typ", "JWT"}, {"kid", "nobody"}}, claims)},
  };
  std::ofstream(tokensFile) << tokens.dump();

  auto deviceTransport = hc::MustNewCurlTransport(da::DeviceTransportOptions());
  auto proxy = da::Proxy::New(kOrg, kSerial, "prod", "", std::to_string(port), {"MandatoryDeviceSoftwareUpdate"}, nullptr,
                              std::make_shared<OneDevice>(deviceURL->Host, deviceTransport),
                              {[threads, device](da::ProxyOptions& p) {
                                // Requests without credentials go to the same device
                                // without token check or rule: the host's own cost.
                                p.LocalOrigin = device;
                                p.ProductionAuthorizer = "http://authorizer.bench.invalid";
                                p.IoThreads = threads;
                                p.Authorization = da::NewAuthorizationFactory();
                              }});
  // The key sets from memory, at once.
  auto fetches = std::make_shared<std::atomic<int>>(0);
  proxy->SetDefaultRoundTripper(hc::RoundTripperFunc([jwks, fetches, refreshMs](hc::Request& req) -> nw::Result<hc::Response> {
    // Two first fetches (one per set) answer at once, later ones slowly.
    if (fetches->fetch_add(1) >= 2) (void)nw::Sleep(req.Ctx, std::chrono::milliseconds(refreshMs));
    return hc::MakeResponse(200, jwks, {{"Content-Type", "application/json"}});
  }));
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  std::thread serve([&proxy, c = ctx] { proxy->Run(c); });
  for (int i = 0; i < 500 && proxy->ListeningPort() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (proxy->ListeningPort() == 0) {
    std::fprintf(stderr, "the proxy did not listen\n");
    cancel();
    serve.join();
    return 1;
  }
  std::printf("listening on %d\n", proxy->ListeningPort());
  std::fflush(stdout);
  stop.Wait();
  cancel();
  serve.join();
  return 0;
}
