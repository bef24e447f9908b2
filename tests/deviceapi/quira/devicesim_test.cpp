// Every call of the device API client against simulated devices, through
// the process's HTTP client and device authentication: the answers, the
// error forms, the older-device fallbacks, and what the devices recorded
// (exact targets, headers, body sizes, the Digest answer).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "deviceapi/quira/cgi.hpp"
#include "deviceapi/quira/factorydefault.hpp"
#include "deviceapi/quira/fake.hpp"
#include "deviceapi/quira/firmwaredeploy.hpp"
#include "deviceapi/quira/image.hpp"
#include "deviceapi/quira/param.hpp"
#include "deviceapi/quira/restart.hpp"
#include "deviceapi/quira/snapshot.hpp"
#include "deviceapi/quira/users.hpp"
#include "deviceapi/quira/uvro.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace quira = nw::quira;
using nlohmann::json;
using nw::testing::DeviceSim;
using namespace std::chrono_literals;

namespace {

const nw::Context ctx = nw::Context::Background();

// Which simulated device serves which test.
// Each test has its own devices, so that what one test sends never shows
// among the requests another one reads.
enum Dev {
  kDigest, kParams, kAccounts, kOlderAccounts, kSetup, kSnapshots, kNoNamedResolutions, kOffline,
  kRestart, kApps, kOlderApps, kUpload, kFirmware, kOlderFirmware, kCount
};

struct Permission : quira::cgi::IAuthenticationObserver {
  bool IsBasicAllowed() const override { return false; }
  void AddChangeCallback(std::function<void(bool)>) override {}
};

std::string MD5(const std::string& s) {
  unsigned char md[16];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string Header(const json& rec, std::string_view name) {
  for (const auto& h : rec["headers"])
    if (nw::EqualFold(h[0].get<std::string>(), name)) return h[1].get<std::string>();
  return "";
}
bool HasHeader(const json& rec, std::string_view name) {
  for (const auto& h : rec["headers"])
    if (nw::EqualFold(h[0].get<std::string>(), name)) return true;
  return false;
}

// The parameters of a Digest "Authorization" value.
std::map<std::string, std::string> DigestParams(std::string v) {
  std::map<std::string, std::string> out;
  if (!v.starts_with("Digest ")) return out;
  v = v.substr(7);
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == ',')) ++i;
    size_t eq = v.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = v.substr(i, eq - i), value;
    i = eq + 1;
    if (i < v.size() && v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i];
      }
      ++i;
    } else {
      size_t end = v.find(',', i);
      value = v.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? v.size() : end;
    }
    out[key] = value;
  }
  return out;
}

// The recorded request carries a Digest answer that a server computing it
// on its own (RFC 7616 with MD5 and qop auth) accepts.
void ExpectValidDigest(const json& rec, const std::string& user, const std::string& password) {
  auto p = DigestParams(Header(rec, "Authorization"));
  ASSERT_FALSE(p.empty()) << rec.dump();
  EXPECT_EQ(p["username"], user);
  EXPECT_EQ(p["uri"], rec["target"].get<std::string>());
  EXPECT_EQ(p["qop"], "auth");
  EXPECT_EQ(p["nc"].size(), 8u);
  std::string ha1 = MD5(user + ":" + p["realm"] + ":" + password);
  std::string ha2 = MD5(rec["method"].get<std::string>() + ":" + p["uri"]);
  EXPECT_EQ(p["response"], MD5(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2));
  EXPECT_TRUE(p["realm"].starts_with("VEXO_"));
}

// A device stores a record once its answer is out, so records of requests
// sent one after the other may come in either order: find them by what
// they are.
json One(const json& records, const std::function<bool(const json&)>& what) {
  json found;
  int n = 0;
  for (const auto& r : records)
    if (what(r)) found = r, ++n;
  EXPECT_EQ(n, 1) << records.dump(1);
  return n == 1 ? found : json::object({{"headers", json::array()}});
}
json WithTarget(const json& records, const std::string& target) {
  return One(records, [&](const json& r) { return r["target"] == target; });
}
std::vector<std::string> Targets(const json& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r["target"]);
  std::sort(out.begin(), out.end());
  return out;
}

std::string FirmwareImage(const std::string& version, const std::string& model, size_t payload) {
  return json{{"version", version}, {"model", model}}.dump() + "\n" + std::string(payload, 'f');
}

}  // namespace

class QuiraDeviceSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    json devices = json::array();
    for (int i = 0; i < kCount; ++i) devices.push_back({{"model", "P7101"}});
    for (Dev d : {kOlderAccounts, kOlderApps, kOlderFirmware}) devices[d]["variants"] = {{"profile", "older"}};
    devices[kSetup]["state"] = {{"rootPassword", nullptr}, {"setup", true}};
    devices[kNoNamedResolutions]["variants"] = {{"namedResolutions", false}};
    devices[kOffline]["variants"] = {{"offline", true}};
    devices[kRestart]["variants"] = {{"restartMs", 500}};  // long enough to be seen off the network
    sim_ = new DeviceSim({.fleet = {{"count", kCount},
                                    {"rootPassword", "pass"},
                                    {"firmware", {"12.2.41"}},
                                    {"variants", {{"restartMs", 100}, {"upgradeMs", 100}}},
                                    {"devices", devices}}});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    cgi_ = quira::cgi::Handler::New(std::make_shared<quira::cgi::HTTPClientProd>(), std::make_shared<Permission>());
  }

  static const nw::testing::SimDevice& Sim(Dev d) { return sim_->Device(d); }
  quira::Device Device(Dev d, bool tls = false) const {
    return {tls ? Sim(d).HttpsURL() : Sim(d).HttpURL(), "root", "pass"};
  }
  static json State(Dev d) { return sim_->State(Sim(d).serial); }
  // The device's account of that user, or null.
  static json Account(Dev d, const std::string& user) {
    json state = State(d);
    for (const auto& a : state["accounts"])
      if (a["user"] == user) return a;
    return json();
  }
  // The requests a device recorded from now on. A device records a request
  // once its answer is out, so the last one may show a moment after the
  // client has it: wait for as many as the test expects.
  struct Mark {
    std::string serial;
    uint64_t seq = 0;
    json Since(size_t expected) const {
      json got;
      DeviceSim::WaitFor([&] { return (got = sim_->Requests(serial, seq)).size() >= expected; }, 5s);
      return got;
    }
    // The requests other than the authentication probes.
    json Calls(size_t expected) const {
      json got;
      DeviceSim::WaitFor(
          [&] {
            got = json::array();
            json since = sim_->Requests(serial, seq);
            for (const auto& r : since)
              if (r["target"] != "/vexo-cgi/admin/pwdgrp.cgi?action=get" || HasHeader(r, "Authorization"))
                got.push_back(r);
            return got.size() >= expected;
          },
          5s);
      return got;
    }
  };
  static Mark MarkNow(Dev d) {
    json all = sim_->Requests(Sim(d).serial);
    return {Sim(d).serial, all.empty() ? 0 : all.back()["seq"].get<uint64_t>()};
  }
  static bool Online(Dev d) {
    json list = sim_->Control("GET", "/devices");
    for (const auto& x : list)
      if (x["serial"] == Sim(d).serial) return x["online"].get<bool>();
    return false;
  }

  static DeviceSim* sim_;
  std::shared_ptr<quira::cgi::Handler> cgi_;
};
DeviceSim* QuiraDeviceSim::sim_ = nullptr;

TEST_F(QuiraDeviceSim, RequestsAreMarkedAndCarryACorrectDigestAnswer) {
  auto mark = MarkNow(kDigest);
  quira::param::Handler params(cgi_);
  ASSERT_TRUE(params.GetParameter(ctx, Device(kDigest), "Brand.Brand"));
  auto recs = mark.Since(2);
  ASSERT_EQ(recs.size(), 2u) << recs.dump(1);
  // The probe goes without credentials and without the marker.
  json probe = One(recs, [](const json& r) { return !HasHeader(r, "Authorization"); });
  EXPECT_EQ(probe["target"], "/vexo-cgi/admin/pwdgrp.cgi?action=get");
  EXPECT_EQ(probe["status"], 401);
  EXPECT_FALSE(HasHeader(probe, "Vexo-Orig-sw"));
  json request = One(recs, [](const json& r) { return HasHeader(r, "Authorization"); });
  EXPECT_EQ(request["status"], 200);
  EXPECT_EQ(Header(request, "Vexo-Orig-sw"), "true");
  ExpectValidDigest(request, "root", "pass");

  // The same over HTTPS, and for a POST with a body.
  mark = MarkNow(kDigest);
  quira::users::Handler users(cgi_);
  ASSERT_TRUE(users.GetUsersPerGroup(ctx, Device(kDigest, true)));
  auto calls = mark.Calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["scheme"], "https");
  EXPECT_EQ(calls[0]["method"], "POST");
  ExpectValidDigest(calls[0], "root", "pass");
}

