#include "devicemetrics/metrics/diagnostics.hpp"

#include <charconv>

#include "devicemetrics/metrics/body.hpp"
#include "http/url.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace nw::metrics {

namespace {

std::string Hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Line(const std::string& key, const std::string& value) { return key + "=\"" + value + "\""; }

std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

}  // namespace

std::string NewDocument(TimePoint time, std::string_view data, const std::vector<PluginOutput>& sections) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(time);
  std::string doc = FormatRFC3339(TimePoint(secs), true) + "\n";
  if (!data.empty()) {
    doc.append(data);
    if (data.back() != '\n') doc += "\n";
  }
  for (const auto& s : sections) {
    if (s.Content.empty()) continue;
    doc += "----- " + s.Title + " -----\n" + s.Content + "\n";
  }
  return doc;
}

std::string CollectionID(TimePoint now, std::string_view serial) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  return Sprintf("%x", static_cast<uint64_t>(micros)) + Hex(serial);
}

std::string UnitCollector::formatUvroURL(const WorkUnit& unit) const {
  std::string url = unit.GetAddress() + "/local/" + UvroName + "/getdata.cgi";
  std::string track = unit.FormatTrackForUvro();
  if (track.empty()) return url;
  url += "?track=" + http::QueryEscape(track);
  if (!NWAppName.empty()) url += "&env_NW_APPNAME=" + http::QueryEscape(NWAppName);
  if (!NWVersion.empty()) url += "&env_NW_VERSION=" + http::QueryEscape(NWVersion);
  return url;
}

Result<Collected> UnitCollector::Collect(const Context& ctx, const WorkUnit& unit) {
  auto resp = DeviceProxyClient->Perform(ctx, "GET", unit, "", formatUvroURL(unit), "");
  if (!resp) return Unexpected(resp.error());
  if (!resp->Body) return Err("Response from unit is nil");
  if (resp->StatusCode != 200) {
    (void)ReadCloser(resp->Body.get());
    return Err("Unexpected HTTP status from device: %s", resp->Status);
  }
  std::string text(resp->Header.Get("Content-Length"));
  int64_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    resp->Body->Close();
    return Err("strconv.ParseInt: parsing %q: %s", text,
               ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
  }
  if (length > kMaxDataPage) {
    resp->Body->Close();
    return Err("data page too large: %d bytes, %d maximum", length, kMaxDataPage);
  }
  return Collected{std::move(resp->Body), length};
}

Result<void> Processor::Process(const Context& ctx, const std::string& roundID, const WorkUnit& unit) {
  std::string collectionID = CollectionID(time_->Now(), unit.GetSerialNumber());
  TimePoint start = time_->Now();
  auto startSteady = time_->Steady();
  auto got = Device->Collect(ctx, unit);
  auto durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(time_->Steady() - startSteady).count();
  if (!got) {
    return Err("failed to collect metrics for device %s, agent ID %s: %w", unit.GetSerialNumber(), unit.GetAgentID(),
               got.error());
  }
  if (!got->Body) return {};
  // The page, read whole and bounded.
  std::string data;
  std::optional<Error> readErr;
  int64_t reported = 0;  // what the failure says was read
  char buf[64 * 1024];
  for (;;) {
    auto n = got->Body->Read(buf, sizeof buf);
    if (!n) {
      readErr = Errorf("could not read the data for size %w", n.error());
      break;
    }
    if (*n == 0) break;
    if (static_cast<int64_t>(data.size() + *n) > kMaxDataPage) {
      readErr = Errorf("data page too large: %d bytes, %d maximum", static_cast<int64_t>(data.size() + *n), kMaxDataPage);
      reported = static_cast<int64_t>(data.size());
      break;
    }
    data.append(buf, *n);
  }
  got->Body->Close();
  if (readErr) return Err("read %d bytes with err: %w", reported, *readErr);
  if (data.empty()) return Err("got zero size data from %s, body len = %d", unit.GetAddress(), int64_t{0});
  if (static_cast<int64_t>(data.size()) != got->Length)
    return Err("Incomplete data returned Contentlength: %d, datalength: %d", got->Length,
               static_cast<int64_t>(data.size()));

  std::vector<std::string> context;
  context.push_back(Line("SiteID", unit.GetSiteID()));
  if (!IntegrationName.empty()) context.push_back(Line("Env", IntegrationName));
  if (!unit.GetOrganizationID().empty()) context.push_back(Line("organization_id", unit.GetOrganizationID()));
  if (!unit.GetEndpoint().empty()) context.push_back(Line("endpoint", unit.GetEndpoint()));
  if (!unit.GetClientIDs().empty()) context.push_back(Line("client_ids", Join(unit.GetClientIDs(), ",")));
  if (!unit.GetDeviceProfileID().empty()) context.push_back(Line("device_profile_id", unit.GetDeviceProfileID()));
  context.push_back(Line("collection_id", collectionID));
  context.push_back(Line("collection_round_id", roundID));
  std::string stats = Line("DataFromDeviceSize", std::to_string(data.size())) + "\n" +
                      Line("CollectDuration", std::to_string(durationMs)) + "\n" +
                      (CollectionTool.empty() ? std::string("\n") : Line("qyx_collection_triggered_by", CollectionTool) + "\n");
  std::vector<PluginOutput> sections = {{"Context", Join(context, "\n")}, {"Qyx stats", stats}};
  auto [country, hasCountry] = unit.GetCountry();
  auto [state, hasState] = unit.GetUsState();
  if (hasCountry || hasState) {
    std::vector<std::string> geo = {"[GEOLOCATION]"};
    if (hasCountry) geo.push_back(Line("country", country));
    if (hasState) geo.push_back(Line("us_state", state));
    sections.push_back({"Device Configurations", Join(geo, "\n")});
  }
  MemoryReadWriteSeeker doc(NewDocument(start, data, sections));
  if (auto r = Relay->SendForProcessing(ctx, doc, unit); !r)
    return Err("failed to send result for processing from %s: %w", unit.GetAddress(), r.error());
  if (stats_) stats_->Increase();
  return {};
}

}  // namespace nw::metrics
