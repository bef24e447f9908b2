#include "cloudlink/provisioning/requests.hpp"

#include "cloudlink/provisioning/errors.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::provisioning {

std::string JSONErrorText(const std::exception& e) {
  std::string text = e.what();
  // "[json.exception.parse_error.101] parse error at ...; last read: '...'":
  // the part in brackets names the library, the last part quotes the input.
  if (text.rfind("[json.exception.", 0) == 0) {
    size_t close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  if (size_t lr = text.find("; last read:"); lr != std::string::npos) text.erase(lr);
  return text;
}

namespace {

Result<nlohmann::json> ParseObject(std::string_view body) {
  if (body.size() > kMaxRequestBodyBytes) return Err("request body larger than %d bytes", kMaxRequestBodyBytes);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return Err("%s", JSONErrorText(e));
  }
  if (!doc.is_object()) return Err("a JSON object was expected, got %s", std::string(doc.type_name()));
  return doc;
}

// Member readers: absent keeps the default; a wrong type fails naming the
// member and the type found (never the value).
Result<void> Text(const nlohmann::json& o, const char* name, std::string* out) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return Err("member %q: a string was expected, got %s", name, std::string(it->type_name()));
  *out = it->get<std::string>();
  return {};
}

Result<void> Bool(const nlohmann::json& o, const char* name, std::optional<bool>* out) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Err("member %q: a boolean was expected, got %s", name, std::string(it->type_name()));
  *out = it->get<bool>();
  return {};
}

Result<void> TextList(const nlohmann::json& o, const char* name, std::vector<std::string>* out) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_array()) return Err("member %q: an array was expected, got %s", name, std::string(it->type_name()));
  for (const auto& v : *it) {
    if (!v.is_string()) return Err("member %q: strings were expected, got %s", name, std::string(v.type_name()));
    out->push_back(v.get<std::string>());
  }
  return {};
}

#define NW_TRY(expr)                                  \
  do {                                                \
    if (auto r_ = (expr); !r_) return Unexpected(r_.error()); \
  } while (0)

}  // namespace

// Reads the text members of a table into their fields.
Result<void> Texts(const nlohmann::json& o, std::initializer_list<std::pair<const char*, std::string*>> members) {
  for (const auto& [name, out] : members) NW_TRY(Text(o, name, out));
  return {};
}

Result<otpProvisioningRequest> DecodeOTPRequest(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc) return Unexpected(doc.error());
  otpProvisioningRequest r;
  NW_TRY(Texts(*doc, {{"otp", &r.OTP},
                      {"cloudEnv", &r.CloudEnv},
                      {"track", &r.Track},
                      {"proxy", &r.Proxy},
                      {"deviceUsername", &r.DeviceUsername},
                      {"devicePassword", &r.DevicePassword},
                      {"siteName", &r.SiteName},
                      {"siteComment", &r.SiteComment}}));
  if (auto it = doc->find("networkValidation"); it != doc->end() && !it->is_null()) {
    if (!it->is_object())
      return Err("member %q: an object was expected, got %s", "networkValidation", std::string(it->type_name()));
    networkValidation nv;
    NW_TRY(TextList(*it, "ntps", &nv.NTPs));
    NW_TRY(TextList(*it, "urls", &nv.URLs));
    r.NetworkValidation = std::move(nv);
  }
  return r;
}

Result<provisionRequest> DecodeProvisionRequest(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc) return Unexpected(doc.error());
  provisionRequest r;
  NW_TRY(Texts(*doc, {{"orgCaCertPem", &r.OrgCaCertPem},
                      {"orgName", &r.OrgName},
                      {"nwCaCertPem", &r.NwCaCertPem},
                      {"nwServerCertPem", &r.NwServerCertPem},
                      {"nwMqttCertPem", &r.NwMQTTCertPem},
                      {"nwCloudCertPem", &r.NwCloudCertPem},
                      {"cloudEnv", &r.CloudEnv},
                      {"deploymentMode", &r.DeploymentMode},
                      {"deviceIAMID", &r.DeviceIAMID},
                      {"recommendedFirmwareRule", &r.RecommendedFirmwareRule},
                      {"siteName", &r.SiteName},
                      {"siteComment", &r.SiteComment},
                      {"track", &r.Track},
                      {"deviceUsername", &r.DeviceUsername},
                      {"devicePassword", &r.DevicePassword}}));
  NW_TRY(Bool(*doc, "useTrackedVexoOs", &r.UseTrackedVexoOs));
  std::optional<bool> probe;
  NW_TRY(Bool(*doc, "probeCEP", &probe));
  r.ProbeCEP = probe.value_or(false);
  return r;
}

Result<otpToken> decodeOTP(std::string_view text) {
  auto raw = Base64Decode(text);
  if (!raw) return Err("%w: can not base64 decode the OTP string: %w", ErrInvalidOTP, raw.error());
  auto doc = ParseObject(*raw);
  if (!doc) return Err("%w: can not parse the OTP json string: %w", ErrInvalidOTP, doc.error());
  otpToken t;
  if (auto r = Texts(*doc, {{"otp", &t.ProvisionKey}, {"hostID", &t.HostID}, {"organizationID", &t.OrganizationID}});
      !r)
    return Err("%w: can not parse the OTP json string: %w", ErrInvalidOTP, r.error());
  if (t.ProvisionKey.empty()) return Err("%w: missing provisioning key", ErrInvalidOTP);
  return t;
}

