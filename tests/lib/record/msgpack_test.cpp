// The canonical MessagePack forms, checked byte by byte and against Debian's
// python3-msgpack as an independent reader.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "lib/record/test_records.hpp"
#include "record/msgpack.hpp"
#include "storage/database/testutil.hpp"

using nw::record::Codec;
using nw::record::Describe;

namespace {

using nwtest::Hex;

// Encodes through the type's description, as a nested value would be, not as a row. The codec has
// no sealer, so a type with a secret field that is set cannot be passed here.
template <class T>
std::string EncodeHex(const T& v) {
  Codec c;
  return Hex(nw::Must(c.Encode(Describe<T>(), &v)));
}

// Decodes into a fresh T, so a field left out of the bytes shows up afterwards with its default
// value.
template <class T>
T RoundTrip(const T& v) {
  Codec c;
  auto bytes = nw::Must(c.Encode(Describe<T>(), &v));
  T out{};
  nw::Must(c.Decode(Describe<T>(), &out, bytes));
  return out;
}

TEST(MsgPack, SmallestNumberForms) {
  // The cases sit on both sides of each width limit. One byte holds -32 to 127, so -33 needs d0
  // df. A signed 128 does not fit int8 and goes straight to int16, d1 0080.
  struct Signed {
    int64_t v;
    const char* hex;
  } signedCases[] = {
      {0, "00"},           {127, "7f"},           {128, "d10080"},     {-1, "ff"},
      {-32, "e0"},         {-33, "d0df"},         {-128, "d080"},      {-129, "d1ff7f"},
      {32767, "d17fff"},   {32768, "d200008000"}, {-2147483648LL, "d280000000"},
      {2147483648LL, "d30000000080000000"},       {INT64_MIN, "d38000000000000000"},
  };
  for (const auto& c : signedCases) {
    EXPECT_EQ(EncodeHex(c.v), c.hex) << c.v;
    EXPECT_EQ(RoundTrip(c.v), c.v);
  }
  // Unsigned fields use their own family of forms: 128 is cc80 here but d10080 when signed. The
  // declared type therefore decides the bytes, and changing a field's signedness changes what is
  // stored.
  struct Unsigned {
    uint64_t v;
    const char* hex;
  } unsignedCases[] = {
      {0, "00"}, {127, "7f"}, {128, "cc80"}, {255, "ccff"}, {256, "cd0100"}, {65536, "ce00010000"},
      {UINT64_MAX, "cfffffffffffffffff"},
  };
  for (const auto& c : unsignedCases) {
    EXPECT_EQ(EncodeHex(c.v), c.hex) << c.v;
    EXPECT_EQ(RoundTrip(c.v), c.v);
  }
  // Integers shrink to the value, so an int8_t of -5 is the single byte fb. Floating-point values
  // keep their declared width: 1.5 as a double takes eight bytes although a float could hold it.
  EXPECT_EQ(EncodeHex(int8_t{-5}), "fb");
  EXPECT_EQ(EncodeHex(1.5f), "ca3fc00000");
  EXPECT_EQ(EncodeHex(1.5), "cb3ff8000000000000");
  EXPECT_EQ(EncodeHex(true), "c3");
  EXPECT_EQ(EncodeHex(std::string("ab")), "a26162");
  // A short string carries its length in the first byte, up to 31. At 40 characters the form
  // becomes d9 followed by the length, 0x28.
  EXPECT_EQ(EncodeHex(std::string(40, 'x')).substr(0, 4), "d928");
  EXPECT_EQ(EncodeHex(std::vector<uint8_t>{1, 2}), "c4020102");
  EXPECT_EQ(EncodeHex(std::optional<int>{}), "c0");
}

TEST(MsgPack, TimestampForms) {
  // In the 64-bit form the nanoseconds sit above 34 bits of seconds, so they appear shifted left
  // by two: 500000000 * 4 is 0x77359400, followed by the seconds 6553f100. The 96-bit form has
  // four bytes of nanoseconds, then eight of signed seconds.
  struct Case {
    int64_t unixNano;
    const char* hex;
  } cases[] = {
      {1'700'000'000'000'000'000, "d6ff6553f100"},                        // 32-bit: whole seconds
      {1'700'000'000'500'000'000, "d7ff773594006553f100"},                // 64-bit: with nanoseconds
      {-1'000'000'000, "c70cff00000000ffffffffffffffff"},                 // 96-bit: before 1970
      {-2'208'988'800'000'000'000, "c70cff00000000ffffffff7c558180"},     // 96-bit: 1900
  };
  for (const auto& c : cases) {
    auto t = nw::FromUnixNano(c.unixNano);
    std::string hex = EncodeHex(t);
    EXPECT_EQ(hex, c.hex);
    EXPECT_EQ(RoundTrip(t), t);
  }
  // A default TimePoint counts as no time and is written as nil, the same byte as an empty
  // optional.
  EXPECT_EQ(EncodeHex(nw::TimePoint{}), "c0");
}

TEST(MsgPack, NestedRecordsUseNestedKeysInEncodedOrder) {
  nwtest::App app{7, "Motion", std::nullopt, true, "scratch"};
  // "id" (2 bytes) < "name" (4) < "Running" (7): shorter keys first; the
  // empty omit-empty Version and the skipped Note are left out.
  EXPECT_EQ(EncodeHex(app), "83" "a26964" "07" "a46e616d65" "a64d6f74696f6e" "a752756e6e696e67" "c3");
  auto back = RoundTrip(app);
  EXPECT_EQ(back.ID, 7);
  EXPECT_EQ(back.Note, "");
  EXPECT_FALSE(back.Version);
  nwtest::SDCard card{"sd0", 5, 0};
  // TotalSize is 0 and is left out as empty, so the map header counts two pairs. Name precedes
  // FreeSize because the key's length is in its first byte: a4 sorts before a8.
  EXPECT_EQ(EncodeHex(card), "82" "a44e616d65" "a3736430" "a84672656553697a65" "05");
}

TEST(MsgPack, RowsHoldEveryTopLevelFieldByName) {
  nwtest::Warranty w{"2025-01-01", std::nullopt};
  Codec c;
  // The same Warranty nested in a Device is keyed "registered" and "warrantyDate", so a row and a
  // nested value of one type are not interchangeable.
  auto row = nw::Must(c.EncodeRow(w));
  // A stored row keys by declared name and keeps absent fields as nil.
  EXPECT_EQ(Hex(row), "82" "aa52656769737465726564" "c0" "ac57617272616e747944617465" "aa323032352d30312d3031");
}

TEST(MsgPack, DecodingIgnoresUnknownKeysAndKeepsNilAbsent) {
  Codec c;
  // Extra holds an array, which the reader must consume whole to stay in step. Its key is shorter
  // than DeviceID and HTTPPort, so both follow it in the bytes and would be misread otherwise.
  nlohmann::json raw = {{"DeviceID", "X"}, {"IP", nullptr}, {"Name", "n"}, {"Extra", {1, 2}}, {"HTTPPort", 80}};
  auto bytes = nw::Must(c.EncodeUntyped(raw));
  auto d = nw::Must(c.DecodeRow<nwtest::Device>(bytes));
  EXPECT_EQ(d.DeviceID, "X");
  EXPECT_FALSE(d.IP);
  EXPECT_EQ(d.Name, "n");
  EXPECT_EQ(d.HTTPPort, 80);

  nlohmann::json wrong = {{"HTTPPort", "eighty"}};
  auto bad = c.DecodeRow<nwtest::Device>(nw::Must(c.EncodeUntyped(wrong)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Device.HTTPPort: msgpack: cannot decode str into int");
  // Truncated input: 82 promises two pairs and a1 a one-character key, but the data ends there.
  EXPECT_FALSE(c.DecodeRow<nwtest::Device>(std::string("\x82\xa1", 2)));
  // 2^40 is a valid number on the wire but too large for an int. Cutting it to 32 bits would
  // silently give 0, so it is refused.
  nlohmann::json big = {{"HTTPPort", 1LL << 40}};
  EXPECT_EQ(c.DecodeRow<nwtest::Device>(nw::Must(c.EncodeUntyped(big))).error().Message(),
            "Device.HTTPPort: msgpack: number overflows int");
}

TEST(MsgPack, SecretsAreSealedAndOpened) {
  nwtest::FakeSealer sealer;
  // The codec works with this very sealer, not a copy: setting broken further down changes how it
  // decodes. The sealer has to outlive it.
  Codec c({&sealer});
  nwtest::Device d;
  d.DeviceID = "X";
  d.Password = "hunter2";
  d.FirmwareInfo = nwtest::Firmware{"1.0", std::nullopt, "key"};
  auto row = nw::Must(c.EncodeRow(d));
  EXPECT_EQ(row.find("hunter2"), std::string::npos);
  // ext 83, holding what the sealer made of the plain form "\xa7hunter2".
  EXPECT_NE(row.find("\xc7\x13\x53S:Password:"), std::string::npos) << Hex(row);
  auto back = nw::Must(c.DecodeRow<nwtest::Device>(row));
  EXPECT_EQ(back.Password, "hunter2");
  EXPECT_EQ(back.FirmwareInfo->APIKeyToBin, "key");

  // A value written before it was secret reads as it is, and is sealed at
  // the next write.
  Codec plainCodec;
  // EncodeUntyped is given no field descriptions, so it has no way to know that Password is
  // secret. That makes it fit to build such an old row.
  auto legacy = nw::Must(c.EncodeUntyped({{"DeviceID", "X"}, {"Password", "old-plain"}}));
  auto fromLegacy = nw::Must(c.DecodeRow<nwtest::Device>(legacy));
  EXPECT_EQ(fromLegacy.Password, "old-plain");
  EXPECT_EQ(nw::Must(c.EncodeRow(fromLegacy)).find("old-plain"), std::string::npos);

  // Without a key nothing is written in the clear, and a sealed value that
  // cannot be opened reads as absent.
  auto refused = plainCodec.EncodeRow(d);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no key to seal the secret field Password");
  sealer.broken = true;
  // A failed opening is no decoding error: the row still loads, and Version inside the same nested
  // record survives. The sealer's list names both fields, so the loss can be noticed.
  auto lost = nw::Must(c.DecodeRow<nwtest::Device>(row));
  EXPECT_FALSE(lost.Password);
  EXPECT_FALSE(lost.FirmwareInfo->APIKeyToBin);
  EXPECT_EQ(lost.FirmwareInfo->Version, "1.0");
  EXPECT_EQ(sealer.failed, (std::vector<std::string>{"Password", "APIKeyToBin"}));
  auto unkeyed = nw::Must(plainCodec.DecodeRow<nwtest::Device>(row));
  EXPECT_FALSE(unkeyed.Password);
  // Absent secrets need no key.
  d.Password.reset();
  // FirmwareInfo has to go as well, since its nested APIKeyToBin is also secret and would be
  // refused in the same way.
  d.FirmwareInfo.reset();
  EXPECT_TRUE(plainCodec.EncodeRow(d));
}

TEST(MsgPack, UntypedValues) {
  Codec c;
  nlohmann::json v = {{"b", 1}, {"a", {{"z", nullptr}, {"y", -3}}}, {"list", {true, 1.5, "s"}}};
  auto bytes = nw::Must(c.EncodeUntyped(v));
  // Keys sorted by encoded bytes: "a", "b", "list".
  EXPECT_EQ(Hex(bytes).substr(0, 6), "83a161");
  EXPECT_EQ(nw::Must(c.DecodeUntyped(bytes)), v);
}

// The python side of the cross-check: reads our bytes with python3-msgpack
// and prints the key order of every map, the extension types, and whether
// packing the decoded value again gives the same bytes.
const char* kPythonCheck = R"PY(
import msgpack, sys
data = bytes.fromhex(sys.argv[1])
exts = []
def ext_hook(code, payload):
    exts.append(code)
    return msgpack.ExtType(code, payload)
stamps = []
def order(v, path, out):
    if isinstance(v, msgpack.Timestamp):
        stamps.append(path + "=" + str(v.to_unix_nano()))
    if isinstance(v, list) and all(isinstance(x, tuple) and len(x) == 2 for x in v) and v:
        out.append(path + ":" + ",".join(k for k, _ in v))
        for k, x in v:
            order(x, path + "/" + k, out)
    elif isinstance(v, list):
        for i, x in enumerate(v):
            order(x, path + "/" + str(i), out)
pairs = msgpack.unpackb(data, raw=False, object_pairs_hook=lambda p: [tuple(x) for x in p], ext_hook=ext_hook)
out = []
order(pairs, "", out)
print("\n".join(out))
print("ext:" + ",".join(str(e) for e in exts))
print("timestamps:" + ",".join(stamps))
plain = msgpack.unpackb(data, raw=False, ext_hook=lambda c, p: msgpack.ExtType(c, p))
print("repack:" + str(msgpack.packb(plain, use_bin_type=True) == data))
)PY";

TEST(MsgPack, PythonReadsTheRowsAsWritten) {
  nwtest::FakeSealer sealer;
  Codec c({&sealer});
  nwtest::Device d;
  d.DeviceID = "ACCC8E000001";
  d.Version = 12;
  d.IP = "10.0.0.5";
  // Signed numbers in this row stay at 127 or below. A port such as 8080 would be stored as int16,
  // while Python packs it again as uint16, and the repack comparison at the end would print False.
  d.HTTPPort = 80;
  d.NetworkStatus = nwtest::NetStatus::Unreachable;
  d.Password = "pw";
  d.Snapshot = std::vector<uint8_t>{0xff, 0xd8};
  d.LastSnapshotTime = nw::FromUnixNano(1'700'000'000'250'000'000);
  d.Temperature = -4.5;
  d.Warranty = nwtest::Warranty{"2025-01-01", true};
  d.InstalledApplications = std::vector<nwtest::App>{{7, "Motion", "1.2", true, ""}, {-3, "Guard", std::nullopt, false, ""}};
  d.SDCards = std::vector<nwtest::SDCard>{{"sd0", 5, 64}};
  d.Labels = std::map<std::string, std::string>{{"floor", "2"}, {"a", "b"}};
  d.FirmwareInfo = nwtest::Firmware{"11.8.61", nw::FromUnixNano(1'600'000'000'000'000'000), std::nullopt};
  auto row = nw::Must(c.EncodeRow(d));
  // The row travels as a hex argument, which avoids raw bytes in the shell. Standard error is
  // merged in so that a Python failure shows in the text printed with a failed expectation.
  std::string out = nwtest::Run("/usr/bin/python3 -c " + nwtest::ShellQuote(kPythonCheck) + " " + Hex(row) + " 2>&1");
  // Shorter keys come first and equal lengths sort by letter, as from DeviceID to Warranty, all of
  // eight. Absent fields such as Username are listed too, because a row keeps them as nil.
  EXPECT_THAT(out, testing::HasSubstr(
                       ":IP,Name,Labels,SDCards,Version,DeviceID,HTTPPort,Password,Snapshot,Username,Warranty,"
                       "SalesUnitID,Temperature,FirmwareInfo,IsPartOfSite,NetworkStatus,PresentationURL,"
                       "LastSnapshotTime,ManagedApplications,InstalledApplications\n"))
      << out;
  EXPECT_THAT(out, testing::HasSubstr("/Warranty:registered,warrantyDate\n"));
  EXPECT_THAT(out, testing::HasSubstr("/InstalledApplications/0:id,name,Running,version\n"));
  // The second application has no version, so its map ends after Running.
  EXPECT_THAT(out, testing::HasSubstr("/InstalledApplications/1:id,name,Running\n"));
  EXPECT_THAT(out, testing::HasSubstr("/Labels:a,floor\n"));
  // APIKeyToBin is absent here yet keeps its key, as this record does not omit empty fields.
  EXPECT_THAT(out, testing::HasSubstr("/FirmwareInfo:Version,APIKeyToBin,LastUpgradeAt\n"));
  // Timestamps as extension -1, read by python as its timestamps; the
  // password sealed (83).
  EXPECT_THAT(out, testing::HasSubstr("ext:83\n")) << out;
  EXPECT_THAT(out, testing::HasSubstr(
                       "timestamps:/FirmwareInfo/LastUpgradeAt=1600000000000000000,/LastSnapshotTime=1700000000250000000\n"))
      << out;
  EXPECT_THAT(out, testing::HasSubstr("repack:True")) << out;
}

TEST(MsgPack, PythonReadsSignedWidthsAsNumbers) {
  // Signed values above 127 take the int16..int64 forms, which a generic
  // packer would write as unsigned: the reader must still get the numbers.
  struct Case {
    // 128 and 8080 are written as int16, 70000 as int32 and 5000000000, beyond 2^31-1, as int64.
    int64_t v;
  } cases[] = {{128}, {8080}, {70000}, {5'000'000'000}};
  for (const auto& c : cases) {
    std::string hex = EncodeHex(c.v);
    std::string py = nwtest::Run("/usr/bin/python3 -c 'import msgpack,sys; print(msgpack.unpackb(bytes.fromhex(sys.argv[1])))' " + hex);
    EXPECT_EQ(py, std::to_string(c.v) + "\n") << hex;
  }
}

}  // namespace
