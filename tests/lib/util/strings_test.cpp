#include <gtest/gtest.h>

#include "support/secret_forms.hpp"
#include "support/support.hpp"
#include "util/redact.hpp"
#include "util/strings.hpp"

TEST(RedactURL, HidesPasswords) {
  EXPECT_EQ(nw::RedactURL("http://user:secret@proxy:3128"), "http://user:xxxxx@proxy:3128");
  EXPECT_EQ(nw::RedactURL("http://proxy:3128"), "http://proxy:3128");
  EXPECT_EQ(nw::RedactURL("http://10.0.0.1/vexo-cgi/pwdgrp.cgi?action=add&user=a&pwd=p%20w&grp=x"),
            "http://10.0.0.1/vexo-cgi/pwdgrp.cgi?action=add&user=a&pwd=xxxxx&grp=x");
  EXPECT_EQ(nw::RedactURL("https://u:p@h/x?root.Users.Password=a&newPwd=b&p%77d=c&user=d&bypass=e#pwd=f"),
            "https://u:xxxxx@h/x?root.Users.Password=xxxxx&newPwd=xxxxx&p%77d=xxxxx&user=d&bypass=e#pwd=f");
  EXPECT_EQ(nw::RedactQuery("action=add&user=a&pwd=s3cret&token=t"), "action=add&user=a&pwd=xxxxx&token=xxxxx");
  EXPECT_EQ(nw::RedactURL("no url"), "no url");
}

TEST(Strings, RedactBodyMasksFormAndJSONSecrets) {
  EXPECT_EQ(nw::RedactBody("action=add&user=a&pwd=s3cret"), "action=add&user=a&pwd=xxxxx");
  EXPECT_EQ(nw::RedactBody(R"({"user":"a","password": "p\"q","params":{"Token" :"t","n":1}})"),
            R"({"user":"a","password": "xxxxx","params":{"Token" :"xxxxx","n":1}})");
  EXPECT_EQ(nw::RedactBody(R"({"pwd":"cut off)"), R"({"pwd":"xxxxx)");
  EXPECT_EQ(nw::RedactBody(R"({"pwd":5,"a":"b"})"), R"({"pwd":5,"a":"b"})");
  EXPECT_EQ(nw::RedactBody("plain text"), "plain text");
  EXPECT_TRUE(nw::IsSecretKey("root.Users.Password"));
  EXPECT_FALSE(nw::IsSecretKey("user"));
}

TEST(RedactURL, MasksTheUserInformationOfEveryAcceptedForm) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://user:pw@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"https://user:pw@proxy:3128/", "https://user:xxxxx@proxy:3128/"},
      {"socks5://user:pw@proxy:1080", "socks5://user:xxxxx@proxy:1080"},
      {"//user:pw@proxy:3128", "//user:xxxxx@proxy:3128"},
      {"user:pw@proxy:3128", "user:xxxxx@proxy:3128"},        // bare, as the configuration accepts it
      {"user:pw@proxy", "user:xxxxx@proxy"},
      {"user:p@ss@proxy:3128", "user:xxxxx@proxy:3128"},      // the last "@" ends it
      {"http://user:p/w@proxy:3128", "http://user:xxxxx@proxy:3128"},  // not a valid URL: masked anyway
      {"http://user:p#w@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"http://user:p?w@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"http://user:p//w@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"user:p#w@proxy", "user:xxxxx@proxy"},
      {"http://user:p%40w@proxy:3128", "http://user:xxxxx@proxy:3128"},
      // An "@" in a query after a port cannot be told from a password: too
      // much is masked rather than too little.
      {"http://host:8080/x?u=a@b", "http://host:xxxxx@b"},
      {"http://user:@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},   // no password
      {"http://[::1]:3128", "http://[::1]:3128"},
      {"proxy:3128", "proxy:3128"},
      {"http://10.0.0.1/x.cgi?user=a@b.c&pwd=s", "http://10.0.0.1/x.cgi?user=a@b.c&pwd=xxxxx"},
      // Inside messages that quote the setting.
      {"parse \"//user:pw@proxy:abc\": invalid port", "parse \"//user:xxxxx@proxy:abc\": invalid port"},
      {"could not set proxy user:pw@proxy:3128 from file", "could not set proxy user:xxxxx@proxy:3128 from file"},
  };
  for (const auto& c : cases) EXPECT_EQ(nw::RedactURL(c.in), c.want) << c.in;
}

TEST(RedactURL, ShowsNoPieceOfAnyAcceptedProxyPassword) {
  for (const auto& f : nwtest::ProxySecretForms()) {
    for (const std::string& shown : {nw::RedactURL(f.text), nw::RedactUserInfo(f.text),
                                     nw::RedactURL("parse \"" + f.text + "\": invalid port"),
                                     nw::RedactURL("set proxy " + f.text + " from file")})
      EXPECT_EQ(nwtest::ShownPiece(shown, f.password), "") << shown;
  }
  // A whole URL may even hold a space in its password.
  EXPECT_EQ(nw::RedactUserInfo("http://user:pa ss@proxy:3128"), "http://user:xxxxx@proxy:3128");
  EXPECT_EQ(nw::RedactUserInfo("http://proxy:3128"), "http://proxy:3128");
  EXPECT_EQ(nw::RedactUserInfo("http://user@proxy:3128"), "http://user@proxy:3128");
}

TEST(RedactArgs, MasksSecretOptionsAndProxyPasswords) {
  struct Case {
    std::vector<std::string> argv;
    const char* want;
  } cases[] = {
      {{"nodeward", "-otp", "eyJ.tok.en", "-name", "x"}, "nodeward -otp xxxxx -name x"},
      {{"nodeward", "--otp=eyJ.tok.en"}, "nodeward --otp=xxxxx"},
      {{"nodeward", "-otp"}, "nodeward -otp"},
      {{"nodeward", "-password", "pw", "-pin=1234"}, "nodeward -password xxxxx -pin=xxxxx"},
      {{"nodeward", "-cloudproxy", "http://user:P#w@proxy:3128"}, "nodeward -cloudproxy http://user:xxxxx@proxy:3128"},
      {{"nodeward", "-proxy=user:Pw@proxy"}, "nodeward -proxy=user:xxxxx@proxy"},
      {{"nodeward", "-set_proxy", "http://user:pa ss@proxy"}, "nodeward -set_proxy http://user:xxxxx@proxy"},
      {{"nodeward", "-datadir", "/x"}, "nodeward -datadir /x"},
  };
  for (const auto& c : cases) EXPECT_EQ(nw::RedactArgs(c.argv, {"otp", "pin"}), c.want) << c.want;
  EXPECT_EQ(nw::RedactArgs({"nodeward", "-pin", "1234"}, {"otp", "pin"}), "nodeward -pin xxxxx");
}

TEST(JSONText, EscapesLikeTheWire) {
  nlohmann::ordered_json j = {{"b", "<a&b>"}, {"a", 1}};
  EXPECT_EQ(nw::JSONText(j), R"({"b":"\u003ca\u0026b\u003e","a":1})");
  EXPECT_EQ(nw::JSONText(nlohmann::ordered_json{{"k", "\xE2\x80\xA8"}}), R"({"k":"\u2028"})");
}

TEST(Strings, TrimSplitJoin) {
  EXPECT_EQ(nw::TrimSpace("  x y \r\n"), "x y");
  EXPECT_EQ(nw::Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(nw::Join({"a", "b"}, ", "), "a, b");
  EXPECT_TRUE(nw::EqualFold("Ports", "ports"));
}

TEST(Strings, ParseDecimal) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(nw::ParseDecimal(c.in), c.want) << c.in;
}

TEST(Strings, Base64) {
  // RFC 4648's test vectors, both ways.
  struct Case {
    std::string_view plain, encoded;
  } cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(nw::Base64Encode(c.plain), c.encoded);
    auto d = nw::Base64Decode(c.encoded);
    ASSERT_TRUE(d) << c.encoded;
    EXPECT_EQ(*d, c.plain);
  }
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  EXPECT_EQ(*nw::Base64Decode(nw::Base64Encode(all)), all);
  for (std::string_view bad : {"Zg=", "Zg=a", "Z===", "Zm9v!A==", "Zg==Zg==", "=Zg="}) EXPECT_FALSE(nw::Base64Decode(bad)) << bad;
  EXPECT_EQ(nw::Base64Decode("abc").error().Message(), "illegal base64 data: length 3 is not a multiple of 4");
}

