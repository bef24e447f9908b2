#pragma once
// Helpers for unit tests of handlers and middleware: a response writer that
// records, and requests made in memory.
//
//   auto r = http::NewTestRequest("POST", "/onboard", R"({"action":"status"})");
//   http::ResponseRecorder w;
//   handler(w, *r);
//   EXPECT_EQ(w.Code(), 200);

#include <memory>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace nw::http {

class ResponseRecorder : public ResponseWriter {
 public:
  nw::http::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  Result<void> Write(std::string_view data) override;
  Result<void> Flush() override;
  int StatusCode() const override { return status_; }

  // The status as a client sees it: 200 when the handler never chose one.
  int Code() const { return status_ ? status_ : 200; }
  const std::string& Body() const { return body_; }
  // The fields at the time the status was chosen (or now, before that).
  const nw::http::Header& ResultHeader() const { return status_ ? sent_header_ : header_; }
  int Flushes() const { return flushes_; }

 private:
  nw::http::Header header_, sent_header_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

// A request as the server would hand it over: the target parsed, "Host"
// set to "example.com", RemoteAddr "192.0.2.1:1234", the body in memory
// (ContentLength its size) and the given context (Background when none).
std::unique_ptr<Request> NewTestRequest(std::string_view method, std::string_view target, std::string body = "",
                                        std::optional<Context> ctx = std::nullopt);

}  // namespace nw::http
