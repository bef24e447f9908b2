#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "host/httpproxy/handler.hpp"
#include "support/support.hpp"
#include "util/files.hpp"

using namespace std::chrono_literals;
using nw::httpproxy::EnvProxyConfig;
using nw::httpproxy::Handler;

namespace {

// A handler over a configuration that lives in a temporary folder, with no
// proxy in the environment.
struct Fixture {
  Fixture() {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(v);
    cfg = nw::config::Handler::NewWith("AABBCCDDEEFF", "host", {}, dir.path);
    h = Handler::New(cfg);
  }
  nwtest::TempDir dir;
  std::shared_ptr<nw::config::Handler> cfg;
  std::shared_ptr<Handler> h;
};

std::optional<std::string> ProxyFor(Handler& h, const std::string& url) {
  nw::httpclient::Request r;
  r.URL = url;
  auto p = h.ProxyFunc()(r);
  return p ? *p : std::nullopt;
}

}  // namespace

TEST(EnvProxy, Rules) {
  EnvProxyConfig c{"http://hp:3128", "https://sp:3129", "internal.example, .corp.example, 10.0.0.0/8, 192.168.1.5, h:8080", false};
  struct Case {
    const char* url;
    std::optional<std::string> want;
  } cases[] = {
      {"https://cloud.example/x", "https://sp:3129"},
      {"http://cloud.example/x", "http://hp:3128"},
      {"https://internal.example/", std::nullopt},
      {"https://a.internal.example/", std::nullopt},
      {"https://corp.example/", "https://sp:3129"},  // a leading dot: subdomains only
      {"https://b.corp.example/", std::nullopt},
      {"https://10.1.2.3/", std::nullopt},
      {"https://192.168.1.5/", std::nullopt},
      {"http://h:8080/", std::nullopt},
      {"http://h:8081/", "http://hp:3128"},
      {"https://localhost/", std::nullopt},
      {"https://127.0.0.1:9/", std::nullopt},
  };
  for (const auto& k : cases) {
    auto got = c.ProxyFor(k.url);
    ASSERT_TRUE(got) << k.url;
    EXPECT_EQ(*got, k.want) << k.url;
  }
  EnvProxyConfig bare{"hp:3128", "", "", false};
  EXPECT_EQ(*bare.ProxyFor("http://x/"), std::optional<std::string>("http://hp:3128"));
  EnvProxyConfig cgi{"http://hp:3128", "", "", true};
  EXPECT_EQ(*cgi.ProxyFor("http://x/"), std::nullopt);
  EnvProxyConfig all{"http://hp:3128", "", "*", false};
  EXPECT_EQ(*all.ProxyFor("http://x/"), std::nullopt);
}

TEST(ProxyHandler, SetProxyForms) {
  Fixture f;
  auto events = f.h->Observe();
  EXPECT_EQ(f.h->ProxyURL(), std::nullopt);
  ASSERT_TRUE(f.h->SetProxy(std::nullopt));  // nothing in effect, nothing set: no change
  ASSERT_TRUE(f.h->SetProxy(""));
  EXPECT_FALSE(events.HasNext());

  ASSERT_TRUE(f.h->SetProxy("proxy.example:3128"));
  EXPECT_EQ(f.h->ProxyURL(), std::optional<std::string>("http://proxy.example:3128"));
  EXPECT_EQ(ProxyFor(*f.h, "https://anything/"), std::optional<std::string>("http://proxy.example:3128"));
  EXPECT_EQ(f.cfg->GetFileConfig().ProxyURL, "http://proxy.example:3128");
  ASSERT_TRUE(events.HasNext());
  auto ev = events.Next();
  EXPECT_EQ(ev.NewProxyURL, std::optional<std::string>("http://proxy.example:3128"));
  EXPECT_EQ(ev.OldProxyURL, std::nullopt);

  ASSERT_TRUE(f.h->SetProxy("http://proxy.example:3128"));  // the same: nothing happens
  EXPECT_FALSE(events.HasNext());

  ASSERT_TRUE(f.h->SetProxy("HTTPS://P.example:443"));  // a scheme in capitals gets no prefix
  EXPECT_EQ(f.h->ProxyURL(), std::optional<std::string>("HTTPS://P.example:443"));
  events.Next();

  auto bad = f.h->SetProxy("proxy.example:70000");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid proxy URL http://proxy.example:70000");
  EXPECT_FALSE(events.HasNext());
  EXPECT_EQ(f.h->ProxyURL(), std::optional<std::string>("HTTPS://P.example:443"));

  ASSERT_TRUE(f.h->SetProxy(std::nullopt));  // clearing
  ASSERT_TRUE(events.HasNext());
  ev = events.Next();
  EXPECT_EQ(ev.OldProxyURL, std::optional<std::string>("HTTPS://P.example:443"));
  EXPECT_EQ(ev.NewProxyURL, std::nullopt);
  EXPECT_EQ(f.cfg->GetFileConfig().ProxyURL, "NOT_SET");
}

