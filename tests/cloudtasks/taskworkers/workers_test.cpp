/*
 * Performs tasks on the add, discover, remove, status and account workers, and compares the end
 * status, the log lines and what the fakes recorded. A test first sets the fakes' maps, errors and
 * flags, then performs a task made by TaskFor, then reads the records. Those records grow from
 * call to call, so tables of cases clear them between rows while the path tests build on what
 * earlier steps left. Where a worker pauses, it runs in its own thread and the test moves a fake
 * clock once the timer exists. The account tests encrypt with a real RSA key, and one takes its
 * ciphertexts from outside tools.
 */
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cloudtasks/taskworkers/adddevicetositev1.hpp"
#include "cloudtasks/taskworkers/adddevicetositev2.hpp"
#include "cloudtasks/taskworkers/deviceaccounts.hpp"
#include "cloudtasks/taskworkers/discoverandadddevice.hpp"
#include "cloudtasks/taskworkers/removedevicefromsite.hpp"
#include "cloudtasks/taskworkers/settaskstatus.hpp"
#include "crypto/encryption.hpp"
#include "deviceapi/quira/form.hpp"
#include "fakes.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::taskworkers {
namespace {

using types::TaskEndStatus;
using nw::log::LogLevel;

using testing::kSerial;
using testing::TaskFor;

// One fake serves the add, discover and remove workers. Its methods lock, because some tests
// perform the task in a second thread; the tests themselves touch the fields directly, before the
// worker starts or after it has ended.
struct FakeRegistry : Registry {
  std::mutex mu;
  std::map<std::string, types::Device> devices;
  // While set, these make the add or the removal fail before it changes a record, so `added` and
  // `removed` list successes only.
  std::optional<Error> addErr, removeErr;
  // Accepted pairs per serial; any other pair is refused.
  std::map<std::string, std::pair<std::string, std::string>> accepts;
  // `added` and `removed` get one entry for each serial, not for each call, and `checked` holds
  // the attempts as "user:password".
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
    // Recorded before the verdict, so refused attempts show as well and an empty list proves that
    // no check was made.
    checked.push_back(user + ":" + pw);
    auto it = accepts.find(serial);
    // A serial without an accepted pair is refused with the same text as a wrong pair. The text
    // ends up in the worker's own message, where the failure table expects it.
    if (it == accepts.end() || it->second != std::pair{user, pw}) return Err("invalid supplied credentials for device %s", serial);
    return {};
  }
  Result<void> AddDevicesToSiteByDeviceIDs(const std::vector<std::string>& serials) override {
    std::lock_guard l(mu);
    if (addErr) return Unexpected(*addErr);
    for (const auto& s : serials) {
      added.push_back(s);
      // The mark is what a later GetDevice returns, so performing the same task again finds the
      // device in the site. A serial not yet known gets a new record here.
      devices[s].IsPartOfSite = true;
    }
    return {};
  }
  void AddImportedDevice(const std::string& userID, const types::Device& d) override {
    std::lock_guard l(mu);
    // Only recorded: `devices` stays as it was, so a test of the import reads `imported`.
    imported.emplace_back(userID, d);
  }
  std::pair<types::DeviceWithModel, bool> GetDeviceWithModel(const std::string& serial) override {
    // GetDevice takes the lock itself. Locking here too would deadlock, since the mutex is not
    // recursive.
    auto [d, found] = GetDevice(serial);
    types::DeviceWithModel dm;
    dm.Device = d;
    return {dm, found};
  }
  std::vector<std::string> GetAllSiteDeviceIDs() override {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    // The serials come out in the map's order, and a record whose mark was not set counts as
    // outside the site.
    for (const auto& [s, d] : devices)
      if (d.IsPartOfSite.value_or(false)) out.push_back(s);
    return out;
  }
  Result<void> RemoveDevicesFromSiteByDeviceIDs(const std::vector<std::string>& serials) override {
    std::lock_guard l(mu);
    // Checked first, so a failed removal leaves the devices marked as part of the site.
    if (removeErr) return Unexpected(*removeErr);
    for (const auto& s : serials) {
      removed.push_back(s);
      devices[s].IsPartOfSite = false;
    }
    return {};
  }
};

// A status is no field of the record but follows from several, so this sets the fields that lead
// to the wanted one. Reachable alone gives NoCredentials; with CredentialsStatus it gives
// CredentialsNotOwn, and with HasNwSpecificCredentials as well it gives OK. Unknown leaves the
// network status unset.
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

