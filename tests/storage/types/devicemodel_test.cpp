// The device catalogue records and the firmware selection rules, case by
// case: the desired firmware of a policy, the selectable versions with
// their categories, the recommended one, unsupported firmware, and the check
// of download URLs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/eventsource/typeinfo.hpp"
#include "storage/types/devicemodel.hpp"
#include "support/support.hpp"

using namespace nw::types;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The URL and hash are built from the version, so a result that carries "h10.11.2" must come from
// the entry 10.11.2. The API key and build stage are the same for every entry. The track defaults
// to empty text for the tests in which it plays no part.
FirmwareInfo Info(const char* version, bool latest, const char* track = "") {
  FirmwareInfo f;
  f.Version = version;
  f.IsLatest = latest;
  f.Track = track;
  f.URLToBin = std::string("https://dl.vexo.com/") + version;
  f.APIKeyToBin = "key";
  f.Hash = std::string("h") + version;
  f.BuildStage = "final";
  return f;
}

// A null current leaves FirmwareVersion at its default, which stands for a device whose installed
// version is not known. Both catalogues are taken by value and moved into the model, so one list
// can serve many calls. The tests write final in ascending version order.
DeviceWithModel With(const char* current, std::vector<FirmwareInfo> final,
                     std::map<std::string, FirmwareInfo> daily = {}) {
  DeviceWithModel d;
  d.Device.DeviceID = "ACCC8E000001";
  if (current) d.Device.FirmwareVersion = current;
  d.Model = DeviceModel{};
  d.Model->HardwareID = "7A1.2";
  d.Model->Firmware = DeviceModelFirmware{std::move(final), std::move(daily)};
  return d;
}

// "version:CATEGORY" per offered entry.
std::vector<std::string> Offered(const DeviceWithModel& d, bool excludeCurrent, bool excludeOlder, const char* rule) {
  // Joins version and category into one text and keeps the returned order, so a single comparison
  // covers which entries are offered, their order and their category.
  std::vector<std::string> out;
  for (const auto& s : d.SelectableFirmwareForDevice(excludeCurrent, excludeOlder, rule))
    out.push_back(s.Version + ":" + s.Category);
  return out;
}

TEST(SelectableFirmwareTest, CategoriesByRule) {
  const std::vector<FirmwareInfo> list = {Info("1.0", true), Info("2.0", false), Info("3.0", true)};
  struct Case {
    const char* current;
    const char* rule;
    std::vector<std::string> want;
  } cases[] = {
      {"1.5", "LTS", {"1.0:SUPPORTED", "2.0:NOT_SUPPORTED", "3.0:RECOMMENDED"}},
      {"1.5", "LATEST", {"1.0:SUPPORTED", "2.0:NOT_SUPPORTED", "3.0:RECOMMENDED"}},
      {"0.9", "LTS", {"1.0:RECOMMENDED", "2.0:NOT_SUPPORTED", "3.0:SUPPORTED"}},
      // The recommended version is lower than the current one: none.
      {"3.5", "LATEST", {"1.0:SUPPORTED", "2.0:NOT_SUPPORTED", "3.0:SUPPORTED"}},
      {"3.5", "LTS", {"1.0:SUPPORTED", "2.0:NOT_SUPPORTED", "3.0:SUPPORTED"}},
      // LATEST_LTS walks back from the newest to the first latest entry.
      {"1.5", "LATEST_LTS", {"1.0:SUPPORTED", "2.0:NOT_SUPPORTED", "3.0:RECOMMENDED"}},
      // Any other rule acts like LATEST.
      {"1.5", "LTS_2020_WEEKLY_CANDIDATE", {"1.0:SUPPORTED", "2.0:NOT_SUPPORTED", "3.0:RECOMMENDED"}},
  };
  // Both filters are off, so entries below the installed version stay in the lists and their
  // categories can be checked too.
  for (const auto& c : cases) EXPECT_EQ(Offered(With(c.current, list), false, false, c.rule), c.want) << c.current << " " << c.rule;
}

