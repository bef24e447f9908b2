#pragma once
// The trace exporter's HTTP posts over the process's HTTP client layer.

#include <memory>

#include "httpclient/http.hpp"
#include "tracing/http_poster.hpp"

namespace nw::telemetry {

std::shared_ptr<tracing::HTTPPoster> NewClientPoster(httpclient::Client client);

}  // namespace nw::telemetry
