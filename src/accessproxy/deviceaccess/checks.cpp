#include "accessproxy/deviceaccess/checks.hpp"

#include <algorithm>
#include <charconv>

#include "accessproxy/deviceaccess/log.hpp"
#include "http/url.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::deviceaccess {
namespace {

struct RuleErrorCode {
  ErrorCode code;
};

// The declared length: "Content-Length", else the request's own length when
// it knows one; -1 when neither says.
int64_t DeclaredLength(const httpclient::Request& req, std::optional<Error>* why) {
  std::string_view v = req.Header.Get("Content-Length");
  if (!v.empty()) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && p == v.data() + v.size() && n >= 0) return n;
    if (why) *why = nw::Errorf("strconv.Atoi: parsing %q: invalid syntax", std::string(v));
    return -1;
  }
  if (req.Body && req.ContentLength >= 0) return req.ContentLength;
  if (why) *why = nw::Errorf("no Content-Length header");
  return -1;
}

// Reads the body to its end and drops it.
Result<void> Drain(httpclient::Request& req) {
  if (!req.Body) return {};
  std::string buf(32 * 1024, '\0');
  for (;;) {
    auto n = req.Body->Read(buf.data(), buf.size());
    if (!n) return Unexpected(n.error());
    if (*n == 0) break;
  }
  req.Body = httpclient::StringBody("");
  req.ContentLength = 0;
  req.GetBody = nullptr;
  return {};
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool In(std::string_view v, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string QueryFirst(const RequestContext& ctx, std::string_view key) {
  return FirstValue(ParseForm(ctx.RawQuery()).Values, key);
}

bool DeclaredZero(const httpclient::Request& req) { return !req.Body || req.ContentLength == 0; }

// The JSON value of an envelope member as text; null leaves it empty.
Result<void> TextMember(const nlohmann::json& j, const char* key, std::string& out, const char* where) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Err("json: cannot unmarshal %s into field %s of type string", it->type_name(), where);
  out = it->get<std::string>();
  return {};
}

}  // namespace

Error newError(std::string text, ErrorCode code) { return Error::WithPayload(std::move(text), RuleErrorCode{code}); }

ErrorCode Code(const Error& err) {
  if (auto* c = err.As<RuleErrorCode>()) return c->code;
  return ErrorCode::None;
}

RequestContext::RequestContext(httpclient::Request& req) : req_(&req) {
  if (auto u = http::ParseURL(req.URL)) {
    path_ = u->Path;
    rawQuery_ = u->RawQuery;
  }
}

std::optional<Error> RequestContext::ReadRequestBody() {
  auto b = readRequestBody(*req_, kBodyLimit);
  if (!b) {
    SetRequestBody({});
    return b.error();
  }
  SetRequestBody(std::move(*b));
  return std::nullopt;
}

bool HasBody(const httpclient::Request& req) { return req.Body && req.ContentLength != 0; }

bool IsMultipart(const httpclient::Request& req) {
  return req.Header.Get("Content-Type").find("multipart/form-data") != std::string_view::npos;
}

Result<std::string> readRequestBody(httpclient::Request& req, int64_t limit) {
  std::optional<Error> why;
  int64_t declared = DeclaredLength(req, &why);
  bool known = declared >= 0;
  if (!known) {
    deviceaccess::Warnf("Unable to get content length: %v", *why);
    declared = 0;
  }
  if (declared > limit) {
    if (auto d = Drain(req); !d) return Unexpected(newError(Sprintf("failed to discard body: %v", d.error()), ErrorCode::BodyUnreadable));
    return Unexpected(newError(Sprintf("too large body, content length %d > %d", declared, limit), ErrorCode::BodyTooLarge));
  }
  if (!req.Body) return Unexpected(newError("body is nil", ErrorCode::BodyUnreadable));
  // One byte past the limit tells a body of unknown length that is too long
  // from one that just fits.
  std::string data;
  size_t want = static_cast<size_t>(limit) + (known ? 0 : 1);
  std::string buf(32 * 1024, '\0');
  while (data.size() < want) {
    auto n = req.Body->Read(buf.data(), std::min(buf.size(), want - data.size()));
    if (!n) return Unexpected(newError(Sprintf("failed to read body: %v", n.error()), ErrorCode::BodyUnreadable));
    if (*n == 0) break;
    data.append(buf.data(), *n);
  }
  if (!known && static_cast<int64_t>(data.size()) > limit)
    return Unexpected(newError(Sprintf("too large body, no content length, more than %d bytes", limit), ErrorCode::BodyTooLarge));
  req.SetBody(data);
  if (known && static_cast<int64_t>(data.size()) < declared)
    return Unexpected(newError(Sprintf("too large body, length %d, read %d", declared, data.size()), ErrorCode::BodyTooLarge));
  return data;
}

