#include <gtest/gtest.h>

#include "deviceapi/quira/fake.hpp"
#include "deviceapi/quira/users.hpp"

using namespace quiratest;
namespace users = nw::quira::users;
using nw::quira::AsError;

namespace {

// A device with both account CGIs: `newer` and `older` answer their form.
FakeAccessor::Answerer TwoForms(std::function<nw::Result<http::Response>(const Recorded&)> newer,
                                std::function<nw::Result<http::Response>(const Recorded&)> older) {
  return [=](const Recorded& r) {
    return r.URL.find("/vexo-cgi/admin/pwdgrp.cgi") != std::string::npos ? older(r) : newer(r);
  };
}
FakeAccessor::Answerer Status(int status, std::string body = "") {
  return [=](const Recorded&) { return Reply(status, body); };
}
}  // namespace

TEST(ParseGetUsers, ReadsGroupsAndMembers) {
  auto g = users::ParseGetUsers("root=\"root\"\nadmin=\"root,svc\"\ndigusers=\"root,svc\"\n");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(*g, (users::UsersPerGroup{{"root", {"root"}}, {"admin", {"root", "svc"}}, {"digusers", {"root", "svc"}}}));
  auto u = users::QuiraUsersToDeviceUsers(*g);
  users::Role admin{"Administrator", 30};
  EXPECT_EQ(u, (std::vector<users::User>{{"root", admin}, {"svc", admin}}));

  EXPECT_FALSE(users::ParseGetUsers("admin=\"a\"\n\nviewer=\"b\""));  // an empty line inside
  auto twice = users::ParseGetUsers("admin=\"a\"\r\n admin=\"\"  \nq=\"x\\\"y\\u00e9\"");
  ASSERT_TRUE(twice) << twice.error().Message();
  EXPECT_EQ(*twice, (users::UsersPerGroup{{"admin", {}}, {"q", {"x\"y\xc3\xa9"}}}));
}

