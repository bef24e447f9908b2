#pragma once
// Where a tunnelled request goes, chosen by the beginning of its url (in
// lower case): "metadata-events/reload" reloads one device's event
// schedules, "zmo/" goes to the local video management server, "quira/" to
// the site's devices through the device-access address, anything else to
// the local GraphQL API.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpclient/http.hpp"
#include "remote/edgelink/messages.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::edgelink {

// Every request to a local endpoint ends after this, whatever happens.
inline constexpr std::chrono::seconds kLocalRequestTimeout{88};

struct DeviceIdentity {
  std::string ID;
  std::string SerialNumber;
};

// The metadata events' schedules, as the tunnel reaches them.
class SchedulesUpdater {
 public:
  virtual ~SchedulesUpdater() = default;
  virtual void UpdateAllSchedules() = 0;
  virtual Result<void> UpdateSchedules(const DeviceIdentity& device) = 0;
};

// Does nothing and reports success.
std::shared_ptr<SchedulesUpdater> Nop();

bool IsMetadataEventsReload(std::string_view url);
bool IsVMSRequest(std::string_view url);
bool IsQuiraRequest(std::string_view url);

// The context of one tunnelled request: its cancellation and the trace
// context its headers carried (empty when untraced).
struct RequestContext {
  Context Ctx = Context::Background();
  std::any Trace{};
};

// One tunnelled HTTP request as a route takes it. Body: the whole body
// (Length its size) or a stream (Length -1); none for no body.
struct LocalRequest {
  RequestContext Ctx;
  std::string URL;  // the tunnelled url, route prefix and all
  std::string Method;
  HeaderList Headers;
  std::shared_ptr<httpclient::BodyReader> Body;
  int64_t Length = -1;
};

// What a route gives: the local response, or the status that goes with a
// failure (0 when none) and the failure.
struct RouteAnswer {
  int Status = 0;
  std::optional<Error> Err;
  std::optional<httpclient::Response> Response;

  static RouteAnswer Failed(int status, Error e) { return {status, std::move(e), std::nullopt}; }
};

// The header set of a local request: the tunnelled fields without those
// that frame or route the cloud's own exchange (hop-by-hop fields,
// Content-Length, Host, Trailer, Proxy-*); the client frames the body
// itself. A name or value that cannot be written is an error.
Result<httpclient::Header> LocalHeader(const HeaderList& headers);

// The device-API path check. `path` is the url without "quira/". Refused:
// a last segment beginning with "media.amp", "video.mjpg", "video.cgi" or
// "media.cgi", or one beginning with "level.cgi" under "audio", judged on
// the path percent-decoded once, "//" collapsed, "." and ".." resolved,
// one trailing "/" dropped and lower-cased; also a path that still holds
// an encoded "/" or "\" once decoded, and one that does not decode. The
// error is the refusal's text; none when allowed.
std::optional<Error> CheckQuiraPath(std::string_view path);

// The local GraphQL API at `graphQLAddr` ("https://127.0.0.1:PORT").
class GraphQLRoute {
 public:
  GraphQLRoute(std::string graphQLAddr, httpclient::Client client)
      : addr_(std::move(graphQLAddr)), client_(std::move(client)) {}
  RouteAnswer Do(LocalRequest req) const;

 private:
  std::string addr_;
  httpclient::Client client_;
};

// The site's devices through the device-access address (none: disabled).
class QuiraRoute {
 public:
  QuiraRoute(std::optional<std::string> kelAddr, httpclient::Client client)
      : addr_(std::move(kelAddr)), client_(std::move(client)) {}
  RouteAnswer Do(LocalRequest req) const;

 private:
  std::optional<std::string> addr_;
  httpclient::Client client_;
};

// Integer values of the registry.
class IntValueGetter {
 public:
  virtual ~IntValueGetter() = default;
  virtual Result<int64_t> GetIntValue(const std::string& keyPath, const std::string& valueName) = 0;
};

// The platform's registry (platform::Registry::Default()).
std::shared_ptr<IntValueGetter> PlatformRegistry();

inline constexpr std::string_view kVMSRegistryKey = "SOFTWARE\\Vexo\\VEXO Zomara Server";
inline constexpr std::string_view kReverseProxyPortInternal = "ReverseProxyPortInternal";
inline constexpr std::string_view kReverseProxyPort = "ReverseProxyPort";
inline constexpr uint64_t kDefaultVMSPort = 29248;

// Makes at most `count` tries of `read`, `interval` apart; a "not found"
// ends at once. The last try's result is given unchanged.
Result<int64_t> RetryInt(const std::function<Result<int64_t>()>& read, int count, Nanos interval, TimeSource& clock);

struct VMSConfig {
  std::shared_ptr<IntValueGetter> Reg;
  std::string Address = "localhost";
  uint64_t DefaultPort = kDefaultVMSPort;
  int GetAPIPortRetryCount = 5;
  Nanos GetAPIPortRetryInterval = std::chrono::milliseconds(10);
  std::string Protocol = "https";
  TimeSourcePtr Clock;  // the system's when unset

  // The port from the registry, read afresh each time.
  uint64_t GetAPIPort() const;
};

// The local video management server.
class VMSRoute {
 public:
  VMSRoute(VMSConfig config, httpclient::Client client) : config_(std::move(config)), client_(std::move(client)) {}
  // The failure's status is always 0.
  RouteAnswer Do(LocalRequest req) const;

 private:
  VMSConfig config_;
  httpclient::Client client_;
};

// The schedules reload of one device: 204 when done, else 500.
class ReloadRoute {
 public:
  explicit ReloadRoute(std::shared_ptr<SchedulesUpdater> mes) : mes_(std::move(mes)) {}
  std::pair<int, std::optional<Error>> Reload(const DownlinkRequest& req) const;

 private:
  std::shared_ptr<SchedulesUpdater> mes_;
};

}  // namespace nw::edgelink
