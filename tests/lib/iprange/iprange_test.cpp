// Address-range texts: the forms, their counts and walks, the error texts,
// and Python's ipaddress as an independent oracle for order and counts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "iprange/iprange.hpp"

using nw::iprange::ParseRanges;

namespace {

std::vector<std::string> Walk(nw::iprange::Iterator& it, size_t limit = 100000) {
  std::vector<std::string> out;
  for (; !it.Done() && out.size() < limit; it.Next()) out.push_back(it.Value().String());
  return out;
}

std::string ErrorOf(const std::string& text) {
  auto r = ParseRanges({text});
  return r ? std::string("<parsed>") : r.error().Message();
}

TEST(IPRange, FormsCountsAndWalks) {
  struct Case {
    std::string text;
    uint64_t count;
    std::string first, last;
    int64_t port;
  } cases[] = {
      {"192.168.1.*", 256, "192.168.1.0", "192.168.1.255", 0},
      {"192.168.1.77/30", 4, "192.168.1.76", "192.168.1.79", 0},
      {"10.0.0.5", 1, "10.0.0.5", "10.0.0.5", 0},
      {"10.0.0.5:8080", 1, "10.0.0.5", "10.0.0.5", 8080},
      {"  10.0.0.5:+81 ", 1, "10.0.0.5", "10.0.0.5", 81},
      {"192.168.1.250-255", 6, "192.168.1.250", "192.168.1.255", 0},
      {"192.168.1.10-20:443", 11, "192.168.1.10", "192.168.1.20", 443},
      {"10.*.5.*", 16777216, "10.0.0.0", "", 0},
      {"192.168.*.7", 65536, "192.168.0.0", "192.168.255.255", 0},
      {"255.255.255.255/32", 1, "255.255.255.255", "255.255.255.255", 0},
      {"255.255.255.254/31", 2, "255.255.255.254", "255.255.255.255", 0},
      {"255.255.255.250-255", 6, "255.255.255.250", "255.255.255.255", 0},
      {"1.2.3.4/0032", 1, "1.2.3.4", "1.2.3.4", 0},
      {"192.168.1.0/24:-1", 256, "192.168.1.0", "192.168.1.255", -1},
  };
  for (const auto& c : cases) {
    auto r = ParseRanges({c.text});
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    ASSERT_EQ(r->Iterators.size(), 1u);
    EXPECT_EQ(r->Count, c.count) << c.text;
    auto& it = *r->Iterators[0];
    EXPECT_EQ(it.Port(), c.port) << c.text;
    if (c.count > 100000) {
      EXPECT_EQ(it.Value().String(), c.first) << c.text;
      continue;
    }
    auto all = Walk(it);
    ASSERT_EQ(all.size(), c.count) << c.text;
    EXPECT_EQ(all.front(), c.first) << c.text;
    EXPECT_EQ(all.back(), c.last) << c.text;
    EXPECT_TRUE(it.Done());
  }
  // The whole address space: counted, and walked from 0.0.0.0.
  auto all = ParseRanges({"*"});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Count, 4294967296u);
  EXPECT_EQ(Walk(*all->Iterators[0], 3), (std::vector<std::string>{"0.0.0.0", "0.0.0.1", "0.0.0.2"}));
}

