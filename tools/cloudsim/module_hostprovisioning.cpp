// The host-provisioning service: a new nodeward host sends its four
// certificate requests with a one-time token and receives its host
// resource name and five certificates.
//
//   POST /{env}/hostprovisioning/hosts/provision
//     x-vexo-api-key: the environment's key (else 403)
//     {"provisionKey": token, "nwServerCertificateCsr": b64(PEM), "nwCaCertificateCsr": ...,
//      "nwMqttCertificateCsr": ..., "nwCloudCertificateCsr": ...}
//   200 {"hostArn": "arn:host:ORG:x:SITE", "serverCertificate": b64(PEM), "siteCaCertificate": ...,
//        "mqttCertificate": ..., "cloudCertificate": ..., "organizationCaCertificate": ...}
//
// A token is minted by the control call POST /control/otp for one
// organisation, site and environment, and is good once; an unknown, spent
// or foreign token is answered 401. The Server, Site CA and MQTT
// certificates are issued by the organisation's CA with the requests'
// subjects, the Cloud certificate by the cloud-client CA. The MQTT public
// key of every provisioned site is kept (the cloud checks the site's
// signed requests with it).

#include <openssl/x509.h>

#include "cloudsim/module.hpp"

namespace nw::cloudsim {

namespace {

// A minted one-time token. It stays in the map after use with `used` set, so State still lists it
// and a second attempt is told apart from a success.
struct Token {
  // Base64 of a small JSON object that carries provisionKey, hostID and org. This whole text, not
  // the bare provisionKey below, is what a request must send back and what tokens_ is keyed by.
  std::string text;  // what the nodeward is given and sends back
  std::string provisionKey;
  std::string org, site, hostID, env;
  bool used = false;
  std::string minted;
};

// The record of one provisioning, kept for State. The field order matters: both places that build
// a Site use positional braces, and env comes before hostID here but after it in Token. Swapping
// two of these texts would still compile.
struct Site {
  std::string org, site, env, hostID;
  std::string mqttPublicKeyPEM;
  std::string provisioned;
};

// MintLocked puts tokens into tokens_, from the configuration or /control/otp; Serve spends them
// and appends to sites_. mu_ guards the keys, tokens and sites, and Serve holds it from the key
// check to the answer, so two requests with the same token cannot both succeed.
class HostProvisioning : public Module {
 public:
  explicit HostProvisioning(Services& s) : services_(s) {
    // Each environment starts with its own random key, so requests are refused until the caller
    // reads the key from State or Settings, or Configure replaces it.
    for (auto& k : apiKeys_) k = RandomUUID();
  }

  std::string Name() const override { return "hostprovisioning"; }

  // A null configuration keeps the random keys and mints nothing. Otherwise "apiKeys" and "tokens"
  // are each optional.
  Status Configure(const nlohmann::json& cfg) override {
    if (cfg.is_null()) return {};
    if (!cfg.is_object()) return Fail("hostprovisioning: an object was expected");
    std::lock_guard l(mu_);
    if (auto it = cfg.find("apiKeys"); it != cfg.end()) {
      if (it->is_string()) {
        // A single text becomes the key of all three environments. With an object, the
        // environments it does not name keep the key they had.
        for (auto& k : apiKeys_) k = it->get<std::string>();
      } else if (it->is_object()) {
        for (const auto& [env, v] : it->items()) {
          if (!KnownEnv(env) || !v.is_string()) return Fail("hostprovisioning.apiKeys: texts by environment expected");
          apiKeys_[EnvIndex(env)] = v.get<std::string>();
        }
      } else {
        return Fail("hostprovisioning.apiKeys: a text or an object expected");
      }
    }
    if (auto it = cfg.find("tokens"); it != cfg.end()) {
      if (!it->is_array()) return Fail("hostprovisioning.tokens: an array expected");
      for (const auto& t : *it) {
        // Configured tokens pass the same checks and defaults as /control/otp. An element that is
        // no object has no members to find, so it fails with "organization: required".
        auto made = MintLocked(t);
        if (!made) return Fail("hostprovisioning.tokens: " + made.error());
      }
    }
    return {};
  }

