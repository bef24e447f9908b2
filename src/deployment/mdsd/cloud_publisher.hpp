#pragma once
// The cloud's mutual-TLS publisher seen through this component's view: the
// request fields carried over as they are. Only what includes this header
// needs the cloud component.

#include "cloudlink/cloud/publisher.hpp"
#include "deployment/mdsd/handler.hpp"

namespace nw::mdsd {

class CloudPublisher final : public MTLSPublisher {
 public:
  explicit CloudPublisher(cloud::MTLSPublisher publisher) : publisher_(std::move(publisher)) {}
  bool IsMTLSPublisherSet() const override { return publisher_.IsMTLSPublisherSet(); }
  Result<httpclient::Response> PublishCachedJWTAndReturnBody(const PublishRequest& r) const override {
    return publisher_.PublishCachedJWTAndReturnBody({.Data = r.Data,
                                                     .Digest = r.Digest,
                                                     .URL = r.URL,
                                                     .HTTPRequestMethod = r.Method,
                                                     .ContentType = r.ContentType,
                                                     .ContentEncoding = r.Gzip});
  }

 private:
  cloud::MTLSPublisher publisher_;
};

}  // namespace nw::mdsd
