#include "inventory/discovery/ssdp.hpp"

#include <curl/curl.h>

#include <mutex>
#include <unordered_set>

#include "host/network/discovery_socket.hpp"
#include "host/network/network.hpp"
#include "httpclient/curl_transport.hpp"
#include "inventory/discovery/listener.hpp"
#include "log/log.hpp"
#include "util/group.hpp"
#include "util/strings.hpp"
#include "util/workerpool.hpp"

namespace nw::discovery::ssdp {

namespace {

using namespace std::chrono_literals;

constexpr Nanos kWindow = 7s;
constexpr Nanos kProbePause = 500ms;
constexpr int kSearches = 12;
constexpr Nanos kFetchTimeout = 10s;
constexpr size_t kMaxHandlers = 200;
// Sender addresses remembered per window; a flood of forged ones beyond
// this is dropped rather than remembered.
constexpr size_t kMaxSenders = 65536;

constexpr std::string_view kSearch =
    "M-SEARCH * HTTP/1.1\r\n"
    "ST: urn:vexo-com:service:BasicService:1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 5\r\n"
    "\r\n";

struct URLParts {
  std::string scheme;  // lower case
  std::string host;
  std::optional<std::string> port;
};

Result<URLParts> SplitURL(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return Err("out of memory");
  std::string text(url);
  URLParts out;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  auto get = [&](CURLUPart part) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, 0) != CURLUE_OK) return std::nullopt;
    std::string s = v;
    curl_free(v);
    return s;
  };
  if (rc == CURLUE_OK) {
    out.scheme = ToLower(get(CURLUPART_SCHEME).value_or(""));
    out.host = get(CURLUPART_HOST).value_or("");
    out.port = get(CURLUPART_PORT);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Err("parse %q: %s", text, curl_url_strerror(rc));
  return out;
}

const headerType* Find(const std::vector<headerType>& headers, std::string_view key) {
  for (const auto& h : headers)
    if (h.key == key) return &h;
  return nullptr;
}

std::vector<Probe> SSDPProbes() {
  return std::vector<Probe>(kSearches, Probe{kProbePause, "SSDP M-SEARCH", std::string(kSearch)});
}

}  // namespace

std::string_view SearchMessage() { return kSearch; }

Result<std::vector<headerType>> parseHTTPUHeaders(std::string_view datagram) {
  std::vector<headerType> out;
  size_t at = datagram.find("\r\n");
  while (at != std::string_view::npos) {
    at += 2;
    size_t end = datagram.find("\r\n", at);
    std::string_view line = datagram.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Err("invalid line while parsing HTTP headers: %s", line);
    out.push_back({std::string(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1)))});
    at = end;
  }
  return out;
}

std::optional<std::string> locationOf(std::string_view datagram, std::string_view sender) {
  if (!datagram.starts_with("HTTP/1.1 200 OK") && !datagram.starts_with("NOTIFY * HTTP/1.1")) return std::nullopt;
  auto headers = parseHTTPUHeaders(datagram);
  if (!headers) {
    nw::log::Debugf("Search ignored response with invalid heads from %v: %s", sender, headers.error());
    return std::nullopt;
  }
  if (!Find(*headers, "USN")) {
    nw::log::Debugf("Search. No USN in response from %s", sender);
    return std::nullopt;
  }
  const headerType* location = Find(*headers, "LOCATION");
  if (!location) {
    nw::log::Debugf("Search. No location in response from %s", sender);
    return std::nullopt;
  }
  return location->value;
}

Result<void> checkLocation(std::string_view location, std::string_view senderAddress) {
  auto u = SplitURL(location);
  if (!u) return Unexpected(u.error());
  if (u->scheme != "http" && u->scheme != "https") return Err("location %s is not an http or https URL", RedactURL(location));
  if (u->host != senderAddress) return Err("location %s is not on the sender %s", RedactURL(location), senderAddress);
  return {};
}

std::pair<std::string, int> addressAndPort(std::string_view presentationURL, std::string_view sender) {
  // A device's own address is the one it answered from: the URL's host
  // counts only when it is that same address, so in every case the sender.
  std::string address(SenderAddress(sender));
  auto u = SplitURL(presentationURL);
  if (!u || !u->port) return {address, 80};
  auto port = ParseDecimal(*u->port);
  if (!port || *port < 0 || *port > 65535) return {address, 80};
  return {address, static_cast<int>(*port)};
}

httpclient::Client DescriptionClient() {
  httpclient::TransportOptions o;
  o.DialTimeout = 5s;
  o.KeepAlive = 5s;
  o.IdleConnTimeout = 3s;
  o.ExpectContinueTimeout = 3s;
  o.ResponseHeaderTimeout = 10s;
  o.MaxResponseHeaderBytes = 16384;
  o.Proxy = {};
  // A redirect could send the fetch to another host than the one that
  // answered.
  o.FollowRedirects = false;
  return httpclient::Client(httpclient::MustNewCurlTransport(std::move(o)), kFetchTimeout);
}

struct Discoverer::Handlers {
  WorkerPool& pool;
};

