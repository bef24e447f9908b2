// What the transport keeps over many HTTPS requests: a thousand through one
// transport, or through a hundred short-lived ones, leave the process holding
// no more memory than after the first hundred, and no engine thread behind.
// lighttpd is the server, in its own process, so the figures are the
// client's alone.

#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "httpclient/curl_transport.hpp"
#include "lib/httpclient/peers.hpp"
#include "lib/httpclient/threads.hpp"
#include "util/format.hpp"

#include "support/sanitizers.hpp"

#ifdef NWTEST_SANITIZED
// The sanitizers' allocator counts what is live (GCC installs no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#ifdef NWTEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace hc = nw::httpclient;

namespace {

// Bytes the process has allocated and not freed, and the growth allowed for
// noise. The sanitizers count live allocations exactly; so does glibc once
// its per-thread caches are off (ctest runs this test so). With them on, the
// chunks each thread keeps for reuse count as in use too, up to a few hundred
// KiB a thread filled over the first thousands of requests, and only larger
// leaks show.
#ifdef NWTEST_SANITIZED
size_t BytesInUse() { return __sanitizer_get_current_allocated_bytes(); }
long long Slack() { return 16 * 1024; }
#else
size_t BytesInUse() {
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}
long long Slack() {
  const char* t = std::getenv("GLIBC_TUNABLES");
  return t && std::string_view(t).find("glibc.malloc.tcache_count=0") != std::string_view::npos ? 16 * 1024
                                                                                                : 512 * 1024;
}
#endif

class TLSGrowth : public nwtest::LighttpdSuite<TLSGrowth> {
 protected:
  // `n` authenticated GETs of a small file, each read to its end, spread
  // over `callers` threads. False after the first failure.
  bool Get(hc::Client& c, int n, int callers = 1) {
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    auto work = [&] {
      while (ok && next++ < n) {
        hc::Request req{.URL = nwtest::Lighttpd::URL(srv_->basicTLS, "/index.html", true)};
        req.Header.Set("Authorization", "Basic cm9vdDpwYTpzcyB3InJk");  // root, pa:ss w"rd
        auto r = c.Do(std::move(req));
        auto body = r ? r->Body->ReadAll() : nw::Result<std::string>(nw::Unexpected(r.error()));
        if (!body || r->StatusCode != 200 || *body != "hello\n") {
          ADD_FAILURE() << (body ? "status " + std::to_string(r->StatusCode) : body.error().Message());
          ok = false;
        }
      }
    };
    std::vector<std::thread> ts;
    for (int i = 1; i < callers; ++i) ts.emplace_back(work);
    work();
    for (auto& t : ts) t.join();
    return ok;
  }

};

TEST_F(TLSGrowth, AThousandRequestsHoldNoMoreThanTheFirstHundred) {
  constexpr int kRequests = 1000, kWarm = 100;
  auto check = [](const std::vector<std::string>& chain) -> nw::Result<void> {
    if (chain.empty()) return nw::Err("no chain");
    return {};
  };
  struct Case {
    const char* name;
    hc::TransportOptions opts;
    int perTransport;  // requests before the transport is replaced
    int callers;
  } cases[] = {
      // As the device clients: a connection and a handshake per request,
      // sessions resumed from the transport's cache, requests from a pool.
      {"one transport, a connection per request",
       {.DisableKeepAlives = true, .TLS = {.InsecureSkipVerify = true}}, kRequests, 4},
      // As the cloud client.
      {"one transport, one kept-alive connection", {.TLS = {.RootCAsPEM = srv_->cert->certPEM}}, kRequests, 1},
      // Each transport its own thread, multi and share handles; each
      // handshake a full one, through the custom check.
      {"100 short-lived transports", {.TLS = {.InsecureSkipVerify = true, .VerifyPeerCertificate = check}}, 10, 1},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto start = std::chrono::steady_clock::now();
    size_t before = 0, after = 0;
    if (tc.perTransport == kRequests) {
      hc::Client c(hc::MustNewCurlTransport(tc.opts));
      ASSERT_TRUE(Get(c, kWarm, tc.callers));
      before = BytesInUse();
      ASSERT_TRUE(Get(c, kRequests - kWarm, tc.callers));
      after = BytesInUse();
    } else {
      // Counted between two transports.
      for (int done = 0; done < kRequests; done += tc.perTransport) {
        if (done == kWarm) before = BytesInUse();
        hc::Client c(hc::MustNewCurlTransport(tc.opts));
        ASSERT_TRUE(Get(c, tc.perTransport, tc.callers)) << "transport " << done / tc.perTransport;
      }
      after = BytesInUse();
    }
    long long growth = static_cast<long long>(after) - static_cast<long long>(before);
    std::cout << "[ figures  ] " << tc.name << ": " << before << " bytes in use after " << kWarm << " requests, "
              << after << " after " << kRequests << " (" << (growth >= 0 ? "+" : "") << growth << "), "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
    EXPECT_LT(growth, Slack());
    EXPECT_EQ(nwtest::EngineThreadsSettled(), 0) << "an engine thread outlived its transports";
  }
#ifdef NWTEST_ASAN
  // What those transports made is freed now, not only at exit.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