  // The checks run from the cheapest to the costliest: address, API key, content type, token, then
  // the four requests. Nothing is recorded before every certificate has been issued.
  Answer Serve(const Request& r) override {
    if (r.path != "/hosts/provision") return Answer::Message(404, "Not Found");
    if (r.method != "POST") return Answer::Message(405, "Method Not Allowed");
    std::lock_guard l(mu_);
    const std::string* key = r.Header("x-vexo-api-key");
    if (key == nullptr || *key != apiKeys_[EnvIndex(r.env)]) return Answer::Message(403, "Forbidden");
    const std::string* ct = r.Header("Content-Type");
    // Only the start is compared, so "application/json; charset=utf-8" passes too.
    if (ct == nullptr || ct->rfind("application/json", 0) != 0) return Answer::Message(415, "Unsupported Media Type");
    nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object()) return Answer::Message(400, "the body is no JSON object");
    // Reads a member as text. A missing member and one of another type both come back as an empty
    // string, so the callers need no type checks of their own.
    auto text = [&](const char* name) -> std::string {
      auto it = body.find(name);
      return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // A missing provisionKey looks up the empty string, which no token has, as a token's text is
    // the Base64 of a non-empty object. Unknown, spent and wrong-environment tokens get the same
    // 401.
    auto tok = tokens_.find(text("provisionKey"));
    if (tok == tokens_.end() || tok->second.used || tok->second.env != r.env) return Answer::Message(401, "Unauthorized");
    Token& t = tok->second;

    // This order fixes the indexes used below: 0 server, 1 site CA, 2 MQTT, 3 cloud. All four are
    // parsed before anything is issued, so a bad request leaves the token unspent.
    const char* members[] = {"nwServerCertificateCsr", "nwCaCertificateCsr", "nwMqttCertificateCsr",
                             "nwCloudCertificateCsr"};
    CSR csrs[4];
    for (int i = 0; i < 4; ++i) {
      auto pem = Base64Decode(text(members[i]));
      if (!pem) return Answer::Message(400, std::string(members[i]) + ": not Base64");
      auto csr = ParseCSR(*pem);
      if (!csr) return Answer::Message(400, std::string(members[i]) + ": " + csr.error());
      csrs[i] = *csr;
    }
    auto org = services_.Org(t.org);
    if (!org) return Answer::Message(500, "organization " + t.org + " does not exist");
    auto server = IssueFromCSR(org->ca, csrs[0].get(), {.serverAuth = true});
    auto siteCA = IssueFromCSR(org->ca, csrs[1].get(), {.isCA = true});
    auto mqtt = IssueFromCSR(org->ca, csrs[2].get(), {.clientAuth = true});
    auto cloud = IssueFromCSR(services_.CloudClientCA(), csrs[3].get(), {.clientAuth = true});
    // The pointers avoid copying the results. The first failure in this order is reported, and the
    // token can still be used.
    for (auto* c : {&server, &siteCA, &mqtt, &cloud})
      if (!*c) return Answer::Message(500, c->error());

    // From here nothing returns an error, so the token is spent only together with a recorded
    // site.
    t.used = true;
    sites_.push_back(
        {t.org, t.site, t.env, t.hostID, PublicKeyPEM(X509_REQ_get0_pubkey(csrs[2].get())), NowText()});
    // Hands over the key taken from the MQTT request, the same text that was just stored in
    // sites_.
    services_.AddSite(t.org, t.site, sites_.back().mqttPublicKeyPEM);
    nlohmann::ordered_json out;
    // Organisation "acme" and site "s1" give "arn:host:acme:x:s1".
    out["hostArn"] = "arn:host:" + t.org + ":x:" + t.site;
    out["serverCertificate"] = Base64Encode(CertPEM(server->get()));
    out["siteCaCertificate"] = Base64Encode(CertPEM(siteCA->get()));
    out["mqttCertificate"] = Base64Encode(CertPEM(mqtt->get()));
    out["cloudCertificate"] = Base64Encode(CertPEM(cloud->get()));
    out["organizationCaCertificate"] = Base64Encode(org->ca.certPEM);
    return Answer{200, "application/json", out.dump(), {}};
  }

  std::optional<Answer> Control(const std::string& method, const std::string& path, const nlohmann::json& body) override {
    // Must come before the lock below: AddSiteControl takes mu_ itself, and locking a std::mutex
    // twice in one thread is undefined behaviour.
    if (path == "/control/sites") return AddSiteControl(method, body);
    if (path != "/control/otp") return std::nullopt;
    if (method != "POST") return Answer::Message(405, "use POST");
    std::lock_guard l(mu_);
    // A body that is no object is treated as an empty one and so fails on the missing
    // organisation.
    auto t = MintLocked(body.is_object() ? body : nlohmann::json::object());
    if (!t) return Answer::Message(400, t.error());
    return Answer::JSON(200, TokenJSON(*t));
  }

  nlohmann::json State() const override {
    std::lock_guard l(mu_);
    nlohmann::json tokens = nlohmann::json::array(), sites = nlohmann::json::array();
    for (const auto& [_, t] : tokens_) tokens.push_back(TokenJSON(t));
    for (const auto& s : sites_)
      sites.push_back({{"organization", s.org},
                       {"site", s.site},
                       {"environment", s.env},
                       {"hostID", s.hostID},
                       {"mqttPublicKeyPem", s.mqttPublicKeyPEM},
                       {"provisioned", s.provisioned}});
    // The indexes follow EnvIndex; changing its order means changing this list and the one in
    // Settings.
    return {{"apiKeys", {{"dev", apiKeys_[0]}, {"stage", apiKeys_[1]}, {"prod", apiKeys_[2]}}},
            {"tokens", tokens},
            {"sites", sites}};
  }

