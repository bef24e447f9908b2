// The table of service modules. A new cloud service is one new source file
// with its module and one line here.

#include "cloudsim/module.hpp"

namespace nw::cloudsim {

// Ties each service name to the function that makes its module, and holds the helpers of Request
// and Answer that the modules share. The factories are declared here by hand, so a changed
// parameter list in a module's source shows up only when linking. Registry hands out the table,
// Header looks up a request's header, and Message builds its answer through JSON.
std::unique_ptr<Module> NewHostProvisioning(Services& s);
std::unique_ptr<Module> NewConnectivity(Services& s);
std::unique_ptr<Module> NewHeartbeat(Services& s);
std::unique_ptr<Module> NewHeartbeatV3(Services& s);
std::unique_ptr<Module> NewPublicAddress(Services& s);
std::unique_ptr<Module> NewCertIssue(Services& s);
std::unique_ptr<Module> NewMTLSCert(Services& s);
std::unique_ptr<Module> NewTaskManager(Services& s);
std::unique_ptr<Module> NewSoftwareDelivery(Services& s);
std::unique_ptr<Module> NewFeatureFlags(Services& s);
std::unique_ptr<Module> NewIngestion(Services& s);
std::unique_ptr<Module> NewLogs(Services& s);
std::unique_ptr<Module> NewUploader(Services& s);
std::unique_ptr<Module> NewUserEvents(Services& s);
std::unique_ptr<Module> NewDownloads(Services& s);
std::unique_ptr<Module> NewUpdate(Services& s);
std::unique_ptr<Module> NewAuthorizer(Services& s);
std::unique_ptr<Module> NewMetadataEvents(Services& s);
std::unique_ptr<Module> NewSignaling(Services& s);
std::unique_ptr<Module> NewMetricsGateway(Services& s);
std::unique_ptr<Module> NewIPEcho(Services& s);
std::unique_ptr<Module> NewManagedDevice(Services& s);
std::unique_ptr<Module> NewTraceCollector(Services& s);

// Built on the first call and kept until the program ends, so the reference stays good. An entry's
// text repeats the module's own Name(), as with "uploader" and "userevents".
const std::vector<ModuleRegistration>& Registry() {
  static const std::vector<ModuleRegistration> table = {
      {"hostprovisioning", NewHostProvisioning},
      {"connectivity", NewConnectivity},
      {"heartbeat", NewHeartbeat},
      {"heartbeatv3", NewHeartbeatV3},
      {"publicaddress", NewPublicAddress},
      {"certissue", NewCertIssue},
      {"mtlscert", NewMTLSCert},
      {"taskmanager", NewTaskManager},
      {"softwaredelivery", NewSoftwareDelivery},
      {"featureflags", NewFeatureFlags},
      {"ingestion", NewIngestion},
      {"logs", NewLogs},
      {"uploader", NewUploader},
      {"userevents", NewUserEvents},
      {"downloads", NewDownloads},
      {"update", NewUpdate},
      {"authorizer", NewAuthorizer},
      {"metadataevents", NewMetadataEvents},
      {"signaling", NewSignaling},
      {"metricsgw", NewMetricsGateway},
      {"ipecho", NewIPEcho},
      {"manageddevice", NewManagedDevice},
      {"tracecollector", NewTraceCollector},
  };
  return table;
}

// Upper and lower case count as equal, as HTTP requires of header names. The first match wins when
// a header is repeated. The pointer leads into headers and lasts only as long as they do; null
// means absent, which differs from an empty value.
const std::string* Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Equal lengths also make the index below valid for both strings.
    if (k.size() != name.size()) continue;
    bool same = true;
    // tolower is undefined for negative values, which a plain char above 0x7f can be, hence the
    // casts.
    for (size_t i = 0; i < k.size() && same; ++i) same = std::tolower(static_cast<unsigned char>(k[i])) ==
                                                        std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return &v;
  }
  return nullptr;
}

// Answer is filled by position here and in Text, so a member moved or inserted there shifts what
// these values mean.
Answer Answer::JSON(int status, const nlohmann::json& body) {
  return Answer{status, "application/json", body.dump(), {}, false, 0, 0};
}

Answer Answer::Text(int status, std::string body) {
  return Answer{status, "text/plain; charset=utf-8", std::move(body), {}, false, 0, 0};
}

// Message(404, "Not Found") has the body {"message":"Not Found"}.
Answer Answer::Message(int status, const std::string& text) { return JSON(status, {{"message", text}}); }

}  // namespace nw::cloudsim
