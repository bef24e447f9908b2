// The stream's own legs (the asynchronous path every collected device runs)
// against a scripted device on loopback: the heads each leg writes, the
// device's answer heads however its bytes are cut into reads, HTTP Digest
// on the GET leg and what the POST leg takes from it, TLS for an https
// device, the ends of an attempt (a refused or broken GET answer, the
// stream's cancellation) and a device that goes silent, given up after the
// read deadline and tried again after the back-off.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "deviceevents/metadataevents/stream.hpp"
#include "deviceevents/metadataevents/tunnel.hpp"
#include "fake_device.hpp"
#include "fixed_info.hpp"
#include "support/fake_time.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"
#include "util/strings.hpp"

namespace nw::metadataevents {
namespace {

using testing::FixedInfo;
using namespace std::chrono_literals;
using nwtest::DeviceConn;
using nwtest::FakeDevice;
using nwtest::HeaderOf;
using Head = std::vector<std::string>;

// A bounded wait for what the stream's threads do.
bool Eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The RTSP requests the device received on its POST legs, decoded.
class Requests {
 public:
  void Clear() {
    std::lock_guard l(mu_);
    encoded_.clear();
  }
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

// The request heads the device received, GET and POST legs apart.
class Heads {
 public:
  // The number of heads of its kind so far, this one included.
  int Add(Head h) {
    std::lock_guard l(mu_);
    auto& kind = h[0].starts_with("POST ") ? posts_ : gets_;
    kind.push_back(std::move(h));
    return static_cast<int>(kind.size());
  }
  std::vector<Head> Gets() {
    std::lock_guard l(mu_);
    return gets_;
  }
  std::vector<Head> Posts() {
    std::lock_guard l(mu_);
    return posts_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    gets_.clear();
    posts_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Head> gets_, posts_;
};

const std::string kHead = "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n";
const std::string kChallenge =
    "RTSP/1.0 401 Unauthorized\r\nCSeq: 194\r\nWWW-Authenticate: Digest realm=\"VEXO_ACCC8E000001\", "
    "nonce=\"n1\"\r\n\r\n";
const std::string kSession = "RTSP/1.0 200 OK\r\nCSeq: 195\r\nSession: 12345678; timeout=60\r\n\r\n";
const std::string kMediaRequest = "/vexo-media/media.amp?video=0&audio=0&event=on";

// Keeps a leg open until the stream ends it.
void Rest(DeviceConn& c) { (void)c.ReadUntil(); }

// A GET leg's answer: the writes in order, then the leg stays open.
std::function<void(DeviceConn&, int)> Answer(std::vector<std::string> writes) {
  return [writes = std::move(writes)](DeviceConn& c, int) {
    for (const auto& w : writes)
      if (!c.Write(w)) return;
    Rest(c);
  };
}

// How a test starts its stream.
struct LegOptions {
  TimeSourcePtr time = SystemTime();
  Nanos deadline{};
  std::string scheme = "http";
  // Whether the device wants the HTTP legs authenticated.
  bool authenticatedLegs = false;
  // Instead of the scripted device's.
  std::string url{};
};

class Legs : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  // The scripted device: every head goes to heads_, a POST leg's body to
  // reqs_, and a GET leg is answered by `get` (with its number, from 1).
  void Serve(std::function<void(DeviceConn&, int)> get, bool tls = false) {
    dev_ = std::make_unique<FakeDevice>(
        [this, get = std::move(get)](DeviceConn& c) {
          Head head = c.ReadHead();
          if (!head.empty()) {
            int n = heads_.Add(head);
            if (head[0].starts_with("POST "))
              ReadPost(c, reqs_);
            else
              get(c, n);
          }
          ++legsEnded_;
        },
        tls);
  }