TEST_F(QuiraDeviceSim, Parameters) {
  quira::param::Handler params(cgi_);
  auto dev = Device(kParams);
  auto mark = MarkNow(kParams);
  auto v = params.GetParameters(ctx, dev, {"Brand.Brand", "Network.Bonjour.Enabled"});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, (quira::param::ParameterMap{{"Brand.Brand", "VEXO"}, {"Network.Bonjour.Enabled", "yes"}}));
  EXPECT_EQ(mark.Calls(1)[0]["target"],
            "/vexo-cgi/admin/param.cgi?action=list&usergroup=admin&group=Brand.Brand,Network.Bonjour.Enabled");

  mark = MarkNow(kParams);
  ASSERT_TRUE(params.SetParameters(ctx, dev, {{"Image.I0.Text.String", "a b&c=d"}, {"Network.Bonjour.Enabled", "no"}}));
  EXPECT_EQ(mark.Calls(1)[0]["target"],
            "/vexo-cgi/admin/param.cgi?Image.I0.Text.String=a+b%26c%3Dd&Network.Bonjour.Enabled=no&action=update");
  auto state = State(kParams)["params"];
  EXPECT_EQ(state["Image.I0.Text.String"], "a b&c=d");
  EXPECT_EQ(state["Network.Bonjour.Enabled"], "no");
  EXPECT_EQ(*params.GetParameter(ctx, dev, "Image.I0.Text.String"), "a b&c=d");

  // A refused update fails only the strict form.
  auto refused = params.SetParameter(ctx, dev, "Image.I0.Appearance.Rotation", "90");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "at least one parameter could not be set # Error: Error setting 'root.Image.I0.Appearance.Rotation' to "
            "'90'!\n");
  EXPECT_TRUE(params.TrySetParameter(ctx, dev, "Image.I0.Appearance.Rotation", "90"));

  auto missing = params.TryGetParameter(ctx, dev, "No.Such.Param");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Found);
  EXPECT_EQ(params.GetParameters(ctx, dev, {"Brand.Brand", "No.Such.Param"}).error().Message(),
            "failed to get some parameters from ;" + dev.URL + ", [No.Such.Param]");
}

TEST_F(QuiraDeviceSim, AccountsOnTheNewerForm) {
  quira::users::Handler users(cgi_);
  auto dev = Device(kAccounts);
  auto mark = MarkNow(kAccounts);
  ASSERT_TRUE(users.AddAdmin(ctx, dev, "svc", "p&w=d x"));
  auto calls = mark.Calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["target"], "/vexo-cgi/pwdgrp.cgi");
  std::string body = "action=add&user=svc&pwd=p%26w%3Dd+x&grp=users&sgrp=viewer:operator:admin:ptz&comment=DeviceController";
  EXPECT_EQ(calls[0]["bodySize"], body.size());
  EXPECT_EQ(Header(calls[0], "Content-Length"), std::to_string(body.size()));

  EXPECT_EQ(Account(kAccounts, "svc")["password"], "p&w=d x");
  EXPECT_EQ(Account(kAccounts, "svc")["comment"], "DeviceController");

  auto groups = users.GetUsersPerGroup(ctx, dev);
  ASSERT_TRUE(groups) << groups.error().Message();
  auto list = quira::users::QuiraUsersToDeviceUsers(*groups);
  EXPECT_NE(std::find(list.begin(), list.end(), quira::users::User{"svc", {"Administrator", 30}}), list.end());
  EXPECT_TRUE(*users.DoesDeviceHaveUser(ctx, dev, "svc"));
  EXPECT_FALSE(*users.DoesDeviceHaveUser(ctx, dev, "Svc"));

  // A second add is refused by both forms, on their error pages.
  auto again = users.AddAdmin(ctx, dev, "svc", "x");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("failed, Error New could not perform user account operation, "))
      << again.error().Message();

  // A user whose name holds the word is no failure.
  ASSERT_TRUE(users.AddAdmin(ctx, dev, "terror", "t3rr0r"));
  ASSERT_TRUE(users.Update(ctx, dev, "terror", "n3w pass"));
  EXPECT_EQ(Account(kAccounts, "terror")["password"], "n3w pass");
  ASSERT_TRUE(users.Delete(ctx, dev, "terror"));
  EXPECT_TRUE(Account(kAccounts, "terror").is_null());
  ASSERT_TRUE(users.Delete(ctx, dev, "svc"));
}

