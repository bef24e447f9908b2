// One range scan through the discovery handler, as the registry's one-off
// scans run it, timed from the call to its return, with the devices it
// found and the peak thread count and resident memory of this process.
//
//   httpscan-bench RANGE [RANGE ...]
// prints: found=<n> seconds=<s> threads=<peak> rss_kb=<peak>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "inventory/discovery/handler.hpp"

namespace {

long StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::string(name).size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> ranges(argv + 1, argv + argc);
  auto handler = nw::discovery::Handler::New();
  std::atomic<bool> done{false};
  std::atomic<long> peakThreads{StatusField("Threads:")};
  std::thread sampler([&] {
    while (!done) {
      peakThreads = std::max(peakThreads.load(), StatusField("Threads:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto start = std::chrono::steady_clock::now();
  auto found = handler->DiscoverIPRangeOnce(nw::Context::Background(), ranges);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done = true;
  sampler.join();
  // The sampler itself is not the scan's.
  std::printf("found=%zu seconds=%.3f threads=%ld rss_kb=%ld\n", found.size(), seconds, peakThreads.load() - 1,
              StatusField("VmHWM:"));
  return 0;
}
