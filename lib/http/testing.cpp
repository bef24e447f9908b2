/*
 * Runs handlers against memory instead of a socket. NewTestRequest builds a parsed request whose
 * body is served by TestSource, and ResponseRecorder keeps what the handler answers for the test
 * to look at. The recorder follows one rule throughout: the first status chosen wins, and it
 * freezes the header fields at that moment.
 */
#include "http/testing.hpp"

#include <cstring>

#include "http/status.hpp"

namespace nw::http {

void ResponseRecorder::WriteHeader(int status) {
  // A status of 0 means none was chosen yet. Fields set after this copy show up in header_ but not
  // in ResultHeader.
  if (status_) return;
  status_ = status;
  sent_header_ = header_;
}

Result<void> ResponseRecorder::Write(std::string_view data) {
  if (!status_) WriteHeader(StatusOK);
  body_.append(data);
  return {};
}

Result<void> ResponseRecorder::Flush() {
  if (!status_) WriteHeader(StatusOK);
  ++flushes_;
  return {};
}

namespace {

class TestSource : public RequestSource {
 public:
  TestSource(std::string body, Context ctx) : body_(std::move(body)), ctx_(std::move(ctx)) {}
  BodyReader& Body() override { return *this->reader(); }
  // Limits only ever get tighter: 100 and then 500 leaves 100.
  void SetBodyLimit(uint64_t n) override { limit_ = std::min(limit_, n); }
  const Context& Ctx() override { return ctx_; }

 private:
  class Limited : public BodyReader {
   public:
    explicit Limited(TestSource& s) : s_(s) {}
    Result<size_t> Read(char* buf, size_t n) override {
      const std::string& body = s_.body_;
      // With limit 5, a body of 8 bytes yields 5 and then ErrBodyTooLarge, while a body of exactly
      // 5 ends normally with 0. A limit lowered below pos_ also lands here, so the subtraction
      // further down cannot wrap.
      if (pos_ >= s_.limit_) {
        if (pos_ >= body.size()) return 0;
        return Unexpected(ErrBodyTooLarge);
      }
      size_t k = std::min<uint64_t>({n, body.size() - pos_, s_.limit_ - pos_});
      std::memcpy(buf, body.data() + pos_, k);
      pos_ += k;
      return k;
    }

   private:
    TestSource& s_;
    size_t pos_ = 0;
  };
  BodyReader* reader() {
    // Made once and kept, so repeated Body() calls go on from the same position.
    if (!reader_) reader_ = std::make_unique<Limited>(*this);
    return reader_.get();
  }

  std::string body_;
  Context ctx_;
  uint64_t limit_ = UINT64_MAX;
  std::unique_ptr<Limited> reader_;
};

}  // namespace

std::unique_ptr<Request> NewTestRequest(std::string_view method, std::string_view target, std::string body,
                                        std::optional<Context> ctx) {
  auto r = std::make_unique<Request>();
  r->Method.assign(method);
  r->Target.assign(target);
  // A target that does not parse leaves URL empty instead of failing; Target still holds the text
  // as given.
  if (auto u = ParseRequestTarget(target, method == "CONNECT")) r->URL = std::move(*u);
  r->Host = r->URL.Host.empty() ? "example.com" : r->URL.Host;
  r->Header.Set("Host", r->Host);
  r->RemoteAddr = "192.0.2.1:1234";
  r->LocalAddr = "192.0.2.2:80";
  // Taken before the body is moved into the source on the next line.
  r->ContentLength = static_cast<int64_t>(body.size());
  r->SetOwnedSource(std::make_shared<TestSource>(std::move(body), ctx ? *ctx : Context::Background()));
  return r;
}

}  // namespace nw::http