TEST_F(QuiraDeviceSim, AccountsFallBackToTheOlderForm) {
  quira::users::Handler users(cgi_);
  auto dev = Device(kOlderAccounts);
  auto mark = MarkNow(kOlderAccounts);
  ASSERT_TRUE(users.AddAdmin(ctx, dev, "svc", "p&w=d"));
  auto calls = mark.Calls(2);
  ASSERT_EQ(calls.size(), 2u) << calls.dump(1);
  EXPECT_EQ(WithTarget(calls, "/vexo-cgi/pwdgrp.cgi")["status"], 404);
  EXPECT_EQ(WithTarget(calls,
                       "/vexo-cgi/admin/pwdgrp.cgi?action=add&user=svc&pwd=p%26w%3Dd&grp=vexouser&sgrp=vexoadmin:"
                       "vexooper:vexoview&comment=DeviceController")["method"],
            "GET");
  auto admins = users.GetAdminUsers(ctx, dev);
  ASSERT_TRUE(admins) << admins.error().Message();
  EXPECT_NE(std::find(admins->begin(), admins->end(), "svc"), admins->end());
  ASSERT_TRUE(users.Update(ctx, dev, "svc", "other"));
  EXPECT_EQ(Account(kOlderAccounts, "svc")["password"], "other");
  ASSERT_TRUE(users.Delete(ctx, dev, "svc"));
}

TEST_F(QuiraDeviceSim, RootPasswordOfADeviceInItsSetUpState) {
  quira::users::Handler users(cgi_);
  auto dev = Device(kSetup);
  auto mark = MarkNow(kSetup);
  ASSERT_TRUE(users.AddRoot(ctx, dev, "n3w&pass"));
  auto recs = mark.Since(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["target"], "/vexo-cgi/pwdgrp.cgi?action=add&user=root&pwd=n3w%26pass&grp=root&sgrp=admin:operator:viewer:ptz");
  EXPECT_FALSE(HasHeader(recs[0], "Authorization"));
  EXPECT_FALSE(HasHeader(recs[0], "Vexo-Orig-sw"));
  auto state = State(kSetup);
  EXPECT_EQ(state["setup"], false);
  EXPECT_EQ(state["accounts"][0]["password"], "n3w&pass");

  // The device has its password now: a second one is refused with 401.
  auto again = users.AddRoot(ctx, dev, "other");
  ASSERT_FALSE(again);
  ASSERT_NE(quira::AsError(again.error()), nullptr) << again.error().Message();
  EXPECT_EQ(quira::AsError(again.error())->StatusCode(), 401);
  EXPECT_EQ(again.error().Message().find("other"), std::string::npos);
  EXPECT_EQ(State(kSetup)["accounts"][0]["password"], "n3w&pass");
}

TEST_F(QuiraDeviceSim, Snapshots) {
  quira::snapshot::Handler snap(cgi_);
  auto size = [](const nw::Result<std::string>& jpeg) {
    if (!jpeg) return jpeg.error().Message();
    auto img = quira::DecodeJPEG(*jpeg);
    return img ? std::to_string(img->Width) + "x" + std::to_string(img->Height) : img.error().Message();
  };
  auto mark = MarkNow(kSnapshots);
  EXPECT_EQ(size(snap.GetThumbnailSnapshot(ctx, Device(kSnapshots))), "78x64");  // of 352x288
  EXPECT_EQ(size(snap.GetSnapshot(ctx, Device(kSnapshots))), "352x288");
  EXPECT_EQ(size(snap.GetBigSnapshot(ctx, Device(kSnapshots))), "704x576");
  auto calls = mark.Calls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(Targets(calls), (std::vector<std::string>{"/vexo-cgi/jpg/image.cgi?resolution=4CIF",
                                                      "/vexo-cgi/jpg/image.cgi?resolution=CIF",
                                                      "/vexo-cgi/jpg/image.cgi?resolution=CIF"}));

  // A device without named sizes answers 400 and is asked for its default.
  mark = MarkNow(kNoNamedResolutions);
  EXPECT_EQ(size(snap.GetSnapshot(ctx, Device(kNoNamedResolutions))), "352x198");  // of 1920x1080
  calls = mark.Calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(WithTarget(calls, "/vexo-cgi/jpg/image.cgi?resolution=CIF")["status"], 400);
  EXPECT_EQ(WithTarget(calls, "/vexo-cgi/jpg/image.cgi")["status"], 200);
}

