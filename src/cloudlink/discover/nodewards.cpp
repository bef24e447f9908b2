#include "cloudlink/discover/nodewards.hpp"

#include <unistd.h>

#include <mutex>

#include "util/format.hpp"
#include "util/group.hpp"

namespace nw::discover {

using namespace std::chrono_literals;

namespace {

constexpr Nanos kRequestPeriod = 10s;
constexpr Nanos kFirstRequest = 500ms;

void WriteStdout(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string DiscoveredLine(const nwdiscovery::NwAnnouncement& a) {
  return Sprintf("Discovered: %s:%d:  \t%s, %s %s %s\n", a.Source, a.APIPort, a.Name, a.Version, a.NWTime,
                 a.GQLVersion);
}

void Nodewards(const Context& ctx, Options options) {
  std::mutex outMu;
  auto out = [&](std::string_view s) {
    std::lock_guard l(outMu);
    if (options.Out)
      options.Out(s);
    else
      WriteStdout(s);
  };
  out(Sprintf("Discovering Nodewards (every %v) ...\n", kRequestPeriod));
  auto listener = nwdiscovery::ClientHandler::New({.Time = options.Time, .MulticastPort = options.MulticastPort});
  auto found = listener->Observe();
  listener->StartPassiveListen(ctx);
  Group requests;
  (void)requests.Go(ctx, "lan-requests", [&](const Context& c) {
    if (!options.Time->Sleep(c, kFirstRequest)) return;
    do {
      out("Send discovery request ...\n");
      listener->SendActiveDiscoveryRequest(c);
    } while (options.Time->Sleep(c, kRequestPeriod));
  });
  while (auto a = found.WaitNext(ctx)) out(DiscoveredLine(*a));
  (void)requests.Stop();
  (void)listener->Stop();
  out("done\n");
}

}  // namespace nw::discover