TEST(ParseGetUsers, Failures) {
  struct Case {
    std::string answer, want;
  } cases[] = {
      {"", "failed to parse get users response from Quira device: expected group name followed by =\" in ''"},
      {"admin = \"a\"", "failed to parse get users response from Quira device: expected group name followed by =\" in 'admin = \"a\"'"},
      {"=\"a\"", "failed to parse get users response from Quira device: expected group name followed by =\" in '=\"a\"'"},
      {"admin=\"a\" x", "invalid syntax"},
      {"admin=\"a", "invalid syntax"},
      {"admin=\"a\\q\"", "invalid syntax"},
      {"admin=\"a\"b\"", "invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = users::ParseGetUsers(c.answer);
    ASSERT_FALSE(r) << c.answer;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(QuiraUsersToDeviceUsers, StrongestRoleOfDigestUsers) {
  users::UsersPerGroup g{{"viewer", {"v", "both", "nodig"}},
                         {"operator", {"both"}},
                         {"vexoadmin", {"old"}},
                         {"ptz", {"v"}},
                         {"digusers", {"v", "both", "old", "lonely"}}};
  EXPECT_EQ(users::QuiraUsersToDeviceUsers(g),
            (std::vector<users::User>{{"both", {"Operator", 20}}, {"old", {"Administrator", 30}}, {"v", {"Viewer", 10}}}));
  g.erase("digusers");
  EXPECT_TRUE(users::QuiraUsersToDeviceUsers(g).empty());
}

TEST(UsersAPI, NewerFormFirst) {
  FakeDevice d;
  d.Answer(Status(200, "admin=\"root\"\nvexoadmin=\"old\"\ndigusers=\"root\"\n"));
  users::Handler h(d.cgi);
  auto g = h.GetUsersPerGroup(ctx, d.device);
  ASSERT_TRUE(g) << g.error().Message();
  auto req = d.accessor->Last();
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Path(d.device.URL), "vexo-cgi/pwdgrp.cgi");
  EXPECT_EQ(req.Body, "action=get");
  EXPECT_EQ(d.Requests().size(), 1u);

  EXPECT_EQ(*h.GetAdminUsers(ctx, d.device), std::vector<std::string>{"root"});
  EXPECT_TRUE(*h.DoesDeviceHaveUser(ctx, d.device, "root"));
  EXPECT_FALSE(*h.DoesDeviceHaveUser(ctx, d.device, "Root"));
  EXPECT_EQ(*h.GetUsers(ctx, d.device), (std::vector<std::string>{"old", "root"}));
  EXPECT_EQ(*h.GetGroups(ctx, d.device), (std::vector<std::string>{"admin", "digusers", "vexoadmin"}));

  d.Answer(Status(200, "admin=\"\"\nvexoadmin=\"old\"\n"));
  EXPECT_EQ(*h.GetAdminUsers(ctx, d.device), std::vector<std::string>{"old"});
  d.Answer(Status(200, "viewer=\"v\"\n"));
  EXPECT_TRUE(h.GetAdminUsers(ctx, d.device)->empty());
}

TEST(UsersAPI, FormFieldsOfEachOperation) {
  FakeDevice d;
  // The newer form is missing: every operation goes on to the older form.
  d.Answer(TwoForms(Status(404), Status(200, "OK")));
  users::Handler h(d.cgi);
  struct Case {
    std::function<nw::Result<void>()> op;
    std::string newer, older;
  } cases[] = {
      {[&] { return h.AddAdmin(ctx, d.device, "svc user", "p&w=d"); },
       "action=add&user=svc+user&pwd=p%26w%3Dd&grp=users&sgrp=viewer:operator:admin:ptz&comment=DeviceController",
       "action=add&user=svc+user&pwd=p%26w%3Dd&grp=vexouser&sgrp=vexoadmin:vexooper:vexoview&comment="
       "DeviceController"},
      {[&] { return h.Update(ctx, d.device, "root", "n3w"); }, "action=update&user=root&pwd=n3w",
       "action=update&user=root&pwd=n3w&grp=vexouser&sgrp=vexoadmin:vexooper:vexoview"},
      {[&] { return h.Delete(ctx, d.device, "svc"); }, "action=remove&user=svc", "action=remove&user=svc"},
  };
  for (const auto& c : cases) {
    size_t before = d.Requests().size();
    auto r = c.op();
    ASSERT_TRUE(r) << r.error().Message();
    auto reqs = d.Requests();
    ASSERT_EQ(reqs.size(), before + 2);
    EXPECT_EQ(reqs[before].Method, "POST");
    EXPECT_EQ(reqs[before].Path(d.device.URL), "vexo-cgi/pwdgrp.cgi");
    EXPECT_EQ(reqs[before].Body, c.newer);
    EXPECT_EQ(reqs[before + 1].Method, "GET");
    EXPECT_EQ(reqs[before + 1].Path(d.device.URL), "vexo-cgi/admin/pwdgrp.cgi?" + c.older);
  }
}

TEST(UsersAPI, FallbackRules) {
  FakeDevice d;
  users::Handler h(d.cgi);

  // 401 from the newer form is returned at once.
  d.Answer(TwoForms(Status(401), Status(200, "OK")));
  auto r = h.Delete(ctx, d.device, "svc");
  ASSERT_FALSE(r);
  EXPECT_EQ(AsError(r.error())->StatusCode(), 401);
  EXPECT_EQ(d.Requests().size(), 1u);

  // 404 then a failing older request: the 404 is returned.
  d.Answer(TwoForms(Status(404), Status(500)));
  r = h.Delete(ctx, d.device, "svc");
  ASSERT_FALSE(r);
  EXPECT_EQ(AsError(r.error())->StatusCode(), 404);

  // An error line on both forms.
  d.Answer(TwoForms(Status(200, "Error: no such user\n"), Status(200, "# Error: unknown\n")));
  r = h.Delete(ctx, d.device, "svc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed, Error New could not perform user account operation, Error: no such user\n, Error old: could not "
            "perform user account operation, # Error: unknown\n");

  // An error line on the newer form, success on the older one.
  d.Answer(TwoForms(Status(200, "<html><body><h1>Error: unknown action</h1></body></html>"), Status(200, "OK")));
  EXPECT_TRUE(h.Delete(ctx, d.device, "svc"));

  // A user named terror is no failure.
  size_t before = d.Requests().size();
  d.Answer(Status(200, "admin=\"root,terror\"\ndigusers=\"root,terror\"\n"));
  auto g = h.GetUsersPerGroup(ctx, d.device);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(d.Requests().size(), before + 1);
  EXPECT_TRUE(h.Update(ctx, d.device, "terror", "x"));
}

TEST(UsersAPI, AddRootNeedsAnOKAnswerWithoutErrorLine) {
  FakeDevice d;
  users::Handler h(d.cgi);
  d.Answer(Status(200, "Created account root.\n"));
  ASSERT_TRUE(h.AddRoot(ctx, d.device, "s3cr&t"));
  auto req = d.accessor->Last();
  EXPECT_FALSE(req.Authenticated);
  EXPECT_FALSE(req.Header.Has("Vexo-Orig-sw"));
  EXPECT_EQ(req.Method, "GET");
  EXPECT_EQ(req.Timeout, 10s);
  EXPECT_EQ(req.Path(d.device.URL),
            "vexo-cgi/pwdgrp.cgi?action=add&user=root&pwd=s3cr%26t&grp=root&sgrp=admin:operator:viewer:ptz");

  struct Case {
    int status;
    std::string body;
    int wantStatus;  // of the device error, -1 for a plain error
  } cases[] = {
      {401, "", 401},
      {404, "Not found", 404},
      {200, "<h1>Error: password too short</h1>", -1},
  };
  for (const auto& c : cases) {
    d.Answer(Status(c.status, c.body));
    auto r = h.AddRoot(ctx, d.device, "s3cr&t");
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().Message().find("s3cr"), std::string::npos);
    if (c.wantStatus < 0) {
      EXPECT_EQ(AsError(r.error()), nullptr);
    } else {
      ASSERT_NE(AsError(r.error()), nullptr);
      EXPECT_EQ(AsError(r.error())->StatusCode(), c.wantStatus);
    }
  }
}

TEST(UsersAPI, AddRootFailureTextsNeverHoldThePassword) {
  FakeDevice d;
  users::Handler h(d.cgi);
  d.Answer([](const Recorded& r) -> nw::Result<http::Response> {
    return nw::Err("Get %q: %w", r.URL, nw::Errorf("dial tcp: connection refused (while asking %s)", r.URL));
  });
  auto r = h.AddRoot(ctx, d.device, "hunter2");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("[AddRoot] error while performing http request: dial tcp: connection refused"))
      << r.error().Message();
  EXPECT_EQ(r.error().Message().find("hunter2"), std::string::npos) << r.error().Message();
}
