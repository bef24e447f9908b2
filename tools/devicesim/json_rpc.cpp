/*
 * Decodes a JSON request, checks it step by step and runs the handler whose name matches, wrapping
 * its data or error in an envelope that echoes the caller's context. JsonRpc deals with the HTTP
 * method and the parsing, then hands over to JsonRpcParsed, where the first failed check decides
 * the answer. Errors set up in the device's variants come before the method table, so they also
 * hit names the table lacks.
 */
#include "devicesim/json_rpc.hpp"

namespace nw::devicesim {

namespace {

// A const nlohmann::json must not be indexed with a missing key, so contains guards the reads.
// Without a string apiVersion in the request the answer says "1.0".
nlohmann::ordered_json Envelope(const nlohmann::json& request, const std::string& method) {
  nlohmann::ordered_json out;
  out["apiVersion"] = request.is_object() && request.contains("apiVersion") && request["apiVersion"].is_string()
                          ? request["apiVersion"].get<std::string>()
                          : "1.0";
  if (request.is_object() && request.contains("context")) out["context"] = request["context"];
  if (!method.empty()) out["method"] = method;
  return out;
}

Response ErrorAnswer(const nlohmann::json& request, const std::string& method, int code, const std::string& message) {
  nlohmann::ordered_json out = Envelope(request, method);
  out["error"] = {{"code", code}, {"message", message}};
  return Response::Json(out.dump());
}

}  // namespace

RpcMethod SupportedVersions(std::string version) {
  return {"getSupportedVersions", [version](CgiCall&, const nlohmann::json&) {
            RpcResult r;
            r.data["apiVersions"] = {version};
            return r;
          }};
}

Response JsonRpcParsed(CgiCall& c, const nlohmann::json& request, const std::vector<RpcMethod>& methods) {
  if (!request.is_object()) return ErrorAnswer(request, "", kRpcBadJson, "JSON input error");
  std::string method = request.contains("method") && request["method"].is_string() ? request["method"].get<std::string>() : "";
  if (!request.contains("apiVersion") || !request["apiVersion"].is_string()) {
    return ErrorAnswer(request, method, kRpcMissingParam, "Required parameter missing: apiVersion");
  }
  std::string version = request["apiVersion"].get<std::string>();
  // Takes "1" and "1.4" but refuses "10.0", whose second character is not a dot.
  if (version.empty() || version[0] != '1' || (version.size() > 1 && version[1] != '.')) {
    return ErrorAnswer(request, method, kRpcUnsupportedVersion, "The requested API version is not supported");
  }
  if (method.empty()) return ErrorAnswer(request, method, kRpcMissingParam, "Required parameter missing: method");
  if (auto it = c.dev.variants.json_errors.find(method); it != c.dev.variants.json_errors.end()) {
    return ErrorAnswer(request, method, it->second.code, it->second.message);
  }
  // Counts down: with 2 stored, two calls fail and the third goes on to the table. A method with a
  // fixed error above does not use up its count.
  if (auto it = c.dev.variants.fail_next.find(method); it != c.dev.variants.fail_next.end() && it->second > 0) {
    --it->second;
    return ErrorAnswer(request, method, kRpcInternal, "Internal error");
  }
  for (const auto& m : methods) {
    if (method != m.name) continue;
    // Too low a level leaves through Forbidden() rather than ErrorAnswer, before params are looked
    // at.
    if (c.level < m.level) return Forbidden();
    nlohmann::json params = request.contains("params") ? request["params"] : nlohmann::json::object();
    // A params member that is null or an array is refused, unlike a missing one.
    if (!params.is_object()) return ErrorAnswer(request, method, kRpcInvalidParam, "Invalid parameter value specified: params");
    RpcResult r = m.run(c, params);
    if (r.error) return ErrorAnswer(request, method, r.error->code, r.error->message);
    nlohmann::ordered_json out = Envelope(request, method);
    out["data"] = std::move(r.data);
    Response resp = Response::Json(out.dump());
    if (r.reboot) {
      resp.reboot = std::move(r.reboot);
      resp.close = true;
    }
    return resp;
  }
  return ErrorAnswer(request, method, kRpcUnknownMethod, "Method not supported");
}

Response JsonRpc(CgiCall& c, const std::vector<RpcMethod>& methods) {
  if (c.req.method != "POST") {
    Response r = Response::Text(405, "Method Not Allowed\n");
    r.headers.emplace_back("Allow", "POST");
    return r;
  }
  nlohmann::json request;
  try {
    request = nlohmann::json::parse(c.req.body);
  } catch (const nlohmann::json::exception&) {
    // Nothing was parsed, so a null request stands in and the envelope carries neither context nor
    // method.
    return ErrorAnswer(nlohmann::json(), "", kRpcBadJson, "JSON input error");
  }
  return JsonRpcParsed(c, request, methods);
}

}  // namespace nw::devicesim
