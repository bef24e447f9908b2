#include "inventory/discovery/httpscan.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "deviceapi/quira/cgi.hpp"
#include "httpclient/curl_transport.hpp"
#include "iprange/iprange.hpp"
#include "log/log.hpp"
#include "util/cores.hpp"

namespace nw::discovery::httpscan {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPath = "/vexo-cgi/admin/pwdgrp.cgi?action=get";
// "10.0.0.5:443"; an address with ":" goes inside brackets.
std::string HostPart(const std::string& address, int port) {
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

// A range that names a port must name one a TCP service can have.
Result<void> CheckPorts(const std::vector<std::string>& ranges, const iprange::Ranges& parsed) {
  for (size_t i = 0; i < ranges.size() && i < parsed.Iterators.size(); ++i) {
    if (ranges[i].find(':') == std::string::npos) continue;
    int64_t port = parsed.Iterators[i]->Port();
    if (port < 1 || port > 65535) return Err("unable to parse subrange %s: port %d is not from 1 to 65535", ranges[i], port);
  }
  return {};
}

// The serial in the challenge of an answer, or empty.
std::string SerialOf(Result<httpclient::Response>& resp) {
  if (!resp) return "";
  auto serial = quira::cgi::ParseSerial(*resp);
  if (resp->Body) resp->Body->Close();
  return serial ? *serial : "";
}

}  // namespace

// The probe slots of one Discover call, and the devices found and not yet
// reported: the caller's thread reports them while it waits, so that the
// callback never holds up a loop of the transport.
struct Scanner::Scan {
  Scan(Context c, DiscoverCallback cb, httpclient::HeadTransport& t)
      : ctx(std::move(c)), callback(std::move(cb)), transport(t) {}
  const Context ctx;
  const DiscoverCallback callback;
  // Held by Discover until the last probe has given its slot back.
  httpclient::HeadTransport& transport;
  std::mutex mu;
  std::condition_variable cv;  // a slot came free, a device was found, or ctx ended
  size_t inFlight = 0;
  std::vector<DiscoveredDevice> found;

  // Takes a slot, waiting while all are taken; false once ctx has ended.
  bool Take() {
    std::unique_lock l(mu);
    WaitUntil(l, [&] { return inFlight < kMaxProbes || ctx.Done(); });
    if (ctx.Done()) return false;
    ++inFlight;
    return true;
  }
  // Gives the slot back, with the device the probe found, if any.
  void Give(std::optional<DiscoveredDevice> device) {
    // Notified under the lock: the waiter may return, and its caller drop
    // the scanner, as soon as it sees the count.
    std::lock_guard l(mu);
    if (device) found.push_back(std::move(*device));
    --inFlight;
    cv.notify_all();
  }
  void WaitForAll() {
    std::unique_lock l(mu);
    WaitUntil(l, [&] { return inFlight == 0; });
  }

