// Sending a 256 MiB cached firmware image to a simulated device on
// loopback, against curl -F of the same file to the same endpoint of
// another device of the same run: the upload's throughput and the growth
// of resident memory while it runs.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "deployment/devicesoftwarestorage/cache.hpp"
#include "deviceapi/quira/cgi.hpp"
#include "deviceapi/quira/firmwaredeploy.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The key is matched as a line prefix, so it has to include the colon. strtol skips the blanks
// after it and stops at the unit. A key that is not found gives 0.
long StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return 0;
}

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Refuses Basic authentication; the curl side is held to Digest as well. The answer never changes,
// so the callback can be dropped.
struct Permission : nw::quira::cgi::IAuthenticationObserver {
  bool IsBasicAllowed() const override { return false; }
  void AddChangeCallback(std::function<void(bool)>) override {}
};

}  // namespace

int main() {
  constexpr int64_t kSize = 256ll << 20;
  // Two devices, one per side, so that neither upload meets state left by the other.
  nw::testing::DeviceSim sim({.fleet = {{"count", 2}, {"rootPassword", "pass"}, {"firmware", {"11.5.0"}},
                                        {"variants", {{"upgradeMs", 100}}}}});
  char dir[] = "/tmp/fwuploadXXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string image = std::string(dir) + "/image";
  {
    std::ofstream out(image, std::ios::binary);
    out << R"({"version":"11.11.0","model":"P7101"})" << "\n";
    std::string block(1 << 20, 'f');
    // The JSON line counts towards the size: after its 38 bytes, 255 full blocks and a last one of
    // 1048538 bytes bring the file to exactly kSize. That last pass takes left to -38, which ends
    // the loop.
    int64_t left = kSize - static_cast<int64_t>(out.tellp());
    while (left > 0) {
      out.write(block.data(), std::min<int64_t>(left, static_cast<int64_t>(block.size())));
      left -= static_cast<int64_t>(block.size());
    }
  }

  auto cgi = nw::quira::cgi::Handler::New(std::make_shared<nw::quira::cgi::HTTPClientProd>(), std::make_shared<Permission>());
  nw::quira::firmwaredeploy::Handler upload(cgi);
  nw::quira::Device dev{sim.Device(0).HttpURL(), "root", "pass"};
  int fd = ::open(image.c_str(), O_RDONLY);
  auto file = std::make_shared<nw::devicesoftwarestorage::File>(fd, image);
  const long rss0 = StatusKiB("VmRSS:");
  auto t0 = Clock::now();
  auto sent = upload.InstallFirmware(dev, file, kSize, false);
  const double ours = Seconds(t0);
  // VmHWM is the peak since the process started, so the growth computed from it is an upper bound
  // for the upload.
  const long hwm = StatusKiB("VmHWM:");
  if (!sent.Status) std::fprintf(stderr, "upload failed: %s\n", sent.Status.error().Message().c_str());

  const std::string cmd = std::string(dir) + "/cmd.json";
  // The same flag as passed to InstallFirmware, so both sides ask for the same kind of upgrade.
  std::ofstream(cmd) << nw::quira::firmwaredeploy::UpgradeCommand(false);
  // In curl -F, '<' sends the file's content as a plain field, while '@' attaches it as a file
  // upload.
  const std::string curl = "curl -sS -o /dev/null --digest -u root:pass -F 'command=<" + cmd +
                           ";type=application/json' -F 'file=@" + image + ";filename=fimage' " +
                           sim.Device(1).HttpURL() + "vexo-cgi/admin/firmwaremanagement.cgi";
  t0 = Clock::now();
  if (std::system(curl.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", curl.c_str());
  const double ref = Seconds(t0);

  const double mib = static_cast<double>(kSize) / (1 << 20);
  // The throughput ratio reduces to ref / ours: 2 s against 1.6 s is 128 against 160 MiB/s, or
  // 0.8.
  std::printf("BENCH fwupload upload-256MiB %.1f MiB/s reference=%.1f ratio=%.3f goal=>=0.8\n", mib / ours, mib / ref,
              ref / ours);
  const double growth = static_cast<double>(hwm - rss0) / 1024.0;
  std::printf("BENCH fwupload upload-rss-growth %.1f MiB reference=64 ratio=%.3f goal=<1\n", growth, growth / 64);
  // rmdir removes only an empty directory, so both files go first.
  std::remove(image.c_str());
  std::remove(cmd.c_str());
  ::rmdir(dir);
  // Only a failed upload changes the exit status; a missed goal shows just in the printed ratios.
  return sent.Status ? 0 : 1;
}
