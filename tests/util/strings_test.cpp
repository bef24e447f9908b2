#include <gtest/gtest.h>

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