TEST(SelectableFirmwareTest, NewestIsAlwaysOfferedExceptUnderLTS) {
  // Unlike the list of the test before, the newest entry here is not marked latest, so the special
  // treatment of the newest becomes visible.
  const std::vector<FirmwareInfo> list = {Info("1.0", true), Info("2.0", false), Info("3.0", false)};
  // 3.0 is recommended for being the newest, although its latest flag is false.
  EXPECT_THAT(Offered(With("1.5", list), false, false, "LATEST"),
              ElementsAre("1.0:SUPPORTED", "2.0:NOT_SUPPORTED", "3.0:RECOMMENDED"));
  // With 3.5 installed, 3.0 would be a step back and is not recommended, yet it stays SUPPORTED
  // while 2.0, with the same flag, does not.
  EXPECT_THAT(Offered(With("3.5", list), false, false, "LATEST"),
              ElementsAre("1.0:SUPPORTED", "2.0:NOT_SUPPORTED", "3.0:SUPPORTED"));
  // Under LTS the newest entry is judged by its flag like the others. The one latest entry, 1.0,
  // is below 1.5, so nothing is recommended.
  EXPECT_THAT(Offered(With("1.5", list), false, false, "LTS"),
              ElementsAre("1.0:SUPPORTED", "2.0:NOT_SUPPORTED", "3.0:NOT_SUPPORTED"));
  // LATEST_LTS: 3.0 and 2.0 are not latest, 1.0 is lower than current: the
  // walk stops there and the newest stays recommended.
  EXPECT_THAT(Offered(With("1.5", list), false, false, "LATEST_LTS"),
              ElementsAre("1.0:SUPPORTED", "2.0:NOT_SUPPORTED", "3.0:RECOMMENDED"));
  // LATEST_LTS with a latest entry before the newest: that one.
  const std::vector<FirmwareInfo> lts = {Info("9.80.5", true, "LTS 2020"), Info("10.12.3", true, "LTS 2022"),
                                         Info("11.1.0", false, "active")};
  // The walk passes 11.1.0, which is not latest, and stops at 10.12.3 before it reaches 9.80.5.
  // Versions must be compared number by number here: as text, 10.12.3 would sort below the
  // installed 9.80.1.
  EXPECT_THAT(Offered(With("9.80.1", lts), false, false, "LATEST_LTS"),
              ElementsAre("9.80.5:SUPPORTED", "10.12.3:RECOMMENDED", "11.1.0:SUPPORTED"));
}

TEST(SelectableFirmwareTest, Filters) {
  // Two entries lie below the 10.11.0 boundary and two above it. 10.9.2 and 10.10.1 also differ in
  // order between a numeric and a text comparison, which the filter for older versions depends on.
  const std::vector<FirmwareInfo> list = {Info("10.9.2", true), Info("10.10.1", false), Info("10.11.2", true),
                                          Info("11.0.0", true)};
  // At 10.11.0 or later, nothing below 10.11.0 is offered.
  EXPECT_THAT(Offered(With("10.11.2", list), false, false, "LTS"),
              ElementsAre("10.11.2:RECOMMENDED", "11.0.0:SUPPORTED"));
  // 10.10.1 is below the boundary, so the older 10.9.2 is still offered. The installed entry is
  // not latest, so LTS moves on to 10.11.2.
  EXPECT_THAT(Offered(With("10.10.1", list), false, false, "LTS"),
              ElementsAre("10.9.2:SUPPORTED", "10.10.1:NOT_SUPPORTED", "10.11.2:RECOMMENDED", "11.0.0:SUPPORTED"));
  // Excluding the current version removes just the entry equal to it; the older 10.9.2 remains.
  EXPECT_THAT(Offered(With("10.10.1", list), true, false, "LTS"),
              ElementsAre("10.9.2:SUPPORTED", "10.11.2:RECOMMENDED", "11.0.0:SUPPORTED"));
  EXPECT_THAT(Offered(With("10.10.1", list), true, true, "LTS"), ElementsAre("10.11.2:RECOMMENDED", "11.0.0:SUPPORTED"));
  // Older means strictly lower: with only this filter on, the installed 10.10.1 itself stays in
  // the list.
  EXPECT_THAT(Offered(With("10.10.1", list), false, true, "LTS"),
              ElementsAre("10.10.1:NOT_SUPPORTED", "10.11.2:RECOMMENDED", "11.0.0:SUPPORTED"));

  // Nothing to offer without a model, a firmware catalogue, entries or a
  // known installed version.
  EXPECT_THAT(Offered(With(nullptr, list), false, false, "LTS"), IsEmpty());
  EXPECT_THAT(Offered(With("10.10.1", {}), false, false, "LTS"), IsEmpty());
  // The device is taken apart in two steps. The firmware catalogue goes first because it is
  // reached through the model, which must still exist at that point.
  DeviceWithModel noModel = With("10.10.1", list);
  noModel.Model->Firmware.reset();
  EXPECT_THAT(Offered(noModel, false, false, "LTS"), IsEmpty());
  noModel.Model.reset();
  EXPECT_THAT(Offered(noModel, false, false, "LTS"), IsEmpty());

  // All catalogue fields come along.
  auto s = With("10.10.1", list).SelectableFirmwareForDevice(false, false, "LTS");
  // Index 2 is 10.11.2 only because both filters are off and all four entries come back in
  // catalogue order.
  EXPECT_EQ(s[2].URLToBin, "https://dl.vexo.com/10.11.2");
  EXPECT_EQ(s[2].Hash, "h10.11.2");
  EXPECT_EQ(s[2].APIKeyToBin, "key");
}