struct EmptyBody : httpclient::ResponseBody {
  // Zero bytes read means the end of the body.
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
  // The factory and the transports it makes point back to this object, which must therefore
  // outlive the worker that uses them.
  std::function<Result<std::shared_ptr<httpclient::RoundTripper>>()> Factory() {
    return [this]() -> Result<std::shared_ptr<httpclient::RoundTripper>> {
      return httpclient::RoundTripperFunc([this](httpclient::Request& r) -> Result<httpclient::Response> {
        std::lock_guard l(mu);
        // Noted before the failure below, so the number of URLs is the number of attempts, failed
        // ones included.
        urls.push_back(r.URL);
        EXPECT_EQ(r.Header.Get("Vexo-Orig-sw"), "true");
        // The URL in this text carries the password in its query, which gives the log tests
        // something the worker has to hide.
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
  // Makes a new worker for each call, while the registry, clock and device are shared, so what one
  // call leaves is seen by the next.
  std::shared_ptr<AddDeviceToSiteV2> Worker() {
    AddDeviceV2Options o;
    o.Time = time;
    o.NewTransport = device.Factory();
    return std::make_shared<AddDeviceToSiteV2>(reg, o);
  }
  // Without `fd` the factory-default password stays empty, which the worker treats as not
  // provided.
  types::AddDeviceV2TaskPayload Payload(std::string user, std::string pw, std::string fd = "") {
    types::AddDeviceV2TaskPayload p;
    p.UserID = "u1";
    p.Username = std::move(user);
    p.Password = std::move(pw);
    p.FactoryDefaultPassword = std::move(fd);
    return p;
  }
};

// Walks through the reasons for a refusal, with a successful row at the end. The rows pin the
// order of the checks too: the first has neither a password nor a known device, and the complaint
// must be about the password.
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
    // The registry is shared by all rows, so a device or an add left from the row before would
    // change the outcome.
    reg->devices.clear();
    reg->added.clear();
    if (c.status) reg->devices[kSerial] = WithStatus(*c.status);
    // Every row accepts the same pair, so whether the credentials are right depends on the payload
    // alone.
    reg->accepts[kSerial] = {"admin", "pw"};
    nwtest::LogCapture logs;
    auto end = Worker()->Perform(TaskFor(c.payload));
    // An empty text marks a row that should succeed.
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
  // No row got as far as sending the root password: the one with a device in factory default stops
  // because its payload has no password for it.
  EXPECT_TRUE(device.urls.empty());
}

TEST_F(V2Test, AlreadyInTheSiteIsDoneWithoutChecks) {
  auto d = WithStatus(types::DeviceStatus::OK);
  d.IsPartOfSite = true;
  reg->devices[kSerial] = d;
  nwtest::LogCapture logs;
  // The password is wrong and no pair is accepted, so a credentials check would have failed the
  // task; done means the site mark was looked at first.
  EXPECT_EQ(Worker()->Perform(TaskFor(Payload("admin", "wrong"))), TaskEndStatus::Done);
  EXPECT_TRUE(reg->checked.empty());
  EXPECT_TRUE(logs.Has("[addDeviceToSite] device with id \"ACCC8E000001\" is already part of site"));
}

TEST_F(V2Test, RootPasswordThenCheckThenAdd) {
  reg->devices[kSerial] = WithStatus(types::DeviceStatus::NoRootCredentials);
  // Holds characters with a meaning of their own in a query, and a letter of two UTF-8 bytes, to
  // show that the password reaches the device whole.
  const std::string pw = "a&b=c d%+#\xc3\xa9";
  reg->accepts[kSerial] = {"root", pw};
  device.status = 401;  // any answer counts as one
  // The payload's own user and password must play no part: a device in factory default is set up
  // and then checked as root with the factory-default password.
  EXPECT_EQ(Worker()->Perform(TaskFor(Payload("ignored", "ignored", pw))), TaskEndStatus::Done);
  ASSERT_EQ(device.urls.size(), 1u);
  // Form encoding turns "&" into %26, "=" into %3D, the space into "+" and a real "+" into %2B;
  // the last letter becomes its two bytes, %C3%A9. Left raw, the "&" would end the password after
  // its first character.
  EXPECT_EQ(device.urls[0],
            "http://192.0.2.10/vexo-cgi/pwdgrp.cgi?action=add&user=root&pwd=a%26b%3Dc+d%25%2B%23%C3%A9&grp=root&sgrp=admin%3Aoperator%3Aviewer%3Aptz");
  EXPECT_EQ(reg->checked, std::vector<std::string>{"root:" + pw});
  EXPECT_EQ(reg->added, std::vector<std::string>{kSerial});

  // The site is full: the registry's text, unchanged.
  reg->devices[kSerial] = WithStatus(types::DeviceStatus::NoRootCredentials);
  // The fresh record set above has no site mark. With the one left by the first run the task would
  // end as done before it came to the add that fails here.
  reg->addErr = Error("reached max number 1000 of added devices");
  nwtest::LogCapture logs;
  EXPECT_EQ(Worker()->Perform(TaskFor(Payload("", "", pw))), TaskEndStatus::Failed);
  EXPECT_EQ(logs.Find(LogLevel::Error, "failed with err: reached max number 1000 of added devices").size(), 1u);
}

TEST_F(V2Test, SilentDeviceIsTriedElevenTimesOneSecondApart) {
  reg->devices[kSerial] = WithStatus(types::DeviceStatus::NoRootCredentials);
  device.fail = true;
  const std::string pw = "a&b=c d%+#\xc3\xa9";
  nwtest::LogCapture logs;
  TaskEndStatus end{};
  // Perform blocks in its pauses until the fake clock moves, so it needs a thread of its own while
  // this one moves the clock.
  std::thread t([&] { end = Worker()->Perform(TaskFor(Payload("", "", pw))); });
  // Each pause is the timer due in 1 s (the request's own time-out is due
  // in 10 s).
  for (int i = 0; i < 11; ++i) {
    // The clock may move only once the pause has its timer. Moved earlier, the step would be lost,
    // and the worker would wait for a second that nobody adds.
    ASSERT_TRUE(time->WaitForTimerDueIn(std::chrono::seconds(1))) << i;
    time->Advance(std::chrono::seconds(1));
  }
  t.join();
  EXPECT_EQ(end, TaskEndStatus::Failed);
  // A pause follows each attempt, the eleventh too, so eleven steps of the clock go with eleven
  // requests. The join above makes it fine to read the list without the lock.
  EXPECT_EQ(device.urls.size(), 11u);
  EXPECT_EQ(logs.Find(LogLevel::Debug, "RETRY_DEVICE_OPERATION: making call nbr: ").size(), 11u);
  EXPECT_EQ(logs.Find(LogLevel::Debug, "RETRY_DEVICE_OPERATION: Retry(11) when adding root password to factory defaulted device: ACCC8E000001, err: ").size(), 1u);
  // Without an answer from the device the password may not be set, so the worker must stop before
  // it checks the credentials.
  EXPECT_TRUE(reg->checked.empty());
  // No line holds the URL, its query or the password, in any form.
  for (const auto& m : logs.Messages()) {
    // Three traces of the request are looked for: the path, the start of the plain password and
    // the start of its encoded form.
    EXPECT_EQ(m.find("pwdgrp"), std::string::npos) << m;
    EXPECT_EQ(m.find("a&b=c"), std::string::npos) << m;
    EXPECT_EQ(m.find("a%26b"), std::string::npos) << m;
  }
  // The URL is masked but the cause stays readable, so the line is still of use in finding the
  // fault.
  EXPECT_EQ(logs.Find(LogLevel::Error, "root password request to device ACCC8E000001 failed: Get \"xxxxx\": dial tcp").size(), 1u);
}

TEST_F(V2Test, TheRootContextEndsTheLoop) {
  reg->devices[kSerial] = WithStatus(types::DeviceStatus::NoRootCredentials);
  device.fail = true;
  // Cancelling this context has to end the retries, as a shutdown would. The worker is built here
  // and not by Worker(), which leaves Root at its default.
  auto [root, cancel] = WithCancel(Context::Background());
  AddDeviceV2Options o;
  o.Root = root;
  o.Time = time;
  o.NewTransport = device.Factory();
  AddDeviceToSiteV2 w(reg, o);
  TaskEndStatus end{};
  std::thread t([&] { end = w.Perform(TaskFor(Payload("", "", "pw"))); });
  // Cancelling only after the first pause has begun fixes the count below: one request has gone
  // out and the second is still a second away.
  ASSERT_TRUE(time->WaitForTimerDueIn(std::chrono::seconds(1)));  // the first pause
  // The clock is never moved in this test, so nothing but the cancellation can end the pause.
  cancel();
  t.join();
  EXPECT_EQ(end, TaskEndStatus::Failed);
  EXPECT_EQ(device.urls.size(), 1u);
}

TEST(AddDeviceV1, Paths) {
  auto reg = std::make_shared<FakeRegistry>();
  AddDeviceToSiteV1 w(reg);
  nwtest::LogCapture logs;
  EXPECT_EQ(w.Perform(TaskFor(types::AddDeviceV1TaskPayload{})), TaskEndStatus::Failed);
  EXPECT_TRUE(logs.Find(LogLevel::Error, "[addDeviceToSite] unable to locate device with ID \"ACCC8E000001\"").size() == 1);
  // This form does not look at the status: a disconnected device gets as far as the add, where the
  // second form refuses it.
  reg->devices[kSerial] = WithStatus(types::DeviceStatus::Disconnected);
  reg->addErr = Error("reached max number 3 of added devices");
  EXPECT_EQ(w.Perform(TaskFor(types::AddDeviceV1TaskPayload{})), TaskEndStatus::Failed);
  EXPECT_EQ(logs.Find(LogLevel::Error, "[addDeviceToSite] unable to add devices using V1 deviceAdd: reached max number 3 of added devices").size(), 1u);
  reg->addErr.reset();
  // The device is still disconnected, and with the registry's error gone the add succeeds.
  EXPECT_EQ(w.Perform(TaskFor(types::AddDeviceV1TaskPayload{})), TaskEndStatus::Done);
  EXPECT_EQ(w.Perform(TaskFor(types::AddDeviceV1TaskPayload{})), TaskEndStatus::Done);  // already in the site
  // One entry after two tasks that ended done: the second found the site mark and did not call the
  // add again.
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
  // With both ports given, HTTPS wins.
  EXPECT_EQ(getPresentationURL(p("192.0.2.1", 8080, 8443)), "https://192.0.2.1:8443");
  EXPECT_EQ(getPresentationURL(p("2001:db8::1", std::nullopt, std::nullopt)), "http://[2001:db8::1]");
  // A port that was given is written out even when it is the scheme's default; only a missing one
  // is left off. The brackets keep an IPv6 address apart from the port.
  EXPECT_EQ(getPresentationURL(p("2001:db8::1", 80, std::nullopt)), "http://[2001:db8::1]:80");
  EXPECT_EQ(getPresentationURL(p("2001:db8::1", std::nullopt, 443)), "https://[2001:db8::1]:443");

  auto reg = std::make_shared<FakeRegistry>();
  DiscoverAndAddDevice w(reg);
  // A host name is accepted in place of an address, and the missing ports show the defaults the
  // record gets.
  auto ok = p("cam-1.example", std::nullopt, std::nullopt);
  ok.UserID = "u9";
  ok.Username = "";
  ok.Password = "";
  EXPECT_EQ(w.Perform(TaskFor(ok)), TaskEndStatus::Done);
  ASSERT_EQ(reg->imported.size(), 1u);
  const auto& [user, d] = reg->imported[0];
  EXPECT_EQ(user, "u9");
  EXPECT_EQ(d.DeviceID, kSerial);
  // The defaults of 80 and 443 go into the record, although the URL made from the same payload
  // names no port.
  EXPECT_EQ(*d.HTTPPort, 80);
  EXPECT_EQ(*d.HTTPSPort, 443);
  EXPECT_EQ(*d.DeviceType, "VEXO");
  // Left unset, not empty, as the payload holds no name; an import over a known device can then
  // keep the name it has.
  EXPECT_FALSE(d.Name);
  EXPECT_EQ(*d.Username, "");  // set even when empty
  EXPECT_TRUE(*d.IsPartOfSite);
}

// The address ends up in a URL, so text that would change its meaning is refused: a path with "@",
// a zone suffix, nothing at all or a leading hyphen. Serials in small letters or one character
// short fail too. The ports 0 and 65536 lie just outside the valid range of 1 to 65535.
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
    // An empty optional means that no port was given and is accepted, unlike the number 0.
    x.HTTPPort = c.http;
    x.HTTPSPort = c.https;
    nwtest::LogCapture logs;
    EXPECT_EQ(w.Perform(TaskFor(x)), TaskEndStatus::Failed);
    EXPECT_EQ(logs.Find(LogLevel::Error, std::string("failed with err: ") + c.failure).size(), 1u);
  }
  // One check after the loop covers all rows, since the registry is shared and none of them may
  // import a thing.
  EXPECT_TRUE(reg->imported.empty());
}

TEST(RemoveFromSite, Paths) {
  auto reg = std::make_shared<FakeRegistry>();
  RemoveDeviceFromSite w(reg, "quaybox");
  types::RemoveDeviceFromSiteTaskPayload none;
  EXPECT_EQ(w.Perform(TaskFor(none)), TaskEndStatus::Done);  // no site devices
  // The site now has a device but not the target, so this run differs from the one before, where
  // the site was empty.
  reg->devices["ACCC8E000002"].IsPartOfSite = true;
  reg->devices[kSerial].IsPartOfSite = false;  // known, not in the site
  EXPECT_EQ(w.Perform(TaskFor(none)), TaskEndStatus::Done);
  EXPECT_TRUE(reg->removed.empty());
  reg->devices[kSerial].IsPartOfSite = true;
  EXPECT_EQ(w.Perform(TaskFor(none)), TaskEndStatus::Done);
  // The fake cleared the mark in the call before, so this one finds nothing to remove and
  // `removed` keeps its single entry.
  EXPECT_EQ(w.Perform(TaskFor(none)), TaskEndStatus::Done);  // twice
  EXPECT_EQ(reg->removed, std::vector<std::string>{kSerial});
  // Puts the mark back: without it the worker would end as done and not reach the removal that is
  // made to fail.
  reg->devices[kSerial].IsPartOfSite = true;
  reg->removeErr = Error("storage failed");
  nwtest::LogCapture logs;
  EXPECT_EQ(w.Perform(TaskFor(none)), TaskEndStatus::Failed);
  EXPECT_EQ(logs.Find(LogLevel::Error, "Task \"6f9619ff-8b86-d011-b42d-00cf4fc964ff\" failed to remove device ACCC8E000001 from site: storage failed").size(), 1u);
  // The kind given to the worker decides before the registry does: with the failing registry of
  // the step above, this ends as unsupported and not as failed.
  EXPECT_EQ(RemoveDeviceFromSite(reg, "cellbox").Perform(TaskFor(none)), TaskEndStatus::Unsupported);
}

TEST(SetTaskStatus, StatusesAndTheWait) {
  auto time = std::make_shared<nwtest::FakeTime>();
  SetTaskStatus w(Context::Background(), time);
  nwtest::LogCapture logs;
  // 0 and 5 lie just outside the valid range. Statuses 1 to 4 come back as the end status with the
  // same number, and the two others account for the two error lines counted below.
  for (int s : {0, 1, 2, 3, 4, 5}) {
    types::SetTaskStatusTaskPayload p;
    p.Status = static_cast<types::SetTaskStatusTaskPayloadTaskStatus>(s);
    auto end = w.Perform(TaskFor(p));
    EXPECT_EQ(end, s >= 1 && s <= 4 ? static_cast<TaskEndStatus>(s) : TaskEndStatus::Failed) << s;
  }
  EXPECT_EQ(logs.Find(LogLevel::Error, "[Perform] task \"6f9619ff-8b86-d011-b42d-00cf4fc964ff\" failed, invalid status").size(), 2u);
  types::SetTaskStatusTaskPayload async;
  // Makes the worker wait one second before it answers, hence the thread and the fake clock.
  async.Async = true;
  async.Status = types::SetTaskStatusTaskPayloadTaskStatus::Canceled;
  TaskEndStatus end{};
  std::thread t([&] { end = w.Perform(TaskFor(async)); });
  // Moves the clock only once the worker is waiting, so the step cannot come before its timer.
  ASSERT_TRUE(time->AdvanceWhenWaiting(std::chrono::seconds(1)));
  t.join();
  EXPECT_EQ(end, TaskEndStatus::Canceled);
}

}  // namespace
}  // namespace nw::taskworkers