Result<std::string> getRawBody(RequestContext& ctx, int64_t limit) {
  if (!ctx.Req().Body) return Unexpected(newError("request or body is nil", ErrorCode::BodyUnreadable));
  auto b = readRequestBody(ctx.Req(), limit);
  if (!b) return Unexpected(b.error());
  ctx.SetRequestBody(*b);
  return b;
}

Result<FormValues> GetQueryBodyWithoutDuplicate(RequestContext& ctx, int64_t limit) {
  auto raw = getRawBody(ctx, limit);
  if (!raw) return Unexpected(raw.error());
  FormValues out;
  for (const auto& piece : Split(*raw, "&")) {
    auto text = FormUnescape(piece);
    if (!text) return Unexpected(newError(Sprintf("failed to unescape query body: %v", text.error()), ErrorCode::BodyUnparsable));
    size_t eq = text->find('=');
    if (eq == std::string::npos) return Unexpected(newError("split returned empty array on query body", ErrorCode::BodyUnparsable));
    std::string key = text->substr(0, eq), value = text->substr(eq + 1);
    if (out.contains(key))
      return Unexpected(newError(Sprintf("double parameter is not supported in query body(found %v more than once)", key),
                                 ErrorCode::BodyUnparsable));
    if (value.empty()) return Unexpected(newError(Sprintf("missing argument to %s in query body", key), ErrorCode::BodyUnparsable));
    out[key].push_back(std::move(value));
  }
  return out;
}

Result<JSONAPI> DecodeJSONAPI(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Err("%s", std::string(e.what()));
  }
  JSONAPI a;
  if (j.is_null()) return a;
  if (!j.is_object()) return Err("json: cannot unmarshal %s into value of type JSONAPI", j.type_name());
  if (auto r = TextMember(j, "apiVersion", a.apiVersion, "JSONAPI.apiVersion"); !r) return Unexpected(r.error());
  if (auto r = TextMember(j, "method", a.method, "JSONAPI.method"); !r) return Unexpected(r.error());
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Err("json: cannot unmarshal %s into field JSONAPI.data of type map[string]interface {}", it->type_name());
    a.data = *it;
  }
  if (auto it = j.find("params"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Err("json: cannot unmarshal %s into field JSONAPI.params of type Params", it->type_name());
    if (auto r = TextMember(*it, "id", a.params.id, "JSONAPI.params.id"); !r) return Unexpected(r.error());
    if (auto g = it->find("generation"); g != it->end() && !g->is_null()) {
      if (!g->is_number_integer()) return Err("json: cannot unmarshal %s into field JSONAPI.params.generation of type int", g->type_name());
      a.params.generation = g->get<int64_t>();
    }
  }
  return a;
}

std::string bodySummary(std::string_view body) {
  if (body.size() <= 100) return std::string(body);
  return std::string(body.substr(0, 50)) + " <snip> " + std::string(body.substr(body.size() - 50));
}

Result<JSONAPI> GetJSONBody(RequestContext& ctx, int64_t limit) {
  auto b = readRequestBody(ctx.Req(), limit);
  if (!b) return Unexpected(b.error());
  ctx.SetRequestBody(*b);
  auto a = DecodeJSONAPI(*b);
  if (!a) {
    // The body may carry a password: masked before it is cut.
    deviceaccess::Errorf("Unmarshal error of %s,  body: %s, err: %v", ctx.Path(), bodySummary(RedactBody(*b)), a.error());
    return Unexpected(newError(Sprintf("unmarshal error: %v", a.error()), ErrorCode::BodyUnparsable));
  }
  return a;
}

