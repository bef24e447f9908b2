// The task manager client and the pull and push loops against the simulated
// cloud's task manager over loopback TLS: every request passes the cloud's
// checks, the bodies read back with protoc, the answers' faults give the
// client's texts, and the loops on the fake clock store, report and mark
// the tasks (the markers read with the sqlite3 tool).

#include <fstream>

#include <gmock/gmock.h>

#include "cloudlink/cloud/fixture.hpp"
#include "cloudlink/cloud/taskclient.hpp"
#include "cloudtasks/tasks/client.hpp"
#include "cloudtasks/tasks/cloudsync.hpp"
#include "cloudtasks/tasks/store.hpp"
#include "storage/eventsource/sealing.hpp"
#include "support/peer.hpp"
#include "util/strings.hpp"

namespace nw::tasks::testing {
namespace {

using namespace std::chrono_literals;
using cloud::testing::SiteFixture;
using nlohmann::json;
using nw::log::LogLevel;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const Context bg = Context::Background();
constexpr const char* kOrgText = "org1";  // the cloudsim fixture's organisation, no UUID

const char* const kA = "0b7c3a52-6f0e-4b8e-9a51-2d3f4e5a6b01";
const char* const kB = "0b7c3a52-6f0e-4b8e-9a51-2d3f4e5a6b02";
const char* const kC = "0b7c3a52-6f0e-4b8e-9a51-2d3f4e5a6b03";
const char* const kG = "5d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";

std::string TaskText(const std::string& id, const std::string& payload, const std::string& group = kG) {
  return "id: \"" + id + "\" group_id: \"" + group + "\" target_id: \"ACCC8E000001\" " + payload;
}

// The recorded body's bytes (text when it was valid UTF-8, else Base64).
std::string BodyBytes(const json& req) {
  const auto& b = req["body"];
  if (b.is_string()) return b.get<std::string>();
  if (b.is_object() && b.contains("base64"))
    return nwtest::Run("printf %s " + nwtest::ShellQuote(b["base64"].get<std::string>()) + " | base64 -d");
  return "";
}

void ExpectCheckedOK(const json& rec) {
  ASSERT_TRUE(rec.contains("checks")) << rec.dump();
  EXPECT_TRUE(rec["checks"]["ok"].get<bool>()) << rec["checks"].dump();
  EXPECT_EQ(rec["checks"]["token"], "cached");
}

std::string HeaderOf(const json& req, const std::string& name) {
  for (const auto& h : req["headers"])
    if (ToLower(h[0].get<std::string>()) == ToLower(name)) return h[1];
  return "<absent>";
}

class TaskManager : public SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    if (HasFatalFailure()) return;
    org = types::UUID::Parse("3f1c2b4a-5d6e-4f70-8a9b-0c1d2e3f4a5b").value();
    site = types::UUID::Parse(siteID).value();
    Connect();
  }
  void TearDown() override {
    client.reset();
    publisher.reset();
    SiteFixture::TearDown();
  }
  // A client over a publisher whose shared client times out after `timeout`.
  void Connect(std::chrono::nanoseconds timeout = 230s, ClientOptions options = {}) {
    timed = httpclient::Client(shared.Transport(), timeout);
    // The organisation headers name the simulated cloud's organisation, so
    // its checks find the site's key; the message carries `org`.
    publisher = cloud::Publisher::New("beta", "", env, signer, kOrgText, siteID, "quaybox", "3.272.0", proxies, prov,
                                      timed, {.Time = SystemTime(), .Cloud = table});
    auto transport = std::make_shared<cloud::Client>(publisher->TLSPublisher(),
                                                     publisher->ServiceURL(cloudenv::service::TaskManager));
    client = std::make_shared<Client>(transport, options);
  }
  void SetWaiting(const std::vector<json>& tasks, bool keep = false) {
    cloud.Control("PUT", "/control/taskmanager/waiting", {{"tasks", tasks}, {"keepListing", keep}});
  }
  void SetFaults(const json& faults) { cloud.Control("PUT", "/control/taskmanager/faults", {{"faults", faults}}); }
  json State() { return cloud.State("taskmanager"); }
  // The correlation ID of the last request.
  std::string LastCID() { return State()["received"].back()["correlationId"]; }

  types::UUID org, site;
  httpclient::Client timed{nullptr};
  std::shared_ptr<cloud::Publisher> publisher;
  std::shared_ptr<Client> client;
};