Discoverer::Discoverer(Options options)
    : options_(std::move(options)), client_(options_.Client ? *options_.Client : DescriptionClient()) {
  if (!options_.Time) options_.Time = SystemTime();
  if (!options_.LocalAddresses) options_.LocalAddresses = [] { return network::LocalAddresses(); };
}

Result<void> Discoverer::Discover(const Context& ctx, const DiscoverCallback& callback) const {
  std::vector<std::string> addresses = options_.LocalAddresses();
  if (addresses.empty()) return {};
  // Handlers end at the latest one fetch time-out after the windows.
  auto [handlersCtx, endHandlers] = WithTimeoutOn(ctx, kWindow + kFetchTimeout, *options_.Time);
  WorkerPool pool({.Name = "ssdp-handler", .Workers = kMaxHandlers, .QueueCapacity = kMaxHandlers});
  if (auto started = pool.Start(handlersCtx); !started) return Unexpected(started.error());
  Handlers handlers{pool};

  std::mutex mu;
  std::optional<Error> first;
  auto record = [&](const Result<void>& r) {
    if (r) return;
    std::lock_guard l(mu);
    if (!first) first = r.error();
  };
  {
    Group listeners;
    for (const std::string& address : addresses)
      record(listeners.Go(ctx, "ssdp", [&, address](const Context& c) {
        record(discoverOnInterface(c, address, handlers, callback));
      }));
    listeners.Wait();
  }
  (void)pool.Wait(handlersCtx);
  endHandlers();
  (void)pool.Stop();
  if (first) return Unexpected(*first);
  return {};
}

Result<void> Discoverer::discoverOnInterface(const Context& ctx, const std::string& address, Handlers& handlers,
                                             const DiscoverCallback& callback) const {
  auto opened = network::DiscoverySocket::NewDiscoverySocket(std::string(kGroup), address, 0);
  if (!opened) return Unexpected(opened.error());
  std::shared_ptr<network::DiscoverySocket> socket = std::move(*opened);
  std::unordered_set<std::string> seen;
  Window w{.time = *options_.Time,
           .length = kWindow,
           .destination = std::string(kGroup),
           .port = kPort,
           .probes = SSDPProbes()};
  return RunWindow(ctx, socket, w, [&](const Context& window, std::string_view data, const std::string& sender) {
    std::string_view from = SenderAddress(sender);
    bool from1900 = sender.size() > from.size() && std::string_view(sender).substr(from.size()) == ":1900";
    if (seen.contains(std::string(from))) {
      if (!from1900) return;
    } else {
      if (seen.size() >= kMaxSenders) return;
      seen.emplace(from);
    }
    // Waits while every handler is busy; the window's end drops the datagram.
    (void)handlers.pool.Submit(window, [this, copy = std::string(data), sender, &callback](const Context& c) {
      parseUDPPacket(c, copy, sender, callback);
    });
  });
}

void Discoverer::parseUDPPacket(const Context& ctx, std::string_view datagram, const std::string& sender,
                                const DiscoverCallback& callback) const {
  auto location = locationOf(datagram, sender);
  if (!location) return;
  std::string_view from = SenderAddress(sender);
  if (auto u = SplitURL(*location); !u) {
    nw::log::Warnf("Search. Could not build request: %s", u.error());
    return;
  }
  if (auto ok = checkLocation(*location, from); !ok) {
    nw::log::Debugf("Search. Ignored answer from %s: %s", sender, ok.error());
    return;
  }
  auto description = getXMLUsingHTTP(ctx, *location);
  if (!description) return;
  auto [ip, port] = addressAndPort(description->PresentationURL, sender);
  callback(DiscoveredDevice{
      .Serial = ToUpper(description->SerialNumber),
      .IP = ip,
      .HTTPPort = port,
      .HTTPSPort = 0,
      .Protocol = std::string(protocol::SSDP),
      .DeviceType = std::string(kDeviceTypeVexo),
      .ModelName = description->ModelName,
  });
}

Result<xmlDevice> Discoverer::getXMLUsingHTTP(const Context& ctx, const std::string& location) const {
  httpclient::Request req;
  req.URL = location;
  req.Ctx = ctx;
  req.Header.Set("Vexo-Orig-sw", "true");
  auto resp = client_.Do(std::move(req));
  if (!resp) {
    nw::log::Debugf("Search. Could not contact: %s", resp.error());
    return Unexpected(resp.error());
  }
  if (resp->StatusCode != 200) {
    nw::log::Debugf("Search. Invalid status code received from %s: %d", RedactURL(location), resp->StatusCode);
    return Err("invalid status code received from %s: %d", RedactURL(location), resp->StatusCode);
  }
  auto body = resp->Body->ReadAll(kMaxDescriptionBytes);
  resp->Body->Close();
  Result<xmlDevice> d = body ? parseSSDPXml(*body) : Result<xmlDevice>(Unexpected(body.error()));
  if (!d) nw::log::Debugf("Search. Could not parse XML from device %v: %s", RedactURL(location), d.error());
  return d;
}

}  // namespace nw::discovery::ssdp
