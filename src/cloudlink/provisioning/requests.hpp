#pragma once
// The records that travel in provisioning: the bodies of POST "/provision"
// and POST "/provision/otp", the one-time token inside the latter, and the
// host-provisioning exchange with the cloud. Parsers of outside input:
// bounded, and their errors never quote the input (a body carries device
// credentials, a token is a secret).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloudlink/provisioning/certid.hpp"
#include "cloudlink/provisioning/keys.hpp"
#include "util/error.hpp"

namespace nw::provisioning {

// Request bodies larger than this are refused before they are decoded.
inline constexpr size_t kMaxRequestBodyBytes = 1u << 20;

struct networkValidation {
  std::vector<std::string> NTPs;  // "ntps"
  std::vector<std::string> URLs;  // "urls"
};

// The body of POST "/provision/otp"; the command line fills the same record.
struct otpProvisioningRequest {
  std::string OTP;             // "otp"
  std::string CloudEnv;        // "cloudEnv"
  std::string Track;           // "track"
  std::string Proxy;           // "proxy"
  std::string DeviceUsername;  // "deviceUsername": accepted, not used
  std::string DevicePassword;  // "devicePassword": accepted, not used
  std::optional<networkValidation> NetworkValidation;  // "networkValidation"
  std::string SiteName;        // "siteName"
  std::string SiteComment;     // "siteComment"
};

// The body of POST "/provision".
struct provisionRequest {
  std::string OrgCaCertPem;             // "orgCaCertPem"
  std::string OrgName;                  // "orgName"
  std::string NwCaCertPem;              // "nwCaCertPem"
  std::string NwServerCertPem;          // "nwServerCertPem"
  std::string NwMQTTCertPem;            // "nwMqttCertPem"
  std::string NwCloudCertPem;           // "nwCloudCertPem"
  std::string CloudEnv;                 // "cloudEnv"
  std::string DeploymentMode;           // "deploymentMode": accepted, not used
  std::string DeviceIAMID;              // "deviceIAMID"
  std::string RecommendedFirmwareRule;  // "recommendedFirmwareRule"
  std::optional<bool> UseTrackedVexoOs; // "useTrackedVexoOs": absent or null: none
  std::string SiteName;                 // "siteName"
  std::string SiteComment;              // "siteComment"
  std::string Track;                    // "track"
  std::string DeviceUsername;           // "deviceUsername": accepted, not used
  std::string DevicePassword;           // "devicePassword": accepted, not used
  bool ProbeCEP = false;                // "probeCEP"
};

// JSON decoding of the request bodies: an object whose known members have
// their types (text members may be null), unknown members ignored. The
// error describes what is wrong and where, never the content.
Result<otpProvisioningRequest> DecodeOTPRequest(std::string_view body);
Result<provisionRequest> DecodeProvisionRequest(std::string_view body);

// The one-time token: padded standard Base64 of {"otp", "hostID",
// "organizationID"}.
struct otpToken {
  std::string ProvisionKey;    // "otp"
  std::string HostID;          // "hostID"
  std::string OrganizationID;  // "organizationID"
};
// "%w: can not base64 decode the OTP string: %w", "%w: can not parse the OTP
// json string: %w", "%w: missing provisioning key", with ErrInvalidOTP.
Result<otpToken> decodeOTP(std::string_view text);

// The body sent to the host-provisioning service, members in this order.
struct dmHostsProvisionReq {
  std::string ProvisionKey;            // "provisionKey": the token as received
  std::string NwServerCertificateCsr;  // "nwServerCertificateCsr"
  std::string NwCaCertificateCsr;      // "nwCaCertificateCsr"
  std::string NwMqttCertificateCsr;    // "nwMqttCertificateCsr"
  std::string NwCloudCertificateCsr;   // "nwCloudCertificateCsr"
};
std::string EncodeDMRequest(const dmHostsProvisionReq& r);
// Requests (PEM) by identifier: each Base64-encoded into its member.
dmHostsProvisionReq dmReqFromCSR(std::string_view otp, const PEMByID& csrs);

// The answer of GET "/csr": each member the padded standard Base64 of a
// request's PEM, members in this order.
struct csrResponseBody {
  std::string ServerCSRPem;  // "serverCSRPem"
  std::string MQTTCSRPem;    // "mqttCSRPem"
  std::string CACSRPem;      // "caCSRPem"
  std::string CloudCSRPem;   // "cloudCSRPem"
};
std::string EncodeCSRResponse(const csrResponseBody& b);

// The answer of the host-provisioning service.
struct dmHostsProvisionResp {
  std::string HostArn;                    // "hostArn"
  std::string ServerCertificate;          // "serverCertificate"
  std::string SiteCaCertificate;          // "siteCaCertificate"
  std::string MqttCertificate;            // "mqttCertificate"
  std::string CloudCertificate;           // "cloudCertificate"
  std::string OrganizationCaCertificate;  // "organizationCaCertificate"
};
Result<dmHostsProvisionResp> DecodeDMResponse(std::string_view body);

// "arn:host:ORG:x:SITE" -> (ORG, SITE): "expected 4 ':' separators, got %d",
// "expected prefix 'arn', got %q", "expected resource 'host', got %q",
// "empty organization ID", "empty resource ID".
Result<std::pair<std::string, std::string>> parseHostARN(std::string_view text);
// The five certificates, Base64-decoded, carriage returns removed; every
// decoding failure joined under "decode base64 certificates: %w".
Result<PEMByID> certsFromDMResp(const dmHostsProvisionResp& r);

// The certificates of a mediator's request, Base64-decoded, carriage
// returns removed; an empty member gives no entry. "decode base64 PEM for
// %q: %w".
Result<PEMByID> parseCerts(const provisionRequest& r);

// The METRIC text: which members the request set, as a JSON object of the
// record's field names (sorted) to 1 or 0. No value.
Result<std::string> createFieldsMetric(const provisionRequest& r);

// The JSON parser's message for a failure, without the text it had read.
std::string JSONErrorText(const std::exception& e);

}  // namespace nw::provisioning
