#pragma once
// The cloud endpoint table: where every cloud service of each cloud
// environment lives, the API keys the services ask for, the fixed endpoints
// that are the same in every environment, and the extra trust anchors that
// every cloud client adds to the system's roots.
//
//   auto table = cloudenv::Load(dataDir);               // defaults + "settings.json"
//   if (!table) log::Panicf("%v", table.error());        // the message names the file
//   auto url = table->ServiceURL(cloudenv::service::HostProvisioning, state.CloudEnv);
//   tls.ExtraRootCAsPEM = table->TrustAnchorsPEM();
//
// The built-in values are placeholders under a reserved test domain; a real
// deployment, a test or the demo overrides them with the member "cloud" of
// the settings file:
//
//   {"cloud": {
//      "services": {"hostProvisioning": "https://127.0.0.1:8443/{env}/hostprovisioning",
//                   "softwareDelivery": {"prod": "https://dsd.example.net"}},
//      "apiKeys": {"hostProvisioning": {"dev": "...", "stage": "...", "prod": "..."}},
//      "fixed": {"connectivityProbe": "https://127.0.0.1:8443/fixed/connectivity"},
//      "publicKeys": {"updateBundle": "-----BEGIN PUBLIC KEY-----\n..."},
//      "trustAnchors": ["-----BEGIN CERTIFICATE-----\n..."]}}
//
// A service URL is one text for every environment, in which "{env}" stands
// for the environment's name, or an object with a text per environment
// (environments left out keep their value). An API key is one text for
// every environment or an object likewise. Every name must be one the
// table knows, every URL an absolute http or https URL and every anchor a
// PEM certificate; anything else refuses the file, so that a typing error
// never sends traffic somewhere unintended.
//
// A table is a value: built at start-up, then only read (from any thread).
// Its API keys never appear in any text it produces.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace nw::cloudenv {

inline constexpr const char* kSettingsFileName = "settings.json";
// Names another settings file than the one in the data folder.
inline constexpr const char* kSettingsFileEnv = "NW_SETTINGS_FILE";

// The three cloud environments, in this order.
inline constexpr std::array<std::string_view, 3> kEnvironments = {"dev", "stage", "prod"};
// "dev", "stage" or "prod"; any other text, the empty one included, is "prod".
std::string NormalizeEnv(std::string_view env);
// True for exactly "dev", "stage" or "prod".
bool KnownEnv(std::string_view env);

// Services that live in each environment.
namespace service {
inline constexpr std::string_view HostProvisioning = "hostProvisioning";
inline constexpr std::string_view SoftwareDelivery = "softwareDelivery";
// The site's heartbeats, every 140 s, and the one of the third version at
// start.
inline constexpr std::string_view Heartbeat = "heartbeat";
inline constexpr std::string_view HeartbeatV3 = "heartbeatV3";
// Issues the site's Cloud certificate ("/issue", the site token) and renews
// it over mutual TLS ("/renew").
inline constexpr std::string_view CertificateIssue = "certificateIssue";
inline constexpr std::string_view MTLSCertificate = "mtlsCertificate";
// The cloud task manager (Protocol Buffers bodies).
inline constexpr std::string_view TaskManager = "taskManager";
// The feature-flag service of the "alpha" track's firmware flags (its
// identities endpoint lies below this URL; its API key is the environment
// key).
inline constexpr std::string_view FeatureFlags = "featureFlags";
// Takes the changed stored records ("/entities").
inline constexpr std::string_view Ingestion = "ingestion";
// Takes batches of the in-memory log (no path).
inline constexpr std::string_view Logs = "logs";
// Takes crash texts ("/panic/<file>") and profile archives ("/profiling/<file>").
inline constexpr std::string_view Uploader = "uploader";
// The user-event registry, over mutual TLS (the URL holds the path).
inline constexpr std::string_view UserEvents = "userEvents";
// The token authorizer, whose key sets ("/jwks", "/.well-known/on-prem/jwks")
// verify the cloud tokens of the device-access proxy; its "stage" URL serves
// the environments "dev" and "stage", its "prod" URL every other.
inline constexpr std::string_view TokenAuthorizer = "tokenAuthorizer";
// The metadata event service: device event schedules ("/schedules/devices/
// {key}") and events ("/events"), over mutual TLS.
inline constexpr std::string_view MetadataEvents = "metadataEvents";
// The metrics gateway of the metrics service (its endpoints lie below
// this URL) and the IP echo endpoint that tells the site its public
// address.
inline constexpr std::string_view MetricsGateway = "metricsGateway";
inline constexpr std::string_view IPEcho = "ipEcho";
// The remote-access signaling service: a websocket base address ("wss").
// The site's own link appends "/target"; the "prod" URL serves exactly the
// environment "prod", the "stage" URL every other (see SignalingBaseURL).
inline constexpr std::string_view Signaling = "signaling";
// The managed-device query of the software-delivery back end ("cellbox"
// host devices, "/get-managed-device-info"), over mutual TLS.
inline constexpr std::string_view ManagedDevice = "managedDevice";
}  // namespace service

// API keys that belong to no service of their own (several keys of one
// service). The member "apiKeys" of the settings file names them like
// services.
namespace key {
// The software-delivery service's serial-number look-up.
inline constexpr std::string_view DSDSerialNumbers = "dsdSerialNumbers";
// The software-delivery service's device-software look-up.
inline constexpr std::string_view DSDDeviceSoftware = "dsdDeviceSoftware";
}  // namespace key