TEST_F(QuiraDeviceSim, UnreachableDeviceIsStatusZero) {
  auto r = cgi_->GetTextRequest(ctx, 10s, Device(kOffline), "vexo-cgi/restart.cgi");
  ASSERT_FALSE(r);
  ASSERT_NE(quira::AsError(r.error()), nullptr);
  EXPECT_EQ(quira::AsError(r.error())->StatusCode(), 0);
  EXPECT_TRUE(r.error().Message().starts_with("status 0, failed to contact " + Device(kOffline).URL + ", "))
      << r.error().Message();
}

TEST_F(QuiraDeviceSim, RestartAndFactoryDefault) {
  quira::restart::Handler restart(cgi_);
  quira::factorydefault::Handler reset(cgi_);
  auto dev = Device(kRestart);
  ASSERT_TRUE(restart.RestartDevice(ctx, dev));
  // The device leaves the network just after its answer, and comes back.
  ASSERT_TRUE(DeviceSim::WaitFor([&] { return !Online(kRestart); }));
  ASSERT_TRUE(DeviceSim::WaitFor([&] { return Online(kRestart); }));
  ASSERT_TRUE(reset.HardFactoryDefault(dev));
  ASSERT_TRUE(DeviceSim::WaitFor([&] { return State(kRestart)["setup"] == true && Online(kRestart); }));

  // In its set-up state the device refuses the credentials.
  auto r = restart.RestartDevice(ctx, dev);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("could not restart device: status 401 unauthorized, failed to GET: "))
      << r.error().Message();
  EXPECT_EQ(reset.HardFactoryDefault(dev).error().Message(), "incorrect status code 401");
}

TEST_F(QuiraDeviceSim, AppsListsAndCommands) {
  quira::uvro::Handler apps(cgi_);
  auto dev = Device(kApps);
  auto mark = MarkNow(kApps);
  auto details = apps.ListDetails(ctx, dev);
  ASSERT_TRUE(details) << details.error().Message();
  ASSERT_FALSE(details->empty());
  EXPECT_EQ((*details)[0].Name, "MotionGuard");
  EXPECT_EQ((*details)[0].ApplicationID, 143440);
  auto plain = apps.List(ctx, dev);
  ASSERT_TRUE(plain) << plain.error().Message();
  auto info = apps.PackageManagerGetInfo(dev);
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_FALSE(info->Generation3Apps().empty());

  auto status = [&] {
    json state = State(kApps);
    for (const auto& a : state["apps"])
      if (a["name"] == "MotionGuard") return a["status"].get<std::string>();
    return std::string();
  };
  ASSERT_TRUE(apps.Stop(ctx, dev, "MotionGuard"));
  EXPECT_EQ(status(), "Stopped");
  auto calls = mark.Calls(4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(Targets(calls), (std::vector<std::string>{"/vexo-cgi/applications/control.cgi?action=stop&package=MotionGuard",
                                                      "/vexo-cgi/applications/list.cgi", "/vexo-cgi/packagemanager.cgi",
                                                      "/vexo-cgi/vaconfig.cgi?action=list"}));
  EXPECT_EQ(WithTarget(calls, "/vexo-cgi/packagemanager.cgi")["bodySize"], 39);  // {"apiVersion":"1.0","method":"getInfo"}
  ASSERT_TRUE(apps.Start(ctx, dev, "MotionGuard"));
  EXPECT_EQ(status(), "Running");
  ASSERT_TRUE(apps.Restart(ctx, dev, "MotionGuard"));

  // The device refuses a command on a package it does not have in a 200
  // answer.
  auto r = apps.Start(ctx, dev, "No Such");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "status 200, failed to ?action=start&package=No+Such application \"No Such\" in " +
                                     dev.URL + ", Error: 6, " + dev.URL);

  // An older device has no package manager.
  auto older = apps.PackageManagerGetInfo(Device(kOlderApps));
  ASSERT_FALSE(older);
  EXPECT_TRUE(older.error().Message().starts_with("failed to do request: status 404")) << older.error().Message();
}

