// Sealed secrets: the key file, AES-256-GCM checked against python's
// cryptography package, and rows whose secrets survive a lost key as absent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "lib/record/test_records.hpp"
#include "storage/database/testutil.hpp"
#include "storage/eventsource/sealing.hpp"
#include "storage/eventsource/tables.hpp"

using nw::eventsource::KeyFileSealer;

namespace {

using nwtest::Hex;

unsigned Mode(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(Sealing, KeyFileAndRoundTrip) {
  nwtest::TempDir dir;
  std::string keyPath = dir.File(nw::eventsource::kSealingKeyFileName);
  KeyFileSealer s(keyPath);
  // Opening makes no key; the first seal does.
  EXPECT_FALSE(s.Open(std::string(40, '\x01'), "Password"));
  EXPECT_FALSE(nwtest::fs::exists(keyPath));
  auto a = nw::Must(s.Seal("hunter2", "Password"));
  auto b = nw::Must(s.Seal("hunter2", "Password"));
  EXPECT_EQ(Mode(keyPath), 0600u);
  EXPECT_EQ(nwtest::fs::file_size(keyPath), 32u);
  EXPECT_NE(a, b);  // a fresh nonce every time
  EXPECT_EQ(a.find("hunter2"), std::string::npos);
  EXPECT_EQ(a.size(), 1 + 12 + 7 + 16u);
  EXPECT_EQ(nw::Must(s.Open(a, "Password")), "hunter2");
  EXPECT_EQ(nw::Must(s.Open(nw::Must(s.Seal("", "Password")), "Password")), "");
  // Bound to its field, and tamper-evident.
  EXPECT_FALSE(s.Open(a, "PrivatePem"));
  std::string flipped = a;
  flipped[15] ^= 1;
  EXPECT_FALSE(s.Open(flipped, "Password"));

  // A second sealer on the same file reads the same key.
  KeyFileSealer again(keyPath);
  EXPECT_EQ(nw::Must(again.Open(a, "Password")), "hunter2");
}

TEST(Sealing, PythonCryptographyOpensWhatWeSeal) {
  nwtest::TempDir dir;
  std::string keyPath = dir.File(nw::eventsource::kSealingKeyFileName);
  KeyFileSealer s(keyPath);
  auto sealed = nw::Must(s.Seal("private key text", "PrivatePem"));
  std::string py =
      "import sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "key = open(sys.argv[1], 'rb').read()\n"
      "blob = bytes.fromhex(sys.argv[2])\n"
      "assert blob[0] == 1\n"
      "print(AESGCM(key).decrypt(blob[1:13], blob[13:], b'nodeward-secret:PrivatePem').decode())\n";
  std::string out = nwtest::Run("/usr/bin/python3 -c " + nwtest::ShellQuote(py) + " " + nwtest::ShellQuote(keyPath) +
                                " " + Hex(sealed) + " 2>&1");
  EXPECT_EQ(out, "private key text\n");
}

TEST(Sealing, ManyValuesFromManyThreads) {
  nwtest::TempDir dir;
  KeyFileSealer s(dir.File(nw::eventsource::kSealingKeyFileName));
  // A value that does not open leaves the sealer fit for the next ones.
  auto good = nw::Must(s.Seal("first", "Password"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(s.Open(good, "Other"));
    EXPECT_EQ(nw::Must(s.Open(good, "Password")), "first");
  }
  // Threads seal and open at once; every nonce is new.
  std::mutex mu;
  std::set<std::string> nonces;
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string plain = "secret-" + std::to_string(t) + "-" + std::to_string(i);
        auto sealed = s.Seal(plain, "Password");
        if (!sealed || nw::Must(s.Open(*sealed, "Password")) != plain) ++bad;
        std::lock_guard l(mu);
        nonces.insert(sealed->substr(1, 12));
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(nonces.size(), 8u * 200u);
  // A forked child draws nonces of its own, not the rest of its parent's.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto c = s.Seal("x", "Password");
    std::string nonce = c ? c->substr(1, 12) : std::string(12, '\0');
    (void)!::write(fds[1], nonce.data(), nonce.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string child(12, '\0');
  ASSERT_EQ(::read(fds[0], child.data(), child.size()), 12);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto parent = nw::Must(s.Seal("x", "Password"));
  EXPECT_NE(child, parent.substr(1, 12));
  EXPECT_EQ(nonces.count(child), 0u);
}

TEST(Sealing, DamagedKeyRefusesToSealAndOpen) {
  nwtest::TempDir dir;
  std::string keyPath = dir.File(nw::eventsource::kSealingKeyFileName);
  std::ofstream(keyPath) << "short";
  KeyFileSealer s(keyPath);
  auto r = s.Seal("x", "Password");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the sealing key " + keyPath + " is damaged");
  EXPECT_EQ(nwtest::fs::file_size(keyPath), 5u);  // never replaced
}

TEST(Sealing, RowsKeepSecretsSealedAndLoseThemSafelyWithTheKey) {
  nwtest::TempDir dir;
  std::string keyPath = dir.File(nw::eventsource::kSealingKeyFileName);
  auto db = nw::Must(nw::database::DB::Open(dir.File("nodeward.sqlite3")));
  auto site = nw::Must(nw::eventsource::MakeTableType(nw::Must(nw::eventsource::GetTypeInfo<nwtest::Site>())));
  nwtest::Site rec{"site-1", 1, "HQ", "-----BEGIN PRIVATE KEY-----abc"};
  {
    KeyFileSealer sealer(keyPath);
    nw::eventsource::CodecPool pool({&sealer});
    ASSERT_TRUE(nw::eventsource::EnsureCorrectDBModel(*db, site, pool));
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(tx.SaveSnapshot(rec.ID, "Site", nw::Must(pool.Get()->EncodeRow(rec)), {}, false, true));
    tx.MustCommit();
    auto read = db->MustBegin(false);
    auto back = nw::Must(pool.Get()->DecodeRow<nwtest::Site>(nw::Must(read.GetSnapshot("site-1", "Site")).Data));
    EXPECT_EQ(back.PrivatePem, rec.PrivatePem);
  }
  std::string hex = nwtest::Sqlite(dir.File("nodeward.sqlite3"), "SELECT hex(serializedObj) FROM Site");
  EXPECT_THAT(hex, testing::Not(testing::HasSubstr("BEGIN")));
  EXPECT_THAT(hex, testing::Not(testing::HasSubstr(nw::ToUpper(Hex("PRIVATE")))));
  EXPECT_THAT(hex, testing::HasSubstr(nw::ToUpper(Hex("HQ"))));

  // The key is gone: the secret reads as absent, the rest of the record
  // reads, and one ERROR line says so without the value.
  nwtest::fs::remove(keyPath);
  nwtest::LogCapture logs;
  KeyFileSealer lost(keyPath);
  nw::eventsource::CodecPool pool({&lost});
  auto tx = db->MustBegin(false);
  for (int i = 0; i < 3; ++i) {
    auto back = nw::Must(pool.Get()->DecodeRow<nwtest::Site>(nw::Must(tx.GetSnapshot("site-1", "Site")).Data));
    EXPECT_FALSE(back.PrivatePem);
    EXPECT_EQ(back.Name, "HQ");
  }
  auto errors = logs.Find(nw::log::LogLevel::Error, "sealed secret field PrivatePem could not be opened");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], testing::Not(testing::HasSubstr("abc")));
  EXPECT_EQ(lost.OpenFailures(), 3u);
}

}  // namespace