TEST(RecommendedFirmwareTest, ManualPoliciesSeeOlderVersions) {
  const std::vector<FirmwareInfo> list = {Info("1.0", true), Info("2.0", false)};
  // The first policy keeps its defaults and the second differs from it in the Manual flag alone.
  Policy automatic, manual;
  manual.Manual = true;
  // LATEST recommends the newest; LTS the first latest not below current.
  EXPECT_EQ(With("1.5", list).RecommendedFirmware("LATEST", automatic)->Version, "2.0");
  // 1.0 is latest but below 1.5, and 2.0 is high enough but not latest, so the result is empty.
  // There is no fallback to the newest entry here, whereas DesiredFirmwareForDevice has one under
  // LTS.
  EXPECT_FALSE(With("1.5", list).RecommendedFirmware("LTS", automatic));
  EXPECT_EQ(With("0.5", list).RecommendedFirmware("LTS", manual)->Version, "1.0");
  // Even a manual policy gets no recommendation when the installed version is above the whole
  // catalogue.
  EXPECT_FALSE(With("3.0", list).RecommendedFirmware("LATEST", manual));
}

TEST(RecommendedFirmwareTest, UnsupportedFirmware) {
  const std::vector<FirmwareInfo> list = {Info("1.0", true), Info("2.0", false), Info("3.0", true)};
  EXPECT_TRUE(With("2.0", list).HasUnsupportedFirmware());
  EXPECT_FALSE(With("1.0", list).HasUnsupportedFirmware());
  EXPECT_FALSE(With("2.5", list).HasUnsupportedFirmware());  // not in the catalogue
  // Under LTS the newest entry without IsLatest stays not supported.
  EXPECT_TRUE(With("4.0", {Info("1.0", true), Info("4.0", false)}).HasUnsupportedFirmware());
}

