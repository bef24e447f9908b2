#include "deviceapi/quira/uvro.hpp"

#include <charconv>

#include <pugixml.hpp>

#include "deviceapi/quira/form.hpp"
#include "deviceapi/quira/jsonread.hpp"
#include "deviceapi/quira/multipart.hpp"
#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::quira::uvro {

namespace {

// The root "reply" element of a list answer, after the "result" check.
struct ReplyDoc {
  pugi::xml_document doc;
  pugi::xml_node reply;
  std::string result;
};

Result<void> LoadReply(std::string_view xml, ReplyDoc& out) {
  auto parsed = out.doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return Err("XML syntax error at offset %d: %s", static_cast<int64_t>(parsed.offset), parsed.description());
  pugi::xml_node root = out.doc.document_element();
  if (!root) return Err("EOF");
  if (std::string_view(root.name()) != "reply") return Err("expected element type <reply> but have <%s>", root.name());
  out.reply = root;
  out.result = root.attribute("result").value();
  return {};
}

bool ResultOK(const std::string& result) { return ToUpper(result).find("OK") != std::string::npos; }

// An integer attribute: blanks around it are ignored, an empty one is 0.
Result<int64_t> ParseInt(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty()) return int64_t{0};
  if (auto v = ParseDecimal(s)) return *v;
  return Err("strconv.ParseInt: parsing %q: invalid syntax", s);
}

}  // namespace

Result<std::vector<DetailedApplication>> ParseDetailedReply(std::string_view xml, const Device& device) {
  ReplyDoc r;
  if (auto ok = LoadReply(xml, r); !ok)
    return Err("could not parse detailed list data of installed uvros result from %s, %v", device, ok.error());
  std::vector<DetailedApplication> apps;
  for (pugi::xml_node n : r.reply.children("application")) {
    DetailedApplication a;
    a.Name = n.attribute("Name").value();
    a.NiceName = n.attribute("NiceName").value();
    a.Vendor = n.attribute("Vendor").value();
    a.Version = n.attribute("Version").value();
    auto id = ParseInt(n.attribute("ApplicationID").value());
    if (!id) return Err("could not parse detailed list data of installed uvros result from %s, %v", device, id.error());
    a.ApplicationID = *id;
    a.License = n.attribute("License").value();
    a.Status = n.attribute("Status").value();
    a.ConfigurationPage = n.attribute("ConfigurationPage").value();
    a.VendorHomePage = n.attribute("VendorHomePage").value();
    apps.push_back(std::move(a));
  }
  if (!ResultOK(r.result)) return Err("could not detailed list of installed uvros result from %s", device);
  return apps;
}

Result<std::vector<Application>> ParseReply(std::string_view xml, const Device& device) {
  ReplyDoc r;
  if (auto ok = LoadReply(xml, r); !ok)
    return Err("could not parse list data of installed uvros result from %s, %v", device, ok.error());
  if (!ResultOK(r.result)) return Err("could not parse result %s", xml);
  std::vector<Application> apps;
  for (pugi::xml_node n : r.reply.children("application")) apps.push_back(Application{n.attribute("name").value()});
  return apps;
}

Result<cgi::Answer> Handler::get(const Context& ctx, const Device& device, const std::string& path,
                                 std::chrono::nanoseconds timeout) const {
  httpclient::Request req;
  req.URL = device.URL + path;
  req.Ctx = ctx;
  if (auto ok = ParseURL(req.URL); !ok) return Unexpected(ok.error());
  return CgiClient->Send(std::move(req), timeout, device);
}

Result<std::vector<DetailedApplication>> Handler::ListDetails(const Context& ctx, const Device& device) const {
  auto answer = get(ctx, device, "vexo-cgi/applications/list.cgi", kListTimeout);
  if (!answer) return Unexpected(answer.error());
  if (answer->StatusCode != 200)
    return Unexpected(NewError(device.URL, answer->StatusCode, "failed to get detailed list of installed uvros"));
  return ParseDetailedReply(answer->Body, device);
}

Result<std::vector<Application>> Handler::List(const Context& ctx, const Device& device) const {
  auto answer = get(ctx, device, "vexo-cgi/vaconfig.cgi?action=list", kListTimeout);
  if (!answer) return Unexpected(answer.error());
  if (answer->StatusCode != 200)
    return Err("invalid status code %d received in list applications call from %s", answer->StatusCode, device);
  return ParseReply(answer->Body, device);
}

Result<void> Handler::doCmd(const Context& ctx, const Device& device, std::string_view verb,
                            const std::string& package) const {
  std::string query = "?action=" + std::string(verb) + "&package=" + FormEscape(package);
  auto answer = get(ctx, device, "vexo-cgi/applications/control.cgi" + query, kCommandTimeout);
  if (!answer) return Unexpected(answer.error());
  if (answer->StatusCode != 200) {
    return Unexpected(
        NewError(device.URL, answer->StatusCode, Sprintf("failed to %s application %q in %s", query, package, device)));
  }
  // The device reports a refused command ("Error: 6") in a 200 answer.
  if (cgi::HasErrorLine(answer->Body)) {
    return Unexpected(NewError(device.URL, answer->StatusCode,
                               Sprintf("failed to %s application %q in %s, %s", query, package, device,
                                       TrimSpace(answer->Body))));
  }
  return {};
}

Result<void> Handler::Start(const Context& ctx, const Device& device, const std::string& package) const {
  return doCmd(ctx, device, "start", package);
}
Result<void> Handler::Stop(const Context& ctx, const Device& device, const std::string& package) const {
  return doCmd(ctx, device, "stop", package);
}
Result<void> Handler::Restart(const Context& ctx, const Device& device, const std::string& package) const {
  return doCmd(ctx, device, "restart", package);
}
Result<void> Handler::Remove(const Context& ctx, const Device& device, const std::string& package) const {
  return doCmd(ctx, device, "remove", package);
}