std::optional<Error> findDuplicate(std::string_view rawQuery) {
  auto p = ParseForm(rawQuery);
  if (p.Err) return newError(Sprintf("failed to parse query: %v", *p.Err), ErrorCode::QueryUnparsable);
  for (const auto& [k, v] : p.Values)
    if (v.size() >= 2) return newError(Sprintf("failed to parse query, duplicate key found: %q", k), ErrorCode::QueryUnparsable);
  return std::nullopt;
}

const std::vector<std::string> kProtectedUVROs = {"VexoKel", "VexoCellbox", "webrtc", "mediapush", "deviceDiagnostics", "uvroupgrader"};
const std::vector<std::string> kSystemAccounts = {"VexoDeviceMgmt", "efhugam44jhym8", "stsuser", "webrtcuvrouser"};
const std::vector<std::string> kSystemAccountsAndRoot = {"VexoDeviceMgmt", "efhugam44jhym8", "stsuser", "webrtcuvrouser", "root"};
const std::vector<std::string> kManagedAccountPrefixes = {"AM", "DM", "LV"};

bool IsProtectedUVRO(std::string_view name) {
  if (name.empty()) return false;
  return std::any_of(kProtectedUVROs.begin(), kProtectedUVROs.end(),
                     [&](const std::string& f) { return name.find(f) != std::string_view::npos; });
}

bool checkSubStrings(std::string_view text, const std::vector<std::string>& needles) {
  std::string t = ToLower(text);
  return std::all_of(needles.begin(), needles.end(), [&](const std::string& n) { return t.find(ToLower(n)) != std::string::npos; });
}

bool HasManagedPrefix(std::string_view user) {
  return std::any_of(kManagedAccountPrefixes.begin(), kManagedAccountPrefixes.end(),
                     [&](const std::string& p) { return user.starts_with(p); });
}

CheckResult matchAll(RequestContext&) { return {true, std::nullopt}; }

CheckResult discardBodyAndBlock(RequestContext& ctx) {
  // The whole upload is read, so that the uploader gets to see the refusal.
  if (auto d = Drain(ctx.Req()); !d)
    return {true, newError(Sprintf("failed to discard body: %v", d.error()), ErrorCode::BodyUnreadable)};
  return {true, std::nullopt};
}

CheckResult allowOnlyParamListRoot(RequestContext& ctx) { return {ctx.RawQuery() == "action=list&group=root", std::nullopt}; }

CheckResult captureModeAllowFunc(RequestContext& ctx) {
  if (DeclaredZero(ctx.Req())) return {false, std::nullopt};
  auto j = GetJSONBody(ctx, kBodyLimit);
  if (!j) return {false, j.error()};
  return {j->method == "getCaptureModes", std::nullopt};
}

CheckResult blockSystemUsers(RequestContext& ctx) {
  const std::string& m = ctx.Req().Method;
  if (m == "GET") {
    if (auto d = findDuplicate(ctx.RawQuery())) return {true, *d};
    return {QueryFirst(ctx, "action") != "get", std::nullopt};
  }
  if (m == "POST") {
    auto form = GetQueryBodyWithoutDuplicate(ctx, kBodyLimit);
    if (!form) return {true, form.error()};
    return {In(FirstValue(*form, "user"), kSystemAccounts), std::nullopt};
  }
  return {true, std::nullopt};
}

CheckResult allowNonSystemUsers(RequestContext& ctx) {
  auto r = blockSystemUsers(ctx);
  return {!r.match, std::move(r.err)};
}

CheckResult blockUserAPIAction(RequestContext& ctx) {
  const std::string& m = ctx.Req().Method;
  if (m == "GET") return blockSystemUsers(ctx);
  if (m != "POST") return {true, std::nullopt};
  auto form = GetQueryBodyWithoutDuplicate(ctx, kBodyLimit);
  if (!form) return {true, form.error()};
  std::string action = FirstValue(*form, "action");
  std::string user = FirstValue(*form, "user");
  if (action == "get") return {false, std::nullopt};
  if (action == "add") {
    if (FirstValue(*form, "sgrp").find("admin") == std::string::npos || !HasManagedPrefix(user)) return {true, std::nullopt};
    // The device gets exactly what was judged: one value per key, in the
    // canonical encoding.
    std::string body = FormEncode(*form);
    ctx.Req().SetBody(body);
    ctx.Req().Header.Set("Content-Length", std::to_string(body.size()));
    ctx.SetRequestBody(std::move(body));
    return {false, std::nullopt};
  }
  if (action == "remove") return {!HasManagedPrefix(user), std::nullopt};
  return {true, std::nullopt};
}

