// The binary cache against a scripted server: names, hashes, locks,
// redirects, staging with the cache off, purges.

#include "deployment/devicesoftwarestorage/cache.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/digest.hpp"
#include "support/support.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::devicesoftwarestorage {
namespace {

namespace http = nw::httpclient;

std::string HashOf(std::string_view s) { return Sprintf("%x", crypto::SHA256(s)); }

std::string ReadAll(File& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = f.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

int Mode(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// A server made of a table: URL to answer; every request is kept.
struct Server {
  struct Reply {
    int status = 200;
    std::string body;
    http::Header header{};
  };
  std::mutex mu;
  std::map<std::string, Reply> replies;
  std::vector<http::Request> seen;

  std::shared_ptr<const http::Client> Client() {
    auto t = http::RoundTripperFunc([this](http::Request& r) -> Result<http::Response> {
      std::lock_guard l(mu);
      http::Request copy;
      copy.URL = r.URL;
      copy.Header = r.Header;
      seen.push_back(copy);
      if (r.URL.find("/fail") != std::string::npos) return Err("connection reset by peer");
      auto it = replies.find(r.URL);
      if (it == replies.end()) return http::MakeResponse(404, "not here");
      auto resp = http::MakeResponse(it->second.status, it->second.body, it->second.header);
      resp.Status = std::to_string(it->second.status) + (it->second.status == 500 ? " Internal Server Error" : "");
      return resp;
    });
    return std::make_shared<http::Client>(t);
  }
  size_t Count() {
    std::lock_guard l(mu);
    return seen.size();
  }
};

class Cache : public ::testing::Test {
 protected:
  void SetUp() override {
    handler = std::make_unique<Handler>(Options{.Client = server.Client(), .Base = dir.path, .StagingDir = dir.path});
    ASSERT_TRUE(handler->CreateCacheFolders());
    server.replies[url] = {200, content};
  }
  std::string Cached(std::string_view kind, std::string_view name) {
    return dir.path + "/device_deploy_cache/" + std::string(kind) + "/" + std::string(name);
  }
  nwtest::TempDir dir;
  Server server;
  std::unique_ptr<Handler> handler;
  const Context ctx = Context::Background();
  const std::string content = std::string(20000, 'f') + "irmware";
  const std::string hash = HashOf(content);
  const std::string url = "https://dl.example/fw.bin?sig=SECRET";
};

TEST_F(Cache, DownloadStoreVerifyAndReuse) {
  auto got = handler->GetFirmwareBinary(ctx, url, "KEY", hash);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->lock);
  EXPECT_EQ(got->size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(ReadAll(got->file), content);
  EXPECT_EQ(server.seen.at(0).Header.Get("Authorization"), "Bearer KEY");
  EXPECT_EQ(Mode(Cached("firmware", hash)), 0600);
  EXPECT_EQ(Mode(dir.path + "/device_deploy_cache"), 0700);
  EXPECT_EQ(Mode(dir.path + "/device_deploy_cache/firmware"), 0700);
  got->lock.Unlock();

  // A valid cached file is used without the network.
  auto again = handler->GetFirmwareBinary(ctx, url, "KEY", hash);
  ASSERT_TRUE(again);
  EXPECT_EQ(server.Count(), 1u);
  EXPECT_EQ(ReadAll(again->file), content);
  again->lock.Unlock();

  // A changed byte on disk is noticed and the file is fetched again.
  {
    std::fstream f(Cached("firmware", hash), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('X');
  }
  auto fresh = handler->GetFirmwareBinary(ctx, url, "KEY", hash);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(server.Count(), 2u);
  EXPECT_EQ(ReadAll(fresh->file), content);
}

TEST_F(Cache, Refusals) {
  server.replies["https://dl.example/404"] = {404, "gone"};
  server.replies["https://dl.example/500"] = {500, "boom"};
  struct {
    std::string url, hash, text;
  } cases[] = {
      // Only 64 lower-case hexadecimal characters name a file.
      {url, "../../etc/passwd", "invalid file hash \"../../etc/passwd\""},
      {url, "", "invalid file hash \"\""},
      {url, ToUpper(hash), "invalid file hash \"" + ToUpper(hash) + "\""},
      {url, hash + "0", "invalid file hash"},
      {"http://dl.example/fw.bin", hash, "failed to create request: download URL must use https"},
      {"https://dl.example/404", hash, "404 Not found"},
      {"https://dl.example/500", hash, "500 Internal Server Error"},
      // The content is not the one the hash names.
      {url, HashOf("other"), "stored hash and cached file's hash differ: File: " + hash + " Stored: " + HashOf("other")},
  };
  for (const auto& c : cases) {
    auto got = handler->GetApplicationBinary(ctx, c.url, "", c.hash);
    ASSERT_FALSE(got) << c.url << " " << c.hash;
    EXPECT_NE(got.error().Message().find(c.text), std::string::npos) << got.error().Message();
  }
  // Errors and log lines show a download URL without its query.
  nwtest::LogCapture cap;
  auto fail = handler->GetApplicationBinary(ctx, "https://dl.example/fail?sig=SECRET", "", hash);
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().Message(),
            "failed to do request: Get \"https://dl.example/fail\": connection reset by peer");
  for (const auto& m : cap.Messages()) EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
  auto nf = handler->GetApplicationBinary(ctx, "https://dl.example/404", "", hash);
  EXPECT_TRUE(nf.error().Is(ErrNotFound));
  // No file operation for a refused name: nothing was written but the
  // mismatching download.
  size_t files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  // An empty key sends no Authorization.
  for (const auto& r : server.seen) EXPECT_FALSE(r.Header.Has("Authorization"));
  // The package-level functions check the name too.
  EXPECT_FALSE(handler->GetCachedFile("../x", "firmware"));
  EXPECT_FALSE(handler->DeleteCachedFile(hash, "../firmware"));
  EXPECT_TRUE(handler->LockFile(UncompressedName(hash)));
}

TEST_F(Cache, Redirects) {
  server.replies["https://dl.example/r1"] = {302, "", {{"Location", "/fw.bin?sig=SECRET"}}};
  server.replies["https://dl.example/r2"] = {301, "", {{"Location", "https://cdn.example/fw.bin"}}};
  server.replies["https://cdn.example/fw.bin"] = {200, content};
  server.replies["https://dl.example/r3"] = {307, "", {{"Location", "http://dl.example/fw.bin"}}};
  server.replies["https://dl.example/loop"] = {302, "", {{"Location", "/loop"}}};

  auto same = handler->GetFirmwareBinary(ctx, "https://dl.example/r1", "KEY", hash);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(server.seen.at(1).Header.Get("Authorization"), "Bearer KEY");  // same host
  same->lock.Unlock();
  ASSERT_TRUE(handler->DeleteFirmwareCacheFile(hash));

  server.seen.clear();
  auto other = handler->GetFirmwareBinary(ctx, "https://dl.example/r2", "KEY", hash);
  ASSERT_TRUE(other) << other.error().Message();
  ASSERT_EQ(server.seen.size(), 2u);
  EXPECT_EQ(server.seen[1].URL, "https://cdn.example/fw.bin");
  EXPECT_FALSE(server.seen[1].Header.Has("Authorization"));  // never to another host
  other->lock.Unlock();
  ASSERT_TRUE(handler->DeleteFirmwareCacheFile(hash));

  server.seen.clear();
  auto plain = handler->GetFirmwareBinary(ctx, "https://dl.example/r3", "KEY", hash);
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().Message().find("download URL must use https"), std::string::npos);
  EXPECT_EQ(server.seen.size(), 1u);

  auto loop = handler->GetFirmwareBinary(ctx, "https://dl.example/loop", "KEY", hash);
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Message().find("stopped after 10 redirects"), std::string::npos);
}

TEST_F(Cache, CacheOffStagesAndVerifies) {
  handler->DisableCache();
  auto got = handler->GetFirmwareBinary(ctx, url, "", hash);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->lock);
  EXPECT_EQ(ReadAll(got->file), content);
  // Nothing in the cache, nothing left in the staging folder.
  EXPECT_FALSE(std::filesystem::exists(Cached("firmware", hash)));
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path)) entries += e.path().filename() != "device_deploy_cache";
  EXPECT_EQ(entries, 0u);
  // A download that is not what its hash names never reaches the caller.
  auto bad = handler->GetFirmwareBinary(ctx, url, "", HashOf("x"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("stored hash and cached file's hash differ"), std::string::npos);
}

