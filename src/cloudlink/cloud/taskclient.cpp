#include "cloudlink/cloud/taskclient.hpp"

namespace nw::cloud {

Result<httpclient::Request> Client::NewProtoRequest(const Context& ctx, std::string_view correlationID,
                                                    std::string_view method, std::string_view path,
                                                    std::string body) const {
  PublishData d;
  d.URL = URL_ + std::string(path);
  d.HTTPRequestMethod = std::string(method);
  d.ContentType = kProtobufMediaType;
  d.Data = std::move(body);
  d.Ctx = ctx;
  // The publisher's framing gives the site headers and the token; the
  // correlation ID goes first and the media types replace what it set.
  auto framed = p_->Frame(d, false);
  if (!framed) return Unexpected(framed.error());
  httpclient::Request req = std::move(*framed);
  httpclient::Header h;
  h.Set(kCorrelationIDHeader, correlationID);
  p_->AddSiteHeaders(h);
  h.Set("Accept", kProtobufMediaType);
  h.Set("Content-Type", kProtobufMediaType);
  req.Header = std::move(h);
  if (!p_->Signer()) return Err("digital signature handler not set");
  if (auto s = p_->Signer()->SignUsingCachedJWTRequest(req); !s) return Unexpected(s.error());
  return req;
}

Result<httpclient::Response> Client::Do(httpclient::Request request) const {
  return p_->TLSHTTPClient().Do(std::move(request));
}

Result<httpclient::Request> NewProtoRequest(const Client* c, const Context& ctx, std::string_view correlationID,
                                            std::string_view method, std::string_view path, std::string body) {
  if (c == nullptr) return Err("[NewProtoRequest] client is nil");
  return c->NewProtoRequest(ctx, correlationID, method, path, std::move(body));
}

Result<httpclient::Response> Do(const Client* c, httpclient::Request request) {
  if (c == nullptr) return Err("[Do] client is nil");
  return c->Do(std::move(request));
}

}  // namespace nw::cloud