TEST(DesiredFirmwareTest, Recommended) {
  // The flags are set so that the three valid rules give three different answers for a device at
  // 9.80.1: 10.12.3, 9.80.5 and 11.1.0. A mix-up of two rules cannot go unnoticed.
  const std::vector<FirmwareInfo> lts = {Info("9.80.5", true, "LTS 2020"), Info("10.12.3", true, "LTS 2022"),
                                         Info("11.1.0", false, "active")};
  // At 10.12.1, LTS skips 9.80.5 as lower than the installed version and takes 10.12.3. At 11.2.0
  // the whole list is lower, which gives an error and not a downgrade. Rule texts are matched with
  // their case, so "lts" is refused here, although ConvertStringToRecommendedFirmwareRule turns it
  // into "LTS".
  struct Case {
    const char* current;
    const char* rule;
    const char* want;  // a version, or the error text
  } cases[] = {
      {"9.80.1", "LATEST_LTS", "10.12.3"},
      {"9.80.1", "LTS", "9.80.5"},
      {"9.80.1", "LATEST", "11.1.0"},
      {"10.12.1", "LTS", "10.12.3"},
      {"10.12.9", "LTS", "11.1.0"},  // no latest entry left: the newest
      {"11.2.0", "LATEST", "no matching desired firmware"},
      {"11.2.0", "LATEST_LTS", "no matching desired firmware"},
      {"9.80.1", "LTS_2020_WEEKLY_CANDIDATE", "invalid recommended firmware rule \"LTS_2020_WEEKLY_CANDIDATE\""},
      {"9.80.1", "lts", "invalid recommended firmware rule \"lts\""},
  };
  for (const auto& c : cases) {
    auto r = With(c.current, lts).DesiredFirmwareForDevice(firmwarepolicy::OrloRecommended, c.rule);
    // One column serves both outcomes: the version on success, the message otherwise. The error is
    // read only when there is no value.
    std::string got = r ? nw::types::String(r->Version) : r.error().Message();
    EXPECT_EQ(got, c.want) << c.current << " " << c.rule;
  }
  auto r = nw::Must(With("9.80.1", lts).DesiredFirmwareForDevice(firmwarepolicy::OrloRecommended, "LTS"));
  EXPECT_EQ(r.URLToBin, "https://dl.vexo.com/9.80.5");
  EXPECT_EQ(r.APIKeyToBin, "key");
  EXPECT_EQ(r.Hash, "h9.80.5");
  EXPECT_EQ(r.BuildStage, "final");
  // The chosen entry was built with the track "LTS 2020", so an empty track means it was dropped
  // on the way and not that there was none.
  EXPECT_FALSE(r.Track);

  auto none = With("11.2.0", lts).DesiredFirmwareForDevice(firmwarepolicy::OrloRecommended, "LATEST");
  // The error is compared by identity as well as by text, and an empty catalogue gives the same
  // one.
  EXPECT_TRUE(none.error().Is(ErrNoMatchingDesiredFirmware));
  EXPECT_TRUE(With("1.0", {}).DesiredFirmwareForDevice(firmwarepolicy::OrloRecommended, "LTS").error().Is(
      ErrNoMatchingDesiredFirmware));
  // A missing model has its own message, distinct from a catalogue that holds no fitting version.
  DeviceWithModel noModel = With("1.0", lts);
  noModel.Model.reset();
  EXPECT_EQ(noModel.DesiredFirmwareForDevice(firmwarepolicy::OrloRecommended, "LTS").error().Message(),
            "no device model found");
}

// For a pre-release policy the build comes from the daily map, under a key derived from the
// policy. Some policies share a key, as the weekly one and its nightly variant do; some are
// rewritten, as LTS_2020_WEEKLY_CANDIDATE becomes lts2020_weekly_candidate; the others are used
// unchanged.
TEST(DesiredFirmwareTest, PreReleaseBuilds) {
  struct Case {
    const char* rule;
    const char* key;
  } keys[] = {
      {"TUZO_MASTER", "master"},
      {"TUZO_WEEKLY", "master_weekly"},
      {"TUZO_WEEKLY_NIGHTLY", "master_weekly"},
      {"TUZO_WEEKLY_CANDIDATE", "weekly_candidate"},
      {"VEXOOS_BETA", "VEXOOS_BETA"},
      {"Beta Channel", "Beta Channel"},
      {"Beta Channel Nightly", "Beta Channel"},
      {"VEXOOS_ALPHA_DAILY", "VEXOOS_ALPHA_DAILY"},
      {"VEXOOS_ALPHA_WEEKLY", "VEXOOS_ALPHA_WEEKLY"},
      {"VEXOOS_ALPHA_WEEKLY_CANDIDATE", "VEXOOS_ALPHA_WEEKLY_CANDIDATE"},
      {"VEXOOS_LTS_ALPHA_WEEKLY_CANDIDATE", "VEXOOS_LTS_ALPHA_WEEKLY_CANDIDATE"},
      {"LTS_2020_WEEKLY_CANDIDATE", "lts2020_weekly_candidate"},
      {"LTS_2022_WEEKLY_CANDIDATE", "lts2022_weekly_candidate"},
      {"LTS_2024_WEEKLY_CANDIDATE", "lts2024_weekly_candidate"},
  };
  for (const auto& c : keys) {
    FirmwareInfo build = Info("12.0.0", false);
    build.Track = "daily";
    // The final list holds only 11.0.0, so the answer 12.0.0 must come from the daily map. The
    // build is not marked latest, which does not keep it from being chosen.
    auto d = With("11.0.0", {Info("11.0.0", true)}, {{c.key, build}});
    auto r = d.DesiredFirmwareForDevice(c.rule, "LTS");
    // Stops the test on failure because the next lines dereference the result. The message is
    // evaluated only in that case, so reading the error there is valid.
    ASSERT_TRUE(r) << c.rule << ": " << r.error().Message();
    EXPECT_EQ(r->Version, "12.0.0");
    EXPECT_FALSE(r->Track) << c.rule;  // the track is not carried
    // Another key does not serve this rule.
    auto other = With("11.0.0", {}, {{"other", build}}).DesiredFirmwareForDevice(c.rule, "LTS");
    // The text names the policy by its display name but the track by the map key, so the key
    // mapping is checked on the failure path too.
    EXPECT_EQ(other.error().Message(), nw::Sprintf("pre-release policy %q, but there is no pre-release %q track for the model",
                                                   FirmwarePolicyType(c.rule).DisplayName(), c.key));
  }
  // Created after the loop, which also misses master_weekly for two of its policies, because the
  // count below must be exactly one.
  nwtest::LogCapture logs;
  auto missing = With("11.0.0", {}, {}).DesiredFirmwareForDevice(firmwarepolicy::TuzoWeekly, "LTS");
  EXPECT_EQ(missing.error().Message(),
            "pre-release policy \"Tuzo Weekly (ASAP upgrade)\", but there is no pre-release \"master_weekly\" track for "
            "the model");
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Debug, "get-device-sw-info master_weekly not found in firmwareMap").size(), 1u);

  // The build is found under its key but is lower than the installed 12.1.0. The result is the
  // general no-match error, not the one about a missing track, and the reason goes to the debug
  // log.
  auto older = With("12.1.0", {}, {{"master", Info("12.0.0", false)}}).DesiredFirmwareForDevice("TUZO_MASTER", "LTS");
  EXPECT_TRUE(older.error().Is(ErrNoMatchingDesiredFirmware));
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Debug, "Desired firmware was filtered because its firmware(\"12.0.0\") is lower "
                                                "than the current(\"12.1.0\")")
                .size(),
            1u);
  // An unknown policy does not fall back to any daily build, although 2.0 would be newer than 1.0.
  EXPECT_TRUE(With("1.0", {}, {{"master", Info("2.0", false)}})
                  .DesiredFirmwareForDevice("SOMETHING_ELSE", "LTS")
                  .error()
                  .Is(ErrNoMatchingDesiredFirmware));
}

