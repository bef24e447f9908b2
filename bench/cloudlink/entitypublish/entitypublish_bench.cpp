// One entity-publishing cycle over 10,000 changed devices: read from the
// store, package, JSON, gzip, SHA-512 and upload to the simulated cloud on
// loopback. The floor is the same JSON bytes through `gzip -6` and
// `openssl dgst -sha512` in the same run. Goals: the cycle at most 3x the
// floor, the compressed size within 2 % of gzip -6's.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "cloudlink/cloud/entitypublisher.hpp"
#include "cloudlink/digitalsignature/signature.hpp"
#include "compress/gzip.hpp"
#include "crypto/key.hpp"
#include "host/cloudenv/table.hpp"
#include "httpclient/curl_transport.hpp"
#include "storage/database/open.hpp"
#include "storage/types/device.hpp"
#include "storage/types/policy_connections.hpp"
#include "tools/cloudsim/cloudsim_fixture.hpp"

using namespace nw;

namespace {

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

}  // namespace

int main() {
  nw::testing::CloudSim cloud;
  char tmpl[] = "/tmp/nwbenchXXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto db = database::MustOpenCreateDB(dir);
  auto es = eventsource::Handler::New(db);
  types::MustAddEntityTypes(*es);
  {
    std::vector<types::Device> devices;
    for (int i = 0; i < 10000; ++i) {
      types::Device d;
      d.DeviceID = Sprintf("ACCC8E%06d", i);
      d.IP = Sprintf("10.%d.%d.%d", i / 65536, (i / 256) % 256, i % 256);
      d.PresentationURL = "http://" + *d.IP + "/";
      d.ModelName = "M3086-V";
      d.FirmwareVersion = "11.8.61";
      d.IsPartOfSite = true;
      devices.push_back(std::move(d));
    }
    auto tx = es->MustBegin(true);
    Must(tx.PutAll(std::span<const types::Device>(devices)));
    tx.MustCommit();
  }
  auto table = std::make_shared<cloudenv::Table>(Must(cloudenv::LoadFile(cloud.SettingsFile())));
  auto key = Must(crypto::GenerateRSA(2048));
  auto signer = digitalsignature::Handler::New(digitalsignature::KeyID("org1", "site1"), std::move(key));
  auto client = httpclient::NewCloudClient(nullptr, {.ExtraRootCAsPEM = table->TrustAnchorsPEM()});
  auto publisher = cloud::Publisher::New("stable", "", "prod", signer, "org1", "site1", "quaybox", "3.272.0", nullptr,
                                         nullptr, client, {.Cloud = table});
  auto prop = std::make_shared<observable::Property<bool>>("connected");
  prop->Update(true);
  auto ep = cloud::EntityPublisher::New(db, es, publisher->TLSPublisher(), cloud::ConnectionOf(prop));

  auto t0 = std::chrono::steady_clock::now();
  bool moved = ep->PublishCycle(Context::Background());
  double cycle = Seconds(std::chrono::steady_clock::now() - t0);
  if (!moved) {
    std::fprintf(stderr, "the cycle failed\n%s", cloud.Log().c_str());
    return 1;
  }

  // The floor: the same JSON through gzip -6 and openssl.
  auto r0 = std::chrono::steady_clock::now();
  auto all = Must(ep->FetchAll(FromUnixNano(0)));
  double read = Seconds(std::chrono::steady_clock::now() - r0);
  auto j0 = std::chrono::steady_clock::now();
  std::string json = cloud::EntityListJSON(all);
  double encode = Seconds(std::chrono::steady_clock::now() - j0);
  std::string file = dir + "/entities.json";
  std::ofstream(file, std::ios::binary) << json;
  auto f0 = std::chrono::steady_clock::now();
  Run("gzip -6 -c " + file + " > " + file + ".gz && openssl dgst -sha512 " + file + " >/dev/null");
  double floor = Seconds(std::chrono::steady_clock::now() - f0);
  double gzipSize = static_cast<double>(std::filesystem::file_size(file + ".gz"));
  double ours = static_cast<double>(Must(compress::GzipCompress(json)).size());

  std::printf("read and package %.3f s, JSON %.3f s, %zu bytes\n", read, encode, json.size());
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("BENCH entitypublish cycle %.3f s reference=%.3f ratio=%.3f goal=<=3\n", cycle, floor, cycle / floor);
  std::printf("BENCH entitypublish gzip %.0f bytes reference=%.0f ratio=%.4f goal=<=1.02\n", ours, gzipSize,
              ours / gzipSize);
  std::printf("BENCH entitypublish peak-rss %ld KiB reference=0 ratio=0 goal=report\n", ru.ru_maxrss);
  std::filesystem::remove_all(dir);
  return 0;
}
