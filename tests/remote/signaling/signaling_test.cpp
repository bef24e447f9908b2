// The remote-access library's base, in process: its logging, the firewall
// rules, the signed token and its key file, the signaling URL, the host
// check of the leaf certificate and the proxy dialer.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <any>
#include <filesystem>
#include <set>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/ec.h>
#include <openssl/x509v3.h>

#include "crypto/key.hpp"
#include "jose/jwt.hpp"
#include "liblog.hpp"
#include "log/sinks.hpp"
#include "remote/signaling/connection.hpp"
#include "remote/signaling/firewall.hpp"
#include "remote/signaling/log.hpp"
#include "remote/signaling/proxydialer.hpp"
#include "remote/signaling/signer.hpp"
#include "remote/signaling/target.hpp"
#include "remote/signaling/uplink.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "util/strings.hpp"

namespace nw::signaling {
namespace {

using json = nlohmann::json;
using nw::log::LogLevel;
using namespace std::chrono_literals;

using testing::LibLog;

TEST(LibraryLog, BothDestinations) {
  LibLog l;
  log::Debugf("debug %d", 7);
  log::Info("a", 1);
  log::Info(1, 2);
  log::Warn("x", 3, 4);
  log::Errorf("bad %s", "thing");
  log::SecondInfof("Closed websocket session %s", "s1");
  auto calls = l.rec->Calls();
  ASSERT_EQ(calls.size(), 5u);
  // DEBUG reaches the custom logger with its format and values, not the console.
  EXPECT_EQ(calls[0].op, "Debugf");
  EXPECT_EQ(calls[0].format, "debug %d");
  EXPECT_EQ(calls[0].values, std::vector<std::string>{"7"});
  EXPECT_EQ(calls[1].text, "a1");
  EXPECT_EQ(calls[2].text, "1 2");
  // Warn's values arrive one by one, not as one list.
  EXPECT_EQ(calls[3].op, "Warn");
  EXPECT_EQ(calls[3].values, (std::vector<std::string>{"x", "3", "4"}));
  EXPECT_EQ(calls[4].op, "Errorf");
  auto console = l.Console(l.def);
  std::vector<std::string> msgs;
  for (const auto& e : console) msgs.push_back(e.Message);
  EXPECT_EQ(msgs, (std::vector<std::string>{"a1", "1 2", "x3 4", "bad thing"}));
  // The second handler's line stays on its console.
  auto second = l.Console(l.second);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Message, "Closed websocket session s1");
  // The console line: time, level, caller, message.
  std::string line = nw::log::ConsoleLogger::Line(console[0]);
  EXPECT_NE(line.find(" INFO tests/remote/signaling/signaling_test("), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("): a1\n")) << line;
}

// --- firewall ------------------------------------------------------------

TEST(Firewall, RemoveThenAddTheFourRules) {
  LibLog l;
  nwtest::TempDir dir;
  platform::FirewallRules store(dir.File("rules.json"));
  const std::vector<std::string> protocols = {"UDP", "TCP"};
  const std::string name = "VEXO Remote Access Service", ports = "80,443,5349,49152-65535";
  // A clean machine: the first delete finds nothing.
  auto removed = RemoveWindowsFirewallRules(store, name, protocols);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().Is(platform::ErrNoMatchingRule));
  ASSERT_TRUE(AddWindowsFirewallRules(store, name, "VexoRemoteAccessService.exe", ports, protocols));
  auto rules = store.List();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 4u);
  std::string program = std::filesystem::current_path().string() + "\\VexoRemoteAccessService.exe";
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& r : *rules) {
    order.emplace_back(r.Name, r.Dir);
    EXPECT_EQ(r.Action, "allow");
    EXPECT_EQ(r.LocalPorts, ports);
    EXPECT_EQ(r.Program, program);
  }
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                       {name + " UDP", "in"}, {name + " TCP", "in"}, {name + " UDP", "out"}, {name + " TCP", "out"}}));
  EXPECT_TRUE(l.rec->Has("Infof", "Configured windows firewall rule: " + name + " protocol: TCP direction: out"));
  // Removing takes all four; a second removal fails again.
  ASSERT_TRUE(RemoveWindowsFirewallRules(store, name, protocols));
  EXPECT_TRUE(store.List()->empty());
  EXPECT_TRUE(l.rec->Has("Infof", "Removed windows firewall rule: " + name + " protocol: UDP direction: in"));
  EXPECT_FALSE(RemoveWindowsFirewallRules(store, name, protocols));
}