TEST(DeviceModelTest, RuleTextsAndReplacements) {
  EXPECT_EQ(ConvertStringToRecommendedFirmwareRule("lts"), "LTS");
  EXPECT_EQ(ConvertStringToRecommendedFirmwareRule("LATEST_LTS"), "LATEST_LTS");
  EXPECT_EQ(ConvertStringToRecommendedFirmwareRule("BETA_CHANNEL_NIGHTLY"), "BETA_CHANNEL_NIGHTLY");
  // Empty text is not an error but means LTS.
  EXPECT_EQ(ConvertStringToRecommendedFirmwareRule(""), "LTS");
  // The count is fixed, so a new rule needs this number changed along with it.
  EXPECT_EQ(KnownRecommendedFirmwareRules().size(), 16u);

  HardwareID h = "7A1.2.3";
  // The major part ends at the first dot, not the last: "7A1.2.3" gives "7A1" and not "7A1.2".
  // Without a dot the whole ID is returned.
  EXPECT_EQ(h.MajorHardwareID(), "7A1");
  EXPECT_EQ(nw::Sprintf("%v", h), "7A1.2.3");
  EXPECT_EQ(HardwareID("7A1").MajorHardwareID(), "7A1");

  ModelReplacement a{"REPLACED", {{"Q1800", 11}, {"Q1805", 12}}};
  ModelReplacement b = a;
  EXPECT_TRUE(a.Equal(b));
  // Before each further change b is copied from a again, so each comparison differs in one respect
  // only: a product ID, the order of the replacements, or the status.
  b.Replacements[1].ProductID = 13;
  EXPECT_FALSE(a.Equal(b));
  b = a;
  std::swap(b.Replacements[0], b.Replacements[1]);
  EXPECT_FALSE(a.Equal(b));
  b = a;
  b.Status = "ACTIVE";
  EXPECT_FALSE(a.Equal(b));
  EXPECT_EQ(a.String(), "{ModelReplacement: [{ModelName:Q1800 ProductID:11} {ModelName:Q1805 ProductID:12}] status REPLACED}");
  // Without replacements the text is empty even though a status is set.
  EXPECT_EQ((ModelReplacement{"REPLACED", {}}.String()), "");

  // Only the ID and the version are set, so the optional fields print as <nil>. The default
  // replacement prints as empty text, which leaves the blank before the closing brace.
  DeviceModelBySalesUnit m;
  m.SalesUnitID = "41234";
  m.Version = 3;
  EXPECT_EQ(m.String(), "{SalesUnitID: 41234 ModelName:<nil> Version:3 ProductVariantID:<nil> EndOfLife:<nil> "
                        "EndOfSupport:<nil> ModelReplacement }");
  m.ModelName = "Q1700";
  m.ProductVariantID = 7;
  m.EndOfLife = "2025-01-01";
  m.EndOfSupport = "2030-01-01";
  m.ModelReplacement = a;
  EXPECT_EQ(m.String(), "{SalesUnitID: 41234 ModelName:Q1700 Version:3 ProductVariantID:7 EndOfLife:2025-01-01 "
                        "EndOfSupport:2030-01-01 ModelReplacement {ModelReplacement: [{ModelName:Q1800 ProductID:11} "
                        "{ModelName:Q1805 ProductID:12}] status REPLACED}}");
}

