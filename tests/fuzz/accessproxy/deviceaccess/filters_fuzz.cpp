// Fuzz target: what the device-access proxy reads from requests and device
// answers: the JSON envelope, every request check on a request made of the
// input, and the four response filters on an answer made of the input. The
// first byte picks the method, the rule path and where the input splits
// into request body and answer.

#include <cstddef>
#include <cstdint>
#include <string>

#include "accessproxy/deviceaccess/filters.hpp"
#include "accessproxy/deviceaccess/log.hpp"
#include "accessproxy/deviceaccess/rules.hpp"

namespace {

using namespace nw::deviceaccess;

nw::httpclient::Request MakeRequest(uint8_t sel, const std::string& target, const std::string& body) {
  nw::httpclient::Request r;
  static const char* methods[] = {"GET", "POST", "PUT", "DELETE"};
  r.Method = methods[sel & 3];
  r.URL = "http://127.0.0.12" + target;
  if (sel & 4) {
    r.Header.Set("Content-Type", "multipart/form-data; boundary=x");
  }
  if (sel & 8) {
    r.Header.Set("Content-Length", std::to_string(body.size()));
    r.SetBody(body);
  } else if (sel & 16) {
    r.Body = nw::httpclient::StringBody(body);  // no declared length
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (SetDefaultHandler(nullptr), true);
  (void)quiet;
  if (size < 2) return 0;
  uint8_t sel = data[0];
  size_t split = 2 + data[1] % (size - 1);
  if (split > size) split = size;
  std::string reqPart(reinterpret_cast<const char*>(data) + 2, split - 2);
  std::string answer(reinterpret_cast<const char*>(data) + split, size - split);

  (void)DecodeJSONAPI(reqPart);
  (void)DecodeJSONAPI(answer);

  static const filterReqFunc checks[] = {
      matchAll,           discardBodyAndBlock,     allowOnlyParamListRoot, captureModeAllowFunc,
      blockSystemUsers,   allowNonSystemUsers,     blockUserAPIAction,     blockFirmwareManagement,
      blockApplicationConfig, blockPackageManager, blockManagedUVROPackagemanager, blockParamResetRoot,
      blockONVIFUpgradeFirmware, blockManagedUVROControl};
  std::string target = "/vexo-cgi/pwdgrp.cgi?" + reqPart.substr(0, reqPart.find_first_of(" #\r\n"));
  for (auto check : checks) {
    auto req = MakeRequest(sel, target, reqPart);
    RequestContext ctx(req);
    (void)check(ctx);
  }

  static const filterRespFunc filters[] = {ModPwdgrpHideProtUsers, ModPwdgrpShowManagedUsers, ModListHideProtUVROs,
                                           ModPackageManagerHideProtUVROs};
  for (auto filter : filters) {
    auto req = MakeRequest(sel, target, reqPart);
    RequestContext ctx(req);
    ctx.SetRequestBody(reqPart);
    auto r = filter(nw::httpclient::MakeResponse(200 + (sel >> 5) * 50, answer), ctx);
    if (r.resp.Body) (void)r.resp.Body->ReadAll();
  }
  (void)HideProtectedApps(answer);
  bool rewritten = false;
  (void)HideProtectedPackages(answer, &rewritten);
  (void)ShowManagedUsers(answer);
  (void)hideAccounts(kSystemAccounts, answer);
  return 0;
}
