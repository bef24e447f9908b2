#pragma once
// Shared by the metrics tests: a bounded wait for a condition that another
// thread makes true, and a fake doer that answers the gateway's requests.

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compress/gzip.hpp"
#include "devicemetrics/metrics/apigw.hpp"
#include "devicemetrics/metrics/logger.hpp"

namespace nw::testing {

inline bool WaitUntilTrue(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One request as the fake saw it: body read (and inflated when gzip).
struct SeenRequest {
  std::string Method, URL, Body, RawBody;
  httpclient::Header Header;
};

// Answers by a function of the request; records every request.
class FakeDoer : public metrics::Doer {
 public:
  using Answer = std::function<Result<httpclient::Response>(const SeenRequest&)>;
  explicit FakeDoer(Answer a) : answer_(std::move(a)) {}
  Result<httpclient::Response> Do(httpclient::Request req) override {
    SeenRequest s{req.Method, req.URL, "", "", req.Header};
    if (req.Body) {
      char buf[8192];
      for (;;) {
        auto n = req.Body->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        s.RawBody.append(buf, *n);
      }
      std::string out;
      size_t off = 0;
      auto r = compress::GunzipStream(
          [&](char* b, size_t n) -> Result<size_t> {
            size_t k = std::min(n, s.RawBody.size() - off);
            std::copy_n(s.RawBody.data() + off, k, b);
            off += k;
            return k;
          },
          [&](std::string_view d) -> Result<void> {
            out.append(d);
            return {};
          },
          1 << 24);
      s.Body = r ? out : s.RawBody;
    }
    {
      std::lock_guard l(mu_);
      seen_.push_back(s);
    }
    return answer_(s);
  }
  std::vector<SeenRequest> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  size_t Count(const std::string& suffix) {
    size_t n = 0;
    for (const auto& s : Seen()) n += s.URL.ends_with(suffix);
    return n;
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

// Records every log record written, one per entry.
struct LogLines : metrics::Writer {
  Result<size_t> Write(std::string_view r) override {
    std::lock_guard l(mu);
    lines.emplace_back(r);
    return r.size();
  }
  std::vector<std::string> All() {
    std::lock_guard l(mu);
    return lines;
  }
  size_t Count(const std::string& part) {
    size_t n = 0;
    for (const auto& l : All()) n += l.find(part) != std::string::npos;
    return n;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace nw::testing
