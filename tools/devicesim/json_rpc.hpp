#pragma once
// The device's JSON interfaces: a POST of {"apiVersion", "context",
// "method", "params"} answered with "data" or an "error" object of "code"
// and "message".

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devicesim/cgi.hpp"

namespace nw::devicesim {

// Error codes of the JSON interfaces.
enum RpcCode : int {
  kRpcInternal = 1100,
  kRpcUnsupportedVersion = 2100,
  kRpcBadJson = 2101,
  kRpcUnknownMethod = 2102,
  kRpcMissingParam = 2103,
  kRpcInvalidParam = 2104,
};

struct RpcError {
  int code;
  std::string message;
};

// The outcome of a method: the "data" member, or an error.
struct RpcResult {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  std::optional<RpcError> error;
  std::optional<Reboot> reboot;  // the device restarts after answering
  static RpcResult Fail(int code, std::string message) {
    RpcResult r;
    r.error = RpcError{code, std::move(message)};
    return r;
  }
};

struct RpcMethod {
  const char* name;
  std::function<RpcResult(CgiCall&, const nlohmann::json& params)> run;
  Level level = Level::kAnonymous;  // beyond the CGI's own level
};

// Runs the method the request names. "params" is an empty object when the
// request has none.
Response JsonRpc(CgiCall& c, const std::vector<RpcMethod>& methods);
// The same for a request already decoded (the command part of an upload).
Response JsonRpcParsed(CgiCall& c, const nlohmann::json& request, const std::vector<RpcMethod>& methods);

// A "getSupportedVersions" method answering the one version of an interface.
RpcMethod SupportedVersions(std::string version = "1.0");

// Reads a member of the request's params, or fails the call.
template <class T>
bool RpcParam(const nlohmann::json& params, const char* name, T& out, RpcResult& fail) {
  if (!params.contains(name)) {
    fail = RpcResult::Fail(kRpcMissingParam, std::string("Required parameter missing: ") + name);
    return false;
  }
  try {
    out = params.at(name).get<T>();
  } catch (const nlohmann::json::exception&) {
    fail = RpcResult::Fail(kRpcInvalidParam, std::string("Invalid parameter value specified: ") + name);
    return false;
  }
  return true;
}

}  // namespace nw::devicesim