CheckResult blockFirmwareManagement(RequestContext& ctx) {
  if (DeclaredZero(ctx.Req())) return {true, std::nullopt};
  if (IsMultipart(ctx.Req())) return discardBodyAndBlock(ctx);
  auto j = GetJSONBody(ctx, kBodyLimit);
  if (!j) return {true, j.error()};
  return {!OneOf(j->method, {"status", "reboot", "factoryDefault"}), std::nullopt};
}

CheckResult blockApplicationConfig(RequestContext& ctx) { return {QueryFirst(ctx, "action") != "get", std::nullopt}; }

CheckResult blockPackageManager(RequestContext& ctx) {
  if (DeclaredZero(ctx.Req())) return {true, std::nullopt};
  if (IsMultipart(ctx.Req())) return discardBodyAndBlock(ctx);
  auto j = GetJSONBody(ctx, kBodyLimit);
  if (!j) return {true, j.error()};
  return {!OneOf(j->method, {"getInfo", "getSupportedVersions", "getSupportedFormats", "removeLicenseKey"}), std::nullopt};
}

CheckResult blockManagedUVROPackagemanager(RequestContext& ctx) {
  if (DeclaredZero(ctx.Req())) return {true, std::nullopt};
  if (IsMultipart(ctx.Req())) return {false, std::nullopt};  // package uploads are allowed
  auto j = GetJSONBody(ctx, kBodyLimit);
  if (!j) return {true, j.error()};
  return {IsProtectedUVRO(j->params.id), std::nullopt};
}

CheckResult blockParamResetRoot(RequestContext& ctx) {
  std::string text;
  if (ctx.Req().Method == "POST") {
    if (!HasBody(ctx.Req())) return {false, std::nullopt};
    auto b = readRequestBody(ctx.Req(), kBodyLimit);
    if (!b) return {true, b.error()};
    ctx.SetRequestBody(*b);
    text = *b;
  } else {
    text = ctx.RawQuery();
  }
  auto decide = [](const std::string& lower) {
    if (lower.find("rootpwdset=no") != std::string::npos) return true;
    return checkSubStrings(lower, {"temp_param", "rootpwdset", "temp_value"});
  };
  std::string lower = ToLower(text);
  if (lower.find("rootpwdset=no") != std::string::npos) return {true, std::nullopt};
  if (lower.find('%') == std::string::npos) return {decide(lower), std::nullopt};
  auto un = FormUnescape(lower);
  if (!un) return {true, newError(Sprintf("failed to unescape query body: %v", un.error()), ErrorCode::BodyUnparsable)};
  return {decide(ToLower(*un)), std::nullopt};
}

CheckResult blockONVIFUpgradeFirmware(RequestContext& ctx) {
  if (!HasBody(ctx.Req())) return {false, std::nullopt};
  if (auto e = ctx.ReadRequestBody()) return {true, *e};
  const std::string& b = ctx.Body();
  // Both firmware upgrade operations of the device service.
  return {b.find("StartFirmwareUpgrade") != std::string::npos || b.find("UpgradeSystemFirmware") != std::string::npos,
          std::nullopt};
}

CheckResult blockManagedUVROControl(RequestContext& ctx) {
  if (IsProtectedUVRO(QueryFirst(ctx, "package"))) return {true, std::nullopt};
  // A form body may name the package too.
  if (!HasBody(ctx.Req()) || IsMultipart(ctx.Req())) return {false, std::nullopt};
  auto raw = getRawBody(ctx, kBodyLimit);
  if (!raw) return {true, raw.error()};
  return {IsProtectedUVRO(FirstValue(ParseForm(*raw).Values, "package")), std::nullopt};
}

}  // namespace nw::deviceaccess
