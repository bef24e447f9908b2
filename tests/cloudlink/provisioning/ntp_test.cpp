// The NTP probe against real NTP servers: chronyd, a socat echo and a
// server that never answers, on 127.0.0.x port 123 of a network namespace
// this test makes for itself (so no port of the host is taken and root's
// port 123 is free); then the token flow with its NTP checks against the
// simulated cloud in that namespace.

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "cloudlink/provisioning/api.hpp"
#include "cloudlink/provisioning/ntp.hpp"
#include "flows.hpp"
#include "tools/cloudsim/cloudsim_fixture.hpp"

namespace nw::provisioning::testing {
namespace {

using namespace std::chrono_literals;

// Runs f on a thread of its own that lives in a new network namespace with
// only its loopback interface, up; processes and threads started from it
// live there too. The reason when the namespace cannot be made.
std::optional<std::string> InFreshNetns(const std::function<void()>& f) {
  std::optional<std::string> why;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      why = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) close(s);
    if (!up) {
      why = std::string("cannot bring loopback up: ") + std::strerror(errno);
      return;
    }
    f();
  });
  t.join();
  return why;
}

// A peer process, stopped at the end.
struct Peer {
  explicit Peer(std::vector<std::string> argv, const std::string& log) {
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the test, even when it crashes
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
      }
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
  }
  ~Peer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
};

class NTP : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    for (const char* t : {"chronyd", "socat"})
      if (!nwtest::HaveTool(t)) NW_PEER_MISSING(std::string(t) + " is not installed");
  }
  // The NTP servers of the namespace: chronyd on .5, nothing on .6, a
  // socat echo on .7, a socat that never answers on .8.
  void StartServers() {
    std::ofstream(dir.File("chrony.conf")) << "port 123\nbindaddress 127.0.0.5\nlocal stratum 10\nallow 127.0.0.0/8\n"
                                              "cmdport 0\npidfile " << dir.File("chronyd.pid") << "\n";
    chronyd = std::make_unique<Peer>(
        std::vector<std::string>{"chronyd", "-x", "-u", "root", "-d", "-f", dir.File("chrony.conf")}, dir.File("chronyd.log"));
    echo = std::make_unique<Peer>(std::vector<std::string>{"socat", "UDP4-RECVFROM:123,bind=127.0.0.7,fork", "PIPE"},
                                  dir.File("echo.log"));
    silent = std::make_unique<Peer>(std::vector<std::string>{"socat", "-u", "UDP4-RECV:123,bind=127.0.0.8", "/dev/null"},
                                    dir.File("silent.log"));
    // Ready when chronyd answers, the echo echoes and the silent one
    // listens (a time-out instead of a refusal).
    NTPProbeOptions quick{.Timeout = 200ms};
    chronydUp = WaitUntil([&] { return static_cast<bool>(testNTPServer(Context::Background(), "127.0.0.5", quick)); });
    WaitUntil([&] {
      auto r = testNTPServer(Context::Background(), "127.0.0.7", quick);
      return !r && r.error().Message() == "invalid NTP response";
    });
    WaitUntil([&] {
      auto r = testNTPServer(Context::Background(), "127.0.0.8", {.Timeout = 50ms});
      return !r && r.error().Message().find("i/o timeout") != std::string::npos;
    });
  }
  std::unique_ptr<Peer> chronyd, echo, silent;
  bool chronydUp = false;
};

TEST_F(NTP, ProbeAgainstRealServers) {
  EXPECT_EQ(NTPProbeOptions{}.Timeout, 5s);
  EXPECT_EQ(NTPProbeOptions{}.Port, 123);
  auto why = InFreshNetns([&] {
    StartServers();
    ASSERT_TRUE(chronydUp) << nwtest::Run("cat " + dir.File("chronyd.log"));
    NTPProbeOptions o{.Timeout = 300ms};
    struct {
      const char* server;
      const char* want;  // "" for success
    } cases[] = {
        {"127.0.0.5", ""},
        {"127.0.0.6", "failed to read response: connection refused"},
        {"127.0.0.7", "invalid NTP response"},
        {"127.0.0.8", "failed to read response: i/o timeout"},
        {"no-such-host.invalid", "failed to connect: lookup no-such-host.invalid: "},
    };
    for (auto& c : cases) {
      auto r = testNTPServer(Context::Background(), c.server, o);
      if (!*c.want) {
        EXPECT_TRUE(r) << c.server << ": " << r.error().Message();
        continue;
      }
      ASSERT_FALSE(r) << c.server;
      EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << c.server << ": " << r.error().Message();
    }
    // The wait ends with its context.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
    auto t0 = std::chrono::steady_clock::now();
    auto r = testNTPServer(ctx, "127.0.0.8", {.Timeout = 5s});
    EXPECT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    cancel();
  });
  if (why) NW_PEER_MISSING(*why);
}

TEST_F(NTP, TokenFlowChecksTheNamedServers) {
  auto why = InFreshNetns([&] {
    StartServers();
    ASSERT_TRUE(chronydUp);
    nw::testing::CloudSim cloud;
    auto table = std::make_shared<cloudenv::Table>(Must(cloudenv::LoadFile(cloud.SettingsFile())));
    auto h = Make(SystemTime(), {.Cloud = table, .CheckTimeout = 2s, .NTP = {.Timeout = 300ms}});
    otpProvisioningRequest r;
    r.OTP = cloud.MintOTP("org1")["token"];
    struct {
      std::vector<std::string> ntps;
      std::string details;
    } failing[] = {
        {{"127.0.0.5", "127.0.0.6"},
         "network check failed: connectivity error, could not connect to the cloud: network NTPs check failed: NTP "
         "server: 127.0.0.6 check failed: failed to read response: connection refused"},
        {{"127.0.0.7"}, "NTP server: 127.0.0.7 check failed: invalid NTP response"},
        {{"127.0.0.8", "127.0.0.7"},
         "NTP server: 127.0.0.8 check failed: failed to read response: i/o timeout\nNTP server: 127.0.0.7 check failed: "
         "invalid NTP response"},
    };
    for (auto& f : failing) {
      r.NetworkValidation = networkValidation{f.ntps, {}};
      auto res = h->handleProvisionOTPRequest(Context::Background(), r);
      ASSERT_FALSE(res);
      EXPECT_EQ(errorToHTTPStatusCode(res.error()), 503);
      auto m = createErrorResponse(res.error());
      EXPECT_EQ(m.error().code(), otp::ERROR_CODE_CONNECTIVITY);
      EXPECT_EQ(m.error().retry_policy(), otp::RETRY_POLICY_NOT_APPLICABLE);
      EXPECT_NE(res.error().Message().find(f.details), std::string::npos) << res.error().Message();
    }
    // No cloud call was made for any of them.
    EXPECT_TRUE(cloud.Requests("hostprovisioning").empty());
    r.NetworkValidation = networkValidation{{"127.0.0.5"}, {cloud.BaseURL() + "/fixed/connectivity"}};
    auto ok = h->handleProvisionOTPRequest(Context::Background(), r);
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_TRUE(h->GetState()->IsProvisioned());
    EXPECT_EQ(cloud.Requests("connectivity").size(), 2u + 3u);  // the probe each time, the extra URL once
  });
  if (why) NW_PEER_MISSING(*why);
}

}  // namespace
}  // namespace nw::provisioning::testing