TEST_F(TaskManager, WaitingTasksAreMappedAndTheUnmappableOnesListedAsSent) {
  nwtest::LogCapture logs;
  SetWaiting({TaskText(kA, "upgrade_firmware_payload { version: \"11.9.60\" }"),
              TaskText("not-a-uuid", "update_device_software_payload {}"),
              TaskText(kB, "update_device_software_payload {}", "no-group"), TaskText(kC, ""),
              // Only field 19: no payload member.
              json{{"base64", "CiQwYjdjM2E1Mi02ZjBlLTRiOGUtOWE1MS0yZDNmNGU1YTZiMDQSJDVkMWUyZjNhLTRiNWMtNGQ2ZS04ZjcwLTgxOTJhM2I0YzVkNpoBAA=="}},
              TaskText(kB, "remove_device_account_payload { username: \"guest\" }")});
  auto w = client->GetWaitingTasks(bg, org, site);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_EQ(w->Tasks.size(), 2u);
  EXPECT_EQ(w->Tasks[0].TaskID.String(), kA);
  EXPECT_EQ(w->Tasks[0].Payload->TaskType(), types::TaskType::UPGRADE_FIRMWARE);
  EXPECT_EQ(w->Tasks[1].Payload->TaskType(), types::TaskType::REMOVE_DEVICE_ACCOUNT);
  EXPECT_THAT(w->Unparsable, ::testing::ElementsAre("not-a-uuid", kB, kC, "0b7c3a52-6f0e-4b8e-9a51-2d3f4e5a6b04"));
  auto errors = logs.Find(LogLevel::Error, "[mapToCloudTaskCreate]");
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_THAT(errors[2], HasSubstr("unknown payload type"));
  // The request: a GET with its body, passing every check.
  auto rec = Last("taskmanager");
  ExpectCheckedOK(rec);
  EXPECT_EQ(rec["method"], "GET");
  EXPECT_EQ(rec["path"], "/waiting-tasks");
  auto got = State()["received"].back()["body"];
  EXPECT_EQ(got["organization_id"], org.String());
  EXPECT_EQ(got["site_id"], siteID);
}

TEST_F(TaskManager, TheBodiesReadBackWithProtoc) {
  if (!nwtest::HaveTool("protoc")) NW_PEER_MISSING("protoc is missing");
  ASSERT_TRUE(client->GetWaitingTasks(bg, org, site));
  ASSERT_TRUE(client->UpdateTaskStatus(bg, {org, site, types::UUID::Parse(kA).value(),
                                            types::UpdateTaskStatus::Dispatched}));
  types::ExternalTask ext{org, site, types::UUID::Parse(kG).value(), types::UUID::Parse(kB).value(), "ACCC8E000001",
                          types::ExternalTaskType::AddDeviceV2, types::ExternalTaskStatus::Done,
                          Must(ParseRFC3339("2024-05-01T08:30:00Z")) + 250ms};
  ASSERT_TRUE(client->PostExternalTask(bg, ext));
  auto reqs = cloud.Requests("taskmanager");
  ASSERT_EQ(reqs.size(), 3u);
  std::set<std::string> cids;
  for (const auto& r : reqs) {
    ExpectCheckedOK(r);
    cids.insert(HeaderOf(r, "X-Vexo-Correlation-Id"));
  }
  EXPECT_EQ(cids.size(), 3u);  // a new one per request
  nwtest::TempDir dir;
  auto decode = [&](const json& req, const std::string& how) {
    std::ofstream(dir.File("body.bin"), std::ios::binary) << BodyBytes(req);
    int rc = 0;
    auto out = nwtest::Run("cd " + std::string(NW_SOURCE_DIR) + "/proto && protoc " + how + " < " +
                               dir.File("body.bin") + " 2>&1",
                           &rc);
    EXPECT_EQ(rc, 0) << out;
    return out;
  };
  EXPECT_EQ(decode(reqs[0], "--decode_raw"), "1: \"" + org.String() + "\"\n2: \"" + siteID + "\"\n");
  EXPECT_EQ(decode(reqs[1], "--decode_raw"),
            "1: \"" + org.String() + "\"\n2: \"" + siteID + "\"\n3: \"" + std::string(kA) + "\"\n4: 2\n");
  EXPECT_EQ(decode(reqs[1], "-I . --decode=task.UpdateTaskStatusRequest task/update_task_status.proto"),
            "organization_id: \"" + org.String() + "\"\nsite_id: \"" + siteID + "\"\ntask_id: \"" + std::string(kA) +
                "\"\ntask_status: TASK_STATUS_DISPATCHED\n");
  EXPECT_EQ(decode(reqs[2], "--decode_raw"),
            "1: \"" + org.String() + "\"\n2: \"" + siteID + "\"\n3: \"" + std::string(kG) + "\"\n4: \"" +
                std::string(kB) + "\"\n5: \"ACCC8E000001\"\n6: 2\n7: 3\n8 {\n  1: 1714552200\n  2: 250000000\n}\n");
}

