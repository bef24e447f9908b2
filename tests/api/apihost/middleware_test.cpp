// The provisioning PIN check and its lock-outs, the CORS and OPTIONS layers
// with their fixed values, the body limit.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/middleware/middleware.hpp"
#include "http/testing.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace mw = nw::apimiddleware;
using namespace std::chrono_literals;

namespace {

struct Pin : ::testing::Test {
  // One request from `ip` with Basic credentials "user:password" (none
  // when `creds` is empty); its status and body.
  std::pair<int, std::string> Check(const std::string& ip, const std::string& creds) {
    auto r = nw::http::NewTestRequest("POST", "/provision");
    r->RemoteAddr = ip + ":40000";
    if (!creds.empty()) r->Header.Set("Authorization", "Basic " + nw::Base64Encode(creds));
    nw::http::ResponseRecorder w;
    handler(w, *r);
    return {w.Code(), w.Body()};
  }
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  int passed = 0;
  nw::http::Handler handler = mw::NewPinCodeHandler("7395", {.Time = time})(
      [this](nw::http::ResponseWriter& w, nw::http::Request&) {
        ++passed;
        w.WriteHeader(200);
      });
};

}  // namespace

TEST_F(Pin, OnlyRootWithThePinExactlyPasses) {
  struct Case {
    std::string creds;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"root:7395", 200},
                                         {"", 401},
                                         {"root:7395 ", 401},
                                         {"admin:7395", 401},
                                         {"Root:7395", 401},
                                         {"root:739", 401},
                                         {"root:73955", 401},
                                         {"root:", 401},
                                         {"root", 401}}) {
    auto [status, body] = Check("192.0.2.1", c.creds);
    EXPECT_EQ(status, c.status) << c.creds;
    if (status == 401) {
      EXPECT_EQ(body, "Unauthorized\n") << c.creds;
    }
  }
  EXPECT_EQ(passed, 1);
}

TEST_F(Pin, TenFailuresLockTheAddressOutForTenMinutesAndOthersGoOn) {
  nwtest::LogCapture logs;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Check("192.0.2.7", "root:" + std::to_string(1000 + i)).first, 401) << i;
    if (i < 9) time->Advance(30s);
  }
  // Locked: even the right PIN is not compared.
  EXPECT_EQ(Check("192.0.2.7", "root:7395"), (std::pair<int, std::string>{429, "too many failed attempts\n"}));
  EXPECT_EQ(Check("192.0.2.7", "root:0000").first, 429);
  EXPECT_EQ(passed, 0);
  // Another address is not held up.
  EXPECT_EQ(Check("192.0.2.8", "root:7395").first, 200);
  auto warns = logs.Find(nw::log::LogLevel::Warn, "too many failed PIN checks");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("192.0.2.7"), std::string::npos);
  for (const auto& m : logs.Messages()) {
    EXPECT_EQ(m.find("1009"), std::string::npos) << m;
    EXPECT_EQ(m.find("7395"), std::string::npos) << m;
  }
  time->Advance(10min - 1s);
  EXPECT_EQ(Check("192.0.2.7", "root:7395").first, 429);
  time->Advance(1s);
  EXPECT_EQ(Check("192.0.2.7", "root:7395").first, 200);
}

TEST_F(Pin, FailuresOutsideTheWindowAndRightPinsAreNotCounted) {
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Check("192.0.2.9", "root:1111").first, 401);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Check("192.0.2.9", "root:7395").first, 200);
  time->Advance(10min);
  // The nine are forgotten: nine more are still answered 401.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Check("192.0.2.9", "root:2222").first, 401);
  EXPECT_EQ(Check("192.0.2.9", "root:7395").first, 200);
  // Requests without credentials guess nothing and are not counted.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(Check("192.0.2.9", "").first, 401);
  EXPECT_EQ(Check("192.0.2.9", "root:7395").first, 200);
}

