#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "log/helpers.hpp"
#include "log/log.hpp"
#include "log/sinks.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using nw::log::LogLevel;

namespace {

// Collects entries in memory.
class Capture : public nw::log::Logger {
 public:
  void Close() override { closed = true; }
  void Log(const nw::log::LogEntry& e) override {
    std::lock_guard l(mu);
    entries.push_back(e);
  }
  std::vector<nw::log::LogEntry> Take() {
    std::lock_guard l(mu);
    return entries;
  }
  std::mutex mu;
  std::vector<nw::log::LogEntry> entries;
  bool closed = false;
};

using nwtest::TempDir;

// Installs a handler over a capture sink for the test's duration.
struct WithCapture {
  explicit WithCapture(LogLevel level = LogLevel::Info) {
    sink = std::make_shared<Capture>();
    nw::log::SetDefault(nw::log::Handler::New(level, {sink}));
  }
  ~WithCapture() { nw::log::SetDefault(nw::log::Handler::New(LogLevel::Info, {std::make_shared<nw::log::ConsoleLogger>()})); }
  std::vector<nw::log::LogEntry> Drain() {
    nw::log::Default()->Drain(std::chrono::seconds(5));
    return sink->Take();
  }
  std::shared_ptr<Capture> sink;
};

nw::log::LogEntry Entry(int64_t unix_nano, LogLevel l, std::string caller, std::string msg) {
  return {nw::FromUnixNano(unix_nano), l, std::move(caller), std::move(msg)};
}

}  // namespace

TEST(LogLevel, FromEnvironment) {
  struct Case {
    const char* value;
    LogLevel want;
  } cases[] = {{"WARN", LogLevel::Warn}, {"debug", LogLevel::Debug}, {"Error", LogLevel::Error},
               {"warning", LogLevel::Info}, {"metric", LogLevel::Info}, {"", LogLevel::Info}};
  for (const auto& c : cases) {
    ::setenv("NW_TEST_LEVEL", c.value, 1);
    EXPECT_EQ(nw::log::GetLogLevelFromEnviron("NW_TEST_LEVEL", LogLevel::Info), c.want) << c.value;
  }
  ::unsetenv("NW_TEST_LEVEL");
  EXPECT_EQ(nw::log::GetLogLevelFromEnviron("NW_TEST_LEVEL", LogLevel::Info), LogLevel::Info);
}

TEST(Handler, LevelsCallerAndMessageForms) {
  WithCapture cap(LogLevel::Info);
  nw::log::Debugf("hidden %d", 1);
  int line = __LINE__ + 1;
  nw::log::Infof("x %d", 1);
  nw::log::Info("a", 1);
  nw::log::Warn(1, 2);
  nw::log::Metric({{"b", "2"}, {"a", "<&>"}});
  auto got = cap.Drain();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Message, "x 1");
  EXPECT_EQ(got[0].Caller, "tests/lib/log/log_test(" + std::to_string(line) + ")");
  EXPECT_EQ(got[1].Message, "a1");
  EXPECT_EQ(got[2].Message, "1 2");
  EXPECT_EQ(got[2].Level, LogLevel::Warn);
  EXPECT_EQ(got[3].Level, LogLevel::Metric);
  EXPECT_EQ(got[3].Message, R"({"a":"\u003c\u0026\u003e","b":"2"})");
}

TEST(Handler, MetricPassesEveryLevel) {
  WithCapture cap(LogLevel::Error);
  nw::log::Warnf("dropped");
  nw::log::Metric({{"k", "v"}});
  auto got = cap.Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message, R"({"k":"v"})");
}

TEST(Handler, CloseDrainsAndLaterEntriesAreDropped) {
  auto sink = std::make_shared<Capture>();
  auto h = nw::log::Handler::New(LogLevel::Debug, {sink});
  for (int i = 0; i < 2500; ++i) h->LogWithVarCallerLine(LogLevel::Info, std::source_location::current(), std::to_string(i));
  h->Close();
  EXPECT_TRUE(sink->closed);
  auto got = sink->Take();
  ASSERT_EQ(got.size(), 2500u);  // a full queue makes callers wait; nothing is lost
  for (int i = 0; i < 2500; ++i) ASSERT_EQ(got[i].Message, std::to_string(i));
  h->LogWithVarCallerLine(LogLevel::Info, std::source_location::current(), "late");
  h->Close();  // second close returns at once
  EXPECT_EQ(sink->Take().size(), 2500u);
}

// A sink that blocks until released, as a full disk or a stuck console would.
class Stuck : public nw::log::Logger {
 public:
  void Close() override {}
  void Log(const nw::log::LogEntry&) override {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  void WaitEntered() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered; });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
};