TEST(Strings, UTF8PrefixNeverSplitsASequence) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"ab\xC3\xA9", 3, "ab"},                   // 2-byte sequence cut after its lead byte
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
      {"a\xE2\x82\xAC", 3, "a"},                // 3-byte sequence cut in its middle
      {"a\xE2\x82\xAC" "b", 4, "a\xE2\x82\xAC"},  // the cut falls on the next lead byte
      {"\xF0\x9F\x98\x80x", 3, ""},            // 4-byte sequence cut after three bytes
      {"\x80\x80\x80\x80\x80", 3, "\x80\x80\x80"},  // no UTF-8: bytes
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nw::UTF8Prefix(c.in, c.max), c.want) << nwtest::Hex(c.in) << " " << c.max;
}

TEST(Strings, Base64URL) {
  // RFC 4648 section 5 alphabet without padding; bytes 0xfb 0xff use both
  // characters that differ from the standard alphabet.
  struct Case {
    std::string_view plain, encoded;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xfb\xef\xbe", "----"}};
  for (const auto& c : cases) {
    EXPECT_EQ(nw::Base64URLEncode(c.plain), c.encoded);
    auto d = nw::Base64URLDecode(c.encoded);
    ASSERT_TRUE(d) << c.encoded;
    EXPECT_EQ(*d, c.plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(*nw::Base64URLDecode(nw::Base64URLEncode(all)), all);
  // Padding, the standard alphabet's own characters, a length of 1 mod 4 and
  // unused bits that are set are refused: one value, one text.
  for (std::string_view bad : {"Zg==", "Zm8=", "+_8", "-/8", "Z", "Zh", "Zm9", "Zm!v"})
    EXPECT_FALSE(nw::Base64URLDecode(bad)) << bad;
}
