#pragma once
// The task-manager transport: what the cloud task client sends its
// Protocol Buffers requests through. It frames each request with the
// correlation ID, the site identification headers, the protobuf media type
// and the cached site token, and sends it over the publisher's shared
// cloud client (never the mutual-TLS one).
//
//   cloud::Client tasks(publisher->TLSPublisher(), publisher->ServiceURL(cloudenv::service::TaskManager));
//   auto req = tasks.NewProtoRequest(ctx, uuid, "POST", "/waiting-tasks", message.SerializeAsString());
//   auto resp = tasks.Do(std::move(*req));

#include <memory>
#include <string>
#include <string_view>

#include "cloudlink/cloud/publisher.hpp"
#include "httpclient/http.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::cloud {

inline constexpr const char* kCorrelationIDHeader = "X-Vexo-Correlation-Id";
inline constexpr const char* kProtobufMediaType = "application/x-protobuf";

// The small interface the task client holds.
class TaskTransport {
 public:
  virtual ~TaskTransport() = default;
  virtual Result<httpclient::Request> NewProtoRequest(const Context& ctx, std::string_view correlationID,
                                                      std::string_view method, std::string_view path,
                                                      std::string body) const = 0;
  virtual Result<httpclient::Response> Do(httpclient::Request request) const = 0;
};

class Client : public TaskTransport {
 public:
  // `url`: the task manager's base URL, scheme and host (no trailing
  // slash); "{env}" in it stands for the cloud environment.
  Client(const TLSPublisher& publisher, std::string url) : p_(publisher.publisher()), URL_(std::move(url)) {}

  // The request to URL followed by `path`; headers in this order: the
  // correlation ID (also when empty), the five site headers, Accept and
  // Content-Type (both the protobuf type, replacing any), the site token.
  Result<httpclient::Request> NewProtoRequest(const Context& ctx, std::string_view correlationID,
                                              std::string_view method, std::string_view path,
                                              std::string body) const override;
  // Over the shared cloud client; every status comes back.
  Result<httpclient::Response> Do(httpclient::Request request) const override;

  const std::string& URL() const { return URL_; }

 private:
  std::shared_ptr<Publisher> p_;
  std::string URL_;
};

// NewProtoRequest and Do on an absent client: "[NewProtoRequest] client is
// nil", "[Do] client is nil".
Result<httpclient::Request> NewProtoRequest(const Client* c, const Context& ctx, std::string_view correlationID,
                                            std::string_view method, std::string_view path, std::string body);
Result<httpclient::Response> Do(const Client* c, httpclient::Request request);

}  // namespace nw::cloud
