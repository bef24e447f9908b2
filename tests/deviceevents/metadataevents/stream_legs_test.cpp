// The stream's own legs (the asynchronous path every collected device runs)
// against a scripted device on loopback: how the device's bytes are cut
// into reads must not change what the stream makes of them, and a device
// that goes silent is given up after the read deadline and tried again
// after the back-off.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "deviceevents/metadataevents/stream.hpp"
#include "fake_device.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "util/strings.hpp"

namespace nw::metadataevents {
namespace {

using namespace std::chrono_literals;
using nwtest::DeviceConn;
using nwtest::FakeDevice;

// A bounded wait for what the stream's threads do.
bool Eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Info : public DeviceInfoGetter {
 public:
  explicit Info(std::string base) : base_(std::move(base)) {}
  std::string GetBasePath(const std::string&) const override { return base_; }
  std::string GetUsername(const std::string&) const override { return "root"; }
  std::string GetPassword(const std::string&) const override { return "pass"; }

 private:
  std::string base_;
};

// The RTSP requests the device received on its POST legs, decoded.
class Requests {
 public:
  void Append(std::string_view encoded) {
    std::lock_guard l(mu_);
    encoded_.append(encoded);
    cv_.notify_all();
  }
  // Each request is Base64 of its own, so the text is cut after each
  // padding before it is decoded.
  std::string Text() {
    std::lock_guard l(mu_);
    std::string out;
    size_t start = 0;
    for (size_t i = 0; i <= encoded_.size(); ++i) {
      bool end = i == encoded_.size() || (encoded_[i] != '=' && i > 0 && encoded_[i - 1] == '=');
      if (!end) continue;
      if (auto d = Base64Decode(std::string_view(encoded_).substr(start, i - start))) out += *d;
      start = i;
    }
    return out;
  }
  // Waits for a whole PLAY request and returns it (empty after 10 s).
  std::string WaitForPlay() {
    std::unique_lock l(mu_);
    std::string play;
    cv_.wait_for(l, 10s, [&] {
      l.unlock();
      std::string text = Text();
      l.lock();
      size_t at = text.find("PLAY ");
      if (at == std::string::npos || text.find("\r\n\r\n", at) == std::string::npos) return false;
      play = text.substr(at);
      return true;
    });
    return play;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string encoded_;
};

class Legs : public ::testing::Test {
 protected:
  void TearDown() override {
    cancel_();
    if (io_) (void)io_->Stop();
  }
  void Start(FakeDevice& dev, TimeSourcePtr time = SystemTime(), Nanos deadline = {}) {
    io_ = std::make_shared<StreamIO>();
    ASSERT_TRUE(io_->Start(ctx_));
    stream_ = streamDevice::New(StreamDeviceParams{
        .device = std::make_shared<Device>(std::make_shared<Info>(dev.URL()), "ACCC8E000001", "ACCC8E000001"),
        .sender = nullptr,  // no event reaches these streams
        .names = std::make_shared<NiceNames>(),
        .io = io_,
        .time = std::move(time),
        .readDeadline = deadline,
    });
    stream_->StartMetadataStreamRoutineWithRetry(ctx_);
  }
  // Reads the POST leg's body into `reqs` until the stream closes it.
  static void ReadPost(DeviceConn& c, Requests& reqs) {
    char buf[4096];
    int n;
    while ((n = c.Read(buf, sizeof buf)) > 0) reqs.Append(std::string_view(buf, n));
  }

  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::shared_ptr<StreamIO> io_;
  std::shared_ptr<streamDevice> stream_;

 public:
  Legs() { std::tie(ctx_, cancel_) = WithCancel(Context::Background()); }
};

// The GET leg's answer, as the device writes it: the head, the device's
// RTSP challenge and the SETUP answer with the session. The stream must
// take the challenge into SETUP and PLAY and the session into PLAY however
// the bytes are cut, also when the body comes with the head.
TEST_F(Legs, TheGetAnswerCutAnyWayGivesTheSameSession) {
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n";
  const std::string challenge =
      "RTSP/1.0 401 Unauthorized\r\nCSeq: 194\r\nWWW-Authenticate: Digest realm=\"VEXO_ACCC8E000001\", "
      "nonce=\"n1\"\r\n\r\n";
  const std::string session = "RTSP/1.0 200 OK\r\nCSeq: 195\r\nSession: 12345678; timeout=60\r\n\r\n";
  const std::string all = head + challenge + session;
  const size_t crlf = all.find("nonce=\"n1\"\r\n") + 11;  // between the challenge's CR and LF
  struct Case {
    const char* name;
    std::vector<std::string> writes;
  } cases[] = {
      {"the whole body with the head", {all}},
      {"head, then the body", {head, challenge + session}},
      {"the head with part of the challenge", {head + challenge.substr(0, 30), all.substr(head.size() + 30)}},
      {"the challenge's CR LF split", {all.substr(0, crlf), all.substr(crlf)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Requests reqs;
    FakeDevice dev([&](DeviceConn& conn) {
      auto lines = conn.ReadHead();
      if (lines.empty()) return;
      if (!lines[0].starts_with("GET ")) return ReadPost(conn, reqs);
      for (const auto& w : c.writes)
        if (!conn.Write(w)) return;
      (void)conn.ReadUntil();  // open until the stream ends
    });
    Start(dev);
    std::string play = reqs.WaitForPlay();
    ASSERT_FALSE(play.empty()) << "no PLAY request; the device got: " << reqs.Text();
    EXPECT_NE(play.find("Session: 12345678\r\n"), std::string::npos) << play;
    EXPECT_NE(play.find("nonce=\"n1\""), std::string::npos) << play;
    EXPECT_EQ(stream_->Attempts(), 1u);
    cancel_();
    ASSERT_TRUE(io_->Stop());
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }
}

TEST_F(Legs, ASilentDeviceIsGivenUpAfterTheDeadlineAndTriedAgain) {
  auto time = std::make_shared<nwtest::FakeTime>();
  nwtest::LogCapture log;
  // Accepts, reads the request and never answers.
  FakeDevice dev([](DeviceConn& c) { (void)c.ReadUntil(); });
  Start(dev, time, 30s);
  ASSERT_TRUE(Eventually([&] { return dev.Accepted() == 1; })) << "the first GET leg";
  ASSERT_TRUE(time->WaitForTimerDueIn(30s)) << time->DescribeTimers();
  time->Advance(29s);
  EXPECT_EQ(stream_->Attempts(), 1u);
  time->Advance(1s);
  auto pause = time->WaitForTimerDueWithin(2s, 9s);
  ASSERT_TRUE(pause) << time->DescribeTimers();
  EXPECT_TRUE(log.Has("[ACCC8E000001] nothing read from the device in 30s: the stream starts again"));
  time->Advance(*pause);
  ASSERT_TRUE(Eventually([&] { return dev.Accepted() == 2; })) << "the second GET leg";
  EXPECT_EQ(stream_->Attempts(), 2u);
  // The back-off grows while the device stays silent.
  ASSERT_TRUE(time->WaitForTimerDueIn(30s)) << time->DescribeTimers();
  time->Advance(30s);
  pause = time->WaitForTimerDueWithin(1s, 2s);
  ASSERT_TRUE(pause) << time->DescribeTimers();
}

}  // namespace
}  // namespace nw::metadataevents