 private:
  template <class Pred>
  void WaitUntil(std::unique_lock<std::mutex>& l, Pred ready) {
    for (;;) {
      if (!found.empty()) {
        std::vector<DiscoveredDevice> batch;
        batch.swap(found);
        l.unlock();
        for (auto& d : batch) callback(std::move(d));
        l.lock();
        continue;
      }
      if (ready()) return;
      cv.wait(l);
    }
  }
};

int ScanLoops(int loops) {
  if (loops > 0) return loops;
  return UsableCores();
}

std::shared_ptr<httpclient::HeadTransport> ScanTransport(int loops) {
  httpclient::TransportOptions o;
  o.DialTimeout = kRequestTimeout;
  o.TLSHandshakeTimeout = kRequestTimeout;
  o.KeepAlive = Nanos::zero();
  o.DisableKeepAlives = true;
  o.MaxResponseHeaderBytes = 16384;
  o.Proxy = {};
  o.TLS.InsecureSkipVerify = true;  // devices present self-signed certificates
  // The probe's handshake protects nothing (nothing is checked, no secret
  // is sent), and a P-384 or P-521 exchange costs ten times an X25519 one:
  // the cheap groups go first, the others stay for devices that want them.
  o.TLS.Groups = "X25519:P-256:P-384:P-521";
  // The TLS handshakes are the scan's CPU: each loop runs its share of
  // them at once with the others'.
  o.Loops = ScanLoops(loops);
  return Must(httpclient::NewCurlHeadTransport(std::move(o)));
}

Scanner::Scanner(Options options)
    : options_(std::move(options)) {
  if (!options_.Time) options_.Time = SystemTime();
}

Result<void> Scanner::Discover(const Context& ctx, const std::vector<std::string>& ranges,
                               const DiscoverCallback& callback) const {
  nw::log::Debugf("HTTP(S) scanning %d ranges in %q ...", ranges.size(), ranges);
  SteadyTime start = options_.Time->Steady();
  auto parsed = iprange::ParseRanges(ranges);
  if (parsed) {
    if (auto ports = CheckPorts(ranges, *parsed); !ports) parsed = Unexpected(ports.error());
  }
  if (!parsed) return Err("could not get an iterator for scan ranges %s: %v", ranges, parsed.error());

  // The scan's own transport unless one was given: its loops (a thread
  // each) live only while it scans.
  std::shared_ptr<httpclient::HeadTransport> transport =
      options_.Transport ? options_.Transport : ScanTransport(options_.Loops);
  auto scan = std::make_shared<Scan>(ctx, callback, *transport);
  {
    // The end of ctx wakes a wait for a slot.
    auto wake = ctx.OnDone([scan] {
      std::lock_guard l(scan->mu);
      scan->cv.notify_all();
    });
    bool stopped = false;
    for (auto& it : parsed->Iterators) {
      if (stopped) break;
      nw::log::Debugf("Starting scan at %s:%d", it->Value().String(), it->Port());
      for (; !it->Done(); it->Next()) {
        if (!scan->Take()) {
          stopped = true;
          break;
        }
        probe(scan, search{it->Value().String(), static_cast<int>(it->Port()), callback}, true);
      }
    }
  }
  // The end of ctx ends every request still out, so this is short then.
  scan->WaitForAll();
  nw::log::Debugf("HTTP(S) scanned %d ranges in %q (%v)", ranges.size(), ranges, options_.Time->Since(start));
  return {};
}

void Scanner::probe(const std::shared_ptr<Scan>& scan, search s, bool https) const {
  int port = s.port != 0 ? s.port : (https ? 443 : 80);
  httpclient::Request req;
  req.URL = (https ? "https://" : "http://") + HostPart(s.address, port) + std::string(kPath);
  req.Header.Set("Vexo-Orig-sw", "true");
  auto [ctx, cancel] = WithTimeout(scan->ctx, kRequestTimeout);
  req.Ctx = ctx;
  // Runs on a loop of the transport once the head is in or the request
  // failed; it starts the HTTP request, or gives the slot back with what
  // it found.
  scan->transport.StartHead(std::move(req), [this, scan, s = std::move(s), https, port, cancel = cancel](
                                            Result<httpclient::Response> resp) mutable {
    cancel();
    std::string serial = SerialOf(resp);
    if (serial.empty() && https && !scan->ctx.Done())
      return probe(scan, std::move(s), false);  // the slot goes on to the HTTP request
    std::optional<DiscoveredDevice> device;
    if (!serial.empty())
      device = DiscoveredDevice{.Serial = std::move(serial),
                                .IP = s.address,
                                .HTTPPort = https ? 0 : port,
                                .HTTPSPort = https ? port : 0,
                                .Protocol = std::string(protocol::HTTPScan),
                                .DeviceType = std::string(kDeviceTypeVexo),
                                .ModelName = ""};
    scan->Give(std::move(device));
  });
}

}  // namespace nw::discovery::httpscan