TEST_F(TaskManager, AnswersEncodedByProtocAreRead) {
  if (!nwtest::HaveTool("protoc")) NW_PEER_MISSING("protoc is missing");
  // A fixture in text format, encoded by protoc, served as it is.
  nwtest::TempDir dir;
  std::ofstream(dir.File("answer.txt"))
      << "ok { tasks { " << TaskText(kA, "set_maintenance_window_payload { start_hour: 3 week_interval_start_date {} }")
      << " } tasks { " << TaskText(kB, "configure_device_payload { time_zone: TIMEZONE_ETC_UTC ntp { dhcp: false } }")
      << " } }\n";
  int rc = 0;
  auto b64 = nwtest::Run("cd " + std::string(NW_SOURCE_DIR) +
                             "/proto && protoc -I . --encode=task.GetWaitingTasksResponse task/get_waiting_tasks.proto < " +
                             dir.File("answer.txt") + " | base64 -w0",
                         &rc);
  ASSERT_EQ(rc, 0) << b64;
  SetFaults(json::array({{{"path", "/waiting-tasks"}, {"kind", "raw"}, {"base64", b64}}}));
  auto w = client->GetWaitingTasks(bg, org, site);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_EQ(w->Tasks.size(), 2u);
  EXPECT_EQ(w->Tasks[0].Payload->JSONText(),
            R"({"start_hour":3,"start_date":{"year":0,"month":0,"day":0},"duration":0,"week_interval":0})");
  EXPECT_EQ(w->Tasks[1].Payload->JSONText(), R"({"ntp":{"disable":null,"dhcp":true,"static":null},"textOverlay":null,"timeZone":{"id":"Etc/UTC"}})");
}