TEST(IPRange, ErrorsNameTheTextAndTheReason) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"192.168.1.10-10",
       "unable to parse subrange 192.168.1.10-10: invalid sub range \"192.168.1.10-10\", invalid range "
       "192.168.1.10-10, second ip must be larger than the first"},
      {"192.168.1.10-256",
       "unable to parse subrange 192.168.1.10-256: invalid sub range \"192.168.1.10-256\", invalid range "
       "192.168.1.10-256, ending ip should be 0 < {ip} < 255"},
      {"192.168.1.10--1",
       "unable to parse subrange 192.168.1.10--1: invalid sub range \"192.168.1.10--1\", invalid range "
       "192.168.1.10--1, range was not properly formatted"},
      {"192.168.1.10-x",
       "unable to parse subrange 192.168.1.10-x: invalid sub range \"192.168.1.10-x\", invalid range "
       "192.168.1.10-x, could not parse ending ip"},
      {"192.168.1.10-192.168.1.20",
       "unable to parse subrange 192.168.1.10-192.168.1.20: invalid sub range \"192.168.1.10-192.168.1.20\", invalid "
       "range 192.168.1.10-192.168.1.20, could not parse ending ip"},
      {"abc-5", "unable to parse subrange abc-5: invalid sub range \"abc-5\", invalid range abc-5, could not parse "
                "starting ip"},
      {"1.2.3.4-5-6", "unable to parse subrange 1.2.3.4-5-6: invalid sub range \"1.2.3.4-5-6\", invalid range "
                      "1.2.3.4-5-6, range was not properly formatted"},
      {"x", "unable to parse subrange x: invalid sub range \"x\", invalid range x, range was not properly formatted"},
      {"1.2.3.4:", "unable to parse subrange 1.2.3.4:: invalid sub range \"1.2.3.4:\", invalid range \"1.2.3.4:\""},
      {"1.2:80", "unable to parse subrange 1.2:80: invalid sub range \"1.2:80\", invalid range \"1.2:80\""},
      {" 1.2.3.4:abc", "unable to parse subrange  1.2.3.4:abc: invalid sub range \" 1.2.3.4:abc\", invalid range "
                       "1.2.3.4, strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"fe80::1", "unable to parse subrange fe80::1: invalid sub range \"fe80::1\", invalid range \"fe80::1\""},
      {"::ffff:10.0.0.1",
       "unable to parse subrange ::ffff:10.0.0.1: invalid sub range \"::ffff:10.0.0.1\", invalid range "
       "\"::ffff:10.0.0.1\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.text), c.message) << c.text;

  // Texts that no form accepts.
  for (std::string bad : {"1.2.3.4.*", "10.1*.0.0", "1*", "192.168.1.*/24", "192.168.01.1", "1.2.3.4/33",
                          "1.2.3.4/", "1.2.3.4/+8", "256.1.1.1", "10.1", "", "2001:db8::/32", "1.2.3.04-9"})
    EXPECT_FALSE(ParseRanges({bad})) << bad;
}

TEST(IPRange, ListsKeepOrderAndSumTheirCounts) {
  auto r = ParseRanges({"192.168.1.0/24", "192.168.2.1-100"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Count, 356u);
  ASSERT_EQ(r->Iterators.size(), 2u);
  EXPECT_EQ(r->Iterators[0]->Value().String(), "192.168.1.0");
  EXPECT_EQ(r->Iterators[1]->Value().String(), "192.168.2.1");

  auto empty = ParseRanges({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Iterators.empty());
  EXPECT_EQ(empty->Count, 0u);

  // One bad text fails the whole list and gives nothing.
  auto bad = ParseRanges({"10.0.0.1", "x", "10.0.0.2"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("unable to parse subrange x: "));
}

// The same texts through Python's ipaddress: counts, and the addresses in
// the same order.
TEST(IPRange, AgreesWithPythonIpaddress) {
  std::vector<std::string> texts = {
      "192.168.1.77/24", "192.168.1.77/30", "10.0.0.0/8",    "172.16.5.4/12", "10.20.30.40/20", "10.20.30.40/31",
      "10.20.30.40/32",  "0.0.0.0/1",       "128.0.0.0/2",   "1.2.3.4",       "1.2.3.4:8080",   "192.168.1.*",
      "192.168.*",       "192.168.*.7",     "10.*.5.*",      "*",             "*.1.2.3",        "10.1.2.*:81",
      "192.168.1.10-20", "192.168.1.0-255", "10.0.0.254-255", "1.1.1.1-2:99", "255.255.255.0/24"};
  std::string in;
  for (const auto& t : texts) in += t + "\n";
  std::string file = ::testing::TempDir() + "/iprange_oracle_in.txt";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs(in.c_str(), f);
  std::fclose(f);
  std::string cmd = "/usr/bin/python3 " NW_SOURCE_DIR "/tests/lib/iprange/oracle.py < " + file;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);

  size_t pos = 0;
  for (const auto& t : texts) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "oracle gave no line for " << t;
    auto want = nlohmann::json::parse(out.substr(pos, nl - pos));
    pos = nl + 1;
    ASSERT_FALSE(want.contains("error")) << t << ": " << want.dump();
    auto r = ParseRanges({t});
    ASSERT_TRUE(r) << t << ": " << r.error().Message();
    EXPECT_EQ(r->Count, want["count"].get<uint64_t>()) << t;
    auto& it = *r->Iterators[0];
    EXPECT_EQ(it.Port(), want["port"].get<int64_t>()) << t;
    auto head = want["head"].get<std::vector<std::string>>();
    auto tail = want["tail"].get<std::vector<std::string>>();
    if (tail.empty() && head.size() == r->Count) {
      EXPECT_EQ(Walk(it), head) << t;
      continue;
    }
    EXPECT_EQ(Walk(it, head.size()), head) << t;
    if (tail.empty()) continue;  // too large to walk here
    uint64_t skip = r->Count - head.size() - tail.size();
    for (uint64_t i = 0; i < skip; ++i) it.Next();
    EXPECT_EQ(Walk(it), tail) << t;
  }
}

}  // namespace
