// The main routine's frame: steps start in order under the root context and
// stop in reverse within one bound; the tracing step flushes on a context of
// its own before the log closes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/startup.hpp"
#include "app/steps.hpp"
#include "lib/tracing/support.hpp"
#include "support/support.hpp"

namespace nw::app {
namespace {

using namespace std::chrono_literals;

struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard l(mu);
    lines.push_back(std::move(s));
  }
};

Step Recorded(Journal& j, std::string name, bool fail = false) {
  return Step{name,
              [&j, name, fail](const Context&) -> Result<void> {
                j.Add("start " + name);
                if (fail) return Err("no room");
                return {};
              },
              [&j, name](Nanos) { j.Add("stop " + name); }};
}

TEST(Steps, AStartInterruptedByTheRootStartsNothingMore) {
  Journal j;
  auto [root, cancel] = WithCancel(Context::Background());
  Steps steps({Recorded(j, "a"),
               Step{"wait", [&j, cancel = cancel](const Context&) -> Result<void> {
                      j.Add("start wait");
                      cancel();  // an interrupt while this step waits
                      return {};
                    },
                    [&j](Nanos) { j.Add("stop wait"); }},
               Recorded(j, "b")});
  EXPECT_TRUE(steps.Start(root));
  EXPECT_EQ(steps.Started(), (std::vector<std::string>{"a", "wait"}));
  steps.Stop(1s);
  EXPECT_EQ(j.lines, (std::vector<std::string>{"start a", "start wait", "stop wait", "stop a"}));
}

TEST(Steps, StartInOrderStopInReverse) {
  Journal j;
  Steps steps({Recorded(j, "first"), Recorded(j, "second"), {"third", nullptr, nullptr}, Recorded(j, "fourth")});
  ASSERT_TRUE(steps.Start(Context::Background()));
  EXPECT_EQ(steps.Started(), (std::vector<std::string>{"first", "second", "third", "fourth"}));
  steps.Stop(5s);
  EXPECT_EQ(j.lines, (std::vector<std::string>{"start first", "start second", "start fourth", "stop fourth",
                                               "stop second", "stop first"}));
  EXPECT_TRUE(steps.Started().empty());
}

// Each stop gets what is left of the whole bound, at most its own share:
// a first step that takes its whole share leaves the rest to the others.
TEST(Steps, EachStopGetsAtMostItsShareOfTheBound) {
  std::vector<Nanos> given;
  auto step = [&given](std::string name) {
    return Step{std::move(name), [](const Context&) { return Result<void>{}; },
                [&given](Nanos bound) { given.push_back(bound); }};
  };
  Steps steps({step("a"), step("b")});
  ASSERT_TRUE(steps.Start(Context::Background()));
  steps.Stop(15s, 5s);
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[0], Nanos(5s));
  EXPECT_EQ(given[1], Nanos(5s));
}

TEST(Steps, AFailedStartStopsWhatStartedAndNamesTheStep) {
  Journal j;
  Steps steps({Recorded(j, "open the database"), Recorded(j, "bind the port", true), Recorded(j, "never")});
  auto r = steps.Start(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to bind the port: no room");
  EXPECT_EQ(j.lines, (std::vector<std::string>{"start open the database", "start bind the port", "stop open the database"}));
}

TEST(Steps, TheWholeStopKeepsItsBoundAndLoopsEndWithTheRoot) {
  // A stop that overruns leaves the later stops only what is left.
  std::vector<Nanos> given;
  std::atomic<bool> looped{false};
  Steps steps({
      {"a", nullptr, [&](Nanos b) { given.push_back(b); }},
      LoopStep("loop", "test-loop",
               [&](const Context& ctx) {
                 looped = true;
                 ctx.Wait();
               }),
      {"slow", nullptr,
       [&](Nanos b) {
         given.push_back(b);
         std::this_thread::sleep_for(300ms);
       }},
  });
  auto [root, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(steps.Start(root));
  while (!looped) std::this_thread::yield();
  cancel();
  auto start = std::chrono::steady_clock::now();
  steps.Stop(250ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(given.size(), 2u);
  EXPECT_LE(given[0], 250ms);
  EXPECT_EQ(given[1], Nanos::zero());
}

TEST(TracingStep, SpansQueuedAtTheStopLeaveAndAFailedExportIsLoggedBeforeTheLogCloses) {
  nwtest::LogCapture cap;
  auto poster = std::make_shared<tracing::testing::FakePoster>();
  poster->Push(tracing::testing::Answer(503));
  telemetry::TelemetryOptions o;
  o.CollectorHost = "localhost:1";
  o.Retry.Attempts = 1;
  bool logClosed = false;
  std::vector<std::string> atClose;
  Steps steps({
      {"set up logging", nullptr,
       [&](Nanos) {
         atClose = cap.Messages();
         logClosed = true;
       }},
      SetUpTracingStep([&] { return poster; }, [&] { return o; }),
  });
  auto [root, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(steps.Start(root));
  telemetry::Tracer().Start({}, "late work")->End();
  cancel();  // the root has ended before the stop, as at every exit
  steps.Stop(10s);
  ASSERT_TRUE(logClosed);
  // The span left although the root context had ended...
  EXPECT_EQ(poster->Count(), 1u);
  // ...and its failure reached the log while it was still open.
  bool logged = false;
  for (const auto& m : atClose)
    if (m.find("Internal otel error: ") == 0 && m.find("503") != std::string::npos) logged = true;
  EXPECT_TRUE(logged) << ::testing::PrintToString(atClose);
  telemetry::SetTracer({});
}

}  // namespace
}  // namespace nw::app