TEST_F(Pin, AHundredFailuresFromAllAddressesLockEveryCheckOut) {
  nwtest::LogCapture logs;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(Check("198.51.100." + std::to_string(i), "root:0000").first, 401) << i;
  EXPECT_EQ(Check("203.0.113.1", "root:7395").first, 429);
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Warn, "from all addresses").size(), 1u);
  time->Advance(10min);
  EXPECT_EQ(Check("203.0.113.1", "root:7395").first, 200);
  EXPECT_EQ(Check("198.51.100.1", "root:7395").first, 200);
}

namespace {
// The fake clock, giving the other threads their turn at every reading: a
// check that reads the clock between its test and its count lets the
// others in between.
class YieldingTime final : public nw::TimeSource {
 public:
  nw::TimePoint Now() override { return time->Now(); }
  nw::SteadyTime Steady() override {
    std::this_thread::yield();
    return time->Steady();
  }
  bool Sleep(const nw::Context& ctx, nw::Nanos d) override { return time->Sleep(ctx, d); }
  nw::TimerHandle AfterFunc(nw::Nanos d, std::function<void()> f) override { return time->AfterFunc(d, std::move(f)); }
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
};
}  // namespace

TEST(Pin_, ConcurrentWrongPinsNeverCompareBeyondTheLimit) {
  auto time = std::make_shared<YieldingTime>();
  nw::http::Handler handler = mw::NewPinCodeHandler("7395", {.Time = time, .PerAddressLimit = 10, .GlobalLimit = 100})(
      [](nw::http::ResponseWriter& w, nw::http::Request&) { w.WriteHeader(200); });
  std::atomic<int> unauthorized{0}, locked{0}, other{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 256; ++t) {
    threads.emplace_back([&, t] {
      auto r = nw::http::NewTestRequest("POST", "/provision");
      r->RemoteAddr = "192.0.2.7:" + std::to_string(40000 + t);
      r->Header.Set("Authorization", "Basic " + nw::Base64Encode(nw::Sprintf("root:%04d", t)));
      while (!go.load()) std::this_thread::yield();
      nw::http::ResponseRecorder w;
      handler(w, *r);
      (w.Code() == 401 ? unauthorized : w.Code() == 429 ? locked : other)++;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // Ten wrong PINs compared, then the address is locked out.
  EXPECT_EQ(unauthorized.load(), 10);
  EXPECT_EQ(locked.load(), 246);
  EXPECT_EQ(other.load(), 0);
}

TEST(Pin_, ValidPinIsFourDigits) {
  for (auto [pin, ok] : std::vector<std::pair<std::string, bool>>{
           {"7395", true}, {"0000", true}, {"739", false}, {"73955", false}, {"73a5", false}, {"", false},
           {" 739", false}})
    EXPECT_EQ(mw::ValidPin(pin), ok) << pin;
}

TEST(Cors, TheFiveFieldsOnEveryAnswerAndOptionsAnsweredAtOnce) {
  bool reached = false;
  auto h = nw::http::Chain({mw::Cors(), mw::Options()}, [&](nw::http::ResponseWriter& w, nw::http::Request&) {
    reached = true;
    w.WriteHeader(401);
  });
  for (std::string origin : {"https://ui.example", ""}) {
    for (std::string method : {"OPTIONS", "GET"}) {
      reached = false;
      auto r = nw::http::NewTestRequest(method, "/query");
      if (!origin.empty()) r->Header.Set("Origin", origin);
      nw::http::ResponseRecorder w;
      h(w, *r);
      const auto& f = w.ResultHeader();
      EXPECT_EQ(f.Get("Access-Control-Allow-Origin"), origin);
      EXPECT_EQ(f.Get("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, DELETE");
      EXPECT_EQ(f.Get("Access-Control-Allow-Headers"), "Content-Type, X-Vexo-User-Permission, Traceparent");
      EXPECT_EQ(f.Get("Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(f.Get("Access-Control-Max-Age"), "86400");
      EXPECT_EQ(w.Code(), method == "OPTIONS" ? 200 : 401);
      EXPECT_EQ(w.Body(), "");
      EXPECT_EQ(reached, method != "OPTIONS");
    }
  }
}