TEST_F(QuiraDeviceSim, AppUpload) {
  quira::uvro::Handler apps(cgi_);
  auto dev = Device(kUpload);
  auto has = [&](const std::string& name) {
    json state = State(kUpload);
    for (const auto& a : state["apps"])
      if (a["name"] == name) return true;
    return false;
  };
  std::string package(200000, 'p');
  auto mark = MarkNow(kUpload);
  auto r = apps.SendUvroToDevice(dev, std::make_shared<quiratest::ScriptedStream>(package), 200000, "Demo_1_2_3_aarch64.eap");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(has("Demo"));
  auto calls = mark.Calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["target"], "/vexo-cgi/applications/upload.cgi");
  EXPECT_EQ(nw::ToLower(Header(calls[0], "Transfer-Encoding")), "chunked");
  EXPECT_FALSE(HasHeader(calls[0], "Content-Length"));
  std::string ct = Header(calls[0], "Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/form-data; boundary=")) << ct;
  std::string boundary = ct.substr(30);
  EXPECT_EQ(boundary.size(), 60u);
  // The part: boundary line, two header lines, the package, the closing line.
  std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"Demo_1_2_3_aarch64.eap\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n";
  EXPECT_EQ(calls[0]["bodySize"], head.size() + package.size() + boundary.size() + 8);

  // A package the device cannot take.
  sim_->PatchVariants(Sim(kUpload).serial, {{"uploadError", 3}});
  r = apps.SendUvroToDevice(dev, std::make_shared<quiratest::ScriptedStream>("x"), 1, "Other_1_0_0.eap");
  sim_->PatchVariants(Sim(kUpload).serial, {{"uploadError", nullptr}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sendUvroToDevice[" + dev.URL + "] Deploy error: status 200, Package too large or disk is full, " + dev.URL);

  // A package whose reading fails halfway never reaches the device whole.
  r = apps.SendUvroToDevice(dev, std::make_shared<quiratest::ScriptedStream>(package, 100000), 200000, "Cut_1_0_0.eap");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("failed to read the upload stream"), std::string::npos) << r.error().Message();
  EXPECT_FALSE(has("Cut"));
  // One that ends short of its size neither.
  r = apps.SendUvroToDevice(dev, std::make_shared<quiratest::ScriptedStream>(package.substr(0, 1000)), 200000, "Short_1_0_0.eap");
  ASSERT_FALSE(r);
  EXPECT_FALSE(has("Short"));
  ASSERT_TRUE(apps.Remove(ctx, dev, "Demo"));
  EXPECT_FALSE(has("Demo"));
}