TEST(Handler, CloseWaitsForABlockedSinkNoLongerThanItsBound) {
  auto stuck = std::make_shared<Stuck>();
  auto h = nw::log::Handler::New(LogLevel::Debug, {stuck});
  h->LogWithVarCallerLine(LogLevel::Info, std::source_location::current(), "held");
  stuck->WaitEntered();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(h->Close(std::chrono::milliseconds(50)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Released, the writer ends and a later close finds it done.
  stuck->Open();
  EXPECT_TRUE(h->Close(std::chrono::seconds(10)));
}

TEST(Handler, PanicLogsClosesAndRaises) {
  WithCapture cap(LogLevel::Info);
  auto sink = cap.sink;
  try {
    nw::log::Panicf("x %d", 1);
    FAIL();
  } catch (const nw::log::PanicError& e) {
    EXPECT_STREQ(e.what(), "log.Panic: x 1");
  }
  EXPECT_TRUE(sink->closed);
  auto got = sink->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Level, LogLevel::Error);
  EXPECT_EQ(got[0].Message, "x 1");
}

TEST(LineForms, ConsoleAndFile) {
  auto e = Entry(1714564800'050000000LL, LogLevel::Info, "src/inventory/devices/handler(123)", "Device added");
  EXPECT_EQ(nw::log::ConsoleLogger::Line(e), "2024-05-01 12:00:00.05 +0000 UTC INFO src/inventory/devices/handler(123): Device added\n");
  EXPECT_EQ(nw::log::FileLogger::Line(e),
            "2024-05-01 12:00:00,050  INFO  [-]  [-] src/inventory/devices/handler(123),  - <-> -  Device added\r\n");
  auto whole = Entry(1714564800'000000000LL, LogLevel::Error, "c(1)", "m");
  EXPECT_EQ(nw::log::ConsoleLogger::Line(whole), "2024-05-01 12:00:00 +0000 UTC ERROR c(1): m\n");
  EXPECT_EQ(nw::log::FileLogger::Line(whole).substr(0, 23), "2024-05-01 12:00:00,000");
  auto trunc = Entry(1714564800'999999999LL, LogLevel::Debug, "c(1)", "m");
  EXPECT_EQ(nw::log::FileLogger::Line(trunc).substr(0, 23), "2024-05-01 12:00:00,999");
  EXPECT_EQ(nw::JSONText(e.ToJSON()),
            R"J({"time":"2024-05-01T12:00:00.05Z","logLevel":1,"caller":"src/inventory/devices/handler(123)","message":"Device added"})J");
}

TEST(FileLogger, RotatesAtTheLimitAndKeepsTheNamedCopies) {
  TempDir dir;
  auto e = Entry(1714564800'000000000LL, LogLevel::Info, "c(1)", std::string(50, 'x'));
  const int64_t line = static_cast<int64_t>(nw::log::FileLogger::Line(e).size());
  auto f = nw::log::FileLogger::New(dir.path, "nodeward.log", 2 * line, 10);
  f->Log(e);
  f->Log(e);  // exactly at the limit: no rotation
  f->Flush();
  EXPECT_FALSE(fs::exists(dir.path + "/nodeward.log.1"));
  EXPECT_EQ(fs::file_size(dir.path + "/nodeward.log"), static_cast<uintmax_t>(2 * line));
  f->Log(e);  // passes the limit: rotated, and this line stays in .1
  f->Flush();
  EXPECT_EQ(fs::file_size(dir.path + "/nodeward.log.1"), static_cast<uintmax_t>(3 * line));
  EXPECT_EQ(fs::file_size(dir.path + "/nodeward.log"), 0u);
  for (int i = 0; i < 11 * 3; ++i) f->Log(e);
  f->Close();
  std::vector<std::string> names;
  for (auto& p : fs::directory_iterator(dir.path)) names.push_back(p.path().filename());
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {"nodeward.log"};
  for (int i = 1; i <= 9; ++i) want.push_back("nodeward.log." + std::to_string(i));
  EXPECT_EQ(names, want);
  struct stat st{};
  ASSERT_EQ(::stat((dir.path + "/nodeward.log").c_str(), &st), 0);
}

TEST(FileLogger, AFailedWriteIsReportedOnceAndNeverEndsTheProcess) {
  // Every write to /dev/full fails with "no space left on device".
  auto full = nw::log::FileLogger::New("/dev", "full", -1, 10);
  auto other = std::make_shared<Capture>();
  auto h = nw::log::Handler::New(LogLevel::Info, {full, other});
  for (int round = 0; round < 3; ++round) {
    h->LogWithVarCallerLine(LogLevel::Info, std::source_location::current(), "entry " + std::to_string(round));
    h->Drain(std::chrono::seconds(5));
  }
  h->Close();
  auto got = other->Take();
  int reports = 0, entries = 0;
  for (const auto& e : got) {
    if (e.Level == LogLevel::Error) {
      ++reports;
      EXPECT_EQ(e.Message, "log file sink failed: write /dev/full: no space left on device");
    } else {
      ++entries;
    }
  }
  EXPECT_EQ(entries, 3);
  EXPECT_EQ(reports, 1);
  EXPECT_GE(full->Failures(), 3u);  // each entry tried again
}

TEST(MemLogger, RingAndTake) {
  auto m = nw::log::MemLogger::New();
  for (int i = 0; i < 1001; ++i) m->Log(Entry(0, LogLevel::Info, "c", std::to_string(i)));
  EXPECT_EQ(m->Size(), 1000u);
  auto first = m->Logs(1);
  EXPECT_EQ(first[0].Message, "1");  // entry 0 was pushed out
  auto small = nw::log::MemLogger::New();
  for (int i = 0; i < 30; ++i) small->Log(Entry(0, LogLevel::Info, "c", std::to_string(i)));
  EXPECT_TRUE(small->Logs(0).empty());
  auto got = small->Logs(100);
  ASSERT_EQ(got.size(), 30u);
  EXPECT_EQ(got.front().Message, "0");
  EXPECT_EQ(small->Size(), 0u);
}

TEST(MemLogger, StandardErrorOfThePreviousRun) {
  TempDir dir;
  std::string path = dir.path + "/nodeward.log.err";
  ASSERT_TRUE(nw::WriteFile(path, "panic: boom\ngoroutine 1\n", 0600));
  int saved = ::dup(STDERR_FILENO);
  {
    WithCapture cap(LogLevel::Info);
    auto m = nw::log::MemLogger::New();
    m->EnablePanicToLogHandling(path);
    EXPECT_TRUE(m->PanicExists());
    EXPECT_EQ(m->Panic(), "panic: boom\ngoroutine 1\n");
    auto got = cap.Drain();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NE(got[0].Message.find("Detected redirected stderr file, with error text from previous running instance at "), std::string::npos);
    EXPECT_EQ(got[1].Message, "panic: boom");
    EXPECT_EQ(got[2].Message, "goroutine 1");
    EXPECT_EQ(got[3].Message, "");
    // The file now receives this process's standard error.
    ::write(STDERR_FILENO, "now\n", 4);
    EXPECT_EQ(*nw::ReadFile(path), "now\n");
    m->ResetPanic();
    EXPECT_FALSE(m->PanicExists());
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // An empty file is deleted without entries.
  ASSERT_TRUE(nw::WriteFile(path, "", 0600));
  saved = ::dup(STDERR_FILENO);
  {
    WithCapture cap(LogLevel::Info);
    auto m = nw::log::MemLogger::New();
    m->EnablePanicToLogHandling(path);
    EXPECT_FALSE(m->PanicExists());
    EXPECT_TRUE(cap.Drain().empty());
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
}

namespace {
struct FakeTx {
  nw::Result<void> result;
  nw::Result<void> Rollback() { return result; }
};
const nw::Error ErrTxDone = nw::Error::Sentinel("sql: transaction has already been committed or rolled back");
}  // namespace

TEST(Helpers, RollbackLogErrorNamesTheCallerAndSkipsDoneTransactions) {
  nw::log::SetTxDoneError(&ErrTxDone);
  WithCapture cap(LogLevel::Info);
  FakeTx done{nw::Err("%w", ErrTxDone)};
  nw::log::RollbackLogError(done, LogLevel::Warn);
  FakeTx bad{nw::Err("disk I/O error")};
  int line = __LINE__ + 1;
  nw::log::RollbackLogError(bad, LogLevel::Warn);
  auto got = cap.Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message, "disk I/O error");
  EXPECT_EQ(got[0].Caller, "tests/lib/log/log_test(" + std::to_string(line) + ")");
  nw::log::SetTxDoneError(nullptr);
}

TEST(Metric, EqualsJqCompactSortedOutput) {
  WithCapture cap(LogLevel::Info);
  std::map<std::string, std::string> m = {{"zeta", "1"}, {"alpha", "quote \" and \\ and \u00e9"}, {"Beta", "tab\there"}};
  nw::log::Metric(m);
  auto got = cap.Drain();
  ASSERT_EQ(got.size(), 1u);
  std::string dir = "/tmp/nwmetric-" + std::to_string(::getpid());
  ASSERT_TRUE(nw::WriteFile(dir, got[0].Message, 0600));
  FILE* p = ::popen(("jq -c -S . " + dir).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string jq;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) jq.append(buf, n);
  ::pclose(p);
  ::unlink(dir.c_str());
  EXPECT_EQ(got[0].Message + "\n", jq);
}

// A password in a URL that a message quotes never reaches a sink; the rest
// of the message stays as written.
TEST(Redaction, URLPasswordsInMessagesAreMasked) {
  WithCapture c;
  nw::log::Infof("proxy %s refused, GET /x?pwd=a, next", std::string("http://user:P#ss@proxy:3128"));
  auto got = c.Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message, "proxy http://user:xxxxx@proxy:3128 refused, GET /x?pwd=a, next");
}
