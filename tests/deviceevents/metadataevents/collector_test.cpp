// The collector and the handler against a scripted cloud and a device that
// accepts the stream's connections and never answers (so each running
// stream holds exactly one GET connection); the registry is the event
// store, changed by real commits.

#include "deviceevents/metadataevents/collector.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "deviceevents/metadataevents/handler.hpp"
#include "deviceevents/metadataevents/stream.hpp"
#include "fixed_info.hpp"
#include "storage/types/store_fixture.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"

namespace nw::metadataevents {
namespace {

using testing::FixedInfo;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// --- small pieces ---

TEST(MediaURL, Bases) {
  struct Case {
    std::string base, want, err;
  } cases[] = {
      {"http://192.0.2.1:8080/", "http://192.0.2.1:8080/vexo-media/media.amp?video=0&audio=0&event=on", ""},
      {"http://192.0.2.1", "http://192.0.2.1:80/vexo-media/media.amp?video=0&audio=0&event=on", ""},
      {"https://192.0.2.1", "https://192.0.2.1:443/vexo-media/media.amp?video=0&audio=0&event=on", ""},
      {"HTTP://192.0.2.1:81", "HTTP://192.0.2.1:81/vexo-media/media.amp?video=0&audio=0&event=on", ""},
      {"http://[2001:db8::1]", "http://[2001:db8::1]:80/vexo-media/media.amp?video=0&audio=0&event=on", ""},
      {"192.0.2.1", "", "?"},
      {"ftp://192.0.2.1", "", "address must have protocol e.g http:// or https://"},
      {"Http://192.0.2.1", "", "address must have protocol e.g http:// or https://"},
  };
  for (const auto& c : cases) {
    auto got = MediaAmpURL(c.base);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.base << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.base;
      if (c.err != "?") {
        EXPECT_EQ(got.error().Message(), c.err);
      }
    }
  }
}

TEST(SessionLine, Identifier) {
  struct Case {
    std::string line;
    std::optional<std::string> id;
  } cases[] = {
      {"Session: 12345678; timeout=60", "12345678"},
      {"Session: 12345678;", "12345678"},
      {"Session", std::nullopt},
      {"Session:", std::nullopt},
      {"Session: ", std::nullopt},
      {"session: 12345678; timeout=60", std::nullopt},
      {"CSeq: 195", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sessionIDOfLine(c.line), c.id) << c.line;
}

// 20 failures in a row, then one that reached the session line.
TEST(Backoff, StreamPauses) {
  for (double r : {0.0, 0.5, 0.999999}) {
    Backoff b(1s, 5000s, 2.0, true, [r] { return r; });
    Nanos first = b.Duration();
    EXPECT_GE(first, 2s);
    EXPECT_LT(first, 9s);
    for (int n = 1; n < 20; ++n) {
      Nanos d = b.Duration();
      EXPECT_GE(d, 1s) << n;
      Nanos bound = std::min<Nanos>(Nanos(std::chrono::seconds(1LL << n)), 5000s);
      EXPECT_LE(d, bound) << n;
      if (r > 0.9 && n >= 13) {
        EXPECT_EQ(d, 5000s) << n;
      }
    }
    b.Reset();
    Nanos again = b.Duration();
    EXPECT_GE(again, 2s);
    EXPECT_LT(again, 9s);
  }
  // With the process's generator the values spread.
  Backoff b = StreamBackoff();
  EXPECT_GE(b.Duration(), 2s);
}

// --- the collector ---

// The schedules service: per device a status and body, counted.
class CloudDoer : public Doer {
 public:
  Result<httpclient::Response> Do(httpclient::Request req) override {
    std::string key = req.URL.substr(req.URL.rfind('/') + 1);
    std::unique_lock l(mu);
    ++fetches[key];
    cv.notify_all();
    auto it = answers.find(key);
    std::pair<int, std::string> a = it == answers.end() ? std::pair<int, std::string>{200, "{}"} : it->second;
    auto hook = during;
    l.unlock();
    if (hook) hook(key);
    if (a.first == 0) return Err("connection refused");
    return httpclient::MakeResponse(a.first, a.second);
  }
  void Answer(const std::string& key, int status, std::string body = "") {
    std::lock_guard l(mu);
    answers[key] = {status, std::move(body)};
  }
  int Fetches(const std::string& key) {
    std::lock_guard l(mu);
    return fetches[key];
  }
  bool WaitFetches(const std::string& key, int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return fetches[key] >= n; });
  }
  // Runs while a fetch is under way (on its thread).
  std::function<void(const std::string&)> during;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::pair<int, std::string>> answers;
  std::map<std::string, int> fetches;
};

