#include "cloudsim/control.hpp"

#include "cloudsim/tokens.hpp"

namespace nw::cloudsim {

namespace {

std::string QueryValue(const std::string& query, const std::string& key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string::npos ? "" : pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

}  // namespace

nlohmann::json SettingsFor(const std::vector<std::unique_ptr<Module>>& modules, const std::string& caPEM) {
  nlohmann::json cloud = {{"services", nlohmann::json::object()},
                          {"apiKeys", nlohmann::json::object()},
                          {"fixed", nlohmann::json::object()}};
  for (const auto& m : modules) m->Settings(cloud);
  cloud["trustAnchors"] = {caPEM};
  return {{"cloud", cloud}};
}

Answer HandleControl(SimState& sim, const Request& r) {
  std::string path = r.target.substr(0, r.target.find('?'));
  std::string query = r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?') + 1);
  nlohmann::json body = r.body.empty() ? nlohmann::json::object() : nlohmann::json::parse(r.body, nullptr, false);
  if (body.is_discarded()) return Answer::Message(400, "the body is no JSON");
  const std::string& m = r.method;

  if (path == "/control/info" && m == "GET") return Answer::JSON(200, sim.InfoJSON());
  if (path == "/control/ca" && m == "GET") return Answer{200, "application/x-pem-file", sim.InfoJSON()["caPem"].get<std::string>(), {}};
  if (path == "/control/settings" && m == "GET") return Answer::JSON(200, sim.SettingsJSON());
  if (path == "/control/orgs") {
    if (m == "GET") return Answer::JSON(200, {{"organizations", sim.Organizations()}});
    if (m == "POST") {
      auto o = sim.AddOrganization(body);
      if (!o) return Answer::Message(400, o.error());
      return Answer::JSON(200, *o);
    }
    return Answer::Message(405, "use GET or POST");
  }
  if (path == "/control/tokens") {
    if (m != "POST") return Answer::Message(405, "use POST");
    auto org = sim.FindOrganization(body.value("organization", std::string()));
    if (!org) return Answer::Message(404, "no such organization");
    auto t = MintPermissionToken(*org, body);
    if (!t) return Answer::Message(400, t.error());
    return Answer::JSON(200, *t);
  }
  if (path == "/control/requests") {
    std::string service = QueryValue(query, "service");
    if (m == "GET") {
      uint64_t after = 0;
      try {
        std::string a = QueryValue(query, "after");
        if (!a.empty()) after = std::stoull(a);
      } catch (const std::exception&) {
        return Answer::Message(400, "after: a number");
      }
      return Answer::JSON(200, sim.Requests().List(service, after));
    }
    if (m == "DELETE") {
      sim.Requests().Clear(service);
      return Answer::JSON(200, nlohmann::json::object());
    }
    return Answer::Message(405, "use GET or DELETE");
  }
  if (path == "/control/state" && m == "GET") {
    std::string only = QueryValue(query, "module");
    nlohmann::json out = nlohmann::json::object();
    for (const auto& mod : sim.Modules())
      if (only.empty() || mod->Name() == only) out[mod->Name()] = mod->State();
    if (!only.empty() && out.empty()) return Answer::Message(404, "no module " + only);
    return Answer::JSON(200, out);
  }
  if (path == "/control/faults" && m == "GET") return Answer::JSON(200, sim.FaultTable().List());
  if (path == "/control/faults" && m == "DELETE") {
    sim.FaultTable().Clear("");
    sim.FaultTable().untrustedTLS = false;
    return Answer::JSON(200, nlohmann::json::object());
  }
  if (path.rfind("/control/faults/", 0) == 0) {
    std::string service = path.substr(std::string("/control/faults/").size());
    bool known = false;
    for (const auto& mod : sim.Modules()) known = known || mod->Name() == service;
    if (!known) return Answer::Message(404, "no module " + service);
    if (m == "PUT") {
      auto f = Fault::FromJSON(body);
      if (!f) return Answer::Message(400, f.error());
      sim.FaultTable().Set(service, *f);
      return Answer::JSON(200, f->ToJSON());
    }
    if (m == "DELETE") {
      sim.FaultTable().Clear(service);
      return Answer::JSON(200, nlohmann::json::object());
    }
    return Answer::Message(405, "use PUT or DELETE");
  }
  if (path == "/control/tls" && m == "PUT") {
    if (!body.contains("untrusted") || !body["untrusted"].is_boolean())
      return Answer::Message(400, "{\"untrusted\": true or false}");
    sim.FaultTable().untrustedTLS = body["untrusted"].get<bool>();
    return Answer::JSON(200, {{"untrusted", sim.FaultTable().untrustedTLS.load()}});
  }
  for (const auto& mod : sim.Modules())
    if (auto a = mod->Control(m, path, body)) return *a;
  return Answer::Message(404, "no control call " + m + " " + path);
}

}  // namespace nw::cloudsim
