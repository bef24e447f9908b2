// Benchmark server: the local API's device route alone, on TLS behind the
// user authorization, in front of one device.
//
//   deviceproxy-bench-server --port N --cert PEM --key PEM --ca PEM --org ID --device URL --user U --password P
//                            [--threads N]
//
// The device is "BENCH" (/devices/BENCH/...). Prints "listening on <port>"
// once it serves and stops on SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "api/deviceproxy/deviceproxy.hpp"
#include "api/server/server.hpp"
#include "api/userauthorization/userauthorization.hpp"
#include "crypto/x509.hpp"
#include "log/log.hpp"
#include "log/sinks.hpp"

namespace dp = nw::deviceproxy;

namespace {

class OneDevice : public dp::DeviceGetter {
 public:
  explicit OneDevice(nw::types::Device d) : d_(std::move(d)) {}
  std::pair<nw::types::Device, bool> GetDevice(const std::string& id) override {
    if (id != d_.DeviceID) return {{}, false};
    return {d_, true};
  }

 private:
  nw::types::Device d_;
};

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> a;
  for (int i = 1; i + 1 < argc; i += 2) a[argv[i]] = argv[i + 1];
  for (const char* k : {"--port", "--cert", "--key", "--ca", "--org", "--device", "--user", "--password"})
    if (!a.count(k)) {
      std::fprintf(stderr, "usage: %s --port N --cert PEM --key PEM --ca PEM --org ID --device URL --user U --password P [--threads N]\n",
                   argv[0]);
      return 2;
    }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  nw::log::SetDefault(nw::log::Handler::New(nw::log::LogLevel::Error, {std::make_shared<nw::log::ConsoleLogger>()}));

  auto ca = nw::crypto::ParseCertificatePEM(Read(a["--ca"]));
  if (!ca) {
    std::fprintf(stderr, "--ca: %s\n", ca.error().Message().c_str());
    return 1;
  }
  nw::types::Device d;
  d.DeviceID = "BENCH";
  d.PresentationURL = a["--device"];
  d.Username = a["--user"];
  d.Password = a["--password"];
  d.IsPartOfSite = true;
  auto proxy = dp::NewProxy(std::make_shared<OneDevice>(d), dp::NewCredentialTransport(), false);
  nw::apiserver::Options o;
  o.Host = "127.0.0.1";
  if (a.count("--threads")) o.Server.IoThreads = static_cast<size_t>(std::atoi(a["--threads"].c_str()));
  auto host = nw::apiserver::ServeTLS(
      std::atoi(a["--port"].c_str()), {Read(a["--cert"]), Read(a["--key"])},
      {dp::Routes(nw::http::ReverseProxy::AsHandler(proxy))},
      {nw::userauthorization::NewUserAuthorizationMiddleware(std::make_shared<const nw::crypto::Certificate>(*ca), a["--org"],
                                                              false)},
      o);
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().Message().c_str());
    return 1;
  }
  std::printf("listening on %d\n", (*host)->Port());
  std::fflush(stdout);
  int sig;
  sigwait(&set, &sig);
  (void)(*host)->Shutdown();
  return 0;
}
