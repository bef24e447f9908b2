#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "util/format.hpp"

using namespace std::chrono_literals;

namespace {

struct Creds {
  std::string User;
  std::optional<std::string> Password;
};

enum class Color { Red = 1, Blue = 2 };
std::string_view EnumName(Color c) { return c == Color::Red ? "RED" : "BLUE"; }

}  // namespace

template <>
struct nw::fmtx::Printer<Creds> {
  static void Print(std::string& out, const Spec& spec, const Creds& c) {
    RecordWriter w(out, spec);
    w.Field("User", c.User).Masked("Password", c.Password.has_value());
  }
};

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  std::vector<Case> cases = {
      {nw::Sprintf("%s and %d", "a", 5), "a and 5"},
      {nw::Sprintf("%q", "he said \"hi\"\n"), "\"he said \\\"hi\\\"\\n\""},
      {nw::Sprintf("%q", std::string("\x01\xff")), "\"\\x01\\xff\""},
      {nw::Sprintf("%v", std::vector<std::string>{"a", "b", "c"}), "[a b c]"},
      {nw::Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
      {nw::Sprintf("%v", std::vector<int>{}), "[]"},
      {nw::Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {nw::Sprintf("%v", std::optional<int>{}), "<nil>"},
      {nw::Sprintf("%v", std::optional<int>{3}), "3"},
      {nw::Sprintf("%t %v", true, false), "true false"},
      {nw::Sprintf("%-5s|", "ab"), "ab   |"},
      {nw::Sprintf("%5s|", "ab"), "   ab|"},
      {nw::Sprintf("%05d", 42), "00042"},
      {nw::Sprintf("%05d", -42), "-0042"},
      {nw::Sprintf("%+d", 5), "+5"},
      {nw::Sprintf("%x %X", 255, 255), "ff FF"},
      {nw::Sprintf("%x", std::string("AB")), "4142"},
      {nw::Sprintf("%.2f", 3.14159), "3.14"},
      {nw::Sprintf("%v", 1e6), "1e+06"},
      {nw::Sprintf("%v", 123456.0), "123456"},
      {nw::Sprintf("%v", 0.5), "0.5"},
      {nw::Sprintf("%v", 1.0e-5), "1e-05"},
      {nw::Sprintf("%v", 2.5), "2.5"},
      {nw::Sprintf("%%"), "%"},
      {nw::Sprintf("%d"), "%!d(MISSING)"},
      {nw::Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {nw::Sprintf("%d", "x"), "%!d(string=x)"},
      {nw::Sprintf("%v %d", Color::Red, Color::Blue), "RED 2"},
      {nw::Sprintf("%v", 90s), "1m30s"},
      {nw::Sprintf("%.3s", "abcdef"), "abc"},
      {nw::Sprintf("%v", Creds{"root", "pw"}), "{root ***}"},
      {nw::Sprintf("%+v", Creds{"root", std::nullopt}), "{User:root Password:<nil>}"},
      {nw::Sprintf("%v", nw::Error("boom")), "boom"},
      {nw::Sprintf("%c", 'x'), "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprint, SpacesOnlyBetweenNonTexts) {
  EXPECT_EQ(nw::Sprint("a", 1), "a1");
  EXPECT_EQ(nw::Sprint(1, 2), "1 2");
  EXPECT_EQ(nw::Sprint("a", "b"), "ab");
  EXPECT_EQ(nw::Sprint(1, "a", 2), "1a2");
}

TEST(Errorf, WrapsCausesAndKeepsIdentity) {
  const nw::Error sentinel = nw::Error::Sentinel("not found");
  nw::Error inner = nw::Errorf("failed to get device: %w", sentinel);
  nw::Error outer = nw::Errorf("%w: get state: %w", inner, nw::Error("timeout"));
  EXPECT_EQ(outer.Message(), "failed to get device: not found: get state: timeout");
  EXPECT_TRUE(outer.Is(sentinel));
  EXPECT_FALSE(nw::Error("not found").Is(sentinel));  // same text, other identity
  EXPECT_EQ(nw::Errorf("x %w", 3).Message(), "x %!w(int=3)");
}