  void Start(LegOptions o = {}) {
    io_ = std::make_shared<StreamIO>();
    // The I/O threads outlive the stream's context, as the collector's do
    // a device's: what the stream's end does runs on them.
    ASSERT_TRUE(io_->Start(Context::Background()));
    std::string url = o.url.empty() ? dev_->URL(o.scheme) : o.url;
    StreamDeviceParams p{
        .device = std::make_shared<Device>(std::make_shared<FixedInfo>(url), "ACCC8E000001", "ACCC8E000001"),
        .sender = nullptr,  // no event reaches these streams
        .names = std::make_shared<NiceNames>(),
        .io = io_,
        .time = std::move(o.time),
        .readDeadline = o.deadline,
    };
    if (o.authenticatedLegs) p.authRtspOverHTTPFunc = [](const std::string&) { return true; };
    stream_ = streamDevice::New(std::move(p));
    stream_->StartMetadataStreamRoutineWithRetry(ctx_);
  }

  // Ends the stream, then the device (whose legs end with the stream's),
  // and readies the fixture for another start.
  void Stop() {
    cancel_();
    if (io_) (void)io_->Stop();
    io_.reset();
    stream_.reset();
    dev_.reset();
    heads_.Clear();
    reqs_.Clear();
    legsEnded_ = 0;
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }

  // Reads the POST leg's body into `reqs` until the stream closes it.
  static void ReadPost(DeviceConn& c, Requests& reqs) {
    char buf[4096];
    int n;
    while ((n = c.Read(buf, sizeof buf)) > 0) reqs.Append(std::string_view(buf, n));
  }

  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  Heads heads_;
  Requests reqs_;
  std::atomic<int> legsEnded_{0};
  std::unique_ptr<FakeDevice> dev_;
  std::shared_ptr<StreamIO> io_;
  std::shared_ptr<streamDevice> stream_;

