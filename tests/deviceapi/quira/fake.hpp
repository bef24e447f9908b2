#pragma once
// A scripted device behind the device API client's transport: it records
// every request (method, URL, header fields, the body bytes as the
// transport read them) and answers from a function of the request.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "deviceapi/quira/cgi.hpp"
#include "log/log.hpp"
#include "support/support.hpp"
#include "util/context.hpp"
#include "util/format.hpp"

namespace quiratest {

namespace http = nw::httpclient;
using namespace std::chrono_literals;

// The context of the calls that no test cancels.
inline const nw::Context ctx = nw::Context::Background();

// An answer as a device sends it, with the reason phrase in its status line.
inline http::Response Reply(int status, std::string body = "", http::Header header = {}) {
  auto r = http::MakeResponse(status, std::move(body), std::move(header));
  const char* reason = status == 200   ? " OK"
                       : status == 400 ? " Bad Request"
                       : status == 401 ? " Unauthorized"
                       : status == 404 ? " Not Found"
                       : status == 500 ? " Internal Server Error"
                       : status == 503 ? " Service Unavailable"
                                       : "";
  r.Status += reason;
  return r;
}

struct Recorded {
  std::string Method;
  std::string URL;
  http::Header Header;
  std::string Body;
  int64_t ContentLength = -1;
  bool Authenticated = false;  // through DoAuth
  bool BasicAllowed = false;
  std::chrono::nanoseconds Timeout{};
  std::string Username, Password;

  // The URL after the device's base URL.
  std::string Path(std::string_view base) const { return URL.substr(base.size()); }
};

// The boundary of a multipart/form-data upload ("" when it is none).
inline std::string BoundaryOf(const Recorded& r) {
  std::string ct(r.Header.Get("Content-Type"));
  std::string prefix = "multipart/form-data; boundary=";
  return ct.starts_with(prefix) ? ct.substr(prefix.size()) : "";
}

class FakeAccessor : public nw::quira::cgi::HTTPClientAccessor {
 public:
  using Answerer = std::function<nw::Result<http::Response>(const Recorded&)>;
  explicit FakeAccessor(Answerer a = {}) : answer_(std::move(a)) {}

  void SetAnswer(Answerer a) {
    std::lock_guard l(mu_);
    answer_ = std::move(a);
  }

  nw::Result<http::Response> DoAuth(http::Request& req, std::chrono::nanoseconds timeout,
                                    const nw::quira::Device& device, bool basicAllowed) override {
    return Handle(req, timeout, true, basicAllowed, device.Username, device.Password);
  }
  nw::Result<http::Response> Do(http::Request& req, std::chrono::nanoseconds timeout) override {
    return Handle(req, timeout, false, false, "", "");
  }

  std::vector<Recorded> Requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  Recorded Last() const {
    std::lock_guard l(mu_);
    return requests_.empty() ? Recorded{} : requests_.back();
  }

 private:
  nw::Result<http::Response> Handle(http::Request& req, std::chrono::nanoseconds timeout, bool auth, bool basic,
                                    std::string user, std::string password) {
    // Taken over, as the real accessor does: callers must not read it after.
    http::Request taken = std::move(req);
    req = http::Request{};
    Recorded r{taken.Method, taken.URL, taken.Header, "", taken.ContentLength, auth, basic, timeout, user, password};
    // The body is read as a transport would: to its end, or to a failure,
    // which ends the exchange.
    std::optional<nw::Error> bodyFailure;
    if (taken.Body) {
      char buf[7];  // small pieces, so streamed bodies are read in many reads
      for (;;) {
        auto n = taken.Body->Read(buf, sizeof buf);
        if (!n) {
          bodyFailure = n.error();
          break;
        }
        if (*n == 0) break;
        r.Body.append(buf, *n);
      }
    }
    Answerer a;
    {
      std::lock_guard l(mu_);
      requests_.push_back(r);
      a = answer_;
    }
    if (bodyFailure) return nw::Err("Post %q: %w", taken.URL, *bodyFailure);
    if (!a) return Reply(200, "");
    return a(r);
  }

  mutable std::mutex mu_;
  Answerer answer_;
  std::vector<Recorded> requests_;
};

struct AllowBasic : nw::quira::cgi::IAuthenticationObserver {
  bool allowed = false;
  bool IsBasicAllowed() const override { return allowed; }
  void AddChangeCallback(std::function<void(bool)>) override {}
};

// A cgi handler over a fake device.
struct FakeDevice {
  std::shared_ptr<FakeAccessor> accessor = std::make_shared<FakeAccessor>();
  std::shared_ptr<AllowBasic> observer = std::make_shared<AllowBasic>();
  std::shared_ptr<nw::quira::cgi::Handler> cgi = nw::quira::cgi::Handler::New(accessor, observer);
  nw::quira::Device device{"http://192.0.2.10/", "root", "pass"};

  void Answer(FakeAccessor::Answerer a) { accessor->SetAnswer(std::move(a)); }
  // Answers every request with the same status and body.
  void AnswerAll(int status, std::string body) {
    accessor->SetAnswer([status, body](const Recorded&) { return Reply(status, body); });
  }
  std::vector<Recorded> Requests() const { return accessor->Requests(); }
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.Path(device.URL));
    return out;
  }
};

// The shared log capture, with every entry as one "LEVEL message" line.
struct LogCapture : nwtest::LogCapture {
  std::string All() {
    std::string out;
    for (const auto& e : Entries()) out += std::string(EnumName(e.Level)) + " " + e.Message + "\n";
    return out;
  }
};

// A body that fails or ends where told: a read at `failAt` fails.
class ScriptedStream : public http::BodyReader {
 public:
  explicit ScriptedStream(std::string data, size_t failAt = std::string::npos)
      : data_(std::move(data)), failAt_(failAt) {}
  nw::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= failAt_) return nw::Err("read /cache/package.eap: input/output error");
    size_t k = std::min({n, data_.size() - pos_, failAt_ - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  size_t Consumed() const { return pos_; }

 private:
  std::string data_;
  size_t failAt_;
  size_t pos_ = 0;
};

// A stream of `data` that, when told, fails where the data ends.
inline std::shared_ptr<ScriptedStream> Stream(std::string data, bool failAtEnd = false) {
  size_t end = data.size();
  return std::make_shared<ScriptedStream>(std::move(data), failAtEnd ? end : std::string::npos);
}

}  // namespace quiratest