TEST_F(TaskManager, FaultsGiveTheCallsTexts) {
  const auto a = types::UUID::Parse(kA).value();
  types::ExternalTask ext{org, site, types::UUID::Parse(kG).value(), a, "ACCC8E000001",
                          types::ExternalTaskType::AddDeviceV1, types::ExternalTaskStatus::Failed, {}};
  struct Case {
    std::string name;
    std::string path;
    json fault;  // null: none
    std::string want;  // "%c" stands for the correlation ID; "" success
  };
  const Case cases[] = {
      {"get 404", "/waiting-tasks", {{"kind", "status"}, {"status", 404}},
       "[GetWaitingTasks] received bad status code for request with correlationID \"%c\", 404"},
      {"get 500", "/waiting-tasks", {{"kind", "status"}, {"status", 500}},
       "[GetWaitingTasks] received bad status code for request with correlationID \"%c\", 500"},
      {"get error, empty reason", "/waiting-tasks", {{"kind", "error"}},
       "[GetWaitingTasks] server failed to fulfill request with correlationID \"%c\" - stated reason \"\""},
      {"get malformed", "/waiting-tasks", {{"kind", "malformed"}},
       "[GetWaitingTasks] failed unmarshal response from request with correlationID \"%c\", "},
      {"get empty body", "/waiting-tasks", {{"kind", "empty"}}, ""},
      {"update 404", "/task-status", {{"kind", "status"}, {"status", 404}},
       "[UpdateTaskStatus] received bad status code (404) for request with correlationID \"%c\""},
      {"update error", "/task-status", {{"kind", "error"}, {"reason", "task is gone"}},
       "[UpdateTaskStatus] server failed to fulfill request with correlationID \"%c\" - stated reason \"task is gone\""},
      {"update empty body", "/task-status", {{"kind", "empty"}},
       "[UpdateTaskStatus] server gave no result for request with correlationID \"%c\""},
      {"update malformed", "/task-status", {{"kind", "malformed"}},
       "[UpdateTaskStatus] failed unmarshal response from request with correlationID \"%c\", "},
      {"update ok", "/task-status", nullptr, ""},
      {"post 500", "/external-tasks", {{"kind", "status"}, {"status", 500}},
       "[PostExternalTask] received bad status code (500) for request with correlationID \"%c\""},
      {"post 409", "/external-tasks", {{"kind", "status"}, {"status", 409}},
       "[PostExternalTask] received status code 409 for request with correlationID \"%c\": task already exists"},
      {"post empty body", "/external-tasks", {{"kind", "empty"}},
       "[PostExternalTask] server gave no result for request with correlationID \"%c\""},
      {"post error", "/external-tasks", {{"kind", "error"}, {"reason", "no"}},
       "[PostExternalTask] server failed to fulfill request with correlationID \"%c\" - stated reason \"no\""},
      {"post ok", "/external-tasks", nullptr, ""},
      {"post again", "/external-tasks", nullptr,
       "[PostExternalTask] received status code 409 for request with correlationID \"%c\": task already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json f = c.fault;
    if (!f.is_null()) f["path"] = c.path;
    SetFaults(f.is_null() ? json::array() : json::array({f}));
    Result<void> r;
    if (c.path == "/waiting-tasks") {
      auto w = client->GetWaitingTasks(bg, org, site);
      if (w) {
        EXPECT_TRUE(w->Tasks.empty() && w->Unparsable.empty());
        r = {};
      } else {
        r = Unexpected(w.error());
      }
    } else if (c.path == "/task-status") {
      r = client->UpdateTaskStatus(bg, {org, site, a, types::UpdateTaskStatus::Done});
    } else {
      r = client->PostExternalTask(bg, ext);
    }
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    std::string want = ReplaceAll(c.want, "%c", LastCID());
    EXPECT_THAT(r.error().Message(), StartsWith(want));
    EXPECT_EQ(IsTaskAlreadyExists(r.error()), c.want.find("409") != std::string::npos);
  }
  // Mapping failures send nothing.
  auto before = cloud.Requests("taskmanager").size();
  auto bad = client->UpdateTaskStatus(bg, {org, site, a, static_cast<types::UpdateTaskStatus>(0)});
  EXPECT_EQ(bad.error().Message(), "[UpdateTaskStatus] failed to map update task, [mapUpdateTask] invalid TaskStatus");
  ext.TaskType = static_cast<types::ExternalTaskType>(4);
  EXPECT_EQ(client->PostExternalTask(bg, ext).error().Message(),
            "[PostExternalTask] failed to map external task, [mapExternalTask] invalid TaskType");
  ext.TaskType = types::ExternalTaskType::AddDeviceV2;
  ext.TaskStatus = static_cast<types::ExternalTaskStatus>(6);
  EXPECT_EQ(client->PostExternalTask(bg, ext).error().Message(),
            "[PostExternalTask] failed to map external task, [mapExternalTask] invalid TaskStatus");
  EXPECT_EQ(cloud.Requests("taskmanager").size(), before);
}

TEST_F(TaskManager, ASlowAnswerTimesOutAndALargeOneIsNotRead) {
  Connect(1s, {.MaxWaitingTasksBytes = 64, .MaxAnswerBytes = 8});
  cloud.SetFault("taskmanager", {{"stallMs", 3000}, {"times", 1}});
  auto slow = client->GetWaitingTasks(bg, org, site);
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().Message(), StartsWith("[GetWaitingTasks] failed to do request with correlationID \""));
  EXPECT_TRUE(slow.error().Is(httpclient::ErrTimeout)) << slow.error().Message();
  cloud.ClearFault("taskmanager");
  std::vector<json> many;
  for (int i = 0; i < 4; ++i) many.push_back(TaskText(kA, "update_device_software_payload {}"));
  SetWaiting(many);
  auto large = client->GetWaitingTasks(bg, org, site);
  ASSERT_FALSE(large);
  EXPECT_THAT(large.error().Message(),
              StartsWith("[GetWaitingTasks] failed to read response from request with correlationID \""));
  EXPECT_TRUE(large.error().Is(httpclient::ErrBodyTooLarge));
  // "ok" with a reason-less error is 4 bytes: within 8.
  SetFaults(json::array({{{"path", "/task-status"}, {"kind", "raw"}, {"base64", "EgIKAA=="}}}));
  auto r = client->UpdateTaskStatus(bg, {org, site, types::UUID::Parse(kA).value(), types::UpdateTaskStatus::Done});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("stated reason \"\""));
}

// --- the loops end to end --------------------------------------------------------------