std::vector<PackageManagerGetInfoItem> PackageManagerGetInfoData::Generation3Apps() const {
  std::vector<PackageManagerGetInfoItem> out;
  for (const auto& i : Items)
    if (i.Generation == 3) out.push_back(i);
  return out;
}

Result<packageManagerGetInfoResp> ParsePackageManagerGetInfo(std::string_view text) {
  auto answer = jsonread::ParseAnswer(text);
  if (!answer) return Unexpected(answer.error());
  using namespace jsonread;
  packageManagerGetInfoResp resp{answer->APIVersion, answer->Context, answer->Method, {}, answer->Error};
  const nlohmann::json* d = answer->Data ? &*answer->Data : nullptr;
  const auto* items = d ? Member(*d, "items") : nullptr;
  if (items && !items->is_array()) return Err("json: cannot unmarshal %s into field \"items\"", items->type_name());
  if (!items) return resp;
  for (const auto& it : *items) {
    if (!it.is_object() && !it.is_null()) return Err("json: cannot unmarshal %s into an item", it.type_name());
    PackageManagerGetInfoItem item;
    int64_t generation = 0;
    std::vector<Result<void>> reads{
        Int(it, "generation", generation, 0, 255),
        String(it, "id", item.ID),
        String(it, "versionName", item.VersionName),
        Int(it, "versionCode", item.VersionCode),
        String(it, "licenseName", item.LicenseName),
        String(it, "signedStatus", item.SignedStatus),
        String(it, "state", item.State),
        String(it, "mainPage", item.MainPage),
        String(it, "name", item.Name),
        String(it, "maintainerName", item.MaintainerName),
    };
    if (const auto* l = Member(it, "copyProtectionLicense")) {
      if (!l->is_object())
        return Err("json: cannot unmarshal %s into field \"copyProtectionLicense\"", l->type_name());
      CopyProtectionLicense lic;
      reads.push_back(String(*l, "description", lic.Description));
      reads.push_back(String(*l, "expires", lic.Expires));
      reads.push_back(String(*l, "state", lic.State));
      item.CopyProtectionLicense = lic;
    }
    for (auto& r : reads)
      if (!r) return Unexpected(r.error());
    item.Generation = static_cast<uint8_t>(generation);
    resp.Data.Items.push_back(std::move(item));
  }
  return resp;
}

Result<PackageManagerGetInfoData> Handler::PackageManagerGetInfo(const Device& device) const {
  auto body = CgiClient->PostTextRequest(Context::Background(), kListTimeout, device, "vexo-cgi/packagemanager.cgi",
                                         R"({"apiVersion":"1.0","method":"getInfo"})");
  if (!body) return Err("failed to do request: %w", body.error());
  auto resp = ParsePackageManagerGetInfo(*body);
  if (!resp) return Err("failed to unmarshal response: %w", resp.error());
  if (resp->Error) return Err("cgi returned an error with code %d and message %q", resp->Error->Code, resp->Error->Message);
  return std::move(resp->Data);
}

Result<void> parseDeployUvroErr(std::string_view answer, const Device& device) {
  if (answer.find("Error") == std::string_view::npos) return {};
  std::string message = "Unable to parse error value from response";
  auto parts = Split(answer, ":");
  if (parts.size() >= 2) {
    std::string_view number = parts[1];
    if (number.starts_with(' ')) number.remove_prefix(1);
    if (auto n = ParseDecimal(number)) {
      switch (*n) {
        case 1: message = "No valid package"; break;
        case 2: message = "Verification failed"; break;
        case 3: message = "Package too large or disk is full"; break;
        case 5: message = "Package not compatible"; break;
        default: message = "Unspecified error"; break;
      }
    }
  }
  return Unexpected(NewError(device.URL, 200, std::move(message)));
}

Result<void> Handler::SendUvroToDevice(const Device& device, std::shared_ptr<httpclient::BodyReader> stream, int64_t size,
                                       const std::string& fileName) const {
  nw::log::Debugf("SendUvroToDevice[%q] size:%v", device, size);
  auto body = std::make_shared<MultipartBody>(RandomBoundary());
  body->AddStreamPart({{"Content-Disposition", "form-data; name=\"file\"; filename=\"" + QuoteHeaderParam(fileName) + "\""},
                       {"Content-Type", "application/octet-stream"}},
                      std::move(stream), size, MultipartBody::StreamSize::AtLeast);
  body->Close();
  std::string url = device.URL + "vexo-cgi/applications/upload.cgi";
  nw::log::Debugf("SendUvro[%s] Request:%v", device, url);
  if (auto ok = ParseURL(url); !ok) return Err("sendUvroToDevice[%s] POST Error: %w", device, ok.error());
  httpclient::Request req;
  req.Method = "POST";
  req.URL = url;
  req.Body = body;
  req.ContentLength = -1;
  req.Header.Set("Content-Type", body->ContentType());
  auto answer = CgiClient->Send(std::move(req), kUploadTimeout, device);
  if (auto failure = body->Failure()) {
    nw::log::Warnf("SendUvro[%s] failed to copy the package into the request: %v", device, *failure);
    return Err("sendUvroToDevice[%s] POST Error: %w", device, *failure);
  }
  if (!answer) return Err("sendUvroToDevice[%s] POST Error: %w", device, answer.error());
  if (answer->StatusCode != 200) return Err("send Uvro status code: %v", answer->StatusCode);
  if (auto ok = parseDeployUvroErr(answer->Body, device); !ok)
    return Err("sendUvroToDevice[%s] Deploy error: %w", device, ok.error());
  return {};
}

}  // namespace nw::quira::uvro