TEST(DeviceModelTest, DeviceWithModelPrintsAsItsDevice) {
  DeviceWithModel d;
  d.Device.DeviceID = "ACCC8E000001";
  d.Device.PresentationURL = "http://10.0.0.5/";
  // The password is set so that the exact text below also proves it is not printed.
  d.Device.Password = "hunter2";
  d.Model = DeviceModel{"7A1.1", 1, std::nullopt, std::nullopt};
  EXPECT_EQ(nw::Sprintf("%v", d), "ACCC8E000001 http://10.0.0.5/");
  EXPECT_EQ(nw::Sprintf("%s", d), d.Device.String());
}

TEST(DeviceModelTest, StoredTypeInformation) {
  auto model = nw::Must(nw::eventsource::GetTypeInfo<DeviceModel>());
  EXPECT_EQ(model.primaryKeyName, "HardwareID");  // a named text type counts as text
  EXPECT_EQ(model.versionFieldName, "Version");
  EXPECT_FALSE(model.deletable);
  auto bySalesUnit = nw::Must(nw::eventsource::GetTypeInfo<DeviceModelBySalesUnit>());
  EXPECT_EQ(bySalesUnit.primaryKeyName, "SalesUnitID");
  EXPECT_FALSE(bySalesUnit.deletable);
  // Walks the fields of both records, so a field that later gains one of these flags fails here
  // under its own name.
  for (const auto* info : {&model, &bySalesUnit})
    for (const auto& [name, f] : info->fields) EXPECT_FALSE(f.mandatory || f.ifield || f.GDPR || f.local) << name;
}

TEST(VerifyIsVexoHostTest, Hosts) {
  // A host is accepted if it is the domain itself or ends in a dot and the domain; merely ending
  // in the same letters is not enough. Letter case, port, path and query do not matter. Text
  // before an @ is user information, so the host that counts is the one after it.
  struct Case {
    const char* url;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"https://vexo.com/fw/1.bin", nullptr},
      {"https://dl.vexo.com/fw/1.bin?x=1", nullptr},
      {"https://DL.Vexo.COM:8443/fw/1.bin", nullptr},
      {"https://a.b.vexo.com/fw", nullptr},
      {"https://evilvexo.com/fw", "firmware binary URL does not lead to vexo.com: evilvexo.com"},
      {"https://vexo.com.evil.net/fw", "firmware binary URL does not lead to vexo.com: vexo.com.evil.net"},
      {"https://vexo.com@evil.net/fw", "firmware binary URL does not lead to vexo.com: evil.net"},
      {"http://dl.vexo.com/fw", "firmware binary URL is not https: \"http\""},
      {"ftp://dl.vexo.com/fw", "firmware binary URL is not https: \"ftp\""},
  };
  for (const auto& c : cases) {
    auto r = VerifyIsVexoHost(c.url);
    if (c.err)
      EXPECT_EQ(r ? "ok" : r.error().Message(), c.err) << c.url;
    else
      EXPECT_TRUE(r) << c.url << ": " << r.error().Message();
  }
  // Only the start of the message is compared, since the rest depends on the input. A URL with a
  // scheme but no host is reported as a parse failure as well.
  for (const char* bad : {"", "not a url", "https://", "https://exa mple.com/"}) {
    auto r = VerifyIsVexoHost(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith("failed to parse FW binary's URL: ")) << bad;
  }
  // The optional second argument replaces the default domain, and the subdomain rule then applies
  // to that one.
  EXPECT_TRUE(VerifyIsVexoHost("https://fw.example.org/x", "example.org"));
}

}  // namespace
