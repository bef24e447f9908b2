#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "taskworkers/adddevicetositev1.hpp"
#include "taskworkers/adddevicetositev2.hpp"
#include "taskworkers/discoverandadddevice.hpp"
#include "taskworkers/removedevicefromsite.hpp"
#include "taskworkers/settaskstatus.hpp"
#include "util/format.hpp"

namespace nw::taskworkers {
namespace {

using types::TaskEndStatus;
using nw::log::LogLevel;

constexpr const char* kSerial = "ACCC8E000001";

struct FakeRegistry : Registry {
  std::mutex mu;
  std::map<std::string, types::Device> devices;
  std::optional<Error> addErr, removeErr;
  // Accepted pairs per serial; any other pair is refused.
  std::map<std::string, std::pair<std::string, std::string>> accepts;
  std::vector<std::string> added, removed, checked;
  std::vector<std::pair<std::string, types::Device>> imported;

  std::pair<types::Device, bool> GetDevice(const std::string& serial) override {
    std::lock_guard l(mu);
    auto it = devices.find(serial);
    if (it == devices.end()) return {{}, false};
    return {it->second, true};
  }
  Result<void> TrySetCredentialsOnDevice(const Context&, const std::string& serial, const std::string& user,
                                         const std::string& pw) override {
    std::lock_guard l(mu);
    checked.push_back(user + ":" + pw);
    auto it = accepts.find(serial);
    if (it == accepts.end() || it->second != std::pair{user, pw}) return Err("invalid supplied credentials for device %s", serial);
    return {};
  }
  Result<void> AddDevicesToSiteByDeviceIDs(const std::vector<std::string>& serials) override {
    std::lock_guard l(mu);
    if (addErr) return Unexpected(*addErr);
    for (const auto& s : serials) {
      added.push_back(s);
      devices[s].IsPartOfSite = true;
    }
    return {};
  }
  void AddImportedDevice(const std::string& userID, const types::Device& d) override {
    std::lock_guard l(mu);
    imported.emplace_back(userID, d);
  }
  std::vector<std::string> GetAllSiteDeviceIDs() override {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& [s, d] : devices)
      if (d.IsPartOfSite.value_or(false)) out.push_back(s);
    return out;
  }
  Result<void> RemoveDevicesFromSiteByDeviceIDs(const std::vector<std::string>& serials) override {
    std::lock_guard l(mu);
    if (removeErr) return Unexpected(*removeErr);
    for (const auto& s : serials) {
      removed.push_back(s);
      devices[s].IsPartOfSite = false;
    }
    return {};
  }
};

types::Device WithStatus(types::DeviceStatus s) {
  types::Device d;
  d.DeviceID = kSerial;
  d.PresentationURL = "http://192.0.2.10/";
  using NS = types::NetworkStatus;
  switch (s) {
    case types::DeviceStatus::Disconnected: d.NetworkStatus = NS::NotReachable; break;
    case types::DeviceStatus::Unknown: break;
    case types::DeviceStatus::NoRootCredentials: d.NetworkStatus = NS::Reachable; d.IsRootPasswordNotSet = true; break;
    case types::DeviceStatus::NoCredentials: d.NetworkStatus = NS::Reachable; break;
    case types::DeviceStatus::OK: d.NetworkStatus = NS::Reachable; d.CredentialsStatus = d.HasNwSpecificCredentials = true; break;
    case types::DeviceStatus::CredentialsNotOwn: d.NetworkStatus = NS::Reachable; d.CredentialsStatus = true; break;
  }
  return d;
}

template <class P>
types::DispatchedTask<P> Task(P payload, std::string target = kSerial) {
  types::DispatchedTask<P> t;
  t.ID = *types::UUID::Parse("6f9619ff-8b86-d011-b42d-00cf4fc964ff");
  t.TargetID = std::move(target);
  t.Payload = std::move(payload);
  return t;
}

struct EmptyBody : httpclient::ResponseBody {
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  void Close() override {}
};

// Records the root-password requests; answers `status`, or fails with
// `failure` (a text naming the URL, as transports do).
struct FakeDevice {
  std::mutex mu;
  std::vector<std::string> urls;
  int status = 200;
  bool fail = false;
  std::function<Result<std::shared_ptr<httpclient::RoundTripper>>()> Factory() {
    return [this]() -> Result<std::shared_ptr<httpclient::RoundTripper>> {
      return httpclient::RoundTripperFunc([this](httpclient::Request& r) -> Result<httpclient::Response> {
        std::lock_guard l(mu);
        urls.push_back(r.URL);
        EXPECT_EQ(r.Header.Get("Vexo-Orig-sw"), "true");
        if (fail) return Err("Get %q: dial tcp 192.0.2.10:80: %w", r.URL, httpclient::ErrTimeout);
        httpclient::Response resp;
        resp.StatusCode = status;
        resp.Body = std::make_unique<EmptyBody>();
        return resp;
      });
    };
  }
};

struct V2Test : ::testing::Test {
  std::shared_ptr<FakeRegistry> reg = std::make_shared<FakeRegistry>();
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  FakeDevice device;
  std::shared_ptr<AddDeviceToSiteV2> Worker() {
    AddDeviceV2Options o;
    o.Time = time;
    o.NewTransport = device.Factory();
    return std::make_shared<AddDeviceToSiteV2>(reg, o);
  }
  types::AddDeviceV2TaskPayload Payload(std::string user, std::string pw, std::string fd = "") {
    types::AddDeviceV2TaskPayload p;
    p.UserID = "u1";
    p.Username = std::move(user);
    p.Password = std::move(pw);
    p.FactoryDefaultPassword = std::move(fd);
    return p;
  }
};

TEST_F(V2Test, FailureTable) {
  using S = types::DeviceStatus;
  struct Case {
    const char* name;
    std::optional<S> status;  // none: unknown to the registry
    types::AddDeviceV2TaskPayload payload;
    const char* failure;  // "" when done
  } cases[] = {
      {"user without password, checked before the look-up", std::nullopt, Payload("admin", ""),
       "at least one of username together with password OR factoryDefaultPassword need to be specified"},
      {"unknown device", std::nullopt, Payload("admin", "pw"), "[addDeviceToSite] unable to locate device with ID \"ACCC8E000001\""},
      {"disconnected", S::Disconnected, Payload("admin", "pw"), "AddDevice task unable to add device ACCC8E000001 to site, device is disconnected"},
      {"status unknown", S::Unknown, Payload("admin", "pw"), "AddDevice task DeviceStatusUnknown. Cannot add device ACCC8E000001 to site"},
      {"factory default without its password", S::NoRootCredentials, Payload("admin", "pw"),
       "unable to add device ACCC8E000001, device in factory default mode and no factoryDefaultPassword provided"},
      {"only a factory-default password for a set-up device", S::NoCredentials, Payload("", "", "fd"),
       "unable to add device ACCC8E000001, no credentials provided"},
      {"wrong credentials, status 4", S::OK, Payload("admin", "wrong"),
       "AddDevice task unable to log in to device ACCC8E000001 with given credentials: invalid supplied credentials for device ACCC8E000001"},
      {"wrong credentials, status 5", S::CredentialsNotOwn, Payload("admin", "wrong"),
       "AddDevice task unable to log in to device ACCC8E000001 with given credentials: invalid supplied credentials for device ACCC8E000001"},
      {"right credentials", S::NoCredentials, Payload("admin", "pw"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reg->devices.clear();
    reg->added.clear();
    if (c.status) reg->devices[kSerial] = WithStatus(*c.status);
    reg->accepts[kSerial] = {"admin", "pw"};
    nwtest::LogCapture logs;
    auto end = Worker()->Perform(Task(c.payload));
    if (*c.failure) {
      EXPECT_EQ(end, TaskEndStatus::Failed);
      EXPECT_EQ(logs.Find(LogLevel::Error, Sprintf("[Perform] task \"6f9619ff-8b86-d011-b42d-00cf4fc964ff\" failed with err: %s", c.failure)).size(),
                1u);
      EXPECT_TRUE(reg->added.empty());
    } else {
      EXPECT_EQ(end, TaskEndStatus::Done);
      EXPECT_EQ(reg->added, std::vector<std::string>{kSerial});
    }
  }
  EXPECT_TRUE(device.urls.empty());
}

TEST_F(V2Test, AlreadyInTheSiteIsDoneWithoutChecks) {
  auto d = WithStatus(types::DeviceStatus::OK);
  d.IsPartOfSite = true;
  reg->devices[kSerial] = d;
  nwtest::LogCapture logs;
  EXPECT_EQ(Worker()->Perform(Task(Payload("admin", "wrong"))), TaskEndStatus::Done);
  EXPECT_TRUE(reg->checked.empty());
  EXPECT_TRUE(logs.Has("[addDeviceToSite] device with id \"ACCC8E000001\" is already part of site"));
}

TEST_F(V2Test, RootPasswordThenCheckThenAdd) {
  reg->devices[kSerial] = WithStatus(types::DeviceStatus::NoRootCredentials);
  const std::string pw = "a&b=c d%+#\xc3\xa9";
  reg->accepts[kSerial] = {"root", pw};
  device.status = 401;  // any answer counts as one
  EXPECT_EQ(Worker()->Perform(Task(Payload("ignored", "ignored", pw))), TaskEndStatus::Done);
  ASSERT_EQ(device.urls.size(), 1u);
  EXPECT_EQ(device.urls[0],
            "http://192.0.2.10/vexo-cgi/pwdgrp.cgi?action=add&user=root&pwd=a%26b%3Dc+d%25%2B%23%C3%A9&grp=root&sgrp=admin%3Aoperator%3Aviewer%3Aptz");
  EXPECT_EQ(reg->checked, std::vector<std::string>{"root:" + pw});
  EXPECT_EQ(reg->added, std::vector<std::string>{kSerial});

  // The site is full: the registry's text, unchanged.
  reg->devices[kSerial] = WithStatus(types::DeviceStatus::NoRootCredentials);
  reg->addErr = Error("reached max number 1000 of added devices");
  nwtest::LogCapture logs;
  EXPECT_EQ(Worker()->Perform(Task(Payload("", "", pw))), TaskEndStatus::Failed);
  EXPECT_EQ(logs.Find(LogLevel::Error, "failed with err: reached max number 1000 of added devices").size(), 1u);
}

TEST_F(V2Test, SilentDeviceIsTriedElevenTimesOneSecondApart) {
  reg->devices[kSerial] = WithStatus(types::DeviceStatus::NoRootCredentials);
  device.fail = true;
  const std::string pw = "a&b=c d%+#\xc3\xa9";
  nwtest::LogCapture logs;
  TaskEndStatus end{};
  std::thread t([&] { end = Worker()->Perform(Task(Payload("", "", pw))); });
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(time->AdvanceWhenWaiting(std::chrono::seconds(1))) << i;
  t.join();
  EXPECT_EQ(end, TaskEndStatus::Failed);
  EXPECT_EQ(device.urls.size(), 11u);
  EXPECT_EQ(logs.Find(LogLevel::Debug, "RETRY_DEVICE_OPERATION: making call nbr: ").size(), 11u);
  EXPECT_EQ(logs.Find(LogLevel::Debug, "RETRY_DEVICE_OPERATION: Retry(11) when adding root password to factory defaulted device: ACCC8E000001, err: ").size(), 1u);
  EXPECT_TRUE(reg->checked.empty());
  // No line holds the URL, its query or the password, in any form.
  for (const auto& m : logs.Messages()) {
    EXPECT_EQ(m.find("pwdgrp"), std::string::npos) << m;
    EXPECT_EQ(m.find("a&b=c"), std::string::npos) << m;
    EXPECT_EQ(m.find("a%26b"), std::string::npos) << m;
  }
  EXPECT_EQ(logs.Find(LogLevel::Error, "root password request to device ACCC8E000001 failed: Get \"xxxxx\": dial tcp").size(), 1u);
}

TEST_F(V2Test, TheRootContextEndsTheLoop) {
  reg->devices[kSerial] = WithStatus(types::DeviceStatus::NoRootCredentials);
  device.fail = true;
  auto [root, cancel] = WithCancel(Context::Background());
  AddDeviceV2Options o;
  o.Root = root;
  o.Time = time;
  o.NewTransport = device.Factory();
  AddDeviceToSiteV2 w(reg, o);
  TaskEndStatus end{};
  std::thread t([&] { end = w.Perform(Task(Payload("", "", "pw"))); });
  ASSERT_TRUE(time->WaitForTimers(1));
  cancel();
  t.join();
  EXPECT_EQ(end, TaskEndStatus::Failed);
  EXPECT_EQ(device.urls.size(), 1u);
}

TEST(AddDeviceV1, Paths) {
  auto reg = std::make_shared<FakeRegistry>();
  AddDeviceToSiteV1 w(reg);
  nwtest::LogCapture logs;
  EXPECT_EQ(w.Perform(Task(types::AddDeviceV1TaskPayload{})), TaskEndStatus::Failed);
  EXPECT_TRUE(logs.Find(LogLevel::Error, "[addDeviceToSite] unable to locate device with ID \"ACCC8E000001\"").size() == 1);
  reg->devices[kSerial] = WithStatus(types::DeviceStatus::Disconnected);
  reg->addErr = Error("reached max number 3 of added devices");
  EXPECT_EQ(w.Perform(Task(types::AddDeviceV1TaskPayload{})), TaskEndStatus::Failed);
  EXPECT_EQ(logs.Find(LogLevel::Error, "[addDeviceToSite] unable to add devices using V1 deviceAdd: reached max number 3 of added devices").size(), 1u);
  reg->addErr.reset();
  EXPECT_EQ(w.Perform(Task(types::AddDeviceV1TaskPayload{})), TaskEndStatus::Done);
  EXPECT_EQ(w.Perform(Task(types::AddDeviceV1TaskPayload{})), TaskEndStatus::Done);  // already in the site
  EXPECT_EQ(reg->added, std::vector<std::string>{kSerial});
}

TEST(DiscoverAndAdd, PresentationURLsAndRecord) {
  auto p = [](std::string ip, std::optional<int64_t> http, std::optional<int64_t> https) {
    types::DiscoverAddDeviceTaskPayload x;
    x.SerialNumber = kSerial;
    x.IP = std::move(ip);
    x.HTTPPort = http;
    x.HTTPSPort = https;
    return x;
  };
  EXPECT_EQ(getPresentationURL(p("192.0.2.1", std::nullopt, std::nullopt)), "http://192.0.2.1");
  EXPECT_EQ(getPresentationURL(p("192.0.2.1", 8080, std::nullopt)), "http://192.0.2.1:8080");
  EXPECT_EQ(getPresentationURL(p("192.0.2.1", 8080, 8443)), "https://192.0.2.1:8443");
  EXPECT_EQ(getPresentationURL(p("2001:db8::1", std::nullopt, std::nullopt)), "http://[2001:db8::1]");
  EXPECT_EQ(getPresentationURL(p("2001:db8::1", 80, std::nullopt)), "http://[2001:db8::1]:80");
  EXPECT_EQ(getPresentationURL(p("2001:db8::1", std::nullopt, 443)), "https://[2001:db8::1]:443");

  auto reg = std::make_shared<FakeRegistry>();
  DiscoverAndAddDevice w(reg);
  auto ok = p("cam-1.example", std::nullopt, std::nullopt);
  ok.UserID = "u9";
  ok.Username = "";
  ok.Password = "";
  EXPECT_EQ(w.Perform(Task(ok)), TaskEndStatus::Done);
  ASSERT_EQ(reg->imported.size(), 1u);
  const auto& [user, d] = reg->imported[0];
  EXPECT_EQ(user, "u9");
  EXPECT_EQ(d.DeviceID, kSerial);
  EXPECT_EQ(*d.HTTPPort, 80);
  EXPECT_EQ(*d.HTTPSPort, 443);
  EXPECT_EQ(*d.DeviceType, "VEXO");
  EXPECT_FALSE(d.Name);
  EXPECT_EQ(*d.Username, "");  // set even when empty
  EXPECT_TRUE(*d.IsPartOfSite);
}

TEST(DiscoverAndAdd, RefusedPayloadsStoreNothing) {
  struct Case {
    std::string ip, serial;
    std::optional<int64_t> http, https;
    const char* failure;
  } cases[] = {
      {"192.0.2.1/x@evil", kSerial, {}, {}, "invalid ip \"192.0.2.1/x@evil\""},
      {"fe80::1%eth0", kSerial, {}, {}, "invalid ip \"fe80::1%eth0\""},
      {"", kSerial, {}, {}, "invalid ip \"\""},
      {"-bad.example", kSerial, {}, {}, "invalid ip \"-bad.example\""},
      {"192.0.2.1", "accc8e000001", {}, {}, "invalid serial number \"accc8e000001\""},
      {"192.0.2.1", "ACCC8E00000", {}, {}, "invalid serial number \"ACCC8E00000\""},
      {"192.0.2.1", kSerial, 0, {}, "invalid port 0"},
      {"192.0.2.1", kSerial, {}, 65536, "invalid port 65536"},
  };
  auto reg = std::make_shared<FakeRegistry>();
  DiscoverAndAddDevice w(reg);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + " " + c.serial);
    types::DiscoverAddDeviceTaskPayload x;
    x.IP = c.ip;
    x.SerialNumber = c.serial;
    x.HTTPPort = c.http;
    x.HTTPSPort = c.https;
    nwtest::LogCapture logs;
    EXPECT_EQ(w.Perform(Task(x)), TaskEndStatus::Failed);
    EXPECT_EQ(logs.Find(LogLevel::Error, std::string("failed with err: ") + c.failure).size(), 1u);
  }
  EXPECT_TRUE(reg->imported.empty());
}

TEST(RemoveFromSite, Paths) {
  auto reg = std::make_shared<FakeRegistry>();
  RemoveDeviceFromSite w(reg, "quaybox");
  types::RemoveDeviceFromSiteTaskPayload none;
  EXPECT_EQ(w.Perform(Task(none)), TaskEndStatus::Done);  // no site devices
  reg->devices["ACCC8E000002"].IsPartOfSite = true;
  reg->devices[kSerial].IsPartOfSite = false;  // known, not in the site
  EXPECT_EQ(w.Perform(Task(none)), TaskEndStatus::Done);
  EXPECT_TRUE(reg->removed.empty());
  reg->devices[kSerial].IsPartOfSite = true;
  EXPECT_EQ(w.Perform(Task(none)), TaskEndStatus::Done);
  EXPECT_EQ(w.Perform(Task(none)), TaskEndStatus::Done);  // twice
  EXPECT_EQ(reg->removed, std::vector<std::string>{kSerial});
  reg->devices[kSerial].IsPartOfSite = true;
  reg->removeErr = Error("storage failed");
  nwtest::LogCapture logs;
  EXPECT_EQ(w.Perform(Task(none)), TaskEndStatus::Failed);
  EXPECT_EQ(logs.Find(LogLevel::Error, "Task \"6f9619ff-8b86-d011-b42d-00cf4fc964ff\" failed to remove device ACCC8E000001 from site: storage failed").size(), 1u);
  EXPECT_EQ(RemoveDeviceFromSite(reg, "cellbox").Perform(Task(none)), TaskEndStatus::Unsupported);
}

TEST(SetTaskStatus, StatusesAndTheWait) {
  auto time = std::make_shared<nwtest::FakeTime>();
  SetTaskStatus w(Context::Background(), time);
  nwtest::LogCapture logs;
  for (int s : {0, 1, 2, 3, 4, 5}) {
    types::SetTaskStatusTaskPayload p;
    p.Status = static_cast<types::SetTaskStatusTaskPayloadTaskStatus>(s);
    auto end = w.Perform(Task(p));
    EXPECT_EQ(end, s >= 1 && s <= 4 ? static_cast<TaskEndStatus>(s) : TaskEndStatus::Failed) << s;
  }
  EXPECT_EQ(logs.Find(LogLevel::Error, "[Perform] task \"6f9619ff-8b86-d011-b42d-00cf4fc964ff\" failed, invalid status").size(), 2u);
  types::SetTaskStatusTaskPayload async;
  async.Async = true;
  async.Status = types::SetTaskStatusTaskPayloadTaskStatus::Canceled;
  TaskEndStatus end{};
  std::thread t([&] { end = w.Perform(Task(async)); });
  ASSERT_TRUE(time->AdvanceWhenWaiting(std::chrono::seconds(1)));
  t.join();
  EXPECT_EQ(end, TaskEndStatus::Canceled);
}

}  // namespace
}  // namespace nw::taskworkers
