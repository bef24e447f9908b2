// The simulator as a process, asked by independent clients: curl, Python's
// urllib, openssl and file.

#include <sys/wait.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"

namespace nw::testing {
namespace {

using nlohmann::json;

struct Shell {
  int status;
  std::string out;
};

// Runs a shell command; its standard output and error together.
Shell Sh(const std::string& cmd) {
  int st = 0;
  std::string out = nwtest::Run(cmd + " 2>&1", &st);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Writes a file for the clients into a test's temporary folder.
std::string WriteFile(const nwtest::TempDir& dir, const std::string& name, const std::string& content) {
  std::string path = dir.File(name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// The start of a Python script whose `opener` answers the Digest challenges
// of the device at argv[1] as root with the password "pass".
const std::string kDigestOpener = R"(
import sys, urllib.request
base = sys.argv[1]
pm = urllib.request.HTTPPasswordMgrWithDefaultRealm()
pm.add_password(None, base, "root", "pass")
opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(pm))
)";

class Sim : public ::testing::Test {
 protected:
  static json Fleet() {
    return {{"count", 4},
            {"rootPassword", "pass"},
            {"variants", {{"restartMs", 200}, {"upgradeMs", 200}}},
            {"devices",
             {json::object(),
              {{"variants", {{"auth", "basic"}}}},
              {{"state", {{"setup", true}}}},
              {{"model", "M5102"}, {"variants", {{"profile", "older"}, {"auth", "digest,basic"}}}}}}};
  }
  void SetUp() override { sim_ = std::make_unique<DeviceSim>(DeviceSimOptions{.fleet = Fleet()}); }

  std::string Curl(const std::string& args) { return "curl -sS --max-time 10 " + args; }
  std::string Url(int i, const std::string& path) { return sim_->Device(i).HttpURL() + path; }
  std::string Serial(int i) { return sim_->Device(i).serial; }

  std::string TempFile(const std::string& name, const std::string& content) { return WriteFile(scratch_, name, content); }

  nwtest::TempDir scratch_;
  std::unique_ptr<DeviceSim> sim_;
};

TEST_F(Sim, CurlAuthenticatesWithDigestAndSeesTheChallenge) {
  Shell r = Sh(Curl("-v --digest -u root:pass '" + Url(0, "vexo-cgi/admin/pwdgrp.cgi?action=get") + "'"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("< WWW-Authenticate: Digest realm=\"VEXO_" + Serial(0) + "\", nonce=\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("algorithm=MD5, qop=\"auth\""), std::string::npos);
  EXPECT_NE(r.out.find("< HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(r.out.find("digusers=\"root\""), std::string::npos);
  // Basic credentials are refused by a Digest device; a wrong password too.
  EXPECT_EQ(Sh(Curl("-o /dev/null -w '%{http_code}' --basic -u root:pass '" + Url(0, "vexo-cgi/restart.cgi") + "'")).out, "401");
  EXPECT_EQ(Sh(Curl("-o /dev/null -w '%{http_code}' --digest -u root:wrong '" + Url(0, "vexo-cgi/restart.cgi") + "'")).out,
            "401");
}

TEST_F(Sim, CurlAuthenticatesWithBasicOnABasicDevice) {
  Shell r = Sh(Curl("--basic -u root:pass '" + Url(1, "vexo-cgi/param.cgi?action=list&group=Brand.ProdNbr") + "'"));
  EXPECT_EQ(r.out, "Brand.ProdNbr=M5102\n");
  Shell v = Sh(Curl("-v -o /dev/null '" + Url(1, "vexo-cgi/admin/pwdgrp.cgi?action=get") + "'"));
  EXPECT_NE(v.out.find("< WWW-Authenticate: Basic realm=\"VEXO_" + Serial(1) + "\""), std::string::npos) << v.out;
}

TEST_F(Sim, HttpsNamesTheSerialInItsCertificate) {
  const SimDevice& d = sim_->Device(0);
  Shell r = Sh(Curl("-k --digest -u root:pass '" + d.HttpsURL() + "vexo-cgi/param.cgi?action=list&group=Properties.System.SerialNumber'"));
  EXPECT_EQ(r.out, "Properties.System.SerialNumber=" + d.serial + "\n");
  Shell cert = Sh("openssl s_client -connect " + d.address + ":" + std::to_string(d.https_port) +
                  " </dev/null 2>/dev/null | openssl x509 -noout -subject -ext subjectAltName");
  EXPECT_NE(cert.out.find("CN = " + d.serial), std::string::npos) << cert.out;
  EXPECT_NE(cert.out.find("IP Address:" + d.address), std::string::npos) << cert.out;
  std::string pem = TempFile("device.pem", sim_->Certificate(d.serial));
  EXPECT_NE(Sh("openssl x509 -noout -text -in " + pem).out.find("ASN1 OID: prime256v1"), std::string::npos);
}

TEST_F(Sim, PythonUrllibDigestReadsAndChangesAccounts) {
  std::string script = TempFile("digest.py", kDigestOpener + R"(print(opener.open(base + "vexo-cgi/pwdgrp.cgi", data=b"action=add&user=svc&pwd=a%26b&grp=users&sgrp=viewer:operator:admin:ptz&comment=DeviceController").read().decode(), end="")
print(opener.open(base + "vexo-cgi/admin/pwdgrp.cgi?action=get").read().decode(), end="")
)");
  Shell r = Sh("/usr/bin/python3 " + script + " " + sim_->Device(0).HttpURL());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Created account svc.");
  EXPECT_NE(r.out.find("admin=\"root,svc\""), std::string::npos) << r.out;
  json state = sim_->State(Serial(0));
  ASSERT_EQ(state["accounts"].size(), 2u);
  EXPECT_EQ(state["accounts"][1]["password"], "a&b");
}

TEST_F(Sim, SnapshotIsARealJpeg) {
  std::string out = scratch_.File("snap.jpg");
  Shell r = Sh(Curl("--digest -u root:pass -o " + out + " '" + Url(0, "vexo-cgi/jpg/image.cgi?resolution=640x360") + "'"));
  ASSERT_EQ(r.status, 0) << r.out;
  Shell f = Sh("file " + out);
  EXPECT_NE(f.out.find("JPEG image data"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("640x360"), std::string::npos) << f.out;
}

TEST_F(Sim, FactoryDefaultedDeviceTakesItsRootPasswordUnauthenticated) {
  Shell probe = Sh(Curl("-i '" + Url(2, "vexo-cgi/admin/pwdgrp.cgi?action=get") + "'"));
  EXPECT_NE(probe.out.find("HTTP/1.1 401"), std::string::npos);
  EXPECT_NE(probe.out.find("Vexo-Setup: quira"), std::string::npos) << probe.out;
  Shell set = Sh(Curl("'" + Url(2, "vexo-cgi/pwdgrp.cgi?action=add&user=root&pwd=n3w&grp=root&sgrp=admin:operator:viewer:ptz") + "'"));
  EXPECT_EQ(set.out, "Created account root.\n");
  EXPECT_EQ(Sh(Curl("-o /dev/null -w '%{http_code}' --digest -u root:n3w '" + Url(2, "vexo-cgi/admin/pwdgrp.cgi?action=get") + "'")).out,
            "200");
}

TEST_F(Sim, OlderDeviceFallsBackToTheOlderForms) {
  EXPECT_EQ(Sh(Curl("-o /dev/null -w '%{http_code}' --digest -u root:pass -d action=get '" + Url(3, "vexo-cgi/pwdgrp.cgi") + "'")).out,
            "404");
  Shell r = Sh(Curl("--digest -u root:pass '" + Url(3, "vexo-cgi/admin/pwdgrp.cgi?action=get") + "'"));
  EXPECT_NE(r.out.find("vexoadmin=\"root\""), std::string::npos) << r.out;
  // Both challenges are offered, Digest first.
  Shell v = Sh(Curl("-v -o /dev/null '" + Url(3, "vexo-cgi/admin/pwdgrp.cgi?action=get") + "'"));
  size_t digest = v.out.find("WWW-Authenticate: Digest"), basic = v.out.find("WWW-Authenticate: Basic");
  EXPECT_NE(digest, std::string::npos);
  EXPECT_NE(basic, std::string::npos);
  EXPECT_LT(digest, basic);
}

TEST_F(Sim, OfflineDevicesRefuseConnections) {
  const std::string url = Url(0, "");
  sim_->SetOffline(Serial(0), true);
  ASSERT_TRUE(DeviceSim::WaitFor([&] { return Sh(Curl("-o /dev/null '" + url + "'")).status == 7; }));
  EXPECT_EQ(sim_->Device(1).address == sim_->Device(0).address, false);
  EXPECT_EQ(Sh(Curl("-o /dev/null '" + Url(1, "") + "'")).status, 0);
  sim_->SetOffline(Serial(0), false);
  EXPECT_TRUE(DeviceSim::WaitFor([&] { return Sh(Curl("-o /dev/null '" + url + "'")).status == 0; }));
}

TEST_F(Sim, SlowHangingAndDroppingDevices) {
  sim_->PatchVariants(Serial(0), {{"hang", true}});
  EXPECT_EQ(Sh("curl -sS --max-time 0.5 -o /dev/null '" + Url(0, "index.html") + "'").status, 28);
  json recorded = sim_->Requests(Serial(0));
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded.back()["path"], "index.html");
  EXPECT_EQ(recorded.back()["status"], 0);

  sim_->PatchVariants(Serial(0), {{"hang", false}, {"delayMs", 3000}});
  EXPECT_EQ(Sh("curl -sS --max-time 0.5 -o /dev/null '" + Url(0, "index.html") + "'").status, 28);
  sim_->PatchVariants(Serial(0), {{"delayMs", nullptr}, {"drop", true}});
  EXPECT_NE(Sh(Curl("-o /dev/null '" + Url(0, "index.html") + "'")).status, 0);
  sim_->PatchVariants(Serial(0), {{"drop", false}});
  EXPECT_EQ(Sh(Curl("-o /dev/null '" + Url(0, "index.html") + "'")).status, 0);
}

TEST_F(Sim, RecordsWhatEachDeviceReceived) {
  sim_->ClearRequests(Serial(0));
  Sh(Curl("-H 'Vexo-Orig-sw: true' --digest -u root:pass -d '{\"apiVersion\":\"1.0\",\"method\":\"getAllProperties\"}' '" +
          Url(0, "vexo-cgi/basicdeviceinfo.cgi?x=1") + "'"));
  json r = sim_->Requests(Serial(0));
  ASSERT_EQ(r.size(), 2u) << r.dump();  // the challenge, then the request
  EXPECT_EQ(r[0]["status"], 401);
  EXPECT_EQ(r[1]["status"], 200);
  EXPECT_EQ(r[1]["method"], "POST");
  EXPECT_EQ(r[1]["path"], "vexo-cgi/basicdeviceinfo.cgi");
  EXPECT_EQ(r[1]["query"], "x=1");
  EXPECT_EQ(r[1]["bodySize"], 48);
  EXPECT_EQ(r[1]["body"], "{\"apiVersion\":\"1.0\",\"method\":\"getAllProperties\"}");
  EXPECT_EQ(r[1]["scheme"], "http");
  bool marked = false;
  for (const auto& h : r[1]["headers"]) marked = marked || (h[0] == "Vexo-Orig-sw" && h[1] == "true");
  EXPECT_TRUE(marked) << r[1].dump();
  // Only what came after a sequence number.
  EXPECT_EQ(sim_->Requests(Serial(0), r[0]["seq"].get<uint64_t>()).size(), 1u);
  EXPECT_TRUE(sim_->Requests(Serial(1)).empty());
  // Bytes that are no UTF-8 are shown replaced, never break the listing.
  sim_->ClearRequests(Serial(0));
  Sh("printf 'a\\377\\376b' | " + Curl("--data-binary @- '" + Url(0, "index.html") + "'"));
  r = sim_->Requests(Serial(0));
  ASSERT_EQ(r.size(), 1u) << r.dump();
  EXPECT_EQ(r[0]["bodySize"], 4);
  EXPECT_EQ(r[0]["body"], "a\uFFFD\uFFFDb");
}

TEST_F(Sim, RestartTakesTheDeviceOffTheNetworkForAWhile) {
  const std::string probe = Curl("-o /dev/null '" + Url(0, "index.html") + "'");
  EXPECT_EQ(Sh(Curl("--digest -u root:pass '" + Url(0, "vexo-cgi/restart.cgi") + "'")).out, "Restarting.\n");
  // Down for 200 ms, then back.
  EXPECT_TRUE(DeviceSim::WaitFor([&] { return Sh(probe).status == 0; }));
  sim_->FactoryDefault(Serial(0), 0);
  EXPECT_TRUE(DeviceSim::WaitFor([&] { return sim_->State(Serial(0))["setup"] == true; }));
}

TEST_F(Sim, FirmwareUpgradeComesBackWithTheNewVersion) {
  std::string image = TempFile("fw.bin", "{\"version\":\"12.5.1\",\"model\":\"P7101\"}\nfirmware payload");
  Shell r = Sh(Curl("--digest -u root:pass -F 'command={\"apiVersion\":\"1.0\",\"method\":\"upgrade\",\"params\":{\"autoRollback\":"
                    "\"15\",\"factoryDefaultMode\":\"none\",\"autoCommit\":\"never\"}};type=application/json' -F 'file=@" +
                    image + ";filename=fimage;type=application/octet-stream' '" +
                    Url(0, "vexo-cgi/admin/firmwaremanagement.cgi") + "'"));
  EXPECT_EQ(r.out, R"({"apiVersion":"1.0","method":"upgrade","data":{"firmwareVersion":"12.5.1"}})");
  EXPECT_TRUE(DeviceSim::WaitFor([&] { return sim_->State(Serial(0))["firmware"]["active"] == "12.5.1"; }));
  Shell status = Sh(Curl("--digest -u root:pass -d '{\"apiVersion\":\"1.0\",\"method\":\"status\"}' '" +
                         Url(0, "vexo-cgi/admin/firmwaremanagement.cgi") + "'"));
  json s = json::parse(status.out);
  EXPECT_EQ(s["data"]["isCommitted"], false);
  EXPECT_EQ(s["data"]["inactiveFirmwareVersion"], "12.2.41");
}

TEST_F(Sim, ChunkedAppUploadInstallsTheApp) {
  std::string script = TempFile("upload.py", kDigestOpener + R"(b = "c0ffee"
chunks = [("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"Counter_2_1_aarch64.eap\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" % b).encode()] + [b"x" * 1000] * 50 + [("\r\n--%s--\r\n" % b).encode()]
req = urllib.request.Request(base + "vexo-cgi/applications/upload.cgi", data=chunks,
                             headers={"Content-Type": "multipart/form-data; boundary=" + b})
print(opener.open(req).read().decode(), end="")
)");
  Shell r = Sh("/usr/bin/python3 " + script + " " + sim_->Device(0).HttpURL());
  EXPECT_EQ(r.out, "OK\n");
  json apps = sim_->State(Serial(0))["apps"];
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[1]["name"], "Counter");
  json recorded = sim_->Requests(Serial(0));
  bool chunked = false;
  for (const auto& req : recorded) {
    for (const auto& h : req["headers"]) chunked = chunked || (h[0] == "Transfer-Encoding" && h[1] == "chunked");
  }
  EXPECT_TRUE(chunked);
}

TEST_F(Sim, ManyConcurrentRequestsOverBothSchemes) {
  std::string script = TempFile("many.py", R"(
import json, ssl, sys, threading, urllib.request
devices = json.load(open(sys.argv[1]))
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
bad = []
start = threading.Barrier(len(devices) * 2)
def ask(base):
    pm = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    pm.add_password(None, base, "root", "pass")
    opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(pm), urllib.request.HTTPSHandler(context=ctx))
    start.wait()
    try:
        body = opener.open(base + "vexo-cgi/param.cgi?action=list&group=Brand.Brand", timeout=30).read()
        if body != b"Brand.Brand=VEXO\n": bad.append(body)
    except Exception as e:
        bad.append(repr(e))
threads = [threading.Thread(target=ask, args=(u,)) for d in devices for u in (d[0], d[1])]
[t.start() for t in threads]; [t.join() for t in threads]
print(len(threads), len(bad), bad[:3])
)");
  sim_.reset();
  sim_ = std::make_unique<DeviceSim>(DeviceSimOptions{.fleet = {{"count", 50}, {"rootPassword", "pass"}}});
  json urls = json::array();
  for (const auto& d : sim_->Devices()) urls.push_back({d.HttpURL(), d.HttpsURL()});
  std::string list = TempFile("devices.json", urls.dump());
  Shell r = Sh("/usr/bin/python3 " + script + " " + list);
  EXPECT_EQ(r.out, "100 0 []\n");
}

TEST_F(Sim, StopsCleanlyOnSigterm) { EXPECT_TRUE(sim_->Stop()); }

TEST(SimCommandLine, RefusesABadFleetFile) {
  nwtest::TempDir scratch;
  std::string path = WriteFile(scratch, "bad-fleet.json", R"({"count": 2, "variants": {"auth": "ntlm"}})");
  Shell r = Sh(std::string(NW_BINARY_DIR) + "/bin/devicesim --fleet " + path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("unknown authentication scheme \"ntlm\""), std::string::npos) << r.out;
  EXPECT_EQ(Sh(std::string(NW_BINARY_DIR) + "/bin/devicesim --count 2 --fleet " + path).status, 2);
}

}  // namespace
}  // namespace nw::testing

namespace nw::testing {
namespace {

// A python3-websockets client on the websocket endpoint: echo, a binary
// answer, frames the control endpoint pushes, a close 1000; then refusals.
const std::string kWebSocketClient = R"(
import asyncio, base64, json, sys
import websockets

url, auth = sys.argv[1], "Basic " + base64.b64encode(b"root:pass").decode()

async def main():
    out = {}
    async with websockets.connect(url, extra_headers={"Authorization": auth}) as ws:
        await ws.send('{ "a" : 1 }')
        await ws.send('"binary"')
        # The pushed frames may come before or between the answers.
        out["pushed"] = []
        while len(out["pushed"]) < 3 or "echo" not in out or "binary" not in out:
            m = await asyncio.wait_for(ws.recv(), 10)
            if isinstance(m, bytes):
                out["binary"] = list(m)
            elif m.startswith("t"):
                out["pushed"].append(m)
            else:
                out["echo"] = m
        await ws.send("close")
        try:
            await asyncio.wait_for(ws.recv(), 10)
        except websockets.ConnectionClosed as e:
            out["close"] = e.code
    for name, headers in (("refused", {"Authorization": auth}), ("wrong", {"Authorization": "Basic eDp5"})):
        try:
            async with websockets.connect(url, extra_headers=headers):
                out[name] = 101
        except websockets.InvalidStatusCode as e:
            out[name] = e.status_code
    print(json.dumps(out), flush=True)

asyncio.run(main())
)";

TEST_F(Sim, WebSocketEndpointEchoesBehindTheCGIsAuthentication) {
  if (Sh("/usr/bin/python3 -c 'import websockets'").status != 0) NW_PEER_MISSING("python3-websockets is not installed");
  std::string script = TempFile("ws.py", kWebSocketClient);
  std::string url = "ws://" + sim_->Device(1).address + ":" + std::to_string(sim_->Device(1).http_port) +
                    "/vexo-cgi/ws-echo.cgi";
  auto client = std::async(std::launch::async, [&] { return Sh("/usr/bin/python3 " + script + " " + url); });
  std::string path = "/devices/" + Serial(1) + "/ws";
  bool open = false;
  for (int i = 0; i < 500 && !open; ++i) {
    open = sim_->Control("GET", path)["sockets"] == 1 && !sim_->Requests(Serial(1)).empty();
    if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(open) << "no websocket open on the simulator within 10 s: " << sim_->Control("GET", path).dump();
  sim_->Control("POST", path, {{"push", 3}, {"refuse", {{"status", 503}, {"body", "busy"}}}});
  Shell r = client.get();
  ASSERT_EQ(r.status, 0) << r.out;
  auto got = json::parse(r.out.substr(r.out.find('{')));
  EXPECT_EQ(got["echo"], R"({ "a" : 1 })");
  EXPECT_EQ(got["binary"], json({1, 2}));
  EXPECT_EQ(got["pushed"], json({"t0", "t1", "t2"}));
  EXPECT_EQ(got["close"], 1000);
  EXPECT_EQ(got["refused"], 503);
  EXPECT_EQ(got["wrong"], 401);
  // Upgrades are recorded with their answers.
  std::vector<int> statuses;
  for (const auto& q : sim_->Requests(Serial(1)))
    if (q["path"] == "vexo-cgi/ws-echo.cgi") statuses.push_back(q["status"]);
  EXPECT_EQ(statuses, (std::vector<int>{101, 503, 401}));
}

}  // namespace
}  // namespace nw::testing
