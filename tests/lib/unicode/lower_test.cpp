#include <gtest/gtest.h>

#include <string>

#include "unicode/lower.hpp"

namespace {

struct Case {
  const char* name;
  std::string in, want;
};

TEST(LowerTest, SimpleMappingPerCodePoint) {
  const Case cases[] = {
      {"ascii", "Lobby-CAM 12", "lobby-cam 12"},
      {"latin-1", "\xc3\x84RGER \xc3\x96L", "\xc3\xa4rger \xc3\xb6l"},                // ÄRGER ÖL
      {"greek final sigma stays simple", "\xce\xa3\xce\xa3", "\xcf\x83\xcf\x83"},  // ΣΣ -> σσ
      {"dotted capital I maps to i alone", "\xc4\xb0", "i"},                        // İ (full mapping adds U+0307)
      {"Kelvin sign", "\xe2\x84\xaa", "k"},
      {"four-byte letter", "\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // DESERET CAPITAL LONG I
      {"no case", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"invalid byte kept", "A\xffZ", "a\xffz"},
      {"truncated sequence at the end kept", "X\xc3", "x\xc3"},
      {"overlong encoding kept", "\xc0\xafQ", "\xc0\xafq"},
      {"lone surrogate kept", "\xed\xa0\x80" "A", "\xed\xa0\x80" "a"},
      {"embedded NUL", std::string("A\0B", 3), std::string("a\0b", 3)},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nw::unicode::ToLower(c.in), c.want) << c.name;
}

TEST(LowerTest, ContainsFold) {
  EXPECT_TRUE(nw::unicode::ContainsFold("lobby-cam", "CAM"));
  EXPECT_TRUE(nw::unicode::ContainsFold("\xc3\x84rger", "\xc3\x84R"));
  EXPECT_TRUE(nw::unicode::ContainsFold("", ""));
  EXPECT_TRUE(nw::unicode::ContainsFold("x", ""));
  EXPECT_FALSE(nw::unicode::ContainsFold("", "x"));
  EXPECT_FALSE(nw::unicode::ContainsFold("lobby", "lobby cam"));
  EXPECT_TRUE(nw::unicode::ContainsFold("ab\xff" "cd", "\xff" "C"));
}

}  // namespace
