// The remote-access app's JSON endpoint: present while the app with
// application ID 413622 is installed and running. It keeps the local
// credentials and the configuration it is given and hands out a public key
// that is fixed per device.

#include <algorithm>

#include "devicesim/json_rpc.hpp"
#include "devicesim/text.hpp"

namespace nw::devicesim {

namespace {

constexpr int64_t kRemoteAccessAppID = 413622;

bool AppRunning(const Device& dev) {
  return std::any_of(dev.apps.begin(), dev.apps.end(),
                     [](const App& a) { return a.application_id == kRemoteAccessAppID && a.status == "Running"; });
}

std::string MethodOf(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("method") && j["method"].is_string()) return j["method"].get<std::string>();
  return "";
}

// A fixed key per device, in the form the app gives it (Base64 text).
std::string PublicKeyOf(const Device& dev) { return "MCowBQYDK2VwAyEA" + Md5Hex(dev.Serial()).substr(0, 28) + "="; }

}  // namespace

Response WebRTCConfigCgi(CgiCall& c) {
  Variants& v = c.dev.variants;
  if (!AppRunning(c.dev)) return Response::NotFound();
  if (v.webrtc_not_running > 0) {
    --v.webrtc_not_running;
    return Response::NotFound();
  }
  if (c.req.method != "POST") return Response::Text(405, "Method Not Allowed\n");
  std::string method = MethodOf(c.req.body);
  if (auto it = v.webrtc_fail.find(method); it != v.webrtc_fail.end() && it->second > 0) {
    --it->second;
    return Response::Text(500, "Internal Server Error\n");
  }
  if (method == "getPublicKey" && v.webrtc_no_key != 0) {
    if (v.webrtc_no_key > 0) --v.webrtc_no_key;
    nlohmann::ordered_json out{{"apiVersion", "1.0"}, {"method", method}, {"context", "optional"}};
    return Response::Json(out.dump());
  }
  return JsonRpc(c, {
      {"createLocalCredentials",
       [](CgiCall& c, const nlohmann::json& p) {
         RpcResult r;
         std::string user, password;
         if (!RpcParam(p, "username", user, r) || !RpcParam(p, "password", password, r)) return r;
         c.dev.webrtc_user = user;
         c.dev.webrtc_password = password;
         return r;
       }},
      {"setConfiguration",
       [](CgiCall& c, const nlohmann::json& p) {
         c.dev.webrtc_config = p;
         return RpcResult{};
       }},
      {"getConfiguration",
       [](CgiCall& c, const nlohmann::json&) {
         RpcResult r;
         r.data = c.dev.webrtc_config.is_object() ? nlohmann::ordered_json(c.dev.webrtc_config)
                                                   : nlohmann::ordered_json::object();
         return r;
       }},
      {"getPublicKey",
       [](CgiCall& c, const nlohmann::json&) {
         RpcResult r;
         r.data["publicKey"] = PublicKeyOf(c.dev);
         return r;
       }},
  });
}

}  // namespace nw::devicesim
