// The binary cache against a real server (nginx over TLS with a bearer
// key), its files checked with sha256sum, stat and dd.

#include <gtest/gtest.h>

#include "deployment/devicesoftwarestorage/cache.hpp"
#include "deployment/devicesoftwarestorage/nginx.hpp"
#include "host/cloudenv/table.hpp"
#include "httpclient/curl_transport.hpp"

namespace nw::devicesoftwarestorage {
namespace {

// Runs cmd in a shell and returns what it printed, without trailing newlines and spaces. The exit
// status is dropped, so a failing command shows up as an empty or wrong string, which the callers
// catch by comparing it.
std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(CacheNginx, RealServer) {
  nwtest::Nginx nginx("KEY-4f9a");
  if (auto why = nginx.Start(); !why.empty()) NW_PEER_MISSING(why);
  // 3 MiB of data that is not all one byte.
  ASSERT_EQ(nwtest::Run("head -c 3145728 /dev/urandom > " + nginx.Root() + "/files/fw.bin"), 0);
  ::chmod((nginx.Root() + "/files/fw.bin").c_str(), 0644);
  std::string hash = Sh("sha256sum " + nginx.Root() + "/files/fw.bin | cut -d' ' -f1");
  // SHA-256 in hex is 64 digits. Any other length means the shell pipeline failed, and the later
  // comparisons would mean nothing.
  ASSERT_EQ(hash.size(), 64u);

  nwtest::PeerDir data;
  auto client = std::make_shared<httpclient::Client>(
      httpclient::MustNewCurlTransport({.TLS = {.ExtraRootCAsPEM = nginx.CAPEM()}}), std::chrono::seconds(60));
  Handler cache(Options{.Client = client, .Base = data.Path()});
  ASSERT_TRUE(cache.CreateCacheFolders());
  const Context ctx = Context::Background();
  // The cached file is named by its hash, with nothing of the URL or its token in the name.
  std::string file = data.Path() + "/device_deploy_cache/firmware/" + hash;

  auto got = cache.GetFirmwareBinary(ctx, nginx.URL("/files/fw.bin?token=abc"), "KEY-4f9a", hash);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size, 3145728);
  // `got` lives to the end of the test, so its lock is released by hand before the same hash is
  // asked for again.
  got->lock.Unlock();
  EXPECT_EQ(Sh("sha256sum " + file + " | cut -d' ' -f1"), hash);
  EXPECT_EQ(Sh("stat -c %a " + file), "600");
  EXPECT_EQ(Sh("stat -c %a " + data.Path() + "/device_deploy_cache"), "700");
  EXPECT_EQ(Sh("stat -c %a " + data.Path() + "/device_deploy_cache/firmware"), "700");
  EXPECT_EQ(nginx.Served(1), 1u);

  // From the cache, without the server.
  ASSERT_TRUE(cache.GetFirmwareBinary(ctx, nginx.URL("/files/fw.bin"), "KEY-4f9a", hash));
  // Still one request, so the second call was answered from disk. The count of 2 further down
  // covers this step too: a request made here would make it 3.
  EXPECT_EQ(nginx.Served(1), 1u);

  // One byte changed on disk: downloaded again, and right again.
  ASSERT_EQ(nwtest::Run("printf X | dd of=" + file + " bs=1 seek=1000000 conv=notrunc status=none"), 0);
  // dd overwrote the byte at offset 1000000 and, with notrunc, kept the length. A check of the
  // size alone could not tell this file from the right one.
  EXPECT_NE(Sh("sha256sum " + file + " | cut -d' ' -f1"), hash);
  ASSERT_TRUE(cache.GetFirmwareBinary(ctx, nginx.URL("/files/fw.bin"), "KEY-4f9a", hash));
  EXPECT_EQ(nginx.Served(2), 2u);
  EXPECT_EQ(Sh("sha256sum " + file + " | cut -d' ' -f1"), hash);

  struct {
    std::string path, key, error;
  } cases[] = {
      {"/files/fw.bin", "", "401 Unauthorized"},
      {"/files/fw.bin", "KEY-wrong", "401 Unauthorized"},
      {"/gone", "KEY-4f9a", "404 Not found"},
      {"/boom", "KEY-4f9a", "500 Internal Server Error"},
  };
  // A well-formed hash that nothing here has stored, so every case has to go to the server.
  std::string other(64, 'c');
  for (const auto& c : cases) {
    auto r = cache.GetApplicationBinary(ctx, nginx.URL(c.path), c.key, other);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Besides the message, a 404 carries an error kind that callers can test for. /gone asks for no
  // key, hence the empty one.
  EXPECT_TRUE(cache.GetApplicationBinary(ctx, nginx.URL("/gone"), "", other).error().Is(ErrNotFound));
}

// The client and redirect hosts as the site wires them: a download is
// redirected only to https on a host of the endpoint table, and nothing is
// fetched from anywhere else.
TEST(CacheNginx, RedirectsOfTheWiredClient) {
  nwtest::Nginx nginx("KEY-4f9a");
  if (auto why = nginx.Start(); !why.empty()) NW_PEER_MISSING(why);
  ASSERT_EQ(nwtest::Run("head -c 65536 /dev/urandom > " + nginx.Root() + "/open/fw.bin"), 0);
  ::chmod((nginx.Root() + "/open/fw.bin").c_str(), 0644);
  std::string hash = Sh("sha256sum " + nginx.Root() + "/open/fw.bin | cut -d' ' -f1");

  cloudenv::Table table = cloudenv::Table::Defaults();
  // This puts the server's loopback address in the table as a download host. The name "localhost"
  // reaches the same machine but is not in the table.
  ASSERT_TRUE(table.Apply({{"fixed", {{"softwareDownloads", nginx.URL("/open")}}}}));
  nwtest::PeerDir data;
  Handler cache(Options{.Client = NewDownloadClient({}, {.ExtraRootCAsPEM = nginx.CAPEM()}, std::chrono::seconds(60)),
                        .Base = data.Path(),
                        .RedirectHosts = cloudenv::DownloadHosts(table, "prod")});
  ASSERT_TRUE(cache.CreateCacheFolders());
  const Context ctx = Context::Background();

  // Each case breaks one rule: /to-http keeps the host and drops TLS, /to-localhost keeps TLS and
  // changes the host. Both targets exist and `hash` fits them, so a redirect that was followed
  // would succeed.
  struct {
    std::string path, error;
  } cases[] = {
      {"/to-http", "failed to do request: redirect refused: download URL must use https"},
      {"/to-localhost", "failed to do request: redirect refused: \"localhost\" is not a download host"},
  };
  for (const auto& c : cases) {
    auto r = cache.GetFirmwareBinary(ctx, nginx.URL(c.path), "", hash);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.error) << c.path;
  }
  // Both ports write to one access log, so a redirect followed to either of them would raise this
  // count.
  EXPECT_EQ(nginx.Served(2), 2u) << "only the redirects were asked for";

  auto got = cache.GetFirmwareBinary(ctx, nginx.URL("/to-self"), "", hash);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size, 65536);
  // Two refused redirects, then the /to-self answer and the file itself: 2 + 2 = 4.
  EXPECT_EQ(nginx.Served(4), 4u);
}

}  // namespace
}  // namespace nw::devicesoftwarestorage