  void Settings(nlohmann::json& cloud) const override {
    std::lock_guard l(mu_);
    cloud["services"]["hostProvisioning"] = services_.BaseURL() + "/{env}/hostprovisioning";
    cloud["apiKeys"]["hostProvisioning"] = {{"dev", apiKeys_[0]}, {"stage", apiKeys_[1]}, {"prod", apiKeys_[2]}};
  }

 private:
  // A site provisioned elsewhere (a test's own keys): its MQTT public key
  // checks its site tokens from now on.
  Answer AddSiteControl(const std::string& method, const nlohmann::json& body) {
    if (method != "POST") return Answer::Message(405, "use POST");
    if (!body.is_object() || !body.value("organization", nlohmann::json()).is_string() ||
        !body.value("site", nlohmann::json()).is_string() ||
        !body.value("mqttPublicKeyPem", nlohmann::json()).is_string())
      return Answer::Message(400, "{\"organization\", \"site\", \"mqttPublicKeyPem\"} expected");
    std::string org = body["organization"], site = body["site"], pem = body["mqttPublicKeyPem"];
    // A key under another PEM header, such as "BEGIN RSA PUBLIC KEY", is refused.
    if (pem.find("-----BEGIN PUBLIC KEY-----") == std::string::npos)
      return Answer::Message(400, "mqttPublicKeyPem: a PEM public key expected");
    services_.AddSite(org, site, pem);
    std::lock_guard l(mu_);
    // No hostID is taken from the body, so the site's name stands in for it, as in MintLocked's
    // default.
    sites_.push_back({org, site, body.value("environment", std::string("prod")), site, pem, NowText()});
    return Answer::JSON(200, {{"organization", org}, {"site", site}});
  }

  // Every name but dev and stage maps to 2, the prod slot, so a name from outside has to pass
  // KnownEnv first, as Configure does.
  static size_t EnvIndex(const std::string& env) { return env == "dev" ? 0 : env == "stage" ? 1 : 2; }

  static nlohmann::json TokenJSON(const Token& t) {
    return {{"token", t.text},     {"provisionKey", t.provisionKey}, {"organization", t.org}, {"site", t.site},
            {"hostID", t.hostID}, {"environment", t.env},           {"used", t.used},        {"minted", t.minted}};
  }

  // {"organization", "site", "hostID", "environment", "provisionKey"}: all
  // but the organisation optional.
  Expected<Token> MintLocked(const nlohmann::json& req) {
    // An absent or null member takes the default, while a member of another type is an error
    // rather than a silent default.
    auto text = [&](const char* name, std::string def) -> Expected<std::string> {
      auto it = req.find(name);
      if (it == req.end() || it->is_null()) return def;
      if (!it->is_string()) return Fail(std::string(name) + ": a text was expected");
      return it->get<std::string>();
    };
    auto org = text("organization", "");
    if (!org) return Fail(org.error());
    if (org->empty()) return Fail("organization: required");
    if (!services_.Org(*org)) return Fail("organization " + *org + " does not exist");
    auto site = text("site", RandomUUID());
    auto env = text("environment", "prod");
    auto key = text("provisionKey", RandomHex(16));
    if (!site || !env || !key) return Fail("site, environment and provisionKey are texts");
    if (!KnownEnv(*env)) return Fail("environment: dev, stage or prod");
    // Read only after site has been checked, because its default dereferences site.
    // {"organization": "acme", "site": "s1"} gives environment prod, hostID "s1" and a random
    // provisionKey.
    auto host = text("hostID", *site);
    if (!host) return Fail(host.error());
    Token t;
    t.provisionKey = *key;
    t.org = *org;
    t.site = *site;
    t.hostID = *host;
    t.env = *env;
    t.minted = NowText();
    // The ordered type keeps the members as written here; the plain json type would sort them and
    // change the text.
    nlohmann::ordered_json inner = {{"otp", t.provisionKey}, {"hostID", t.hostID}, {"organizationID", t.org}};
    t.text = Base64Encode(inner.dump());
    // Site and environment are not part of the text. Minting again with the same organisation,
    // hostID and provisionKey therefore replaces the earlier token, and the new one is unused.
    tokens_[t.text] = t;
    return t;
  }

  Services& services_;
  mutable std::mutex mu_;
  std::string apiKeys_[3];
  std::map<std::string, Token> tokens_;
  std::vector<Site> sites_;
};

}  // namespace

std::unique_ptr<Module> NewHostProvisioning(Services& s) { return std::make_unique<HostProvisioning>(s); }

}  // namespace nw::cloudsim