TEST(Firewall, ExistingRuleInOtherCaseIsKept) {
  LibLog l;
  nwtest::TempDir dir;
  platform::FirewallRules store(dir.File("rules.json"));
  ASSERT_TRUE(store.Add({"vexo remote access service udp", "in", "allow", "C:\\old.exe", "udp", true, ""}));
  ASSERT_TRUE(AddWindowsFirewallRules(store, "VEXO Remote Access Service", "VexoRemoteAccessService.exe", "80",
                                      {"UDP", "TCP"}));
  auto rules = store.List();
  ASSERT_EQ(rules->size(), 4u);
  EXPECT_EQ((*rules)[0].Program, "C:\\old.exe");
  EXPECT_TRUE(l.rec->Has("Infof", "Rule already existed VEXO Remote Access Service UDP, direction: in"));
  // Deleting by name, protocol and direction ignores letter case too.
  ASSERT_TRUE(RemoveWindowsFirewallRules(store, "VEXO Remote Access Service", {"UDP", "TCP"}));
  EXPECT_TRUE(store.List()->empty());
}

TEST(Firewall, FailingStoreStopsAtTheFirstRule) {
  LibLog l;
  nwtest::TempDir dir;
  // A store whose file is a folder: reading it fails.
  std::filesystem::create_directory(dir.File("rules.json"));
  platform::FirewallRules store(dir.File("rules.json"));
  EXPECT_FALSE(AddWindowsFirewallRules(store, "N", "p.exe", "80", {"UDP", "TCP"}));
  EXPECT_FALSE(l.rec->Calls().empty());
  EXPECT_EQ(l.rec->Calls()[0].format, "Failed to check if rule already existed, err: %s");
}

// --- the signed token ------------------------------------------------------

std::shared_ptr<EVP_PKEY> Native(const crypto::PrivateKey& k) {
  EVP_PKEY_up_ref(k.Native());
  return std::shared_ptr<EVP_PKEY>(k.Native(), EVP_PKEY_free);
}

std::shared_ptr<EVP_PKEY> P224() {
  return std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-224"), EVP_PKEY_free);
}

struct TokenCase {
  std::string name;
  std::function<std::shared_ptr<EVP_PKEY>()> key;
  std::string alg;    // "" when the token fails
  std::string error;  // of NewJwtSigner or GenerateSignedToken
};

TEST(Token, AlgorithmsClaimsAndRefusals) {
  static auto rsa = *crypto::GenerateRSA(2048);
  std::vector<TokenCase> cases = {
      {"RSA", [] { return Native(rsa); }, "RS512", ""},
      {"P-256", [] { return Native(*crypto::GenerateEC(crypto::Curve::P256)); }, "ES256", ""},
      {"P-384", [] { return Native(*crypto::GenerateEC(crypto::Curve::P384)); }, "ES384", ""},
      {"P-521", [] { return Native(*crypto::GenerateEC(crypto::Curve::P521)); }, "ES512", ""},
      {"P-224", P224, "", "unsupported key size: 224"},
      {"Ed25519", [] { return Native(*crypto::GenerateEd25519()); }, "",
       "private key type is not supported. Only RSA and ECDSA private keys are supported"},
  };
  auto clock = std::make_shared<nwtest::FakeTime>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = c.key();
    ASSERT_TRUE(key);
    auto signer = NewJwtSigner(key, {.Clock = clock, .KeyDir = ""});
    if (!signer) {
      EXPECT_EQ(signer.error().Message(), c.error);
      continue;
    }
    auto token = (*signer)->GenerateSignedToken("site-1", "org-1");
    if (c.alg.empty()) {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(token) << token.error().Message();
    auto pub = crypto::PublicKey::FromNative(key);
    ASSERT_TRUE(pub);
    auto jwt = jose::VerifyJWT(*token, *pub);
    ASSERT_TRUE(jwt) << jwt.error().Message();
    EXPECT_EQ(jwt->Token.Alg(), c.alg);
    EXPECT_EQ(jwt->Token.Header.dump(), "{\"alg\":\"" + c.alg + "\",\"typ\":\"JWT\"}");
    int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count() + 300;
    EXPECT_EQ(jwt->Token.Payload, "{\"exp\":" + std::to_string(exp) + ",\"targetId\":\"site-1\",\"orgId\":\"org-1\"}");
    EXPECT_FALSE((*signer)->PublicKey().empty());
  }
}

