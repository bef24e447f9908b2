#pragma once
// The batcher between the diagnostics collection and the gateway's
// device-metrics call: documents are queued per device and uploaded 20 at
// a time (fewer when they reach the options' MaxChunkBytes first), or what
// is queued 300 s after the previous hand-over, or at Close. A failed
// upload is logged and its documents dropped; one that fails once the
// relayer's context has ended (the service stops) is kept in the spool
// instead, and the spooled documents go out first at the next start and
// before each later upload.

#include <memory>
#include <string>
#include <vector>

#include "devicemetrics/metrics/apigw.hpp"
#include "devicemetrics/metrics/chunker.hpp"
#include "devicemetrics/metrics/logger.hpp"
#include "devicemetrics/metrics/spool.hpp"
#include "devicemetrics/metrics/workunit.hpp"
#include "httpclient/http.hpp"

namespace nw::metrics {

struct bufferedData {
  std::string serial_number;
  std::string data;
  size_t Bytes() const { return serial_number.size() + data.size(); }
};

class APIGWMessageRelayer {
 public:
  APIGWMessageRelayer(const Context& ctx, std::string organizationID, std::string siteID,
                      std::shared_ptr<QYXDataSender> client, int64_t maxChunkSize, Nanos flushPeriod,
                      std::shared_ptr<Logger> logger, ChunkerOptions options = {},
                      std::shared_ptr<Spool> spool = nullptr);
  Result<void> Start(const Context& ctx) { return chunker_.Start(ctx); }
  // Reads the document to its end (at most maxDocument bytes) and queues
  // it: "data read failure: %w", "chunker write failure: %w".
  Result<void> SendForProcessing(const Context& ctx, httpclient::BodyReader& reader, const WorkUnit& unit,
                                 size_t maxDocument = 80u << 20);
  // Uploads what is queued and waits; at the stop `ctx` is what is left of
  // the stop's budget, and what it cannot send goes to the spool.
  Result<void> Close(const Context& ctx) {
    chunker_.Close(ctx);
    return {};
  }
  // Sends the spooled documents, oldest first, until one fails.
  void SendSpooled(const Context& ctx);
  void Stop() { chunker_.Stop(); }

 private:
  void send(const Context& flushCtx, const std::vector<bufferedData>& list);
  void keep(const std::vector<QyxDataDevice>& devices);

  Context ctx_;
  std::string organizationID_, siteID_;
  std::shared_ptr<QYXDataSender> client_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<Spool> spool_;
  ContextChunker<bufferedData> chunker_;
};

}  // namespace nw::metrics
