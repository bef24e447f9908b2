// The binary cache and the device-software-info decoder against the tools
// that do the same by hand, in the same run:
// - a 512 MiB file fetched through the cache from nginx on loopback
//   (download, store, verify) against `curl -s -o f URL && sha256sum f`,
//   with the resident memory the fetch adds;
// - a 90 MiB device-software-info answer decoded as a stream against
//   `jq -c . >/dev/null` on the same file.

#include <cstdio>
#include <fstream>

#include <fcntl.h>

#include "deployment/deviceinfoprovider/handler.hpp"
#include "deployment/devicesoftwarestorage/cache.hpp"
#include "deployment/devicesoftwarestorage/nginx.hpp"
#include "httpclient/curl_transport.hpp"

using Clock = std::chrono::steady_clock;
namespace storage = nw::devicesoftwarestorage;

namespace {

long StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return 0;
}

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double TimeShell(const std::string& cmd) {
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return Seconds(t0);
}

std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (f) ::pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// An answer of about `bytes` bytes: many models, each with versions and
// app keys, and the app records.
void WriteAnswer(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out << "{\"models\":{";
  size_t written = 0;
  int apps = 5000;
  for (int m = 0; written < bytes * 6 / 10; ++m) {
    std::string s = (m ? "," : "") + std::string("\"M") + std::to_string(m) + "\":{\"applications\":{";
    for (int v = 0; v < 20; ++v) {
      s += (v ? "," : "") + std::string("\"11.") + std::to_string(v) + ".0\":[";
      for (int a = 0; a < 12; ++a) s += (a ? "," : "") + std::string("\"app-") + std::to_string((m * 7 + a) % apps) + "\"";
      s += "]";
    }
    s += "},\"firmwares\":{\"final\":[\"fw-1\",\"fw-2\"],\"daily\":{}}}";
    out << s;
    written += s.size();
  }
  out << "},\"applicationMap\":{";
  for (int a = 0; written < bytes; ++a) {
    std::string s = (a ? "," : "") + std::string("\"app-") + std::to_string(a) + "\":{\"appId\":" + std::to_string(400000 + a) +
                    ",\"name\":\"App number " + std::to_string(a) + "\",\"version\":\"1." + std::to_string(a % 90) +
                    ".3\",\"urlToBin\":\"https://downloads.example/apps/" + std::to_string(a) +
                    ".eap?sig=0123456789abcdef0123456789abcdef\",\"apiKeyToBin\":\"key-" + std::to_string(a) +
                    "\",\"hash\":\"" + std::string(64, 'a') + "\"}";
    out << s;
    written += s.size();
  }
  out << "}}";
}

}  // namespace

int main() {
  int status = 0;
  // --- the cache against curl and sha256sum ---------------------------------
  {
    nwtest::Nginx nginx("BENCHKEY");
    if (auto why = nginx.Start(); !why.empty()) {
      std::fprintf(stderr, "bench swcache: %s\n", why.c_str());
      return 1;
    }
    std::string src = nginx.Root() + "/files/big.bin";
    std::system(("head -c 536870912 /dev/urandom > " + src + " && chmod 644 " + src).c_str());
    std::string hash = Sh("sha256sum " + src + " | cut -d' ' -f1");
    nwtest::PeerDir data;
    auto client = std::make_shared<nw::httpclient::Client>(
        nw::httpclient::MustNewCurlTransport({.TLS = {.ExtraRootCAsPEM = nginx.CAPEM()}}), std::chrono::seconds(600));
    storage::Handler cache(storage::Options{.Client = client, .Base = data.Path()});
    (void)cache.CreateCacheFolders();
    // A warm-up of the connection path and of the page cache of the source.
    std::system(("cat " + src + " > /dev/null").c_str());
    long rss0 = StatusKiB("VmRSS:");
    auto t0 = Clock::now();
    auto got = cache.GetFirmwareBinary(nw::Context::Background(), nginx.URL("/files/big.bin"), "BENCHKEY", hash);
    double ours = Seconds(t0);
    long hwm = StatusKiB("VmHWM:");
    if (!got) {
      std::fprintf(stderr, "bench swcache: %s\n", got.error().Message().c_str());
      return 1;
    }
    got->lock.Unlock();
    std::string ca = data.Path() + "/ca.pem";
    std::ofstream(ca) << nginx.CAPEM();
    std::string f = data.Path() + "/f";
    double ref = TimeShell("curl -s --cacert " + ca + " -H 'Authorization: Bearer BENCHKEY' -o " + f + " " +
                           nginx.URL("/files/big.bin") + " && sha256sum " + f + " >/dev/null");
    double growthMiB = static_cast<double>(hwm - rss0) / 1024.0;
    std::printf("BENCH swcache fetch-512MiB %.2f s reference=%.2f ratio=%.3f goal=<=1.3\n", ours, ref, ours / ref);
    std::printf("BENCH swcache fetch-rss-growth %.1f MiB reference=64 ratio=%.3f goal=<1\n", growthMiB, growthMiB / 64);
    if (ours / ref > 1.3 || growthMiB >= 64) status = 1;
    std::remove(f.c_str());
    std::remove(src.c_str());
  }
  // --- the decoder against jq ------------------------------------------------
  {
    nwtest::PeerDir dir;
    std::string path = dir.Path() + "/answer.json";
    WriteAnswer(path, 90u << 20);
    int fd = ::open(path.c_str(), O_RDONLY);
    storage::File file(fd, path);
    auto t0 = Clock::now();
    auto r = nw::deviceinfoprovider::decodeDeviceSwInfo(file);
    double ours = Seconds(t0);
    if (!r) {
      std::fprintf(stderr, "bench swcache: %s\n", r.error().Message().c_str());
      return 1;
    }
    double ref = TimeShell("jq -c . " + path + " >/dev/null");
    std::printf("BENCH swcache decode-90MiB %.2f s reference=%.2f ratio=%.3f goal=<=1.5 (models=%zu apps=%zu)\n", ours,
                ref, ours / ref, r->models.size(), r->applicationMap.size());
    if (ours / ref > 1.5) status = 1;
  }
  return status;
}