TEST(Token, EmptyIDs) {
  auto signer = NewJwtSigner(*crypto::GenerateEC(crypto::Curve::P256));
  ASSERT_TRUE(signer);
  EXPECT_EQ((*signer)->GenerateSignedToken("", "o").error().Message(), "targetID was empty");
  EXPECT_EQ((*signer)->GenerateSignedToken("t", "").error().Message(), "orgID was empty");
  Config c{"t", "", "wss://x/target", "", "", *signer};
  EXPECT_EQ(SignalingURL(c).error().Message(), "failed to generate JWT token: orgID was empty");
  // With no link up, a connect without an organisation fails before any traffic.
  Targets targets;
  struct Nothing : MessageHandler {
    Handling HandleMessage(std::string_view) override { return Handling::Declined(); }
    void OnDisconnect() override {}
    Result<void> Setup(const Context&, std::shared_ptr<SignalingServiceWriter>, const std::string&,
                       const std::string&) override {
      return {};
    }
  };
  auto r = targets.Connect(nullptr, nullptr, {std::make_shared<Nothing>()}, c);
  EXPECT_EQ(r.error().Message(), "failed to generate JWT token: orgID was empty");
  EXPECT_EQ(targets.Connect(nullptr, nullptr, {}, c).error().Message(), "no message handlers specified");
  EXPECT_FALSE(targets.Connected());
}

TEST(Token, KeyFileMadeOnceWithMode0600) {
  nwtest::TempDir dir;
  auto first = NewJwtSigner(nullptr, {.Clock = nullptr, .KeyDir = dir.path});
  ASSERT_TRUE(first) << first.error().Message();
  std::string path = dir.File(kKeyFileName);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.starts_with("-----BEGIN RSA PRIVATE KEY-----")) << text.substr(0, 40);
  auto second = NewJwtSigner(nullptr, {.Clock = nullptr, .KeyDir = dir.path});
  ASSERT_TRUE(second);
  EXPECT_EQ((*first)->PublicKey(), (*second)->PublicKey());
  // No temporary file is left beside it.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  // A file without a PEM block.
  std::ofstream(path, std::ios::trunc) << "not a key\n";
  auto bad = NewJwtSigner(nullptr, {.Clock = nullptr, .KeyDir = dir.path});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("no PEM block"), std::string::npos);
}

TEST(Token, URLIsEscaped) {
  struct Fixed : Signer {
    Result<std::string> GenerateSignedToken(const std::string&, const std::string&) override { return std::string("a+b/c="); }
  };
  Config c{"site 1&x", "org=1", "wss://h/target", "", "", std::make_shared<Fixed>()};
  EXPECT_EQ(*SignalingURL(c), "wss://h/target?targetId=site+1%26x&orgId=org%3D1&token=a%2Bb%2Fc%3D");
}

// --- host check ------------------------------------------------------------

std::string LeafDER(const std::string& cn, const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  auto key = *crypto::GenerateEC(crypto::Curve::P256);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key.Native());
  X509_NAME* n = X509_get_subject_name(x);
  if (!cn.empty())
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, n);
  std::string san;
  for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  if (!san.empty()) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key.Native(), EVP_sha256());
  int len = i2d_X509(x, nullptr);
  std::string der(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x, &p);
  X509_free(x);
  return der;
}