std::string EncodeDMRequest(const dmHostsProvisionReq& r) {
  nlohmann::ordered_json j;
  j["provisionKey"] = r.ProvisionKey;
  j["nwServerCertificateCsr"] = r.NwServerCertificateCsr;
  j["nwCaCertificateCsr"] = r.NwCaCertificateCsr;
  j["nwMqttCertificateCsr"] = r.NwMqttCertificateCsr;
  j["nwCloudCertificateCsr"] = r.NwCloudCertificateCsr;
  return JSONText(j);
}

dmHostsProvisionReq dmReqFromCSR(std::string_view otp, const PEMByID& csrs) {
  auto b64 = [&](CertID id) {
    auto it = csrs.find(id);
    return it == csrs.end() ? std::string() : Base64Encode(it->second);
  };
  return {std::string(otp), b64(CertID::Server), b64(CertID::SiteCA), b64(CertID::MQTT), b64(CertID::Cloud)};
}

std::string EncodeCSRResponse(const csrResponseBody& b) {
  nlohmann::ordered_json j;
  j["serverCSRPem"] = b.ServerCSRPem;
  j["mqttCSRPem"] = b.MQTTCSRPem;
  j["caCSRPem"] = b.CACSRPem;
  j["cloudCSRPem"] = b.CloudCSRPem;
  return JSONText(j);
}

Result<dmHostsProvisionResp> DecodeDMResponse(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc) return Unexpected(doc.error());
  dmHostsProvisionResp r;
  NW_TRY(Texts(*doc, {{"hostArn", &r.HostArn},
                      {"serverCertificate", &r.ServerCertificate},
                      {"siteCaCertificate", &r.SiteCaCertificate},
                      {"mqttCertificate", &r.MqttCertificate},
                      {"cloudCertificate", &r.CloudCertificate},
                      {"organizationCaCertificate", &r.OrganizationCaCertificate}}));
  return r;
}

Result<std::pair<std::string, std::string>> parseHostARN(std::string_view text) {
  auto parts = Split(text, ":");
  if (parts.size() != 5) return Err("expected 4 ':' separators, got %d", parts.size() - 1);
  if (parts[0] != "arn") return Err("expected prefix 'arn', got %q", parts[0]);
  if (parts[1] != "host") return Err("expected resource 'host', got %q", parts[1]);
  if (parts[2].empty()) return Err("empty organization ID");
  if (parts[4].empty()) return Err("empty resource ID");
  return std::pair{parts[2], parts[4]};
}

Result<PEMByID> certsFromDMResp(const dmHostsProvisionResp& r) {
  const std::pair<CertID, const std::string*> members[] = {
      {CertID::OrgCA, &r.OrganizationCaCertificate}, {CertID::SiteCA, &r.SiteCaCertificate},
      {CertID::Server, &r.ServerCertificate},        {CertID::MQTT, &r.MqttCertificate},
      {CertID::Cloud, &r.CloudCertificate}};
  PEMByID out;
  std::vector<Error> failures;
  for (const auto& [id, text] : members) {
    auto pem = Base64Decode(*text);
    if (!pem) {
      failures.push_back(Errorf("%q: %w", id, pem.error()));
      continue;
    }
    out[id] = ReplaceAll(*pem, "\r", "");
  }
  if (!failures.empty()) return Err("decode base64 certificates: %w", Error::Join(std::move(failures)));
  return out;
}

Result<PEMByID> parseCerts(const provisionRequest& r) {
  const std::pair<CertID, const std::string*> members[] = {
      {CertID::OrgCA, &r.OrgCaCertPem},   {CertID::SiteCA, &r.NwCaCertPem}, {CertID::Server, &r.NwServerCertPem},
      {CertID::MQTT, &r.NwMQTTCertPem}, {CertID::Cloud, &r.NwCloudCertPem}};
  PEMByID out;
  for (const auto& [id, text] : members) {
    if (text->empty()) continue;
    auto pem = Base64Decode(*text);
    if (!pem) return Err("decode base64 PEM for %q: %w", id, pem.error());
    out[id] = ReplaceAll(*pem, "\r", "");
  }
  return out;
}

Result<std::string> createFieldsMetric(const provisionRequest& r) {
  auto set = [](const std::string& s) { return s.empty() ? 0 : 1; };
  nlohmann::json m = nlohmann::json::object();  // members sorted by name
  m["OrgCaCertPem"] = set(r.OrgCaCertPem);
  m["OrgName"] = set(r.OrgName);
  m["NwCaCertPem"] = set(r.NwCaCertPem);
  m["NwServerCertPem"] = set(r.NwServerCertPem);
  m["NwMQTTCertPem"] = set(r.NwMQTTCertPem);
  m["NwCloudCertPem"] = set(r.NwCloudCertPem);
  m["CloudEnv"] = set(r.CloudEnv);
  m["DeploymentMode"] = set(r.DeploymentMode);
  m["DeviceIAMID"] = set(r.DeviceIAMID);
  m["RecommendedFirmwareRule"] = set(r.RecommendedFirmwareRule);
  m["UseTrackedVexoOs"] = r.UseTrackedVexoOs ? 1 : 0;
  m["SiteName"] = set(r.SiteName);
  m["SiteComment"] = set(r.SiteComment);
  m["Track"] = set(r.Track);
  m["DeviceUsername"] = set(r.DeviceUsername);
  m["DevicePassword"] = set(r.DevicePassword);
  m["ProbeCEP"] = r.ProbeCEP ? 1 : 0;
  try {
    return m.dump();
  } catch (const std::exception& e) {
    return Err("failed to marshal fields metric: %w", Error(e.what()));
  }
}

}  // namespace nw::provisioning
