#pragma once
// The cloud client of the metadata events: one operation that sends a
// request and returns the answer's head. The site's mutual-TLS publisher
// serves it in the running program; tests give a client of their own.

#include <memory>

#include "httpclient/http.hpp"

namespace nw::metadataevents {

class Doer {
 public:
  virtual ~Doer() = default;
  virtual Result<httpclient::Response> Do(httpclient::Request req) = 0;
};

using DoerPtr = std::shared_ptr<Doer>;

// A doer over an httpclient::Client (a client certificate in its transport).
DoerPtr ClientDoer(httpclient::Client client);

// Where the metadata event service lives and whom it serves.
struct Config {
  std::string BackendURL{};
  std::string OrgID{};
  std::string SiteID{};
};

}  // namespace nw::metadataevents