// Endpoints with one URL for every environment.
namespace fixed {
// Answers 200 to a GET: the network check and the provisioning probe.
inline constexpr std::string_view ConnectivityProbe = "connectivityProbe";
// Answers a GET with the caller's public address.
inline constexpr std::string_view PublicAddress = "publicAddress";
inline constexpr std::string_view UpdateServer = "updateServer";
// The trace collector's base URL (its host takes the OTLP path).
inline constexpr std::string_view TraceCollector = "traceCollector";
// An object fetched once to tell whether the system's roots are usable.
inline constexpr std::string_view TLSTestObject = "tlsTestObject";
// The local upgrader app's hand-over endpoint (plain HTTP on loopback).
inline constexpr std::string_view UpgraderApp = "upgraderApp";
// The download servers of firmware and app packages: a download is
// redirected only to this host or the software-delivery service's.
inline constexpr std::string_view SoftwareDownloads = "softwareDownloads";
}  // namespace fixed

// Public keys (PEM) that check what the cloud signs.
namespace publickey {
// The update bundles of self-update: an RSA SubjectPublicKeyInfo.
inline constexpr std::string_view UpdateBundle = "updateBundle";
}  // namespace publickey

// "unknown cloud endpoint": wrapped by the look-ups of a name the table
// does not hold ("unknown cloud endpoint \"x\"").
extern const Error ErrUnknownEndpoint;

class Table {
 public:
  // The built-in placeholders.
  static const Table& Defaults();

  // The URL of a service in an environment (normalised first).
  Result<std::string> ServiceURL(std::string_view service, std::string_view env) const;
  // The same for a service of the built-in table, raising for another name
  // (a programming error, not a setting).
  std::string MustServiceURL(std::string_view service, std::string_view env) const;
  // The API key of a service, or a key of the namespace `key`, in an
  // environment; "" when the service takes none.
  Result<std::string> APIKey(std::string_view service, std::string_view env) const;
  Result<std::string> Fixed(std::string_view name) const;
  std::string MustFixed(std::string_view name) const;
  // A public key of the namespace `publickey`, PEM.
  Result<std::string> PublicKey(std::string_view name) const;
  // The extra trust anchors, PEM certificates one after the other; "" for
  // none.
  const std::string& TrustAnchorsPEM() const { return trustAnchors_; }
  size_t TrustAnchorCount() const { return trustAnchorCount_; }

  // Applies a "cloud" member over this table. Fails, changing nothing, on
  // the first member that is not valid, naming it.
  Result<void> Apply(const nlohmann::json& cloud);

  // The services' and fixed endpoints' URLs and the number of anchors, for
  // a log line at start. No key.
  std::string Describe() const;

  // Building the defaults (defaults.cpp).
  void AddService(std::string name, std::string urlTemplate, std::array<std::string, 3> apiKeys = {});
  // A service reached over a websocket: its URLs must be "wss" URLs.
  void AddWebSocketService(std::string name, std::string urlTemplate);
  void AddFixed(std::string name, std::string url);
  void AddKey(std::string name, std::array<std::string, 3> apiKeys);
  void AddPublicKey(std::string name, std::string pem);

 private:
  struct ServiceEntry {
    std::array<std::string, 3> url;     // per environment, in kEnvironments order
    std::array<std::string, 3> apiKey;  // "" when the service takes none
    bool websocket = false;             // "wss" URLs instead of http(s)
  };
  std::map<std::string, ServiceEntry, std::less<>> services_;
  std::map<std::string, std::string, std::less<>> fixed_;
  std::map<std::string, std::array<std::string, 3>, std::less<>> keys_;
  std::map<std::string, std::string, std::less<>> publicKeys_;
  std::string trustAnchors_;
  size_t trustAnchorCount_ = 0;
};

// The base URL of the software-delivery service of a cloud environment
// ("dev", "stage", "prod"); any other environment: "invalid
// cloudEnvironment %s".
Result<std::string> GetDSDCloudBaseURL(std::string_view env, const Table& table = Table::Defaults());

// The hosts a software download may be redirected to in an environment:
// those of the fixed "softwareDownloads" endpoint and of the
// software-delivery service, lower case.
std::vector<std::string> DownloadHosts(const Table& table, std::string_view env);

// The signaling service's base address: the "prod" URL when `env` is
// exactly "prod", the "stage" URL for every other value.
Result<std::string> SignalingBaseURL(std::string_view env, const Table& table = Table::Defaults());

// The settings file of a data folder: the value of NW_SETTINGS_FILE when it
// is set and not empty, else "<dataDir>/settings.json".
std::string SettingsPath(const std::string& dataDir);

// The table of this run: the defaults with the member "cloud" of the
// settings file applied. A missing file (or one without "cloud") gives the
// defaults. A file that cannot be read, is not a JSON object, or whose
// "cloud" member is not valid fails with
// "settings file %q: <what is wrong>".
Result<Table> Load(const std::string& dataDir);
Result<Table> LoadFile(const std::string& path);

// The absolute http or https URL check the table applies:
// "%q is not an absolute http or https URL".
Result<void> CheckURL(std::string_view url);
// The same for a websocket service: "%q is not an absolute wss URL".
Result<void> CheckWebSocketURL(std::string_view url);

}  // namespace nw::cloudenv