TEST_F(Cache, FailedStoreReturnsItsError) {
  // The kind's folder is gone and a file stands in its place.
  std::filesystem::remove_all(dir.path + "/device_deploy_cache/applications");
  std::ofstream(dir.path + "/device_deploy_cache/applications") << "x";
  nwtest::LogCapture cap;
  auto got = handler->GetApplicationBinary(ctx, url, "", hash);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("failed to store file \"" + hash + "\""), std::string::npos);
  EXPECT_EQ(cap.Find(log::LogLevel::Warn, "Failed to store file").size(), 1u);
  // The lock went with the failure.
  auto lock = handler->LockFile(hash);
  EXPECT_TRUE(lock);
}

TEST_F(Cache, SecondFetchWaitsForTheFirst) {
  auto first = handler->GetFirmwareBinary(ctx, url, "", hash);
  ASSERT_TRUE(first);
  std::atomic<bool> done{false};
  auto second = std::async(std::launch::async, [&] {
    auto r = handler->GetFirmwareBinary(ctx, url, "", hash);
    done = true;
    return r;
  });
  // While the first holds the lock, the second waits (nothing to observe
  // but that it has not finished).
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(done);
  first->lock.Unlock();
  auto r = second.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(server.Count(), 1u);  // from the cache
}

TEST_F(Cache, Purge) {
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    std::string c = "file " + std::to_string(i);
    std::string h = HashOf(c);
    std::string u = "https://dl.example/" + std::to_string(i);
    server.replies[u] = {200, c};
    auto got = handler->GetApplicationBinary(ctx, u, "", h);
    ASSERT_TRUE(got);
    names.push_back(h);
  }
  // A file in use stays; the one to keep stays; the other goes.
  auto held = handler->LockFile(names[2]);
  ASSERT_TRUE(held);
  EXPECT_EQ(handler->PurgeApplicationCache({names[0]}), 1);
  EXPECT_TRUE(std::filesystem::exists(Cached("applications", names[0])));
  EXPECT_FALSE(std::filesystem::exists(Cached("applications", names[1])));
  EXPECT_TRUE(std::filesystem::exists(Cached("applications", names[2])));
  held->Unlock();
  EXPECT_EQ(handler->PurgeApplicationCache({}), 2);
  EXPECT_EQ(handler->PurgeFirmwareCache({}), 0);

  std::filesystem::remove_all(dir.path + "/device_deploy_cache/firmware");
  nwtest::LogCapture cap;
  EXPECT_EQ(handler->PurgeFirmwareCache({}), 0);
  EXPECT_EQ(cap.Find(log::LogLevel::Warn, "purgeCachedFiles failed. Error when reading ").size(), 1u);
}

TEST(CacheFunctions, WorkingDirectoryLayout) {
  nwtest::TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  EXPECT_EQ(GetCacheRootPath("_x"), std::filesystem::canonical(dir.path).string() + "/device_deploy_cache_x");
  ASSERT_TRUE(CreateCacheFolders(""));
  std::string h = HashOf("abc");
  auto body = httpclient::StringBody("abc");
  ASSERT_TRUE(PutCachedFile(UncompressedName(h), "firmware", *body, ""));
  auto f = GetCachedFile(UncompressedName(h), "firmware", "");
  ASSERT_TRUE(f);
  auto hash = CalculateHash(*f, 3);
  EXPECT_EQ(hash ? *hash : "", h);
  EXPECT_EQ(Mode(dir.path + "/device_deploy_cache/firmware/" + h + "_uncompressed"), 0600);
  EXPECT_TRUE(DeleteCachedFile(UncompressedName(h), "firmware", ""));
  EXPECT_FALSE(DeleteCachedFile(UncompressedName(h), "firmware", ""));
  EXPECT_FALSE(PutCachedFile("nothex", "firmware", *body, ""));
  std::filesystem::current_path(old);
}

}  // namespace
}  // namespace nw::devicesoftwarestorage
