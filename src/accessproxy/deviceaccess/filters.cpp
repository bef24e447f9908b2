#include "accessproxy/deviceaccess/filters.hpp"

#include <algorithm>
#include <sstream>

#include <pugixml.hpp>

#include "accessproxy/deviceaccess/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::deviceaccess {
namespace {

// Device answers that a filter rewrites are small; a larger one is refused
// rather than held.
constexpr size_t kAnswerLimit = 16u << 20;

bool Success(const httpclient::Response& r) { return r.StatusCode >= 200 && r.StatusCode < 300; }

// The answer that replaces one a filter could not read, parse or rewrite.
httpclient::Response FailClosed(httpclient::Response& resp) {
  if (resp.Body) resp.Body->Close();
  httpclient::Response out = httpclient::MakeResponse(502, "");
  out.Header.Set("Content-Length", "0");
  return out;
}

// Reads the whole answer. An encoded answer (gzip, ...) cannot be filtered,
// so it counts as unreadable.
Result<std::string> ReadAnswer(httpclient::Response& resp) {
  std::string_view enc = resp.Header.Get("Content-Encoding");
  if (!enc.empty() && !EqualFold(TrimSpace(enc), "identity")) {
    resp.Body->Close();
    return Err("unsupported content encoding %q", std::string(enc));
  }
  auto text = resp.Body->ReadAll(kAnswerLimit);
  resp.Body->Close();
  return text;
}

// The answer again with the bytes read from the device.
void Restore(httpclient::Response& resp, std::string bytes) {
  resp.Body = std::move(httpclient::MakeResponse(0, std::move(bytes)).Body);
}

// The request's "action": the captured form body's, else the query's.
Result<std::string> Action(RequestContext& ctx, const char* parseError) {
  auto body = ParseForm(ctx.Body());
  // The body may carry a password ("action=add&pwd=..."): masked.
  if (body.Err)
    return Unexpected(newError(Sprintf(parseError, RedactBody(ctx.Body()), *body.Err), ErrorCode::BodyUnparsable));
  if (auto it = body.Values.find("action"); it != body.Values.end()) return FirstValue(body.Values, "action");
  return FirstValue(ParseForm(ctx.RawQuery()).Values, "action");
}

std::string FirstLineWith(std::string_view text, std::string_view needle) {
  for (const auto& line : Split(text, "\n"))
    if (line.find(needle) != std::string::npos) return line;
  return {};
}

std::string_view TrimChars(std::string_view s, std::string_view cut) {
  while (!s.empty() && cut.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && cut.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

void SetResponseBody(httpclient::Response& resp, std::string body) {
  resp.ContentLength = static_cast<int64_t>(body.size());
  resp.Header.Set("Content-Length", std::to_string(body.size()));
  resp.Body = std::move(httpclient::MakeResponse(0, std::move(body)).Body);
}

Result<std::pair<std::string, std::string>> removeServiceAccounts(std::string_view line,
                                                                   const std::vector<std::string>& hidden) {
  auto pieces = Split(line, "=");
  if (pieces.size() < 2) return Err("user line on unknown format: %s", std::string(line));
  std::string_view value = TrimChars(TrimChars(pieces[1], "\r"), "\"");
  std::vector<std::string> kept;
  for (const auto& name : Split(value, ","))
    if (std::find(hidden.begin(), hidden.end(), name) == hidden.end()) kept.push_back(name);
  return std::pair{pieces[0], Join(kept, ",")};
}

std::string hideAccounts(const std::vector<std::string>& hidden, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : Split(text, "\n")) {
    auto r = removeServiceAccounts(line, hidden);
    if (!r) {
      deviceaccess::Errorf("Failed to hide accounts: %v", r.error());
      continue;
    }
    out.push_back(r->first + "=\"" + r->second + "\"");
  }
  return Join(out, "\r\n");
}

FilterResult ModPwdgrpHideProtUsers(httpclient::Response resp, RequestContext& ctx) {
  if (!resp.Body) return {std::move(resp), std::nullopt};
  auto action = Action(ctx, "failed to parse query body %s: %v");
  if (!action) {
    // What the device did with a body that does not parse is unknown: its
    // answer may list the system accounts.
    if (Success(resp)) return {FailClosed(resp), action.error()};
    return {std::move(resp), action.error()};
  }
  if (*action != "get") return {std::move(resp), std::nullopt};
  auto text = ReadAnswer(resp);
  if (!text) {
    deviceaccess::Errorf("error reading response body on pwdgrp.cgi get call: %v", text.error());
    return {FailClosed(resp),
            newError(Sprintf("failed to read response body on pwdgrp.cgi get call: %v", text.error()), ErrorCode::ResponseUnreadable)};
  }
  std::string_view t = *text;
  if (t.ends_with('\n')) t.remove_suffix(1);
  resp.Header.Del("Transfer-Encoding");
  SetResponseBody(resp, hideAccounts(kSystemAccounts, t));
  return {std::move(resp), std::nullopt};
}

std::string ShowManagedUsers(std::string_view text) {
  std::string out;
  auto admins = removeServiceAccounts(FirstLineWith(text, "admin="), kSystemAccountsAndRoot);
  if (!admins) {
    deviceaccess::Errorf("Error removing service accounts from admins: %v", admins.error());
  } else {
    std::string buckets[3] = {"AMAccounts=\"", "DMAccounts=\"", "LVAccounts=\""};
    bool used[3] = {false, false, false};
    for (const auto& name : Split(admins->second, ",")) {
      size_t b = 1;  // names of no managed prefix are the device manager's
      for (size_t i = 0; i < kManagedAccountPrefixes.size(); ++i)
        if (name.starts_with(kManagedAccountPrefixes[i])) {
          b = i;
          break;
        }
      buckets[b] += name + ",";
      used[b] = true;
    }
    for (size_t i = 0; i < 3; ++i)
      if (used[i]) out += buckets[i].substr(0, buckets[i].size() - 1) + "\"\r\n";
  }
  struct Group {
    const char* key;
    const char* error;
  };
  for (const Group& g : {Group{"operator=", "Error removing service accounts from operators: %v"},
                         Group{"viewer=", "Error removing service accounts from viewers: %v"},
                         Group{"ptz=", "Error removing service accounts from ptz: %v"}}) {
    auto r = removeServiceAccounts(FirstLineWith(text, g.key), kSystemAccountsAndRoot);
    if (!r) {
      deviceaccess::Errorf(nw::log::RuntimeFmt(g.error), r.error());
      continue;
    }
    out += std::string(g.key) + "\"" + r->second + "\"\r\n";
  }
  return std::string(TrimSpace(out));
}

FilterResult ModPwdgrpShowManagedUsers(httpclient::Response resp, RequestContext& ctx) {
  auto action = Action(ctx, "failed to parse body %s: %v");
  if (!action) {
    if (resp.Body && Success(resp)) return {FailClosed(resp), action.error()};
    return {std::move(resp), action.error()};
  }
  if (*action != "get" || !resp.Body) return {std::move(resp), std::nullopt};
  auto text = ReadAnswer(resp);
  if (!text)
    return {FailClosed(resp),
            newError(Sprintf("failed to read response body on pwdgrp.cgi get call: %v", text.error()), ErrorCode::ResponseUnreadable)};
  resp.Header.Del("Transfer-Encoding");
  SetResponseBody(resp, ShowManagedUsers(*text));
  return {std::move(resp), std::nullopt};
}

Result<std::string> HideProtectedApps(std::string_view xml) {
  pugi::xml_document in;
  // No DTD, no external entities: only the predefined and numeric ones.
  auto parsed = in.load_buffer(xml.data(), xml.size(), pugi::parse_default);
  if (!parsed) return Err("XML syntax error at offset %d: %s", static_cast<int64_t>(parsed.offset), parsed.description());
  pugi::xml_node root = in.document_element();
  if (!root) return Err("EOF");
  static const char* kAttrs[] = {"ApplicationID", "NiceName",      "Vendor",          "Version",
                                 "Status",        "License",       "LicenseExpirationDate", "ConfigurationPage",
                                 "VendorHomePage", "ValidationResult", "LicenseName"};
  pugi::xml_document out;
  pugi::xml_node reply = out.append_child("reply");
  reply.append_attribute("result") = root.attribute("result").value();
  for (pugi::xml_node app = root.child("application"); app; app = app.next_sibling("application")) {
    std::string name = app.attribute("Name").value();
    if (IsProtectedUVRO(name)) continue;
    pugi::xml_node a = reply.append_child("application");
    a.append_attribute("Name") = name.c_str();
    for (const char* k : kAttrs)
      if (pugi::xml_attribute at = app.attribute(k)) a.append_attribute(k) = at.value();
    bool hasLabels = false;
    std::string label;
    for (pugi::xml_node ls = app.child("Labels"); ls; ls = ls.next_sibling("Labels")) {
      hasLabels = true;
      for (pugi::xml_node l = ls.child("Label"); l; l = l.next_sibling("Label")) label = l.text().get();
    }
    if (hasLabels) a.append_child("Labels").append_child("Label").text().set(label.c_str());
  }
  std::ostringstream os;
  out.save(os, " ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
  std::string text = os.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

FilterResult ModListHideProtUVROs(httpclient::Response resp, RequestContext&) {
  if (!resp.Body) return {std::move(resp), std::nullopt};
  auto text = ReadAnswer(resp);
  if (!text)
    return {FailClosed(resp),
            newError(Sprintf("failed to read response body application list: %v", text.error()), ErrorCode::ResponseUnreadable)};
  auto rewritten = HideProtectedApps(*text);
  if (!rewritten) {
    auto err = newError(Sprintf("failed to parse body %s: %v", bodySummary(*text), rewritten.error()), ErrorCode::BodyUnparsable);
    if (Success(resp)) return {FailClosed(resp), err};
    Restore(resp, std::move(*text));
    return {std::move(resp), err};
  }
  SetResponseBody(resp, std::move(*rewritten));
  return {std::move(resp), std::nullopt};
}

Result<std::string> HideProtectedPackages(std::string_view text, bool* rewritten) {
  *rewritten = false;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Err("%s", std::string(e.what()));
  }
  if (j.is_null()) return std::string(text);
  if (!j.is_object()) return Err("json: cannot unmarshal %s into value of type Response", j.type_name());
  auto str = [](const nlohmann::json& o, const char* k, bool* present = nullptr) -> Result<std::string> {
    auto it = o.find(k);
    if (present) *present = it != o.end() && !it->is_null();
    if (it == o.end() || it->is_null()) return std::string();
    if (!it->is_string()) return Err("json: cannot unmarshal %s into field .%s of type string", it->type_name(), k);
    return it->get<std::string>();
  };
  auto apiVersion = str(j, "apiVersion");
  auto method = str(j, "method");
  if (!apiVersion) return Unexpected(apiVersion.error());
  if (!method) return Unexpected(method.error());
  bool hasError = false;
  if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
    if (!e->is_object()) return Err("json: cannot unmarshal %s into field Response.error", e->type_name());
    if (auto c = e->find("code"); c != e->end() && !c->is_null() && !c->is_number_integer())
      return Err("json: cannot unmarshal %s into field .error.code of type int", c->type_name());
    if (auto m = str(*e, "message"); !m) return Unexpected(m.error());
    hasError = true;
  }
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  if (auto d = j.find("data"); d != j.end() && !d->is_null()) {
    if (!d->is_object()) return Err("json: cannot unmarshal %s into field Response.data", d->type_name());
    if (auto list = d->find("items"); list != d->end() && !list->is_null()) {
      if (!list->is_array()) return Err("json: cannot unmarshal %s into field .data.items", list->type_name());
      for (const auto& it : *list) {
        if (!it.is_object() && !it.is_null()) return Err("json: cannot unmarshal %s into field .data.items of type Item", it.type_name());
        nlohmann::json o = it.is_null() ? nlohmann::json::object() : it;
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        for (const char* k : {"id", "versionName", "licenseName", "signedStatus", "state"}) {
          auto v = str(o, k);
          if (!v) return Unexpected(v.error());
          item[k] = *v;
        }
        int64_t generation = 0;
        if (auto g = o.find("generation"); g != o.end() && !g->is_null()) {
          if (!g->is_number_integer()) return Err("json: cannot unmarshal %s into field Item.generation of type int", g->type_name());
          generation = g->get<int64_t>();
        }
        item["generation"] = generation;
        for (const char* k : {"name", "maintainerName"}) {
          auto v = str(o, k);
          if (!v) return Unexpected(v.error());
          if (!v->empty()) item[k] = *v;
        }
        if (auto c = o.find("copyProtectionLicense"); c != o.end() && !c->is_null()) {
          if (!c->is_object()) return Err("json: cannot unmarshal %s into field Item.copyProtectionLicense", c->type_name());
          auto s = str(*c, "state");
          if (!s) return Unexpected(s.error());
          item["copyProtectionLicense"] = nlohmann::ordered_json{{"state", *s}};
        }
        bool hasMain = false;
        auto mainPage = str(o, "mainPage", &hasMain);
        if (!mainPage) return Unexpected(mainPage.error());
        if (hasMain) item["mainPage"] = *mainPage;
        if (auto l = o.find("labels"); l != o.end() && !l->is_null()) {
          if (!l->is_array()) return Err("json: cannot unmarshal %s into field Item.labels", l->type_name());
          nlohmann::ordered_json labels = nlohmann::ordered_json::array();
          for (const auto& v : *l) {
            if (v.is_null()) {
              labels.push_back("");
              continue;
            }
            if (!v.is_string()) return Err("json: cannot unmarshal %s into field Item.labels of type string", v.type_name());
            labels.push_back(v.get<std::string>());
          }
          if (!labels.empty()) item["labels"] = std::move(labels);
        }
        if (IsProtectedUVRO(item["id"].get<std::string>())) continue;
        items.push_back(std::move(item));
      }
    }
  }
  if (hasError || *method != "getInfo") return std::string(text);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["apiVersion"] = *apiVersion;
  out["method"] = *method;
  out["data"] = nlohmann::ordered_json{{"items", std::move(items)}};
  *rewritten = true;
  return JSONText(out);
}

FilterResult ModPackageManagerHideProtUVROs(httpclient::Response resp, RequestContext& ctx) {
  if (!resp.Body) return {std::move(resp), std::nullopt};
  auto req = DecodeJSONAPI(ctx.Body());
  if (!req || req->method != "getInfo") return {std::move(resp), std::nullopt};
  auto text = ReadAnswer(resp);
  if (!text) {
    deviceaccess::Errorf("Failed to read response body of %s with error: %v", "/vexo-cgi/packagemanager.cgi", text.error());
    return {FailClosed(resp), newError(Sprintf("failed to read response body of package: %v", text.error()), ErrorCode::ResponseUnreadable)};
  }
  bool rewritten = false;
  auto out = HideProtectedPackages(*text, &rewritten);
  if (!out) {
    auto err = newError(Sprintf("failed to parse body %s: %v", bodySummary(*text), out.error()), ErrorCode::BodyUnparsable);
    if (Success(resp)) return {FailClosed(resp), err};
    Restore(resp, std::move(*text));
    return {std::move(resp), err};
  }
  if (!rewritten) {
    Restore(resp, std::move(*text));
    return {std::move(resp), std::nullopt};
  }
  SetResponseBody(resp, std::move(*out));
  return {std::move(resp), std::nullopt};
}

}  // namespace nw::deviceaccess
