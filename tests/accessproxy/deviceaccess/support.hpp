#pragma once
// Requests and answers for the device-access tests.

#include <string>

#include "accessproxy/deviceaccess/checks.hpp"
#include "httpclient/http.hpp"

namespace nw::deviceaccess::testing {

// A request to the device API as the proxy forwards it: "Content-Length"
// set when the body is given, none when `body` is absent.
inline httpclient::Request MakeRequest(std::string method, std::string target, std::optional<std::string> body = {},
                                       std::string contentType = "") {
  httpclient::Request r;
  r.Method = std::move(method);
  r.URL = "http://127.0.0.12" + target;
  if (body) {
    r.Header.Set("Content-Length", std::to_string(body->size()));
    r.SetBody(*body);
  }
  if (!contentType.empty()) r.Header.Set("Content-Type", contentType);
  return r;
}

// What the request would deliver now.
inline std::string Remaining(httpclient::Request& r) {
  if (!r.Body) return "<none>";
  std::string out, buf(4096, '\0');
  for (;;) {
    auto n = r.Body->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

inline std::string ReadBody(httpclient::Response& r) {
  if (!r.Body) return "<none>";
  auto t = r.Body->ReadAll();
  return t ? *t : "<error>";
}

}  // namespace nw::deviceaccess::testing