 public:
  Legs() { std::tie(ctx_, cancel_) = WithCancel(Context::Background()); }
};

// Both legs' heads as the device reads them, and the GET answer's body
// (here all of it in the head's write) read from the same connection.
TEST_F(Legs, TheHeadsOnTheWire) {
  Serve(Answer({kHead + kChallenge + kSession}));
  Start();
  ASSERT_FALSE(reqs_.WaitForPlay().empty()) << "no PLAY request; the device got: " << reqs_.Text();
  auto gets = heads_.Gets();
  auto posts = heads_.Posts();
  ASSERT_EQ(gets.size(), 1u);
  ASSERT_EQ(posts.size(), 1u);
  const Head& get = gets[0];
  const Head& post = posts[0];
  EXPECT_EQ(get[0], "GET " + kMediaRequest + " HTTP/1.0");
  EXPECT_EQ(post[0], "POST " + kMediaRequest + " HTTP/1.0");
  for (const Head* h : {&get, &post}) {
    SCOPED_TRACE((*h)[0]);
    EXPECT_EQ(HeaderOf(*h, "Host"), "127.0.0.1");
    EXPECT_EQ(HeaderOf(*h, "Accept"), "application/x-rtsp-tunneled");
    EXPECT_EQ(HeaderOf(*h, "Vexo-Orig-Sw"), "true");
    // The line watcher's signal is taken off; the other, not "true", goes on.
    EXPECT_EQ(HeaderOf(*h, "X-Vexo-Use-Line-Transformer"), "");
    EXPECT_EQ(HeaderOf(*h, "X-Vexo-Auth-Rtsp-Over-Http"), "false");
    // Nothing challenged the legs.
    EXPECT_EQ(HeaderOf(*h, "Authorization"), "");
  }
  EXPECT_FALSE(HeaderOf(get, "X-Sessioncookie").empty());
  EXPECT_EQ(HeaderOf(post, "X-Sessioncookie"), HeaderOf(get, "X-Sessioncookie"));
  EXPECT_EQ(HeaderOf(post, "Content-Length"), "40000");
  EXPECT_EQ(HeaderOf(get, "Content-Length"), "");
  EXPECT_EQ(dev_->Accepted(), 2);
}

// A device that wants its HTTP legs authenticated gets the RTSP requests
// as written, their placeholder line untouched, and no signal header.
TEST_F(Legs, AuthenticatedLegsLeaveTheRtspRequestsAlone) {
  Serve(Answer({kHead, kChallenge + kSession}));
  Start({.authenticatedLegs = true});
  std::string play = reqs_.WaitForPlay();
  ASSERT_FALSE(play.empty()) << "no PLAY request; the device got: " << reqs_.Text();
  EXPECT_NE(play.find("Session: 12345678\r\nAuthorization: Digest\r\n\r\n"), std::string::npos) << play;
  std::string all = reqs_.Text();
  EXPECT_TRUE(all.starts_with("DESCRIBE rtsp://127.0.0.1:")) << all;
  EXPECT_EQ(all.find("response="), std::string::npos) << all;
  auto gets = heads_.Gets();
  auto posts = heads_.Posts();
  ASSERT_EQ(gets.size(), 1u);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(HeaderOf(gets[0], "X-Vexo-Auth-Rtsp-Over-Http"), "");
  EXPECT_EQ(HeaderOf(posts[0], "X-Vexo-Auth-Rtsp-Over-Http"), "");
}

// A Digest challenge of the GET leg is answered on a new connection, once;
// when that answer is taken, the POST leg sends the same credentials at
// once, unchallenged.
TEST_F(Legs, AnHttpDigestChallengeIsAnsweredOnce) {
  const std::string challenge =
      "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"R\", nonce=\"N\", qop=\"auth\"\r\n\r\n";
  const std::string credentials =
      "Digest username=\"root\", realm=\"R\", nonce=\"N\", uri=\"" + kMediaRequest + "\", cnonce=\"";
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "the answer taken" : "the answer refused");
    auto time = std::make_shared<nwtest::FakeTime>();
    nwtest::LogCapture log;
    Serve([&](DeviceConn& c, int n) {
      if (n == 1 || !accepted) {
        c.Write(challenge);  // and the device closes the leg
        return;
      }
      c.Write(kHead + kChallenge + kSession);
      Rest(c);
    });
    Start({.time = time});
    if (accepted) {
      ASSERT_FALSE(reqs_.WaitForPlay().empty()) << "no PLAY request; the device got: " << reqs_.Text();
    } else {
      ASSERT_TRUE(time->WaitForTimerDueWithin(2s, 9s)) << time->DescribeTimers();
      EXPECT_TRUE(log.Has("Invalid status code: 401 when starting GET RTSP metadata stream"));
    }
    auto gets = heads_.Gets();
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(HeaderOf(gets[0], "Authorization"), "");
    EXPECT_TRUE(HeaderOf(gets[1], "Authorization").starts_with(credentials)) << HeaderOf(gets[1], "Authorization");
    auto posts = heads_.Posts();
    if (accepted) {
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_TRUE(HeaderOf(posts[0], "Authorization").starts_with(credentials))
          << HeaderOf(posts[0], "Authorization");
    } else {
      EXPECT_TRUE(posts.empty());
    }
    EXPECT_EQ(stream_->Attempts(), 1u);
    Stop();
  }
}

// GET answers that end the attempt before any POST leg: the message the
// attempt ends with, and how many GET legs it took. The next attempt waits
// for the back-off.
TEST_F(Legs, RefusedAndBrokenGetAnswers) {
  const std::string starting = "Error when starting GET RTSP metadata stream: ";
  const std::string status = " when starting GET RTSP metadata stream";
  std::string manyLines;
  while (manyLines.size() <= kMaxAnswerHead) manyLines += "X-Filler: 0123456789\r\n";
  struct Case {
    const char* name;
    std::string answer;  // every GET leg's; the device then closes it
    int gets;
    std::string log;  // the start of the message the attempt ends with
  } cases[] = {
      {"a Basic challenge is not answered", "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n",
       1, "Invalid status code: 401" + status},
      {"a redirect is not followed", "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:1/\r\n\r\n", 1,
       "Invalid status code: 302" + status},
      {"not found", "HTTP/1.0 404 Not Found\r\n\r\n", 1, "Invalid status code: 404" + status},
      {"a Digest challenge without a nonce",
       "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"R\"\r\n\r\n", 1,
       starting + "could not find nonce in digest authentication header"},
      {"a status line of one part", "HTTP/1.0\r\n\r\n", 1,
       starting + "in doRTSP, invalid response line: HTTP/1.0, expected at least two parts in the response"},
      {"a status that is no number", "HTTP/1.0 abc OK\r\n\r\n", 1,
       starting + "in doRTSP, status code is not an int: abc, parsing \"abc\": invalid syntax"},
      {"a header line without a colon", "HTTP/1.0 200 OK\r\nnocolon\r\n\r\n", 1,
       starting + "in doRTSP, invalid incoming header line: nocolon, invalid response"},
      {"the head cut short", "HTTP/1.0 200 OK\r\nX-A: b\r\n", 1,
       starting + "in doRTSP, could not read line fragment in header, EOF"},
      {"a head line past its bound", "HTTP/1.0 200 OK\r\nX: " + std::string(kMaxAnswerHeadLine + 10, 'a'), 1,
       starting + "in doRTSP, could not read line fragment in header, answer head too long"},
      {"short lines past the head's bound", "HTTP/1.0 200 OK\r\n" + manyLines + "\r\n", 1,
       starting + "in doRTSP, could not read line fragment in header, answer head too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto time = std::make_shared<nwtest::FakeTime>();
    nwtest::LogCapture log;
    Serve([&](DeviceConn& conn, int) { conn.Write(c.answer); });
    Start({.time = time});
    ASSERT_TRUE(time->WaitForTimerDueWithin(2s, 9s)) << time->DescribeTimers();
    EXPECT_TRUE(log.Has(c.log)) << ::testing::PrintToString(log.Messages());
    EXPECT_EQ(heads_.Gets().size(), static_cast<size_t>(c.gets));
    EXPECT_TRUE(heads_.Posts().empty());
    EXPECT_EQ(stream_->Attempts(), 1u);
    Stop();
  }

  // A port bound but not listening refuses the connection.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string port = std::to_string(ntohs(sa.sin_port));
  auto time = std::make_shared<nwtest::FakeTime>();
  nwtest::LogCapture log;
  Start({.time = time, .url = "http://127.0.0.1:" + port});
  EXPECT_TRUE(time->WaitForTimerDueWithin(2s, 9s)) << time->DescribeTimers();
  EXPECT_TRUE(
      log.Has(starting + "in doRTSP, could not dial device, dial tcp 127.0.0.1:" + port + ": Connection refused"))
      << ::testing::PrintToString(log.Messages());
  Stop();
  ::close(fd);
}

// The GET leg's answer, as the device writes it: the head, the device's
// RTSP challenge and the SETUP answer with the session. The stream must
// take the challenge into SETUP and PLAY and the session into PLAY however
// the bytes are cut, also when the body comes with the head.
TEST_F(Legs, TheGetAnswerCutAnyWayGivesTheSameSession) {
  const std::string all = kHead + kChallenge + kSession;
  const size_t challengeCRLF = all.find("nonce=\"n1\"\r\n") + 11;  // between the challenge's CR and LF
  const size_t statusCRLF = all.find("200 OK\r\n") + 7;            // between the status line's CR and LF
  const size_t headEnd = kHead.size() - 1;                         // between the head's last CR and LF
  const size_t sessionCRLF = all.find("timeout=60\r\n") + 11;
  std::vector<std::string> bytes;
  for (char ch : all) bytes.emplace_back(1, ch);
  struct Case {
    const char* name;
    std::vector<std::string> writes;
  } cases[] = {
      {"the whole body with the head", {all}},
      {"head, then the body", {kHead, kChallenge + kSession}},
      {"the head with part of the challenge", {kHead + kChallenge.substr(0, 30), all.substr(kHead.size() + 30)}},
      {"the status line's CR LF split", {all.substr(0, statusCRLF), all.substr(statusCRLF)}},
      {"the head's last CR LF split, the body with the LF",
       {all.substr(0, headEnd), all.substr(headEnd)}},
      {"the challenge's CR LF split", {all.substr(0, challengeCRLF), all.substr(challengeCRLF)}},
      {"the session line's CR LF split", {all.substr(0, sessionCRLF), all.substr(sessionCRLF)}},
      {"every byte a write of its own", bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(Answer(c.writes));
    Start();
    std::string play = reqs_.WaitForPlay();
    ASSERT_FALSE(play.empty()) << "no PLAY request; the device got: " << reqs_.Text();
    EXPECT_NE(play.find("Session: 12345678\r\n"), std::string::npos) << play;
    EXPECT_NE(play.find("nonce=\"n1\""), std::string::npos) << play;
    EXPECT_EQ(stream_->Attempts(), 1u);
    Stop();
  }
}

// An https device is spoken to in TLS on both legs (the scripted device
// takes nothing else).
TEST_F(Legs, HttpsMeansTLS) {
  if (!nwtest::HaveTool("openssl")) NW_PEER_MISSING("openssl is not installed");
  Serve(Answer({kHead, kChallenge + kSession}), true);
  Start({.scheme = "https"});
  std::string play = reqs_.WaitForPlay();
  ASSERT_FALSE(play.empty()) << "no PLAY request; the device got: " << reqs_.Text();
  EXPECT_NE(play.find("Session: 12345678\r\n"), std::string::npos) << play;
  EXPECT_EQ(heads_.Gets().size(), 1u);
  EXPECT_EQ(heads_.Posts().size(), 1u);
}

// The stream's end closes both legs of the attempt in progress, and no
// other attempt follows.
TEST_F(Legs, CancellationEndsBothLegs) {
  Serve(Answer({kHead + kChallenge + kSession}));
  Start();
  ASSERT_FALSE(reqs_.WaitForPlay().empty()) << "no PLAY request; the device got: " << reqs_.Text();
  EXPECT_EQ(legsEnded_.load(), 0);
  cancel_();
  EXPECT_TRUE(Eventually([&] { return legsEnded_.load() == 2; })) << legsEnded_.load();
  EXPECT_EQ(stream_->Attempts(), 1u);
  EXPECT_EQ(dev_->Accepted(), 2);
}

TEST_F(Legs, ASilentDeviceIsGivenUpAfterTheDeadlineAndTriedAgain) {
  auto time = std::make_shared<nwtest::FakeTime>();
  nwtest::LogCapture log;
  // Reads the request and never answers.
  Serve([](DeviceConn& c, int) { Rest(c); });
  Start({.time = time, .deadline = 30s});
  ASSERT_TRUE(Eventually([&] { return dev_->Accepted() == 1; })) << "the first GET leg";
  ASSERT_TRUE(time->WaitForTimerDueIn(30s)) << time->DescribeTimers();
  time->Advance(29s);
  EXPECT_EQ(stream_->Attempts(), 1u);
  time->Advance(1s);
  auto pause = time->WaitForTimerDueWithin(2s, 9s);
  ASSERT_TRUE(pause) << time->DescribeTimers();
  EXPECT_TRUE(log.Has("[ACCC8E000001] nothing read from the device in 30s: the stream starts again"));
  time->Advance(*pause);
  ASSERT_TRUE(Eventually([&] { return dev_->Accepted() == 2; })) << "the second GET leg";
  EXPECT_EQ(stream_->Attempts(), 2u);
  // The back-off grows while the device stays silent.
  ASSERT_TRUE(time->WaitForTimerDueIn(30s)) << time->DescribeTimers();
  time->Advance(30s);
  pause = time->WaitForTimerDueWithin(1s, 2s);
  ASSERT_TRUE(pause) << time->DescribeTimers();
}

}  // namespace
}  // namespace nw::metadataevents