TEST(HostCheck, ExactNamesOnly) {
  struct Case {
    std::string host, cn;
    std::vector<std::string> dns, ips;
    std::string error;  // "" accepted
  };
  std::vector<Case> cases = {
      {"localhost", "localhost", {}, {}, ""},
      {"localhost", "other", {"localhost"}, {}, ""},
      {"127.0.0.1", "x", {}, {"127.0.0.1"}, ""},
      {"::1", "x", {}, {"::1"}, ""},
      {"localhost", "x", {"*.localhost"}, {}, "wrong host in leaf certificate: x, [*.localhost]"},
      {"a.localhost", "x", {"*.localhost"}, {}, "wrong host in leaf certificate: x, [*.localhost]"},
      {"Localhost", "localhost", {"localhost"}, {}, "wrong host in leaf certificate: localhost, [localhost]"},
      {"127.0.0.2", "x", {}, {"127.0.0.1"}, "wrong host in leaf certificate: x, []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.cn);
    auto r = CheckLeafHost(c.host, {LeafDER(c.cn, c.dns, c.ips)});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  EXPECT_EQ(CheckLeafHost("h", {}).error().Message(), "no verified chains");
  EXPECT_EQ(CheckLeafHost("h", {""}).error().Message(), "no verified chains");
}

// --- proxy dialer ----------------------------------------------------------

// A listener on loopback whose accepted connections get `answer` (if any)
// after the request head arrived.
class FakeProxy {
 public:
  explicit FakeProxy(std::optional<std::string> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[512];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard l(mu_);
        request_ = got;
      }
      if (answer_) (void)!::send(c, answer_->data(), answer_->size(), MSG_NOSIGNAL);
      // Holds the connection until the client is done with it.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    });
  }
  ~FakeProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::string Request() {
    std::lock_guard l(mu_);
    return request_;
  }

 private:
  std::optional<std::string> answer_;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string request_;
};

TEST(ProxyDialer, AnswersAndRefusals) {
  LibLog l;
  EXPECT_EQ(NewDialer("https://p:1", nullptr).error().Message(), "Dial via proxy: unsupported scheme https");
  {
    FakeProxy p("HTTP/1.1 200 Connection established\r\n\r\n");
    auto d = NewDialer("http://127.0.0.1:" + std::to_string(p.Port()), nullptr);
    ASSERT_TRUE(d);
    auto c = (*d)->Dial("tcp", "turn.example:3478");
    ASSERT_TRUE(c) << c.error().Message();
    ::shutdown(c->Get(), SHUT_RDWR);
    EXPECT_TRUE(p.Request().starts_with("CONNECT turn.example:3478 HTTP/1.1\r\nHost: turn.example:3478\r\n"))
        << p.Request();
    EXPECT_EQ(p.Request().find("Proxy-Authorization"), std::string::npos);
  }
  {
    FakeProxy p("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    auto d = NewDialer("http://127.0.0.1:" + std::to_string(p.Port()), nullptr);
    auto c = (*d)->Dial("tcp", "turn.example:3478");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "connect via proxy failed: non-OK status: 407 Proxy Authentication Required");
    EXPECT_TRUE(l.rec->Has("Infof", "Connect via proxy failed: non-OK status: 407 Proxy Authentication Required"));
  }
}

TEST(ProxyDialer, SilentProxyTimesOutOnTheClock) {
  LibLog l;
  auto clock = std::make_shared<nwtest::FakeTime>();
  FakeProxy p(std::nullopt);
  auto d = NewDialer("http://127.0.0.1:" + std::to_string(p.Port()), nullptr, clock);
  ASSERT_TRUE(d);
  std::optional<Result<UniqueFd>> got;
  std::atomic<bool> done{false};
  std::thread t([&] {
    got = (*d)->Dial("tcp", "10.0.0.1:443");
    done = true;
  });
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(29s);
  std::this_thread::yield();
  EXPECT_FALSE(done.load());
  clock->Advance(1s);
  t.join();
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().Message(), "connecting via proxy timed out: no connection to \"//10.0.0.1:443\" after 30s");
}

}  // namespace
}  // namespace nw::signaling

namespace nw::signaling {
namespace {

// --- uplink ------------------------------------------------------------------

// A writer that records, and fails the writes whose number (from 1) is in `failing`.
class Writer : public SignalingServiceWriter {
 public:
  explicit Writer(std::set<int> failing = {}) : failing_(std::move(failing)) {}
  Result<void> WriteJSON(const nlohmann::ordered_json& v) override {
    std::lock_guard l(mu_);
    if (failing_.count(++n_)) return Err("write failed %d", n_);
    written_.push_back(v.dump());
    return {};
  }
  std::vector<std::string> Written() {
    std::lock_guard l(mu_);
    return written_;
  }