TEST_F(QuiraDeviceSim, FirmwareThroughTheManagementCGI) {
  quira::firmwaredeploy::Options o;
  o.commitRetryDuration = 50ms;
  quira::firmwaredeploy::Handler fw(cgi_, o);
  auto dev = Device(kFirmware);
  auto firmware = [] { return State(kFirmware)["firmware"]; };

  auto mark = MarkNow(kFirmware);
  auto status = fw.FirmwareManagementStatus(dev);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->ActiveFirmwareVersion, "12.2.41");
  EXPECT_TRUE(status->IsCommitted);

  std::string image = FirmwareImage("12.3.1", "P7101", 300000);
  auto res = fw.InstallFirmware(dev, std::make_shared<quiratest::ScriptedStream>(image), static_cast<int64_t>(image.size()), false);
  ASSERT_TRUE(res.Status) << res.Status.error().Message();
  EXPECT_TRUE(res.UsedFirmwareManagement);
  // The status command, the one that chooses the CGI, the upload.
  auto calls = mark.Calls(3);
  ASSERT_EQ(calls.size(), 3u) << calls.dump(1);
  for (const auto& c : calls) EXPECT_EQ(c["target"], "/vexo-cgi/admin/firmwaremanagement.cgi");
  int commands = 0;
  for (const auto& c : calls) {
    // {"apiVersion":"1.0","method":"status"}
    if (Header(c, "Content-Type") == "application/json" && c["bodySize"] == 38) ++commands;
  }
  EXPECT_EQ(commands, 2);
  json upload = One(calls, [](const json& c) { return Header(c, "Content-Type").starts_with("multipart/form-data; boundary="); });
  size_t length = image.size() + 119 + 386;
  EXPECT_EQ(Header(upload, "Content-Length"), std::to_string(length));
  EXPECT_EQ(upload["bodySize"], length);
  ExpectValidDigest(upload, "root", "pass");

  ASSERT_TRUE(DeviceSim::WaitFor([&] { return firmware()["active"] == "12.3.1" && Online(kFirmware); }));
  EXPECT_EQ(firmware()["committed"], false);  // autoCommit "never"
  status = fw.FirmwareManagementStatus(dev);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->InactiveFirmwareVersion, "12.2.41");
  EXPECT_TRUE(status->LastUpgradeAt.has_value());

  // Another upgrade waits for the commit; the device's message is passed on.
  res = fw.InstallFirmware(dev, std::make_shared<quiratest::ScriptedStream>(image), static_cast<int64_t>(image.size()), false);
  ASSERT_FALSE(res.Status);
  EXPECT_EQ(res.Status.error().Message(), "Current firmware is not active.");

  ASSERT_TRUE(fw.CommitInstall(dev, true));
  EXPECT_EQ(firmware()["committed"], true);

  std::string other = FirmwareImage("12.4.0", "Q9104", 1000);
  res = fw.InstallFirmware(dev, std::make_shared<quiratest::ScriptedStream>(other), static_cast<int64_t>(other.size()), true);
  ASSERT_FALSE(res.Status);
  EXPECT_EQ(res.Status.error().Message(), "Firmware image does not match this device.");

  ASSERT_TRUE(fw.RollbackFirmware(dev));
  ASSERT_TRUE(DeviceSim::WaitFor([&] { return firmware()["active"] == "12.2.41" && Online(kFirmware); }));

  // An image cut short never reaches the device as complete.
  res = fw.InstallFirmware(dev, std::make_shared<quiratest::ScriptedStream>(image.substr(0, 1000)), static_cast<int64_t>(image.size()),
                           false);
  ASSERT_FALSE(res.Status);
  EXPECT_EQ(firmware()["active"], "12.2.41");
}

TEST_F(QuiraDeviceSim, FirmwareThroughTheOlderCGI) {
  quira::firmwaredeploy::Handler fw(cgi_);
  auto dev = Device(kOlderFirmware);
  std::string image = FirmwareImage("11.0.5", "*", 50000);
  auto mark = MarkNow(kOlderFirmware);
  auto res = fw.InstallFirmware(dev, std::make_shared<quiratest::ScriptedStream>(image), static_cast<int64_t>(image.size()), true);
  ASSERT_TRUE(res.Status) << res.Status.error().Message();
  EXPECT_FALSE(res.UsedFirmwareManagement);
  auto calls = mark.Calls(2);
  ASSERT_EQ(calls.size(), 2u) << calls.dump(1);
  EXPECT_EQ(WithTarget(calls, "/vexo-cgi/admin/firmwaremanagement.cgi")["status"], 404);  // no management CGI
  json upload = WithTarget(calls, "/vexo-cgi/admin/firmwareupgrade.cgi");
  EXPECT_EQ(Header(upload, "Content-Length"), std::to_string(image.size() + 238));
  EXPECT_EQ(upload["bodySize"], image.size() + 238);
  ASSERT_TRUE(DeviceSim::WaitFor([&] {
    json list = sim_->Control("GET", "/devices");
    for (const auto& x : list)
      if (x["serial"] == Sim(kOlderFirmware).serial) return x["firmwareVersion"] == "11.0.5" && x["online"] == true;
    return false;
  }));

  sim_->PatchVariants(Sim(kOlderFirmware).serial, {{"firmwareError", "Flash failed."}});
  res = fw.InstallFirmware(dev, std::make_shared<quiratest::ScriptedStream>(image), static_cast<int64_t>(image.size()), false);
  sim_->PatchVariants(Sim(kOlderFirmware).serial, {{"firmwareError", nullptr}});
  ASSERT_FALSE(res.Status);
  EXPECT_EQ(res.Status.error().Message(), "Flash failed.");
}