TEST(ProxyHandler, ConfiguredProxyIsReadAtStart) {
  nwtest::TempDir d;
  nw::config::FileConfig fc;
  fc.ProxyURL = "10.0.0.1:8080";
  auto cfg = nw::config::Handler::NewWith("AABBCCDDEEFF", "host", fc, d.path);
  nwtest::LogCapture cap;
  auto h = Handler::New(cfg);
  EXPECT_EQ(h->ProxyURL(), std::optional<std::string>("http://10.0.0.1:8080"));
  EXPECT_TRUE(cap.Has("Initialized proxy handler with explicit configuration: 10.0.0.1:8080"));
}

TEST(ProxyHandler, PasswordsAreMaskedInLogLines) {
  nwtest::TempDir d;
  nw::config::FileConfig fc;
  fc.ProxyURL = "http://user:secret@10.0.0.1:8080";
  auto cfg = nw::config::Handler::NewWith("AABBCCDDEEFF", "host", fc, d.path);
  nwtest::LogCapture cap;
  auto h = Handler::New(cfg);
  ASSERT_TRUE(h->SetProxy("http://user:other@10.0.0.2:8080"));
  ASSERT_FALSE(h->SetProxy("http://user:third@10.0.0.2:0"));
  for (const auto& m : cap.Messages()) {
    EXPECT_EQ(m.find("secret"), std::string::npos) << m;
    EXPECT_EQ(m.find("other"), std::string::npos) << m;
    EXPECT_EQ(m.find("third"), std::string::npos) << m;
  }
}

TEST(ProxyHandler, NoLogLineOfTheConfigurationAndProxyPathsShowsThePassword) {
  // Every form the configuration takes, valid or not, read from the file
  // at start, set later, and printed with the configuration.
  const char* forms[] = {
      "http://user:pwSECRET@proxy.example:3128", "https://user:pwSECRET@proxy.example:3128",
      "//user:pwSECRET@proxy.example:3128",      "user:pwSECRET@proxy.example:3128",
      "user:pwSECRET@proxy.example",             "user:pwSECRET@proxy.example:99999",
      "user:pwSECRET@proxy.example:abc",         "http://user:pw/SECRET@proxy.example:3128",
      "user:p@SECRET@proxy.example:3128",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(v);
    nwtest::TempDir d;
    nlohmann::ordered_json file = {{"ProxyURL", form}};
    ASSERT_TRUE(nw::WriteFile(d.File("nodeward.json"), file.dump(), 0600));
    nwtest::LogCapture cap;
    auto cfg = nw::config::Handler::New(d.path);
    auto h = Handler::New(cfg);
    h->ReadConfiguration();
    (void)ProxyFor(*h, "https://cloud.example/x");
    (void)cfg->GetFileConfig().Proxy();
    nw::log::Infof("FileConfig: %+v", cfg->GetFileConfig());
    std::vector<std::string> errors;
    if (auto r = h->SetProxy(std::string(form)); !r) errors.push_back(r.error().Message());
    if (auto r = cfg->UpdateProxy(form); !r) errors.push_back(r.error().Message());
    nw::log::Infof("FileConfig: %+v", cfg->GetFileConfig());
    for (const auto& m : cap.Messages()) EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
    for (const auto& m : errors) EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
  }
}

TEST(ProxyHandler, CheckWithAProxyThatIsNoURL) {
  Fixture f;
  auto got = f.h->CheckNetworkStatusWithProxy("not a url");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].URL, "not a url");
  EXPECT_FALSE(got[0].Reachable);
  ASSERT_TRUE(got[0].Err);
  EXPECT_EQ(got[0].Err->Message(), "invalid URL");
}
