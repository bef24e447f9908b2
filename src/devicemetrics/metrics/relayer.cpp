#include "devicemetrics/metrics/relayer.hpp"

namespace nw::metrics {

APIGWMessageRelayer::APIGWMessageRelayer(const Context& ctx, std::string organizationID, std::string siteID,
                                         std::shared_ptr<QYXDataSender> client, int64_t maxChunkSize,
                                         Nanos flushPeriod, std::shared_ptr<Logger> logger, ChunkerOptions options)
    : ctx_(ctx),
      organizationID_(std::move(organizationID)),
      siteID_(std::move(siteID)),
      client_(std::move(client)),
      logger_(std::move(logger)),
      chunker_(maxChunkSize, [this](const Context& c, std::vector<bufferedData> list) { send(c, list); }, flushPeriod,
               std::move(options)) {}

void APIGWMessageRelayer::send(const Context& flushCtx, const std::vector<bufferedData>& list) {
  std::vector<QyxDataDevice> devices;
  devices.reserve(list.size());
  for (const auto& b : list) devices.push_back({b.serial_number, b.data});
  // Uploads go on the relayer's context; once that has ended (the service
  // stops), the final flush's own bounded one carries what is left.
  auto r = client_->SendQYXData(ctx_.Done() ? flushCtx : ctx_, organizationID_, siteID_, devices);
  if (!r && logger_)
    logger_->Errorf("failed to send QYX data from %d collections: %v", static_cast<int>(list.size()), r.error());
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