 private:
  std::set<int> failing_;
  std::mutex mu_;
  int n_ = 0;
  std::vector<std::string> written_;
};

SecondTierDeviceMsg Msg(const std::string& op, std::vector<std::string> devices) {
  return {"secondtierdevices", op, std::move(devices)};
}

std::string Text(const SecondTierDeviceMsg& m) { return m.ToJSON().dump(); }

TEST(Uplink, RefusedMessages) {
  Uplink u;
  struct Case {
    std::any message;
    std::string error;
  };
  SecondTierDeviceMsg ok = Msg("add", {"S1"});
  std::vector<Case> cases = {
      {std::string("text"), "unsupported uplink message type"},
      {&ok, "unsupported uplink message type"},
      {Msg("Add", {"S1"}), "invalid operation: Add"},
      {Msg("", {"S1"}), "invalid operation: "},
      {Msg("add", {}), "no devices specified"},
  };
  for (const auto& c : cases) {
    auto r = u.PublishMessage(c.message);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_EQ(u.Kept(), 0u);
  EXPECT_EQ(Text(ok), "{\"type\":\"secondtierdevices\",\"operation\":\"add\",\"devices\":[\"S1\"]}");
}

TEST(Uplink, KeepsWhatItAcceptedUntilALinkTakesIt) {
  LibLog l;
  Uplink u;
  // Before the first link: 50 kept, the 51st refused.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(u.PublishMessage(Msg("add", {"D" + std::to_string(i)})));
  auto full = u.PublishMessage(Msg("add", {"D50"}));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "uplinker is not set up");
  auto w1 = std::make_shared<Writer>();
  auto [ctx1, cancel1] = WithCancel(Context::Background());
  ASSERT_TRUE(u.Setup(ctx1, w1));
  auto written = w1->Written();
  ASSERT_EQ(written.size(), 50u);
  EXPECT_EQ(written[0], Text(Msg("add", {"D0"})));
  EXPECT_EQ(written[49], Text(Msg("add", {"D49"})));
  EXPECT_EQ(u.Setup(ctx1, w1).error().Message(), "second tier device message pusher is already in use");
  // On the link: written at once.
  ASSERT_TRUE(u.PublishMessage(Msg("remove", {"D1"})));
  EXPECT_EQ(w1->Written().back(), Text(Msg("remove", {"D1"})));
  // Between links: kept for the next one.
  cancel1();
  u.OnDisconnect();
  ASSERT_TRUE(u.PublishMessage(Msg("add", {"between"})));
  EXPECT_EQ(u.Kept(), 1u);
  // A replay that fails at the second of five keeps two to five.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(u.PublishMessage(Msg("add", {"K" + std::to_string(i)})));
  auto w2 = std::make_shared<Writer>(std::set<int>{2});
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  ASSERT_TRUE(u.Setup(ctx2, w2));
  EXPECT_EQ(w2->Written(), std::vector<std::string>{Text(Msg("add", {"between"}))});
  EXPECT_EQ(u.Kept(), 4u);
  EXPECT_TRUE(l.rec->Has("Infof", "Failed to sync second tier devices: write failed 2"));
  cancel2();
  u.OnDisconnect();
  auto w3 = std::make_shared<Writer>();
  auto [ctx3, cancel3] = WithCancel(Context::Background());
  ASSERT_TRUE(u.Setup(ctx3, w3));
  EXPECT_EQ(w3->Written(), (std::vector<std::string>{Text(Msg("add", {"K0"})), Text(Msg("add", {"K1"})),
                                                    Text(Msg("add", {"K2"})), Text(Msg("add", {"K3"}))}));
  EXPECT_EQ(u.Kept(), 0u);
  // A failed write on a link is kept too.
  auto w4 = std::make_shared<Writer>(std::set<int>{1});
  cancel3();
  u.OnDisconnect();
  auto [ctx4, cancel4] = WithCancel(Context::Background());
  ASSERT_TRUE(u.Setup(ctx4, w4));
  ASSERT_TRUE(u.PublishMessage(Msg("existing", {"A", "B"})));
  EXPECT_EQ(u.Kept(), 1u);
  EXPECT_TRUE(w4->Written().empty());
}

}  // namespace
}  // namespace nw::signaling
