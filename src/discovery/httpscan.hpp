#pragma once
// The HTTP(S) range scan: every address of the given ranges is asked for
// the Quira account list without credentials; a device answers with an
// authentication challenge whose realm carries its serial. HTTPS first,
// plain HTTP only when HTTPS found nothing; a range with a port uses that
// port for both.
//
// At most 200 probes run at a time, on a worker pool of the scan; every
// request is bounded by 3 s, so an address that answers neither scheme
// costs one slot at most about 6 s.

#include <memory>
#include <string>
#include <vector>

#include "discovery/discovered_device.hpp"
#include "httpclient/http.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::discovery::httpscan {

inline constexpr size_t kMaxProbes = 200;

// The one client of every scan: 3 s per request in all, no proxy, every
// request on a connection of its own, no certificate check, at most 16384
// bytes of answer head.
httpclient::Client ScanClient();

// One probe: an address, the port its range names (0: 443, then 80).
struct search {
  std::string address;
  int port = 0;
  DiscoverCallback discoverCallback;
};

struct Options {
  TimeSourcePtr Time = SystemTime();
  // Made with ScanClient() when absent.
  std::optional<httpclient::Client> Client{};
};

class Scanner {
 public:
  explicit Scanner(Options options = {});

  // Scans the ranges (the forms of iprange::ParseRanges, each with an
  // optional port of 1 to 65535) and returns after the last probe has
  // ended; `ctx` ends the scan early. A list that does not parse fails
  // before any probe: "could not get an iterator for scan ranges %s: %v".
  Result<void> Discover(const Context& ctx, const std::vector<std::string>& ranges,
                        const DiscoverCallback& callback) const;

  // One probe, on the calling thread.
  void probe(const Context& ctx, const search& s) const;

 private:
  // The serial in the challenge of the answer to a GET of `url`, or empty.
  std::string fetchSerial(const Context& ctx, const std::string& url) const;

  Options options_;
  httpclient::Client client_;
};

}  // namespace nw::discovery::httpscan
