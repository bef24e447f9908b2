#include "devicemetrics/metrics/relayer.hpp"

#include "util/strings.hpp"

namespace nw::metrics {

namespace {
constexpr const char* kDocumentsKind = "documents";
}

APIGWMessageRelayer::APIGWMessageRelayer(const Context& ctx, std::string organizationID, std::string siteID,
                                         std::shared_ptr<QYXDataSender> client, int64_t maxChunkSize,
                                         Nanos flushPeriod, std::shared_ptr<Logger> logger, ChunkerOptions options,
                                         std::shared_ptr<Spool> spool)
    : ctx_(ctx),
      organizationID_(std::move(organizationID)),
      siteID_(std::move(siteID)),
      client_(std::move(client)),
      logger_(std::move(logger)),
      spool_(std::move(spool)),
      chunker_(maxChunkSize, [this](const Context& c, std::vector<bufferedData> list) { send(c, list); }, flushPeriod,
               std::move(options)) {}

void APIGWMessageRelayer::send(const Context& flushCtx, const std::vector<bufferedData>& list) {
  std::vector<QyxDataDevice> devices;
  devices.reserve(list.size());
  for (const auto& b : list) devices.push_back({b.serial_number, b.data});
  const bool stopping = ctx_.Done();
  // What an earlier run could not send leaves before this chunk; not at the
  // stop, whose budget is for what this run holds.
  if (!stopping) SendSpooled(ctx_);
  // Uploads go on the relayer's context; once that has ended (the service
  // stops), the final flush's own bounded one carries what is left.
  auto r = client_->SendQYXData(stopping ? flushCtx : ctx_, organizationID_, siteID_, devices);
  if (r) return;
  if (logger_)
    logger_->Errorf("failed to send QYX data from %d collections: %v", static_cast<int>(list.size()), r.error());
  // Cut off by the stop (or failed during it): kept for the next start.
  if (ctx_.Done()) keep(devices);
}

void APIGWMessageRelayer::keep(const std::vector<QyxDataDevice>& devices) {
  if (!spool_) return;
  nlohmann::json payload{{"organization_id", organizationID_}, {"site_id", siteID_}, {"devices", nlohmann::json::array()}};
  for (const auto& d : devices)
    payload["devices"].push_back({{"serial_number", d.SerialNumber}, {"data", Base64Encode(d.Data)}});
  if (auto k = spool_->Put(kDocumentsKind, payload); !k && logger_)
    logger_->Errorf("failed to keep %d collections for the next start: %v", static_cast<int>(devices.size()), k.error());
}

void APIGWMessageRelayer::SendSpooled(const Context& ctx) {
  if (!spool_) return;
  spool_->Drain(kDocumentsKind, [&](const nlohmann::json& p) {
    // Documents of another site (a site provisioned anew in the same data
    // folder) are not this site's to send.
    if (!p.contains("organization_id") || !p.contains("site_id") || !p.contains("devices") ||
        !p["devices"].is_array() || p["organization_id"] != organizationID_ || p["site_id"] != siteID_)
      return Spool::Outcome::Malformed;
    std::vector<QyxDataDevice> devices;
    for (const auto& d : p["devices"]) {
      if (!d.is_object() || !d.contains("serial_number") || !d["serial_number"].is_string() || !d.contains("data") ||
          !d["data"].is_string())
        return Spool::Outcome::Malformed;
      auto data = Base64Decode(d["data"].get<std::string>());
      if (!data) return Spool::Outcome::Malformed;
      devices.push_back({d["serial_number"].get<std::string>(), std::move(*data)});
    }
    auto r = client_->SendQYXData(ctx, organizationID_, siteID_, devices);
    if (!r) {
      if (logger_)
        logger_->Errorf("failed to send QYX data from %d collections: %v", static_cast<int>(devices.size()), r.error());
      return Spool::Outcome::Failed;
    }
    return Spool::Outcome::Sent;
  });
}

Result<void> APIGWMessageRelayer::SendForProcessing(const Context& ctx, httpclient::BodyReader& reader,
                                                    const WorkUnit& unit, size_t maxDocument) {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n) return Err("data read failure: %w", n.error());
    if (*n == 0) break;
    if (data.size() + *n > maxDocument) return Err("data read failure: %w", Errorf("document larger than %d bytes", static_cast<int64_t>(maxDocument)));
    data.append(buf, *n);
  }
  bufferedData d{unit.GetSerialNumber(), std::move(data)};
  if (auto w = chunker_.Write(ctx, &d, 1); !w) return Err("chunker write failure: %w", w.error());
  return {};
}

}  // namespace nw::metrics