namespace nw::taskworkers {
namespace {

using nw::taskworkers::testing::AccountDevices;

// A device's account calls: recorded; `failure` makes them fail with a
// text that quotes the request, as a device library's may.
struct FakeAccounts {
  // `baseURL` and `clientUser` tell how the client was made, the other fields what was asked of
  // it. That keeps the login on the device apart from the account being changed.
  struct Call {
    std::string op, user, password, baseURL, clientUser;
    deviceops::ops::Role role = deviceops::ops::Role::None;
  };
  std::vector<Call> calls;
  bool failure = false, noClient = false;
  // The factory and its clients point to this object. The failure table resets it by assignment,
  // which leaves its address unchanged.
  AccountClientFactory Factory() {
    return [this](const Context&, std::string_view user, std::string_view, std::string_view url) -> Result<std::unique_ptr<AccountClient>> {
      if (noClient) return Err("parse %q: invalid URL", std::string(url));
      struct C : AccountClient {
        FakeAccounts* f;
        std::string url, user;
        Result<void> SetUser(const Context&, std::string_view u, std::string_view pw, deviceops::ops::Role role, std::string_view) override {
          // Recorded before any refusal, so a call that fails still counts as one that reached the
          // library.
          f->calls.push_back({"set", std::string(u), std::string(pw), url, user, role});
          // Role None is what a number outside the known roles arrives as, so this refusal is the
          // one expected for role 6.
          if (role == deviceops::ops::Role::None) return Err("invalid role");
          // Quotes the password in its encoded form, so that masking the plain text alone would
          // not be enough.
          if (f->failure) return Err("device refused action=update&user=%s&pwd=%s: 500", std::string(u), quira::FormEscape(pw));
          return {};
        }
        Result<void> RemoveUser(const Context&, std::string_view u) override {
          f->calls.push_back({"remove", std::string(u), "", url, user, deviceops::ops::Role::None});
          if (f->failure) return Err("device refused: 500");
          return {};
        }
      };
      auto c = std::make_unique<C>();
      c->f = this;
      c->url = std::string(url);
      c->user = std::string(user);
      return std::unique_ptr<AccountClient>(std::move(c));
    };
  }
};

// A known device, the site's key and the recording client; each test makes its worker from these
// and changes what its case needs.
struct AccountsTest : ::testing::Test {
  std::shared_ptr<AccountDevices> devices = std::make_shared<AccountDevices>();
  FakeAccounts accounts;
  std::shared_ptr<const crypto::PrivateKey> key;
  // One site key for every case: 2048-bit keys take a while to make.
  static std::shared_ptr<const crypto::PrivateKey> SiteKey() {
    static auto k = std::make_shared<const crypto::PrivateKey>(*crypto::GenerateRSA(2048));
    return k;
  }
  // Also called directly by the failure table, to bring back the device record that a row removed
  // or altered.
  void SetUp() override {
    key = SiteKey();
    ASSERT_TRUE(*key);
    types::Device d;
    d.DeviceID = kSerial;
    d.PresentationURL = "https://192.0.2.10/";
    // Not the account being changed but the login for the device, which the client has to be made
    // with.
    d.Username = "nodeward";
    devices->devices[kSerial] = d;
  }
  // Encrypts as a sender with the site's public key would. The hash can be chosen so that a test
  // can make a ciphertext the worker must refuse.
  std::string Cipher(const std::string& plain, crypto::Hash h = crypto::Hash::SHA256) {
    return Base64Encode(*crypto::EncryptOAEP(key->Public(), h, plain));
  }
  // Takes the cipher text as it is, so a case can pass something that was never encrypted.
  types::SetDeviceAccountTaskPayload Set(std::string user, std::string cipher, int role) {
    types::SetDeviceAccountTaskPayload p;
    p.Username = std::move(user);
    p.Password = std::move(cipher);
    p.Role = static_cast<types::SetDeviceAccountTaskPayloadRole>(role);
    return p;
  }
};

TEST_F(AccountsTest, RolesReachTheDevice) {
  using L = deviceops::ops::Role;
  const std::pair<int, L> table[] = {{1, L::Admin}, {2, L::ViewerOperator}, {3, L::Viewer}, {4, L::ViewerOperatorPTZ}, {5, L::ViewerPTZ}};
  SetDeviceAccount w(devices, key, accounts.Factory());
  // The role numbers have no order of rights: 3 grants less than 2, and 4 more than either. Each
  // one is therefore checked against the library's role by name.
  for (auto [role, lib] : table) {
    EXPECT_EQ(w.Perform(TaskFor(Set("op", Cipher("s3cret"), role))), TaskEndStatus::Done) << role;
    EXPECT_EQ(accounts.calls.back().role, lib);
    // The device gets the decrypted password, not the cipher text of the task.
    EXPECT_EQ(accounts.calls.back().password, "s3cret");
    EXPECT_EQ(accounts.calls.back().baseURL, "https://192.0.2.10/");
    EXPECT_EQ(accounts.calls.back().clientUser, "nodeward");
  }
}

TEST_F(AccountsTest, SetFailureTable) {
  const std::string id = "\"6f9619ff-8b86-d011-b42d-00cf4fc964ff\"";
  struct Case {
    const char* name;
    // Payload and arrangement are functions so that they run inside the loop, after the reset of
    // their row.
    std::function<types::SetDeviceAccountTaskPayload()> payload;
    std::function<void()> arrange;
    std::string log;
    // Tells whether the call got as far as the library. Only role 6 does: the worker itself
    // refuses role 0 but passes 6 on.
    bool sent;
  };
  std::vector<Case> cases = {
      {"system account in any case", [&] { return Set("VexoDeviceMgmt", Cipher("x"), 1); }, [] {},
       "[Perform] set device account task " + id + " failed: invalid username \"VexoDeviceMgmt\", modification of system accounts is disallowed", false},
      {"role 0", [&] { return Set("op", Cipher("x"), 0); }, [] {}, "[Perform] set device account task " + id + " failed: invalid role", false},
      {"role 6 reaches the library", [&] { return Set("op", Cipher("x"), 6); }, [] {},
       "[Perform] set device account task " + id + " failed to set user: invalid role", true},
      {"plain text, not a cipher", [&] { return Set("op", "plain password", 1); }, [] {},
       "[Perform] set device account task " + id + " failed to decrypt password: failed to decode cipher", false},
      {"OAEP with SHA-1", [&] { return Set("op", Cipher("x", crypto::Hash::SHA1), 1); }, [] {},
       "[Perform] set device account task " + id + " failed to decrypt password: failed to decrypt cipher", false},
      {"unknown device", [&] { return Set("op", Cipher("x"), 1); }, [&] { devices->devices.clear(); },
       "[Perform] set device accout task " + id + " failed: failed to retrieve/create deviceops client for \"ACCC8E000001\": device \"ACCC8E000001\" not found", false},
      {"no presentation URL", [&] { return Set("op", Cipher("x"), 1); }, [&] { devices->devices[kSerial].PresentationURL.reset(); },
       "[Perform] set device accout task " + id + " failed: failed to retrieve/create deviceops client for \"ACCC8E000001\": presentationURL was nil for device \"ACCC8E000001\"", false},
      {"no client", [&] { return Set("op", Cipher("x"), 1); }, [&] { accounts.noClient = true; },
       "[Perform] set device accout task " + id + " failed: failed to retrieve/create deviceops client for \"ACCC8E000001\": could not instantiate device client, parse", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the record and then the client's flags. Otherwise the row that clears the devices
    // would make the later rows fail for its reason and not for their own.
    SetUp();
    accounts = FakeAccounts{};
    c.arrange();
    SetDeviceAccount w(devices, key, accounts.Factory());
    nwtest::LogCapture logs;
    EXPECT_EQ(w.Perform(TaskFor(c.payload())), TaskEndStatus::Failed);
    EXPECT_EQ(logs.Find(LogLevel::Error, c.log).size(), 1u) << ::testing::PrintToString(logs.Messages());
    // Failing is not enough: a payload refused by the worker must not have touched the device at
    // all.
    EXPECT_EQ(!accounts.calls.empty(), c.sent);
  }
  // A null key must end the task with a message and not a crash, even for a payload that is valid
  // in itself.
  SetDeviceAccount noKey(devices, nullptr, accounts.Factory());
  nwtest::LogCapture logs;
  EXPECT_EQ(noKey.Perform(TaskFor(Set("op", Cipher("x"), 1))), TaskEndStatus::Failed);
  EXPECT_TRUE(logs.Has("[Perform] set device account task " + id + " failed: invalid private key"));
}

TEST_F(AccountsTest, ThePasswordIsInNoLine) {
  const std::string pw = "a&b=c d%+#\xc3\xa9";
  accounts.failure = true;
  SetDeviceAccount w(devices, key, accounts.Factory());
  nwtest::LogCapture logs;
  EXPECT_EQ(w.Perform(TaskFor(Set("op", Cipher(pw), 1))), TaskEndStatus::Failed);
  ASSERT_EQ(accounts.calls.size(), 1u);
  // The password must arrive whole, so it is hidden in the log only and not altered on its way.
  EXPECT_EQ(accounts.calls[0].password, pw);
  // The user name and the device's answer stay in the line; only the value after "pwd=" is masked.
  EXPECT_EQ(logs.Find(LogLevel::Error, "failed to set user: device refused action=update&user=op&pwd=xxxxx: 500").size(), 1u);
  for (const auto& m : logs.Messages()) {
    EXPECT_EQ(m.find("a&b=c"), std::string::npos) << m;
    // The encoded form is searched for as well, since that is the one the device's error text
    // quotes.
    EXPECT_EQ(m.find(quira::FormEscape(pw)), std::string::npos) << m;
  }
}

TEST_F(AccountsTest, Remove) {
  RemoveDeviceAccount w(devices, accounts.Factory());
  types::RemoveDeviceAccountTaskPayload p;
  p.Username = "absent";
  // The fake accepts the removal of a name it never saw, so the worker does not look first whether
  // the account exists.
  EXPECT_EQ(w.Perform(TaskFor(p)), TaskEndStatus::Done);
  EXPECT_EQ(accounts.calls.back().op, "remove");
  nwtest::LogCapture logs;
  // The name is refused in capitals, just as the set task refuses its system account.
  p.Username = "WEBRTCUVROUSER";
  EXPECT_EQ(w.Perform(TaskFor(p)), TaskEndStatus::Failed);
  EXPECT_TRUE(logs.Has("[Perform] remove device account task \"6f9619ff-8b86-d011-b42d-00cf4fc964ff\" failed: invalid username"));
  p.Username = "op";
  accounts.noClient = true;
  EXPECT_EQ(w.Perform(TaskFor(p)), TaskEndStatus::Failed);
  EXPECT_EQ(logs.Find(LogLevel::Error, "failed: failed to retrieve/create deviceops client for \"ACCC8E000001\": could not instantiate device client: parse").size(), 1u);
  // Has to be cleared, or making the client would fail first and the removal would not be reached.
  accounts.noClient = false;
  accounts.failure = true;
  EXPECT_EQ(w.Perform(TaskFor(p)), TaskEndStatus::Failed);
  EXPECT_EQ(logs.Find(LogLevel::Error, "failed to remove user: device refused: 500").size(), 1u);
}

}  // namespace
}  // namespace nw::taskworkers

namespace nw::taskworkers {
namespace {

// Ciphertexts as the cloud makes them, by openssl and python3-cryptography
// against the site's public key: OAEP with SHA-256 for hash and mask
// decrypts, SHA-1 does not.
TEST_F(AccountsTest, ReferenceCiphertexts) {
  if (!nwtest::HaveTool("openssl")) NW_PEER_MISSING("openssl is not installed");
  nwtest::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("pub.pem"), key->Public().PEM(), 0600));
  ASSERT_TRUE(WriteFile(dir.File("plain"), "from the cloud", 0600));
  // `md` sets both the OAEP hash and the hash of its mask function, as the two have to agree with
  // what the worker uses. With -w0 the Base64 text comes as one line.
  auto cipher = [&](const char* md) {
    return nwtest::Run("openssl pkeyutl -encrypt -pubin -inkey " + dir.File("pub.pem") + " -in " + dir.File("plain") +
                       " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:" + md + " -pkeyopt rsa_mgf1_md:" + md +
                       " | base64 -w0");
  };
  SetDeviceAccount w(devices, key, accounts.Factory());
  EXPECT_EQ(w.Perform(TaskFor(Set("op", cipher("sha256"), 3))), TaskEndStatus::Done);
  ASSERT_EQ(accounts.calls.size(), 1u);
  EXPECT_EQ(accounts.calls[0].password, "from the cloud");
  nwtest::LogCapture logs;
  EXPECT_EQ(w.Perform(TaskFor(Set("op", cipher("sha1"), 3))), TaskEndStatus::Failed);
  EXPECT_TRUE(logs.Find(LogLevel::Error, "failed to decrypt password: failed to decrypt cipher").size() == 1);
  // The count is still one, so a cipher that cannot be opened ends the task before a call to the
  // device.
  EXPECT_EQ(accounts.calls.size(), 1u);

