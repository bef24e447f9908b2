// The built-in cloud endpoints: placeholders under a reserved test domain,
// which a deployment's settings file replaces. One line per service; later
// services add theirs here.

#include "host/cloudenv/table.hpp"

namespace nw::cloudenv {

const Table& Table::Defaults() {
  static const Table t = [] {
    Table d;
    d.AddService(std::string(service::HostProvisioning), "https://hosts.{env}.vexo-cloud.example",
                 {"00000000-0000-4000-8000-00000000d001", "00000000-0000-4000-8000-00000000d002",
                  "00000000-0000-4000-8000-00000000d003"});
    d.AddService(std::string(service::SoftwareDelivery), "https://dsd.{env}.vexo-cloud.example");
    d.AddService(std::string(service::Heartbeat), "https://heartbeat.{env}.vexo-cloud.example");
    d.AddService(std::string(service::HeartbeatV3), "https://heartbeat-v3.{env}.vexo-cloud.example");
    d.AddService(std::string(service::CertificateIssue), "https://certificates.{env}.vexo-cloud.example");
    d.AddService(std::string(service::MTLSCertificate), "https://mtls-certificates.{env}.vexo-cloud.example");
    d.AddService(std::string(service::TaskManager), "https://tasks.{env}.vexo-cloud.example");
    d.AddKey(std::string(key::DSDSerialNumbers), {"Qe7rLw2nZk9Xb4Tc6Vd1Hf8Jm3Sp5Ga0", "Qe7rLw2nZk9Xb4Tc6Vd1Hf8Jm3Sp5Ga0",
                                                  "Qe7rLw2nZk9Xb4Tc6Vd1Hf8Jm3Sp5Ga0"});
    d.AddKey(std::string(key::DSDDeviceSoftware), {"soft_p7qx2zd", "soft_p7qx2zd", "soft_p7qx2zd"});
    // One instance of the feature-flag service serves every environment.
    d.AddService(std::string(service::FeatureFlags), "https://flags.vexo-cloud.example",
                 {"Hb4NqW8xPz2LmRt6Ys0Kd9", "Hb4NqW8xPz2LmRt6Ys0Kd9", "Hb4NqW8xPz2LmRt6Ys0Kd9"});
    d.AddService(std::string(service::Ingestion), "https://ingestion.{env}.vexo-cloud.example");
    d.AddService(std::string(service::Logs), "https://logs.{env}.vexo-cloud.example/logs");
    d.AddService(std::string(service::Uploader), "https://uploader.{env}.vexo-cloud.example");
    d.AddService(std::string(service::UserEvents),
                 "https://mtls-user-events.{env}.vexo-cloud.example/registeruseroperations");
    d.AddService(std::string(service::TokenAuthorizer), "https://authorizer.{env}.vexo-cloud.example");
    d.AddService(std::string(service::MetadataEvents), "https://mtls-metadata-events.{env}.vexo-cloud.example");
    d.AddService(std::string(service::MetricsGateway), "https://metrics-gateway.{env}.vexo-cloud.example");
    d.AddService(std::string(service::IPEcho), "https://ip-echo.{env}.vexo-cloud.example");
    d.AddWebSocketService(std::string(service::Signaling), "wss://signaling.{env}.vexo-cloud.example");
    d.AddService(std::string(service::ManagedDevice), "https://mtls-managed-device.{env}.vexo-cloud.example");

    d.AddFixed(std::string(fixed::ConnectivityProbe), "https://api.prod.vexo-cloud.example");
    d.AddFixed(std::string(fixed::PublicAddress), "https://ip.prod.vexo-cloud.example");
    d.AddFixed(std::string(fixed::UpdateServer), "https://update.vexo-cloud.example/");
    d.AddFixed(std::string(fixed::TraceCollector), "https://otel-collector.vexo-cloud.example");
    d.AddFixed(std::string(fixed::TLSTestObject), "https://pki-check.vexo-cloud.example/test.jpg");
    d.AddFixed(std::string(fixed::UpgraderApp), "http://127.0.0.1:19822/update");
    d.AddFixed(std::string(fixed::SoftwareDownloads), "https://downloads.vexo-cloud.example");
    // The release key of the update bundles; its private half signs the
    // releases and is kept apart from the sources.
    d.AddPublicKey(std::string(publickey::UpdateBundle),
        "-----BEGIN PUBLIC KEY-----\n"
        "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAulkx4+L9oHyI8u2v2Zx+\n"
        "uC5PIDOf/dzDDvCG3RLmqhYMpPVcllIboGqxE0zcSRjllXwslaLiZ9cDBpkKWdMz\n"
        "wUIL2a8nJjdXCJPDZdZ4pPNLIIdNiPhWNtJM1BnXaaAMueCjELZfob+GoxRvr8Yx\n"
        "KNcZLoS8U3vEyRanOJzawRAsEhlnIV/R8ebR+W58Ie6wOV3wquAtCTfyCQyAZRws\n"
        "9+ksVmJFdDNjfIisKo0NXJ/NAg3hsdv7qkdW3leBSRb1GZyaTW61ZF3ghYnDhhUU\n"
        "HdSeb4flrkwrmhqmM3e4qP+jD5Ji3FKGCIv9WAVoppC1iL9gDcy3j03pHea5E9M+\n"
        "ewIDAQAB\n"
        "-----END PUBLIC KEY-----\n");
    return d;
  }();
  return t;
}

}  // namespace nw::cloudenv
