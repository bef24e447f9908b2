#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "host/config/config.hpp"
#include "log/log.hpp"
#include "support/secret_forms.hpp"
#include "support/support.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;

namespace {

using nwtest::TempDir;

const char* kGolden =
    "{\n"
    "    \"Ports\": {\n"
    "        \"API\": 37443,\n"
    "        \"HTTPDiscovery\": 37080\n"
    "    },\n"
    "    \"MaxNbrOfSiteDevices\": 1000,\n"
    "    \"ProxyURL\": \"NOT_SET\",\n"
    "    \"InternalListenAddress\": \"\"\n"
    "}";

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

TEST(ConfigFile, MissingFileIsWrittenInTheGoldenForm) {
  TempDir d;
  auto h = nw::config::Handler::New(d.path);
  EXPECT_EQ(*nw::ReadFile(d.File("nodeward.json")), kGolden);
  struct stat st{};
  ASSERT_EQ(::stat(d.File("nodeward.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(d.File("nodeward.json.tmp")));
  // jq reads it back.
  EXPECT_EQ(Shell("jq -r .Ports.API " + d.File("nodeward.json")), "37443\n");
  EXPECT_EQ(h->GetFileConfig(), nw::config::FileConfig{});
}

TEST(ConfigFile, KeysMatchWithoutCaseAndMissingOnesKeepDefaults) {
  TempDir d;
  ASSERT_TRUE(nw::WriteFile(d.File("nodeward.json"), R"({"ports": {"api": 8443}, "unknown": 1, "ProxyURL": null})", 0644));
  auto h = nw::config::Handler::New(d.path);
  auto c = h->GetFileConfig();
  EXPECT_EQ(c.Ports.API, 8443);
  EXPECT_EQ(c.Ports.HTTPDiscovery, 37080);
  EXPECT_EQ(c.ProxyURL, "NOT_SET");
  std::string written = *nw::ReadFile(d.File("nodeward.json"));
  EXPECT_NE(written.find("\"API\": 8443"), std::string::npos);
  EXPECT_NE(written.find("\"HTTPDiscovery\": 37080"), std::string::npos);
}

TEST(ConfigFile, MalformedFilesStopTheStart) {
  struct Case {
    const char* content;
    const char* want_prefix;
  } cases[] = {
      {"", "failed to parse config file: "},
      {R"({"Ports": {"API": "8443"}})", "failed to parse config file: json: cannot unmarshal string into field Ports.API of type int"},
      {R"({"MaxNbrOfSiteDevices": 1.5})", "failed to parse config file: json: cannot unmarshal number 1.5"},
      {"{", "failed to parse config file: "},
      // Beyond the range of a double: a bad file, not a crash.
      {R"({"MaxNbrOfSiteDevices": 1E400})", "failed to parse config file: invalid JSON: "},
  };
  for (const auto& c : cases) {
    TempDir d;
    ASSERT_TRUE(nw::WriteFile(d.File("nodeward.json"), c.content, 0644));
    try {
      nw::config::Handler::New(d.path);
      ADD_FAILURE() << c.content;
    } catch (const nw::MustError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.want_prefix, 0), 0u) << e.what();
    }
    // The bad file is left as it was.
    EXPECT_EQ(*nw::ReadFile(d.File("nodeward.json")), c.content);
  }
}

TEST(ConfigFile, AFolderNamedLikeTheFileCountsAsAbsent) {
  TempDir d;
  fs::create_directory(d.File("nodeward.json"));
  auto c = nw::config::ReadConfigFile(d.path);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, nw::config::FileConfig{});
}

TEST(ConfigFile, TextsEscapeMarkup) {
  nw::config::FileConfig c;
  c.InternalListenAddress = "<a&b>";
  EXPECT_NE(nw::config::EncodeFileConfig(c).find(R"("\u003ca\u0026b\u003e")"), std::string::npos);
}

TEST(Proxy, Validity) {
  struct Case {
    const char* url;
    bool valid;
  } cases[] = {
      {"", true},
      {"10.0.0.1:8080", true},
      {"http://proxy.example:3128", true},
      {"https://user:pw@proxy.example:443", true},
      {"proxy.example", true},
      {"10.0.0.1:0", false},
      {"10.0.0.1:70000", false},
      {"http://proxy:abc", false},
      {"http://proxy:8080\n", false},
      {"[::1]:3128", true},
  };
  for (const auto& c : cases) EXPECT_EQ(nw::config::ValidProxyURL(c.url), c.valid) << c.url;
}

// Every accepted and refused form of a proxy with a password: neither the
// warning nor the error of a refusal, nor any line of an update, shows a
// piece of the password.
TEST(Proxy, NoLogLineOrErrorShowsThePassword) {
  auto forms = nwtest::ProxySecretForms();
  forms.push_back({"http://user:pa ss@proxy:3128", "pa ss"});
  for (const auto& f : forms) {
    nwtest::LogCapture logs;
    TempDir d;
    auto h = nw::config::Handler::New(d.path);
    (void)nw::config::ValidProxyURL(f.text);
    std::vector<std::string> texts;
    if (auto r = h->UpdateProxy(f.text); !r) texts.push_back(r.error().Message());
    if (auto r = nw::config::CheckURLSyntax(f.text); !r) texts.push_back(r.error().Message());
    for (const auto& m : logs.Messages()) texts.push_back(m);
    for (const auto& t : texts) EXPECT_EQ(nwtest::ShownPiece(t, f.password), "") << f.text << ": " << t;
  }
  // A password may not hold a space; the parser says so.
  EXPECT_FALSE(nw::config::ValidProxyURL("http://user:pa ss@proxy:3128"));
}

TEST(Proxy, ValuesAndUpdates) {
  TempDir d;
  auto h = nw::config::Handler::New(d.path);
  EXPECT_FALSE(h->ProxySet());
  EXPECT_EQ(h->Proxy(), "");
  ASSERT_TRUE(h->UpdateProxy("10.0.0.1:8080"));
  EXPECT_TRUE(h->ProxySet());
  EXPECT_EQ(h->Proxy(), "10.0.0.1:8080");
  EXPECT_NE(nw::ReadFile(d.File("nodeward.json"))->find("\"ProxyURL\": \"10.0.0.1:8080\""), std::string::npos);

  auto bad = h->UpdateProxy("http://u:secret@h:0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid proxy URL http://u:xxxxx@h:0");
  EXPECT_EQ(h->Proxy(), "10.0.0.1:8080");

  ASSERT_TRUE(h->UpdateProxy(""));
  EXPECT_TRUE(h->ProxySet());  // the empty text counts as set: no proxy
  EXPECT_EQ(h->Proxy(), "");
}

TEST(Proxy, UpdateKeepsWorkingWhenTheFileCannotBeWritten) {
  auto h = nw::config::Handler::NewWith("AABBCCDDEEFF", "host", {}, "/nonexistent/folder");
  ASSERT_TRUE(h->UpdateProxy("proxy:3128"));
  EXPECT_EQ(h->Proxy(), "proxy:3128");
}

TEST(Verify, TheErrorTextMasksTheProxyPassword) {
  nw::config::FileConfig c;
  c.ProxyURL = "http://user:secret@proxy:3128";
  std::string text = nw::Sprintf("%+v", c);
  EXPECT_EQ(text, "{Ports:{API:37443 HTTPDiscovery:37080} MaxNbrOfSiteDevices:1000 ProxyURL:http://user:xxxxx@proxy:3128 InternalListenAddress:}");
}

TEST(MachineID, FirstSixByteAddressWins) {
  using nw::platform::NetInterface;
  std::vector<NetInterface> ifs = {
      {"lo", 1, 0, {0, 0, 0, 0, 0, 0}, {}},
      {"ib0", 2, 0, {1, 2, 3, 4, 5, 6, 7, 8}, {}},
      {"eth0", 3, 0, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, {}},
      {"eth1", 4, 0, {1, 1, 1, 1, 1, 1}, {}},
  };
  EXPECT_EQ(nw::config::MachineIDFrom(ifs), "AABBCCDDEEFF");
  EXPECT_EQ(nw::config::MachineIDFrom({}), "000000000000");
}
