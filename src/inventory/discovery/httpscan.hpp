#pragma once
// The HTTP(S) range scan: every address of the given ranges is asked for
// the Quira account list without credentials; a device answers with an
// authentication challenge whose realm carries its serial. HTTPS first,
// plain HTTP only when HTTPS found nothing; a range with a port uses that
// port for both.
//
// At most 200 probes are in flight at a time. They hold no thread: each
// request runs on an event loop of the scan's transport, which calls the
// probe on when the answer's head is in; the caller's thread only starts
// probes and waits for the last. Every request is bounded by 3 s, so an
// address that answers neither scheme costs one slot at most about 6 s.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "httpclient/curl_transport.hpp"
#include "inventory/discovery/discovered_device.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::discovery::httpscan {

inline constexpr size_t kMaxProbes = 200;

// Each request, connection, TLS handshake and head together.
inline constexpr Nanos kRequestTimeout = std::chrono::seconds(3);

// The event loops of a scan's transport: `loops`, or with 0 as many as the
// machine has cores.
int ScanLoops(int loops);

// The transport of a scan: no proxy, every request on a connection of its
// own, no certificate check, at most 16384 bytes of answer head, ScanLoops
// event loops (a thread each, as long as the transport lives).
std::shared_ptr<httpclient::HeadTransport> ScanTransport(int loops = 0);

// One probe: an address, the port its range names (0: 443, then 80).
struct search {
  std::string address;
  int port = 0;
  DiscoverCallback discoverCallback;
};

struct Options {
  TimeSourcePtr Time = SystemTime();
  // Absent: each scan makes its own, ScanTransport(Loops), so that an idle
  // process keeps no loop threads for it.
  std::shared_ptr<httpclient::HeadTransport> Transport{};
  // Event loops of that transport; 0: one per core.
  int Loops = 0;
};

class Scanner {
 public:
  explicit Scanner(Options options = {});

  // Scans the ranges (the forms of iprange::ParseRanges, each with an
  // optional port of 1 to 65535) and returns after the last probe has
  // ended; `ctx` ends the scan early. A list that does not parse fails
  // before any probe: "could not get an iterator for scan ranges %s: %v".
  // `callback` is called on the calling thread, one device at a time.
  Result<void> Discover(const Context& ctx, const std::vector<std::string>& ranges,
                        const DiscoverCallback& callback) const;

 private:
  struct Scan;
  // The probe of one address: HTTPS, then, when that found nothing, HTTP.
  // It holds a slot of `scan` until it ends.
  void probe(const std::shared_ptr<Scan>& scan, search s, bool https) const;

  Options options_;
};

}  // namespace nw::discovery::httpscan