  // python3-cryptography as the second reference.
  if (!nwtest::HaveTool("/usr/bin/python3")) NW_PEER_MISSING("python3 is not installed");
  // The text has a letter outside ASCII, which Python encodes as UTF-8. The doubled backslash lets
  // the escape pass through C++ and the shell, so that Python is the one to read it.
  const std::string python = nwtest::Run(
      "/usr/bin/python3 -c \"import sys, base64; "
      "from cryptography.hazmat.primitives import serialization, hashes; "
      "from cryptography.hazmat.primitives.asymmetric import padding; "
      "k = serialization.load_pem_public_key(open(sys.argv[1], 'rb').read()); "
      "sys.stdout.write(base64.b64encode(k.encrypt('und \\u00e9 aussi'.encode(), padding.OAEP("
      "mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None))).decode())\" " +
      dir.File("pub.pem"));
  EXPECT_EQ(w.Perform(TaskFor(Set("op", python, 3))), TaskEndStatus::Done) << python;
  ASSERT_EQ(accounts.calls.size(), 2u);
  // The same two bytes for the letter come back, so the password is handed on as bytes without
  // conversion.
  EXPECT_EQ(accounts.calls[1].password, "und \xc3\xa9 aussi");
}

}  // namespace
}  // namespace nw::taskworkers
