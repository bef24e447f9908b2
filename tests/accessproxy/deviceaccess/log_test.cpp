// The component's logging layer: the built-in handler, the custom logger,
// closing, the forwarding writer and the fatal path.

#include <gtest/gtest.h>

#include "accessproxy/deviceaccess/log.hpp"
#include "log/sinks.hpp"
#include "support/support.hpp"

namespace da = nw::deviceaccess;

namespace {

class Recorder : public da::CustomLogger {
 public:
  void Debugf(const std::source_location&, const std::string& m) override { Add("DEBUG " + m); }
  void Infof(const std::source_location&, const std::string& m) override { Add("INFO " + m); }
  void Warnf(const std::source_location&, const std::string& m) override { Add("WARN " + m); }
  void Errorf(const std::source_location&, const std::string& m) override { Add("ERROR " + m); }
  [[noreturn]] void Fatalf(const std::source_location&, const std::string& m) override {
    Add("FATAL " + m);
    throw std::runtime_error("host panic: " + m);
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu);
    return lines;
  }

 private:
  void Add(std::string s) {
    std::lock_guard l(mu);
    lines.push_back(std::move(s));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

struct Fixture : ::testing::Test {
  void SetUp() override {
    sink = std::make_shared<nwtest::Capture>();
    da::SetDefaultHandler(nw::log::Handler::New(nw::log::LogLevel::Info, {sink}));
    da::SetCustomLogger(nullptr);
  }
  void TearDown() override {
    da::SetCustomLogger(nullptr);
    da::SetDefaultHandler(nw::log::Handler::New(nw::log::LogLevel::Info, {std::make_shared<nw::log::ConsoleLogger>()}));
  }
  std::vector<std::string> Builtin() {
    da::DefaultHandler()->Drain(std::chrono::seconds(5));
    std::lock_guard l(sink->mu);
    std::vector<std::string> out;
    for (auto& e : sink->entries) out.push_back(std::string(nw::log::EnumName(e.Level)) + " " + e.Message + " @" + e.Caller);
    return out;
  }
  std::shared_ptr<nwtest::Capture> sink;
};

TEST_F(Fixture, DebugReachesOnlyTheCustomLogger) {
  auto rec = std::make_shared<Recorder>();
  da::SetCustomLogger(rec);
  da::Debugf("d %d", 1);
  da::Infof("i %s", "x");
  EXPECT_EQ(rec->Lines(), (std::vector<std::string>{"DEBUG d 1", "INFO i x"}));
  auto b = Builtin();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(b[0].starts_with("INFO i x @tests/accessproxy/deviceaccess/log_test(")) << b[0];
}

TEST_F(Fixture, AfterCloseOnlyTheCustomLoggerHears) {
  da::Close();
  da::Close();  // harmless twice
  da::Warnf("lost");
  auto rec = std::make_shared<Recorder>();
  da::SetCustomLogger(rec);
  da::Errorf("kept %v", 3);
  EXPECT_EQ(rec->Lines(), (std::vector<std::string>{"ERROR kept 3"}));
  std::lock_guard l(sink->mu);
  EXPECT_TRUE(sink->entries.empty());
}

TEST_F(Fixture, ForwardedTextIsUnchanged) {
  auto rec = std::make_shared<Recorder>();
  da::SetCustomLogger(rec);
  da::ForwardToLogWriter w;
  EXPECT_EQ(w.Write("100% broken %d\n"), 15u);
  EXPECT_EQ(rec->Lines(), (std::vector<std::string>{"ERROR 100% broken %d\n"}));
}

TEST_F(Fixture, FatalWithoutCustomLoggerRaises) {
  try {
    da::Fatalf("Failed to parse endpoint %s: %v", "x", "y");
    FAIL() << "returned";
  } catch (const da::FatalError& e) {
    EXPECT_STREQ(e.what(), "fatal: Failed to parse endpoint x: y");
  }
  auto b = Builtin();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(b[0].starts_with("ERROR Failed to parse endpoint x: y")) << b[0];
  da::Infof("after");  // the handler is closed
  EXPECT_EQ(Builtin().size(), 1u);
}

TEST_F(Fixture, FatalGoesToTheHostsPanic) {
  auto rec = std::make_shared<Recorder>();
  da::SetCustomLogger(rec);
  EXPECT_THROW(da::Fatalf("boom"), std::runtime_error);
  EXPECT_EQ(rec->Lines(), (std::vector<std::string>{"FATAL boom"}));
}

}  // namespace
