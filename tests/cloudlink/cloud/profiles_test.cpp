// The profile publisher against the simulated uploader: the archive's
// entries in their order, each deflated (zipinfo), the read-me and the
// transaction dump, the file name, and the answers it maps.

#include <ctime>
#include <fstream>
#include <thread>

#include "cloudlink/cloud/profilingpublisher.hpp"
#include "fixture.hpp"
#include "support/peer.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace nw::cloud::testing {
namespace {

// Lets a profile publisher upload to a simulated uploader and takes the resulting zip apart with
// command line tools. Both tests go through Publish(): the call waits out 30 s of sampling, so it
// runs on a second thread while the test thread moves the fake clock that SetUp() handed to the
// publisher. The uploader's recorded state then shows the file and request, and its injected
// refusals show how errors come back.
class Profiles : public SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    // A fatal failure in the base SetUp() only leaves that function, so it has to be asked for
    // here before half-built members are used.
    if (HasFatalFailure()) return;
    time = std::make_shared<nwtest::FakeTime>();
    publisher = MakePublisher(SystemTime(), "stable");
    profiles = ProfilingPublisher::New(publisher->TLSPublisher(), db, "3.272.0-stable", {.Time = time});
  }
  // Runs the call while the fake clock gives it its 30 s of sampling.
  Result<void> Publish(const std::string& reason) {
    // Starts as an error, so a call that never assigned it could not pass for a success.
    Result<void> r = Unexpected(Error("not run"));
    std::thread t([&] { r = profiles->GenerateAndPublishProfiles(reason); });
    EXPECT_TRUE(time->AdvanceWhenWaiting(std::chrono::seconds(30)));
    // The join has to precede the return: the thread writes r by reference until it ends.
    t.join();
    return r;
  }
  std::shared_ptr<nwtest::FakeTime> time;
  std::shared_ptr<Publisher> publisher;
  std::shared_ptr<ProfilingPublisher> profiles;
};

TEST_F(Profiles, TheArchiveHoldsTheProfilesInOrderAndLandsUnderTheVersion) {
  const TimePoint now = time->Now();
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm tm{};
  localtime_r(&tt, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  // The stamp is local time: 09:05:07 on 2 March 2026 would give
  // 20260302090507.3.272.0-stable.zip.
  EXPECT_EQ(ProfilingFileName(now, "3.272.0-stable"), std::string(stamp) + ".3.272.0-stable.zip");

  cloud.Control("POST", "/control/uploader", {{"clear", true}});
  // A transaction open while the profiles are taken shows in the dump.
  auto tx = db->Begin(false);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(Publish("high heap usage")) << cloud.Log();
  (void)tx->Rollback();

  auto files = cloud.State("uploader")["files"];
  ASSERT_EQ(files.size(), 1u) << cloud.Log();
  EXPECT_EQ(files[0]["folder"], "profiling");
  // The name is taken after the 30 s of sampling.
  EXPECT_EQ(files[0]["name"], ProfilingFileName(now + std::chrono::seconds(30), "3.272.0-stable"));
  auto req = Last("uploader");
  EXPECT_TRUE(req["checks"]["ok"].get<bool>()) << req["checks"].dump();
  EXPECT_EQ(req["method"], "PUT");

  auto zip = Base64Decode(files[0]["content"].get<std::string>());
  ASSERT_TRUE(zip);
  if (!nwtest::HaveTool("zipinfo") || !nwtest::HaveTool("unzip")) NW_PEER_MISSING("unzip is not installed");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before zipinfo opens it.
  std::ofstream(dir.File("p.zip"), std::ios::binary) << *zip;
  const std::string q = nwtest::ShellQuote(dir.File("p.zip"));
  EXPECT_EQ(nwtest::Run("zipinfo -1 " + q),
            "heap_profile.pprof\nthreads_grouped.txt\nthreads_full.txt\ndatabase_tx_profile.txt\ncpu_profile.pprof\n"
            "readMe_profile.txt\n");
  std::string info = nwtest::Run("zipinfo " + q);
  size_t deflated = 0;
  // zipinfo prints defN for a deflated entry; ++at steps past each match so that the search moves
  // on.
  for (size_t at = 0; (at = info.find(" defN ", at)) != std::string::npos; ++at) ++deflated;
  EXPECT_EQ(deflated, 6u) << info;
  EXPECT_EQ(nwtest::Run("unzip -p " + q + " readMe_profile.txt"),
            "high heap usage\norgID: org1\nsiteID: " + siteID + "\n");
  // With exceptions turned off, malformed JSON yields a discarded value and fails the is_object()
  // check below.
  auto txDump = json::parse(nwtest::Run("unzip -p " + q + " database_tx_profile.txt"), nullptr, false);
  ASSERT_TRUE(txDump.is_object());
  EXPECT_GE(txDump.size(), 1u) << txDump.dump();
  EXPECT_NE(nwtest::Run("unzip -p " + q + " threads_grouped.txt").find("threads profile: total "), std::string::npos);
  // gzip magic of the pprof protobuf.
  EXPECT_EQ(nwtest::Run("unzip -p " + q + " heap_profile.pprof | head -c 2 | od -An -tx1"), " 1f 8b\n");
  EXPECT_GT(std::stoul(nwtest::Run("unzip -p " + q + " cpu_profile.pprof | wc -c")), 0u);
}

TEST_F(Profiles, RefusalsAndFailuresOfTheUploader) {
  // The fault lasts for one request, so the second Publish() meets the size limit instead.
  cloud.SetFault("uploader", {{"status", 500}, {"times", 1}});
  EXPECT_EQ(Publish("r").error().Message(), "could not publish profiling data, status code : 500 returned");
  cloud.Control("POST", "/control/uploader", {{"maxBytes", 3}});
  EXPECT_TRUE(Publish("r").error().Is(ErrRequestTooLarge));
}

}  // namespace
}  // namespace nw::cloud::testing