constexpr const char* kSchedule = R"({"schedules":[{"topic":"relay","status":"enabled"}]})";

// A device that takes connections and never answers; counts them.
class SilentDevice {
 public:
  SilentDevice() : acceptor_(ioc_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~SilentDevice() {
    ioc_.stop();
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int Accepted() {
    std::lock_guard l(mu_);
    return accepted_;
  }
  bool WaitAccepted(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return accepted_ >= n; });
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      {
        std::lock_guard l(mu_);
        ++accepted_;
        open_.push_back(std::move(s));
      }
      cv_.notify_all();
      Accept();
    });
  }
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int accepted_ = 0;
  std::vector<asio::ip::tcp::socket> open_;
};

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mec = MetadataEventCollector::NewMetadataEventCollector(doer, {.BackendURL = "https://mes.test"},
                                                            {WithTime(time)});
    ASSERT_TRUE(mec->StartWorkers(ctx));
  }
  void TearDown() override {
    cancel();
    (void)mec->StopWorkers();
  }
  std::shared_ptr<Device> Dev(const std::string& id, const std::string& user = "root") {
    return std::make_shared<Device>(std::make_shared<FixedInfo>(device.Base(), user), id, id);
  }

  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  std::shared_ptr<CloudDoer> doer = std::make_shared<CloudDoer>();
  SilentDevice device;
  std::pair<Context, CancelFunc> root = WithCancel(Context::Background());
  Context ctx = root.first;
  CancelFunc cancel = root.second;
  std::shared_ptr<MetadataEventCollector> mec;
};

