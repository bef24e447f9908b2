// Type information from the storage role words, and its refusals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/record/test_records.hpp"
#include "storage/eventsource/typeinfo.hpp"

using nw::eventsource::GetTypeInfo;
using nw::record::F;

namespace {

// Declarations that break one rule each. A macro keeps each case to one
// line: the record type, its fields and its table.
#define NW_BAD_RECORD(Name, TypeName, Members, ...)           \
  struct Name {                                               \
    Members;                                                  \
    static constexpr std::string_view kTypeName = TypeName;   \
    static auto FieldTable() { return std::tuple{__VA_ARGS__}; } \
  }

// The members form one macro argument, so they are separated by semicolons; a comma there would
// end the argument and spill the rest into the field table. Two fields carry the key word here, so
// the refusal is about the duplicate and not about their types, which are both strings.
NW_BAD_RECORD(TwoKeys, "TwoKeys", std::string A; std::string B; uint64_t V = 0,
              F("A", &TwoKeys::A, "key"), F("B", &TwoKeys::B, "key"), F("V", &TwoKeys::V, "version"));
// The key has a single, well-placed role word; its int64_t type alone causes the refusal.
NW_BAD_RECORD(IntKey, "IntKey", int64_t A = 0; uint64_t V = 0, F("A", &IntKey::A, "key"), F("V", &IntKey::V, "version"));
NW_BAD_RECORD(SignedVersion, "SignedVersion", std::string A; int64_t V = 0, F("A", &SignedVersion::A, "key"),
              F("V", &SignedVersion::V, "version"));
NW_BAD_RECORD(TwoVersions, "TwoVersions", std::string A; uint64_t V = 0; uint64_t W = 0,
              F("A", &TwoVersions::A, "key"), F("V", &TwoVersions::V, "version"), F("W", &TwoVersions::W, "version"));
// Both words are known, but their order matters: autoincrement qualifies a key that must already
// have been named, so it has to come after key.
NW_BAD_RECORD(AutoFirst, "AutoFirst", std::string A; uint64_t V = 0, F("A", &AutoFirst::A, "autoincrement,key"),
              F("V", &AutoFirst::V, "version"));
// The doubled comma yields an empty word between key and deletable. It is not skipped but refused
// as unknown, which is why the expected message has two spaces before "on". The message prints
// kTypeName, here "Device", and not the name of the struct.
NW_BAD_RECORD(DoubleComma, "Device", std::string A; uint64_t V = 0, F("A", &DoubleComma::A, "key,,deletable"),
              F("V", &DoubleComma::V, "version"));
NW_BAD_RECORD(LowerCase, "LowerCase", std::string A; uint64_t V = 0; std::optional<std::string> N,
              F("A", &LowerCase::A, "key"), F("V", &LowerCase::V, "version"), F("N", &LowerCase::N, "gdpr"));
// Both the key and the version are missing, and the expected message speaks of the key, so this
// case also fixes which of the two is reported first.
NW_BAD_RECORD(NoKeyNoVersion, "NoKeyNoVersion", std::optional<std::string> A, F("A", &NoKeyNoVersion::A));
NW_BAD_RECORD(NoVersion, "NoVersion", std::string A, F("A", &NoVersion::A, "key"));
// Name has no role and is a bare std::string. The messages say "pointer" where these records use
// std::optional. A and V are bare as well, but their key and version roles allow it.
NW_BAD_RECORD(PlainField, "Device", std::string A; uint64_t V = 0; std::string Name,
              F("A", &PlainField::A, "key"), F("V", &PlainField::V, "version"), F("Name", &PlainField::Name));
NW_BAD_RECORD(MandatoryPlain, "MandatoryPlain", std::string A; uint64_t V = 0; std::string M,
              F("A", &MandatoryPlain::A, "key"), F("V", &MandatoryPlain::V, "version"),
              F("M", &MandatoryPlain::M, "mandatory"));
// A count column needs a list to count. The optional wrapper is in order here; what it holds is a
// string and not a vector.
NW_BAD_RECORD(CountText, "CountText", std::string A; uint64_t V = 0; std::optional<std::string> C,
              F("A", &CountText::A, "key"), F("V", &CountText::V, "version"), F("C", &CountText::C, "ifield_count"));
// The field name starts with a lower-case letter, which the check treats as unexported, although
// the C++ member is public.
NW_BAD_RECORD(Unexported, "Unexported", std::string A; uint64_t V = 0; std::optional<int> x,
              F("A", &Unexported::A, "key"), F("V", &Unexported::V, "version"), F("x", &Unexported::x));
// InnerBad goes by the type name "Warranty" and breaks the naming rule itself. It must be defined
// before FollowsBad, since std::optional needs a complete type for its member.
NW_BAD_RECORD(InnerBad, "Warranty", std::optional<std::string> date, F("date", &InnerBad::date));
NW_BAD_RECORD(FollowsBad, "Device", std::string A; uint64_t V = 0; std::optional<InnerBad> Warranty,
              F("A", &FollowsBad::A, "key"), F("V", &FollowsBad::V, "version"), F("Warranty", &FollowsBad::Warranty, "follow"));
// FollowText and FollowPlain approach the same refusal from two sides: an optional that holds no
// record, and a record that is not held in an optional.
NW_BAD_RECORD(FollowText, "Device", std::string A; uint64_t V = 0; std::optional<std::string> T,
              F("A", &FollowText::A, "key"), F("V", &FollowText::V, "version"), F("T", &FollowText::T, "follow"));
NW_BAD_RECORD(FollowPlain, "Device", std::string A; uint64_t V = 0; nwtest::Warranty W,
              F("A", &FollowPlain::A, "key"), F("V", &FollowPlain::V, "version"), F("W", &FollowPlain::W, "follow"));
// The field would be a valid index field without the Secret() mark. The combination is refused, so
// a secret value does not end up in an index column.
NW_BAD_RECORD(SecretIndex, "SecretIndex", std::string A; uint64_t V = 0; std::optional<std::string> P,
              F("A", &SecretIndex::A, "key"), F("V", &SecretIndex::V, "version"),
              F("P", &SecretIndex::P, "ifield").Secret());
// This record has neither key nor version, and its fields are not optional. It would be refused as
// a stored type and is meant to be reached through follow, from the list in FollowsPlainInner.
NW_BAD_RECORD(NestedPlainOk, "NestedPlainOk", std::string Name; int64_t Size = 0, F("Name", &NestedPlainOk::Name),
              F("Size", &NestedPlainOk::Size));
NW_BAD_RECORD(FollowsPlainInner, "Device", std::string A; uint64_t V = 0; std::optional<std::vector<NestedPlainOk>> L,
              F("A", &FollowsPlainInner::A, "key"), F("V", &FollowsPlainInner::V, "version"),
              F("L", &FollowsPlainInner::L, "follow"));
// The space after the comma is deliberate: "key, deletable" must still give the deletable role, in
// contrast to the empty word in DoubleComma.
NW_BAD_RECORD(Removable, "Removable", std::string A; uint64_t V = 0, F("A", &Removable::A, "key, deletable"),
              F("V", &Removable::V, "version"));

// Turns the result into one string, so that a declaration accepted by mistake shows up as
// "accepted" against the expected message, and the error is read only when there is one.
template <class T>
std::string Refusal() {
  auto r = GetTypeInfo<T>();
  return r ? std::string("accepted") : r.error().Message();
}

TEST(TypeInfo, Refusals) {
  EXPECT_EQ(Refusal<TwoKeys>(), "duplicate primary key declaration in TwoKeys");
  EXPECT_EQ(Refusal<IntKey>(), "key must be a string");
  EXPECT_EQ(Refusal<SignedVersion>(), "version must be an uint64");
  EXPECT_EQ(Refusal<TwoVersions>(), "duplicate version field declaration in TwoVersions");
  EXPECT_EQ(Refusal<AutoFirst>(), "autoincrement should follow the key attribute");
  EXPECT_EQ(Refusal<DoubleComma>(), "unknown struct tag  on Device");
  EXPECT_EQ(Refusal<LowerCase>(), "unknown struct tag gdpr on LowerCase");
  EXPECT_EQ(Refusal<NoKeyNoVersion>(), "the type NoKeyNoVersion has no primary key");
  EXPECT_EQ(Refusal<NoVersion>(), "the type NoVersion has no uint64 version field");
  EXPECT_EQ(Refusal<PlainField>(), "field Device.Name is not a pointer");
  EXPECT_EQ(Refusal<MandatoryPlain>(), "mandatory field M is not a pointer in MandatoryPlain");
  EXPECT_EQ(Refusal<CountText>(), "ifield_count field C is not a slice in CountText");
  EXPECT_EQ(Refusal<Unexported>(), "the type Unexported contains an unexported field x");
  // The inner error is kept whole behind a prefix that gives the path Device.Warranty, so the
  // faulty inner field can still be found from the outer type.
  EXPECT_EQ(Refusal<FollowsBad>(),
            "could not get typeinfo for Device.Warranty:the type Warranty contains an unexported field date");
  EXPECT_EQ(Refusal<FollowText>(), "follow on a non struct type Device ");
  EXPECT_EQ(Refusal<FollowPlain>(), "follow on a non struct type Device ");
  EXPECT_EQ(Refusal<SecretIndex>(), "secret field P of SecretIndex cannot be a key, version or index field");
  // A type that is no record at all must still compile in GetTypeInfo and be refused at run time.
  EXPECT_EQ(Refusal<std::string>(), "you can only add struct types to the database");
  // Fields without roles inside a followed record may have any type.
  EXPECT_EQ(Refusal<FollowsPlainInner>(), "accepted");
}

TEST(TypeInfo, FlagsOfAStoredType) {
  auto info = nw::Must(GetTypeInfo<nwtest::Device>());
  EXPECT_EQ(info.primaryKeyName, "DeviceID");
  EXPECT_EQ(info.versionFieldName, "Version");
  EXPECT_FALSE(info.deletable);
  EXPECT_FALSE(info.autoIncrementKey);
  EXPECT_TRUE(info.fields.at("IP").mandatory);
  EXPECT_TRUE(info.fields.at("IP").ifield);
  EXPECT_TRUE(info.fields.at("Password").GDPR);
  EXPECT_TRUE(info.fields.at("Password").secret);
  EXPECT_TRUE(info.fields.at("LastSnapshotTime").local);
  EXPECT_TRUE(info.fields.at("InstalledApplications").ifieldCount);
  EXPECT_TRUE(info.fields.count("Warranty"));
  // Fields of a followed record are entered under "outer/inner", next to the entry of the outer
  // field itself, which the count check above covers.
  EXPECT_TRUE(info.fields.at("Warranty/WarrantyDate").ifield);
  EXPECT_TRUE(info.fields.at("Warranty/Registered").ifield);
  EXPECT_TRUE(info.fields.count("SDCards"));
  EXPECT_TRUE(info.fields.at("SDCards/FreeSize").local);
  EXPECT_FALSE(info.fields.count("FirmwareInfo/Version"));  // not followed
  // The total of 25 guards against surplus entries, which the lookups by name above would not
  // notice.
  EXPECT_EQ(info.fields.size(), 20u + 2 + 3);

  // Index columns come from the ifield and ifieldCount flags. The slash of a nested name becomes
  // an underscore, so Warranty/Registered gives Warranty_Registered, and a counted list gets the
  // suffix _count with type INTEGER.
  auto cols = nw::Must(nw::eventsource::IndexColumns("Device", info));
  std::vector<std::string> names;
  for (const auto& c : cols) names.push_back(c.column + " " + c.sqlType);
  // Comparing vectors checks the order too: the columns are expected sorted by name.
  EXPECT_EQ(names, (std::vector<std::string>{"IP TEXT", "InstalledApplications_count INTEGER", "IsPartOfSite INTEGER",
                                             "Name TEXT", "NetworkStatus INTEGER", "SalesUnitID INTEGER",
                                             "Warranty_Registered INTEGER", "Warranty_WarrantyDate TEXT"}));

  auto log = nw::Must(GetTypeInfo<nwtest::LogEntry>());
  EXPECT_TRUE(log.autoIncrementKey);
  EXPECT_EQ(nw::Must(nw::eventsource::IndexColumns("LogEntry", log)).at(0).sqlType, "INTEGER");
  auto policy = nw::Must(GetTypeInfo<nwtest::Policy>());
  EXPECT_TRUE(policy.deletable);
  EXPECT_TRUE(policy.fields.at("Settings/RootPassword").GDPR);
  EXPECT_TRUE(policy.fields.at("Settings/DeviceAccounts").GDPR);
  EXPECT_TRUE(policy.fields.at("DeviceConnections/DetailedStatus").GDPR);
  EXPECT_TRUE(nw::Must(GetTypeInfo<Removable>()).deletable);
}

// Unlike the declarations at the top, this one passes GetTypeInfo, because the role words and the
// optional wrapper are in order. The failure comes later, when a column type is needed for a list
// of integers.
NW_BAD_RECORD(NoColumnType, "NoColumnType", std::string A; uint64_t V = 0; std::optional<std::vector<int>> L,
              F("A", &NoColumnType::A, "key"), F("V", &NoColumnType::V, "version"), F("L", &NoColumnType::L, "ifield"));

TEST(TypeInfo, IndexFieldWithoutColumnType) {
  auto info = nw::Must(GetTypeInfo<NoColumnType>());
  auto cols = nw::eventsource::IndexColumns("NoColumnType", info);
  // Stops the test if columns were built after all, since the next line reads the error. In that
  // message the optional is written as * and the vector as [].
  ASSERT_FALSE(cols);
  EXPECT_EQ(cols.error().Message(), "could not build SQL definition for NoColumnType:could not find SQL type for *[]int");
}

}  // namespace
