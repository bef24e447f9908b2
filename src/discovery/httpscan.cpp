#include "discovery/httpscan.hpp"

#include <algorithm>

#include "httpclient/curl_transport.hpp"
#include "iprange/iprange.hpp"
#include "log/log.hpp"
#include "quira/cgi.hpp"
#include "util/workerpool.hpp"

namespace nw::discovery::httpscan {

namespace {

using namespace std::chrono_literals;

constexpr Nanos kRequestTimeout = 3s;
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

}  // namespace

httpclient::Client ScanClient() {
  httpclient::TransportOptions o;
  o.DialTimeout = kRequestTimeout;
  o.TLSHandshakeTimeout = kRequestTimeout;
  o.KeepAlive = Nanos::zero();
  o.DisableKeepAlives = true;
  o.MaxResponseHeaderBytes = 16384;
  o.Proxy = {};
  o.TLS.InsecureSkipVerify = true;  // devices present self-signed certificates
  return httpclient::Client(httpclient::MustNewCurlTransport(std::move(o)), kRequestTimeout);
}

Scanner::Scanner(Options options)
    : options_(std::move(options)), client_(options_.Client ? *options_.Client : ScanClient()) {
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

  if (parsed->Count > 0) {
    size_t workers = static_cast<size_t>(std::min<uint64_t>(kMaxProbes, parsed->Count));
    WorkerPool probes({.Name = "httpscan", .Workers = workers, .QueueCapacity = workers});
    if (auto started = probes.Start(ctx); !started) return Err("could not start the scan: %w", started.error());
    bool stopped = false;
    for (auto& it : parsed->Iterators) {
      if (stopped) break;
      nw::log::Debugf("Starting scan at %s:%d", it->Value().String(), it->Port());
      for (; !it->Done(); it->Next()) {
        search s{it->Value().String(), static_cast<int>(it->Port()), callback};
        // Waits while every probe slot is taken.
        if (!probes.Submit(ctx, [this, s = std::move(s)](const Context& c) { probe(c, s); })) {
          stopped = true;
          break;
        }
      }
    }
    (void)probes.Wait(ctx);
    (void)probes.Stop();
  }
  nw::log::Debugf("HTTP(S) scanned %d ranges in %q (%v)", ranges.size(), ranges, options_.Time->Since(start));
  return {};
}

void Scanner::probe(const Context& ctx, const search& s) const {
  auto found = [&](std::string serial, int httpPort, int httpsPort) {
    s.discoverCallback(DiscoveredDevice{.Serial = std::move(serial),
                                        .IP = s.address,
                                        .HTTPPort = httpPort,
                                        .HTTPSPort = httpsPort,
                                        .Protocol = std::string(protocol::HTTPScan),
                                        .DeviceType = std::string(kDeviceTypeVexo),
                                        .ModelName = ""});
  };
  int port = s.port != 0 ? s.port : 443;
  if (std::string serial = fetchSerial(ctx, "https://" + HostPart(s.address, port) + std::string(kPath));
      !serial.empty())
    return found(std::move(serial), 0, port);
  if (ctx.Done()) return;
  port = s.port != 0 ? s.port : 80;
  if (std::string serial = fetchSerial(ctx, "http://" + HostPart(s.address, port) + std::string(kPath));
      !serial.empty())
    found(std::move(serial), port, 0);
}

std::string Scanner::fetchSerial(const Context& ctx, const std::string& url) const {
  httpclient::Request req;
  req.URL = url;
  req.Ctx = ctx;
  req.Header.Set("Vexo-Orig-sw", "true");
  auto resp = client_.Do(std::move(req));
  if (!resp) return "";
  auto serial = quira::cgi::ParseSerial(*resp);
  resp->Body->Close();
  return serial ? *serial : "";
}

}  // namespace nw::discovery::httpscan