TEST_F(CollectorTest, StartRegistersPausedAndRunsOnSchedules) {
  ASSERT_TRUE(mec->Start(Dev("A")));  // empty schedules
  EXPECT_TRUE(mec->IsDeviceStarted("A"));
  EXPECT_FALSE(mec->IsRunning("A"));
  // Already registered: refused, nothing changes.
  auto again = mec->Start(Dev("A"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "add metadata device: device A already added");
  EXPECT_TRUE(again.error().As<DeviceAlreadyAddedError>());
  EXPECT_EQ(doer->Fetches("A"), 1);

  // Empty to non-empty starts one stream; non-empty again starts none.
  doer->Answer("A", 200, kSchedule);
  ASSERT_TRUE(mec->UpdateSchedules({"A", "A"}));
  EXPECT_TRUE(mec->IsRunning("A"));
  ASSERT_TRUE(device.WaitAccepted(1));
  ASSERT_TRUE(mec->UpdateSchedules({"A", "A"}));
  // Empty pauses, non-empty resumes: a second connection.
  doer->Answer("A", 200, "{}");
  ASSERT_TRUE(mec->UpdateSchedules({"A", "A"}));
  EXPECT_FALSE(mec->IsRunning("A"));
  doer->Answer("A", 200, kSchedule);
  ASSERT_TRUE(mec->UpdateSchedules({"A", "A"}));
  ASSERT_TRUE(device.WaitAccepted(2));
  EXPECT_EQ(device.Accepted(), 2);
}

TEST_F(CollectorTest, StartRefusals) {
  struct Case {
    std::shared_ptr<Device> dev;
    std::string err;
  } cases[] = {
      {std::make_shared<Device>(std::make_shared<FixedInfo>("ftp://192.0.2.1", "root"), "F", "F"),
       "address must have protocol e.g http:// or https://"},
      {Dev("U", ""), "username can't be empty"},
  };
  for (const auto& c : cases) {
    auto r = mec->Start(c.dev);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_FALSE(mec->IsDeviceStarted(c.dev->ID()));
  }
  // A fetch refused without retry: the error, and the device stays paused.
  doer->Answer("N", 404, "nope");
  auto r = mec->Start(Dev("N"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("get schedules failed with status: 404")) << r.error().Message();
  EXPECT_TRUE(mec->IsDeviceStarted("N"));
  EXPECT_FALSE(mec->HasPendingRetry("N"));
}

TEST_F(CollectorTest, UpdateSchedulesFindsBySerialOrNames) {
  ASSERT_TRUE(mec->Start(std::make_shared<Device>(std::make_shared<FixedInfo>(device.Base(), "root"), "S1", "S1")));
  EXPECT_TRUE(mec->UpdateSchedules({"", "S1"}));
  auto r = mec->UpdateSchedules({"nope", "SERIAL9"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "device SERIAL9 has not been started. Use the Start method to start the metadata subscription");
  ASSERT_TRUE(r.error().As<DeviceDoesNotExistError>());
  EXPECT_EQ(r.error().As<DeviceDoesNotExistError>()->serialNumber, "SERIAL9");
}

TEST_F(CollectorTest, RetryWhileTheCloudFailsThenResume) {
  nwtest::LogCapture logs;
  doer->Answer("R", 503);
  auto start = time->Steady();
  ASSERT_TRUE(mec->Start(Dev("R")));  // a retry runs, no error
  EXPECT_TRUE(mec->HasPendingRetry("R"));
  // The first retry comes within 1 s plus up to 27 s: once Start returned,
  // its timer is the only one (the fetch and its time-out have ended).
  auto first = time->NextDueIn();
  ASSERT_TRUE(first);
  EXPECT_GE(*first, 2s);
  EXPECT_LE(*first, 28s);
  time->Advance(*first);
  ASSERT_TRUE(doer->WaitFetches("R", 2));
  // Still failing: the next retry within 1 s .. 3 s (the fetch's time-out,
  // 20 s, is a timer too while it runs).
  auto second = time->WaitForTimerDueWithin(1s, 3s);
  ASSERT_TRUE(second) << time->DescribeTimers();
  EXPECT_EQ(time->Since(start), *first);
  doer->Answer("R", 200, kSchedule);
  time->Advance(*second);
  ASSERT_TRUE(device.WaitAccepted(1)) << doer->Fetches("R") << " fetches, running " << mec->IsRunning("R");
  EXPECT_TRUE(mec->IsRunning("R"));
  EXPECT_FALSE(logs.Find(log::LogLevel::Info, "Could not get schedules: ").empty());
}

TEST_F(CollectorTest, ReloadAndStopCancelThePendingRetry) {
  nwtest::LogCapture logs;
  doer->Answer("R", 0);  // no answer at all
  ASSERT_TRUE(mec->Start(Dev("R")));
  ASSERT_TRUE(time->WaitForTimers(1));
  // A second reload replaces the retry: one timer, not two.
  ASSERT_TRUE(mec->UpdateSchedules({"R", "R"}));
  EXPECT_EQ(time->PendingTimers(), 1u);
  EXPECT_EQ(doer->Fetches("R"), 2);
  // Stop ends the retry: no fetch follows, nothing is logged.
  mec->Stop("R");
  EXPECT_FALSE(mec->HasPendingRetry("R"));
  EXPECT_EQ(time->PendingTimers(), 0u);
  time->Advance(3h);
  EXPECT_EQ(doer->Fetches("R"), 2);
  EXPECT_TRUE(logs.Find(log::LogLevel::Error, "Could not handle new schedules").empty());
}

// The device is stopped while its fetch is under way and the fetch then
// fails: no retry is left behind for it.
TEST_F(CollectorTest, AFetchThatEndsAfterStopLeavesNoRetry) {
  doer->Answer("L", 503);
  {
    std::lock_guard l(doer->mu);
    doer->during = [this](const std::string& key) {
      if (key == "L") mec->Stop("L");
    };
  }
  ASSERT_TRUE(mec->Start(Dev("L")));
  EXPECT_FALSE(mec->IsDeviceStarted("L"));
  EXPECT_FALSE(mec->HasPendingRetry("L"));
  EXPECT_EQ(time->PendingTimers(), 0u) << time->DescribeTimers();
  time->Advance(1h);
  EXPECT_EQ(doer->Fetches("L"), 1);
}

TEST_F(CollectorTest, UpdateAllReloadsPausedDevicesToo) {
  ASSERT_TRUE(mec->Start(Dev("P1")));
  ASSERT_TRUE(mec->Start(Dev("P2")));
  doer->Answer("P1", 200, kSchedule);
  doer->Answer("P2", 200, kSchedule);
  mec->UpdateAllSchedules();
  ASSERT_TRUE(device.WaitAccepted(2));
  EXPECT_TRUE(mec->IsRunning("P1"));
  EXPECT_TRUE(mec->IsRunning("P2"));
  mec->StopAll();
  EXPECT_FALSE(mec->IsDeviceStarted("P1"));
}

// --- the handler over the registry ---

class StoreRegistry : public deviceGetter {
 public:
  explicit StoreRegistry(std::shared_ptr<eventsource::Handler> s) : store(std::move(s)) {}
  devices::Iterator GetAllSiteDeviceIterator() override {
    auto tx = store->MustBegin(false);
    auto it = tx.MustIterateWhere<types::Device>(-1, -1, "", "", "IsPartOfSite = ?", {1});
    return devices::Iterator(std::move(tx), std::move(it));
  }
  std::pair<types::Device, bool> GetDevice(const std::string& serial) override {
    auto tx = store->MustBegin(false);
    types::Device d;
    bool found = tx.TryGet(serial, &d);
    return {d, found};
  }
  // The store's changes, or the test's own (the store never deletes a
  // device; the registry's stream may).
  eventsource::EventStream MonitorDeviceChanges() override {
    return synthetic ? events.Observe() : store->ObserveRealtime<types::Device>();
  }
  std::shared_ptr<eventsource::Handler> store;
  bool synthetic = false;
  observable::Property<eventsource::Event> events{"test device events"};
};

class FakeParams : public paramGetter {
 public:
  Result<quira::param::ParameterMap> TryGetParameters(const Context&, const quira::Device& d,
                                                      const std::vector<std::string>& names) const override {
    if (d.URL.find("unreachable") != std::string::npos) return Err("dial tcp: connection refused");
    quira::param::ParameterMap out;
    for (const auto& n : names)
      if (auto it = values.find(n); it != values.end()) out[n] = it->second;
    return out;
  }
  std::map<std::string, std::string> values;
};

class HandlerTest : public nwtest::TypesStore {
 protected:
  void SetUp() override {
    TypesStore::SetUp();
    registry = std::make_shared<StoreRegistry>(store);
    auto c = NewMetadataCollector(registry, params, doer, cloudenv::Table::Defaults(), "dev", "org", "site",
                                  {WithTime(time)});
    ASSERT_TRUE(c);
    handler = Handler::New(*c, registry);
  }
  void TearDown() override {
    handler.reset();
    TypesStore::TearDown();
  }
  void Put(const std::string& id, bool inSite, const std::string& password = "pass", const std::string& name = "") {
    types::Device d;
    d.DeviceID = id;
    d.IsPartOfSite = inSite;
    d.IP = "127.0.0.1";
    d.PresentationURL = device.Base() + "/";
    d.Username = "root";
    d.Password = password;
    if (!name.empty()) d.Name = name;
    auto tx = store->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  // A synthetic change of `id` (the registry then follows it alone).
  void Change(eventsource::eventOperation op, const std::string& id, bool beforeIn, bool afterIn) {
    types::Device b, a;
    b.DeviceID = a.DeviceID = id;
    b.IsPartOfSite = beforeIn;
    a.IsPartOfSite = afterIn;
    for (auto* d : {&b, &a}) {
      d->PresentationURL = device.Base();
      d->Username = "root";
      d->IP = "127.0.0.1";
    }
    eventsource::Event ev;
    ev.EventOperation = op;
    ev.Before = eventsource::RecordRef::Of(b);
    if (op != eventsource::eventOperation::Deleted) ev.After = eventsource::RecordRef::Of(a);
    registry->events.Update(std::move(ev));
  }
  // Waits until the collector's view of `id` is `started`.
  bool WaitStarted(const std::string& id, bool started) {
    for (int i = 0; i < 1000; ++i) {
      if (handler->Collector()->IsDeviceStarted(id) == started) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  std::shared_ptr<CloudDoer> doer = std::make_shared<CloudDoer>();
  std::shared_ptr<FakeParams> params = std::make_shared<FakeParams>();
  SilentDevice device;
  std::shared_ptr<StoreRegistry> registry;
  std::shared_ptr<Handler> handler;
};

TEST_F(HandlerTest, FollowsTheSiteAndItsChanges) {
  Put("IN1", true);
  Put("OUT1", false);
  ASSERT_TRUE(handler->Start(Context::Background()));
  ASSERT_TRUE(handler->Start(Context::Background()));  // once
  ASSERT_TRUE(doer->WaitFetches("IN1", 1));
  EXPECT_TRUE(WaitStarted("IN1", true));
  EXPECT_FALSE(handler->Collector()->IsDeviceStarted("OUT1"));

  // Created inside the site: started; outside: ignored.
  Put("NEW1", true);
  ASSERT_TRUE(WaitStarted("NEW1", true));
  Put("NEW2", false);
  // Joins, leaves, is deleted.
  Put("OUT1", true);
  ASSERT_TRUE(WaitStarted("OUT1", true));
  Put("OUT1", false);
  ASSERT_TRUE(WaitStarted("OUT1", false));
  EXPECT_FALSE(handler->Collector()->IsDeviceStarted("NEW2"));

  // A password change restarts (one more fetch); a name change does not.
  Put("IN1", true, "pass", "renamed");
  Put("IN1", true, "secret2");
  ASSERT_TRUE(doer->WaitFetches("IN1", 2));
  Put("MARK", true);  // changes are handled in order: once MARK is seen, IN1's are too
  ASSERT_TRUE(WaitStarted("MARK", true));
  EXPECT_EQ(doer->Fetches("IN1"), 2);

  // Stop, then Start sweeps again.
  handler->Stop();
  EXPECT_FALSE(handler->Collector()->IsDeviceStarted("IN1"));
  ASSERT_TRUE(handler->Start(Context::Background()));
  ASSERT_TRUE(doer->WaitFetches("IN1", 3));
}

TEST_F(HandlerTest, DeletedDevicesStop) {
  registry->synthetic = true;
  using Op = eventsource::eventOperation;
  ASSERT_TRUE(handler->Start(Context::Background()));
  Change(Op::Created, "D1", false, true);
  Change(Op::Created, "D2", false, true);
  ASSERT_TRUE(WaitStarted("D1", true));
  ASSERT_TRUE(WaitStarted("D2", true));
  Change(Op::Deleted, "D1", true, false);
  ASSERT_TRUE(WaitStarted("D1", false));
  // Deleting one outside the site does nothing (D2 stays).
  Change(Op::Deleted, "D2", false, false);
  Change(Op::Created, "MARK", false, true);
  ASSERT_TRUE(WaitStarted("MARK", true));
  EXPECT_TRUE(handler->Collector()->IsDeviceStarted("D2"));
}

// Holds the schedules fetches of one device until it is destroyed (shared
// with the hook, as a fetch may still be in it then).
class HeldFetches {
 public:
  HeldFetches(CloudDoer& doer, const std::string& key) : latch_(std::make_shared<Latch>()) {
    std::lock_guard l(doer.mu);
    doer.during = [latch = latch_, key](const std::string& k) {
      if (k != key) return;
      std::unique_lock g(latch->mu);
      latch->cv.wait_for(g, 30s, [&] { return latch->open; });
    };
  }
  ~HeldFetches() { Release(); }
  void Release() {
    {
      std::lock_guard g(latch_->mu);
      latch_->open = true;
    }
    latch_->cv.notify_all();
  }

 private:
  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<Latch> latch_;
};

// A join whose schedules fetch gets no answer from the cloud does not hold
// the joins after it: the fetch runs off the change observer.
TEST_F(HandlerTest, ASilentScheduleFetchDoesNotHoldTheNextJoin) {
  HeldFetches held(*doer, "SLOW");
  ASSERT_TRUE(handler->Start(Context::Background()));
  Put("SLOW", true);
  ASSERT_TRUE(doer->WaitFetches("SLOW", 1));
  Put("QUICK", true);
  EXPECT_TRUE(doer->WaitFetches("QUICK", 1)) << "the second join waited for the first one's fetch";
  EXPECT_TRUE(WaitStarted("QUICK", true));
}

// A device that leaves while its first fetch is under way stays stopped
// when the fetch ends: no stream, no retry, no warning.
TEST_F(HandlerTest, ALeaveDuringTheFirstFetchWins) {
  nwtest::LogCapture logs;
  doer->Answer("GONE", 200, kSchedule);
  HeldFetches held(*doer, "GONE");
  ASSERT_TRUE(handler->Start(Context::Background()));
  Put("GONE", true);
  ASSERT_TRUE(doer->WaitFetches("GONE", 1));
  Put("GONE", false);
  ASSERT_TRUE(WaitStarted("GONE", false));
  held.Release();
  // The fetch has ended once the collector's workers are idle.
  ASSERT_TRUE(handler->Collector()->Pool().Wait(WithTimeout(Context::Background(), 10s).first));
  EXPECT_FALSE(handler->Collector()->IsDeviceStarted("GONE"));
  EXPECT_FALSE(handler->Collector()->HasPendingRetry("GONE"));
  EXPECT_EQ(device.Accepted(), 0) << "a stream started for the device that left";
  EXPECT_TRUE(logs.Find(log::LogLevel::Warn, "Failed to start metadata events for device GONE").empty());
}

TEST_F(HandlerTest, ADeviceWithoutUserNameRecoversAtItsNextCredentialChange) {
  nwtest::LogCapture logs;
  ASSERT_TRUE(handler->Start(Context::Background()));
  types::Device d;
  d.DeviceID = "NOUSER";
  d.IsPartOfSite = true;
  d.IP = "127.0.0.1";
  d.PresentationURL = device.Base();
  {
    auto tx = store->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  Put("MARK", true);
  ASSERT_TRUE(WaitStarted("MARK", true));
  EXPECT_FALSE(handler->Collector()->IsDeviceStarted("NOUSER"));
  EXPECT_FALSE(
      logs.Find(log::LogLevel::Warn, "Failed to start metadata events for device NOUSER: username can't be empty")
          .empty());
  Put("NOUSER", true);  // the user name arrives
  ASSERT_TRUE(WaitStarted("NOUSER", true));
}

TEST_F(HandlerTest, AuthenticatedTunnelCheck) {
  Put("CAM1", true);
  AuthRtspOverHTTPChecker checker(registry, params);
  struct Case {
    std::string http, rtsp;
    bool want;
  } cases[] = {
      {"yes", "on", true}, {"Yes", "on", false}, {"yes", "ON", false}, {"no", "on", false}, {"", "", false},
  };
  for (const auto& c : cases) {
    params->values = {{"System.HTTPAuthRTSPOverHTTP", c.http}, {"Network.RTSP.AuthenticateRTSPOverHTTP", c.rtsp}};
    EXPECT_EQ(checker.UseSystemAuthenticateRtspOverHTTP("CAM1"), c.want) << c.http << "/" << c.rtsp;
  }
  params->values = {{"System.HTTPAuthRTSPOverHTTP", "yes"}, {"Network.RTSP.AuthenticateRTSPOverHTTP", "on"}};
  EXPECT_FALSE(checker.UseSystemAuthenticateRtspOverHTTP("UNKNOWN"));
  types::Device far;
  far.DeviceID = "FAR";
  far.PresentationURL = "http://unreachable.invalid";
  far.IP = "192.0.2.9";
  {
    auto tx = store->MustBegin(true);
    tx.MustPut(far);
    tx.MustCommit();
  }
  EXPECT_FALSE(checker.UseSystemAuthenticateRtspOverHTTP("FAR"));
}

TEST(Nop, AcceptsEverything) {
  Nop n;
  n.Start(Context::Background());
  EXPECT_TRUE(n.UpdateSchedules({"x", "y"}));
  EXPECT_TRUE(n.UpdateSchedules({}));
  n.UpdateAllSchedules();
  n.Stop();
}

}  // namespace
}  // namespace nw::metadataevents