TEST_F(TaskManager, ThePullAndPushLoopsStoreReportAndMarkTheTasks) {
  nwtest::LogCapture logs;
  auto sealer = std::make_shared<eventsource::KeyFileSealer>(dir.File(eventsource::kSealingKeyFileName));
  auto cloudSvc = std::make_shared<CloudTaskService>(db, sealer);
  auto unsynced = std::make_shared<UnSynchronizedTaskService>(db);
  auto localSvc = std::make_shared<TaskService>(db, sealer);
  auto time = std::make_shared<nwtest::FakeTime>();
  CloudPull pull(client, cloudSvc, org, site, {.Time = time});
  CloudPush push(client, unsynced, org, site, {.Time = time});

  // Three cloud tasks, each listed until its report.
  SetWaiting({TaskText(kA, "update_device_software_payload {}"), TaskText(kB, "remove_device_from_site_payload {}"),
              TaskText(kC, "restart_application_payload { id: 3 }")});
  ASSERT_TRUE(pull.Start(bg));
  ASSERT_TRUE(time->AdvanceWhenWaiting(120s));
  ASSERT_TRUE(time->WaitForTimers(1));  // the cycle ended: the next wait
  EXPECT_TRUE(State()["waiting"].empty());
  pull.Stop();

  // The dispatchers ended them; two local add-device tasks ended too, the
  // first one already known to the cloud.
  auto exec = [&](const std::string& sql) {
    auto tx = db->MustBegin(true);
    Must(tx.Exec(sql));
    tx.MustCommit();
  };
  exec(std::string("UPDATE task SET task_status_id = 2 WHERE id = '") + kA + "'");
  exec(std::string("UPDATE task SET task_status_id = 3 WHERE id = '") + kB + "'");
  exec(std::string("UPDATE task SET task_status_id = 4 WHERE id = '") + kC + "'");
  auto p = std::make_shared<types::AddDeviceV2TaskPayload>();
  p->UserID = "u";
  auto local = Must(localSvc->AddLocalTasks({{"ACCC8E000010", p}, {"ACCC8E000011", p}}));
  exec("UPDATE task SET task_status_id = 2 WHERE id = '" + local[0].ID.String() + "'");
  exec("UPDATE task SET task_status_id = 3 WHERE id = '" + local[1].ID.String() + "'");
  SetFaults(json::array({{{"path", "/external-tasks"}, {"call", 1}, {"kind", "status"}, {"status", 409}}}));

  // Counted before the first cycle is let go: once it is, its first report
  // may already have reached the cloud by the time a count is taken.
  const size_t base = cloud.Requests("taskmanager").size();
  ASSERT_TRUE(push.Start(bg));
  ASSERT_TRUE(time->AdvanceWhenWaiting(60s));
  for (size_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(time->WaitForTimers(1));
    EXPECT_EQ(cloud.Requests("taskmanager").size(), base + i);  // one task, then its 2 s pause
    time->Advance(2s);
  }
  // The next cycle comes 60 s after the fifth pause.
  ASSERT_TRUE(time->WaitForTimers(1));
  time->Advance(59s);
  EXPECT_EQ(logs.Find(LogLevel::Debug, "[Start] cloudpush routine found 0 unsynced cloud tasks").size(), 0u);
  time->Advance(1s);
  ASSERT_TRUE(time->WaitForTimers(1));
  EXPECT_EQ(logs.Find(LogLevel::Debug, "[Start] cloudpush routine found 0 unsynced cloud tasks").size(), 1u);
  EXPECT_EQ(cloud.Requests("taskmanager").size(), base + 5);
  push.Stop();

  // Reports in order: three dispatched, three end statuses, one external
  // (the first was answered 409 and is not recorded).
  json want = json::array({{{"taskId", kA}, {"status", 2}}, {{"taskId", kB}, {"status", 2}},
                           {{"taskId", kC}, {"status", 2}}, {{"taskId", kA}, {"status", 3}},
                           {{"taskId", kB}, {"status", 4}}, {{"taskId", kC}, {"status", 1}},
                           {{"taskId", local[1].ID.String()}, {"status", 4}, {"external", true}}});
  EXPECT_EQ(State()["reports"], want) << State()["reports"].dump();
  auto ext = State()["external"];
  ASSERT_EQ(ext.size(), 1u);
  EXPECT_EQ(ext[0]["task_type"], "TASK_TYPE_ADD_DEVICE_V2");
  EXPECT_EQ(ext[0]["group_id"], local[1].GroupID.String());
  EXPECT_EQ(logs.Find(LogLevel::Info, "because it already exists").size(), 1u);
  if (!nwtest::HaveTool("sqlite3")) NW_PEER_MISSING("sqlite3 is missing");
  int rc = 0;
  auto markers = nwtest::Run("sqlite3 " + dir.File(database::kDBFileName) +
                                 " 'SELECT COUNT(*) FROM task_unsynchronized; SELECT COUNT(*) FROM task;'",
                             &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(markers, "0\n5\n");
}

}  // namespace
}  // namespace nw::tasks::testing
