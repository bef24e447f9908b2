// The cloud task manager. A site asks for its waiting tasks, reports the
// status of cloud tasks and registers the tasks it created itself:
//
//   GET  /{env}/taskmanager/waiting-tasks   GetWaitingTasksRequest (in the GET's body)
//                                           -> GetWaitingTasksResponse
//   PUT  /{env}/taskmanager/task-status     UpdateTaskStatusRequest -> UpdateTaskStatusResponse
//   POST /{env}/taskmanager/external-tasks  CreateExternalTaskRequest -> CreateExternalTaskResponse
//
// Every request is checked (the site headers, version "3.272.0" and mode
// "quaybox", the protobuf media types, a correlation ID that is a new lower-
// case version 4 UUID, the cached site token, the body decoding as the
// path's message) and recorded with its decoded body in the module's state.
// A waiting task is listed until its first status report, unless it was set
// with "keepListing". A task registered twice gets 409. Faults by path and
// call number: see README.md.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

#include "cloudsim/module.hpp"
#include "cloudsim/sitechecks.hpp"
#include "task/create_external_task.pb.h"
#include "task/get_waiting_tasks.pb.h"
#include "task/update_task_status.pb.h"

namespace nw::cloudsim {

namespace {

using WaitingTask = task::GetWaitingTasksResponse_Ok_Task;

constexpr const char* kProtobuf = "application/x-protobuf";

bool IsLowerUUIDv4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

nlohmann::json ToJSON(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  o.always_print_primitive_fields = true;
  if (!google::protobuf::util::MessageToJsonString(m, &out, o).ok()) return nullptr;
  return nlohmann::json::parse(out, nullptr, false);
}

// The request message of a path, or null for an unknown path.
std::unique_ptr<google::protobuf::Message> RequestOf(const std::string& path) {
  if (path == "/waiting-tasks") return std::make_unique<task::GetWaitingTasksRequest>();
  if (path == "/task-status") return std::make_unique<task::UpdateTaskStatusRequest>();
  if (path == "/external-tasks") return std::make_unique<task::CreateExternalTaskRequest>();
  return nullptr;
}

const char* MethodOf(const std::string& path) {
  if (path == "/waiting-tasks") return "GET";
  if (path == "/task-status") return "PUT";
  return "POST";
}

// One fault: for the path's call number `call` (1 based; 0: every call).
struct Fault {
  std::string path;
  int call = 0;
  std::string kind;  // "error", "empty", "status", "malformed", "raw"
  std::string reason;
  int status = 500;
  std::string raw;
};

class TaskManager : public Module {
 public:
  explicit TaskManager(Services& s) : services_(s) {}
  std::string Name() const override { return "taskmanager"; }

  nlohmann::json Check(const Request& r) const override {
    auto out = CheckSiteRequest(r, {.digest = false, .token = true, .protobuf = true}, services_);
    auto& failures = out["failures"];
    auto fail = [&](std::string why) { failures.push_back(std::move(why)); };
    const std::string* version = r.Header("X-Vexo-Pal-Version");
    if (version && *version != "3.272.0") fail("X-Vexo-Pal-Version is not 3.272.0");
    const std::string* mode = r.Header("X-Vexo-Pal-Mode");
    if (mode && *mode != "quaybox") fail("X-Vexo-Pal-Mode is not quaybox");
    if (const std::string* cid = r.Header("X-Vexo-Correlation-Id")) {
      if (!IsLowerUUIDv4(*cid)) fail("X-Vexo-Correlation-Id is not a lower-case version 4 UUID");
      std::lock_guard l(mu_);
      if (!seenIDs_.insert(*cid).second) fail("X-Vexo-Correlation-Id was used before");
    }
    auto msg = RequestOf(r.path);
    if (!msg) {
      fail("unknown path " + r.path);
    } else {
      if (r.method != MethodOf(r.path)) fail(r.path + " wants " + MethodOf(r.path));
      if (!msg->ParseFromString(r.body)) fail("the body is not a " + msg->GetTypeName());
    }
    out["ok"] = failures.empty();
    return out;
  }

  Answer Serve(const Request& r) override {
    auto msg = RequestOf(r.path);
    if (!msg) return Answer::Message(404, "no such task manager route");
    if (r.method != MethodOf(r.path)) return Answer::Message(405, "method not allowed");
    if (!msg->ParseFromString(r.body)) return Answer::Message(400, "the body is not a " + msg->GetTypeName());
    std::optional<Fault> fault;
    {
      std::lock_guard l(mu_);
      int n = ++calls_[r.path];
      nlohmann::json rec = {{"path", r.path}, {"call", n}, {"body", ToJSON(*msg)}};
      if (const std::string* cid = r.Header("X-Vexo-Correlation-Id")) rec["correlationId"] = *cid;
      received_.push_back(std::move(rec));
      for (const auto& f : faults_)
        if (f.path == r.path && (f.call == 0 || f.call == n)) {
          fault = f;
          break;
        }
    }
    if (fault) return FaultAnswer(r.path, *fault);
    if (r.path == "/waiting-tasks") return Waiting();
    if (r.path == "/task-status") return Status(static_cast<const task::UpdateTaskStatusRequest&>(*msg));
    return External(static_cast<const task::CreateExternalTaskRequest&>(*msg));
  }

  nlohmann::json State() const override {
    std::lock_guard l(mu_);
    nlohmann::json waiting = nlohmann::json::array();
    for (const auto& w : waiting_) waiting.push_back({{"id", w.id}, {"keepListing", w.keep}});
    return {{"waiting", waiting}, {"reports", reports_}, {"external", external_}, {"received", received_},
            {"calls", calls_}};
  }

  std::optional<Answer> Control(const std::string& method, const std::string& path, const nlohmann::json& body) override {
    if (path == "/control/taskmanager/waiting" && method == "PUT") return SetWaiting(body);
    if (path == "/control/taskmanager/faults" && method == "PUT") return SetFaults(body);
    if (path == "/control/taskmanager" && method == "DELETE") {
      std::lock_guard l(mu_);
      waiting_.clear(), faults_.clear(), calls_.clear(), reports_ = nlohmann::json::array();
      external_ = nlohmann::json::array(), received_ = nlohmann::json::array(), externalIDs_.clear();
      return Answer::JSON(200, nlohmann::json::object());
    }
    return std::nullopt;
  }

  void Settings(nlohmann::json& cloud) const override {
    cloud["services"]["taskManager"] = services_.BaseURL() + "/{env}/taskmanager";
  }

 private:
  struct Waiting_ {
    std::string id;
    std::string bytes;  // one Task message, unknown fields and all
    bool keep = false;
  };

  static Answer Proto(const google::protobuf::Message& m) { return Answer{200, kProtobuf, m.SerializeAsString(), {}}; }

  template <class Resp>
  static Answer ErrorAnswer(const std::string& reason) {
    Resp resp;
    resp.mutable_error()->set_reason(reason);
    return Proto(resp);
  }

  static Answer FaultAnswer(const std::string& path, const Fault& f) {
    if (f.kind == "error") {
      if (path == "/waiting-tasks") return ErrorAnswer<task::GetWaitingTasksResponse>(f.reason);
      if (path == "/task-status") return ErrorAnswer<task::UpdateTaskStatusResponse>(f.reason);
      return ErrorAnswer<task::CreateExternalTaskResponse>(f.reason);
    }
    if (f.kind == "empty") return Answer{200, kProtobuf, "", {}};
    // Field 1, length 5, and only one byte follows.
    if (f.kind == "malformed") return Answer{200, kProtobuf, std::string("\x0a\x05\x01", 3), {}};
    if (f.kind == "raw") return Answer{200, kProtobuf, f.raw, {}};
    return Answer{f.status, "text/plain", "fault " + std::to_string(f.status), {}};
  }

  Answer Waiting() {
    task::GetWaitingTasksResponse resp;
    auto* ok = resp.mutable_ok();
    std::lock_guard l(mu_);
    for (const auto& w : waiting_) (void)ok->add_tasks()->ParseFromString(w.bytes);
    return Proto(resp);
  }

  Answer Status(const task::UpdateTaskStatusRequest& req) {
    std::lock_guard l(mu_);
    reports_.push_back({{"taskId", req.task_id()}, {"status", static_cast<int>(req.task_status())}});
    std::erase_if(waiting_, [&](const Waiting_& w) { return w.id == req.task_id() && !w.keep; });
    task::UpdateTaskStatusResponse resp;
    resp.mutable_ok();
    return Proto(resp);
  }

  Answer External(const task::CreateExternalTaskRequest& req) {
    std::lock_guard l(mu_);
    if (!externalIDs_.insert(req.task_id()).second) return Answer::Message(409, "task already exists");
    auto rec = ToJSON(req);
    external_.push_back(rec);
    reports_.push_back({{"taskId", req.task_id()}, {"status", static_cast<int>(req.task_status())}, {"external", true}});
    task::CreateExternalTaskResponse resp;
    resp.mutable_ok();
    return Proto(resp);
  }

  // {"tasks": [text format | proto JSON object | {"base64": one Task's bytes}],
  //  "keepListing": bool}: the new waiting list, replacing the old.
  Answer SetWaiting(const nlohmann::json& body) {
    if (!body.is_object() || !body.contains("tasks") || !body["tasks"].is_array())
      return Answer::Message(400, "{\"tasks\": [...], \"keepListing\": false}");
    bool keep = body.value("keepListing", false);
    std::vector<Waiting_> list;
    for (const auto& t : body["tasks"]) {
      WaitingTask m;
      std::string bytes;
      if (t.is_string()) {
        if (!google::protobuf::TextFormat::ParseFromString(t.get<std::string>(), &m))
          return Answer::Message(400, "a task is not in text format: " + t.get<std::string>());
        bytes = m.SerializeAsString();
      } else if (t.is_object() && t.contains("base64")) {
        auto raw = Base64Decode(t["base64"].get<std::string>());
        if (!raw || !m.ParseFromString(*raw)) return Answer::Message(400, "a task's bytes do not decode");
        bytes = *raw;
      } else if (t.is_object()) {
        if (!google::protobuf::util::JsonStringToMessage(t.dump(), &m).ok())
          return Answer::Message(400, "a task is not a Task in JSON: " + t.dump());
        bytes = m.SerializeAsString();
      } else {
        return Answer::Message(400, "a task is text, JSON or {\"base64\"}");
      }
      list.push_back({m.id(), std::move(bytes), keep});
    }
    std::lock_guard l(mu_);
    waiting_ = std::move(list);
    return Answer::JSON(200, {{"waiting", waiting_.size()}});
  }

  // {"faults": [{"path", "call", "kind", "reason", "status", "base64"}]}
  Answer SetFaults(const nlohmann::json& body) {
    if (!body.is_object() || !body.contains("faults") || !body["faults"].is_array())
      return Answer::Message(400, "{\"faults\": [...]}");
    std::vector<Fault> list;
    for (const auto& j : body["faults"]) {
      if (!j.is_object()) return Answer::Message(400, "a fault is an object");
      Fault f;
      f.path = j.value("path", "");
      f.call = j.value("call", 0);
      f.kind = j.value("kind", "status");
      f.reason = j.value("reason", "");
      f.status = j.value("status", 500);
      if (j.contains("base64")) {
        auto raw = Base64Decode(j["base64"].get<std::string>());
        if (!raw) return Answer::Message(400, "base64 does not decode");
        f.raw = *raw;
      }
      static const std::set<std::string> kKinds{"error", "empty", "status", "malformed", "raw"};
      if (!RequestOf(f.path) || !kKinds.count(f.kind)) return Answer::Message(400, "unknown path or kind");
      list.push_back(std::move(f));
    }
    std::lock_guard l(mu_);
    faults_ = std::move(list);
    return Answer::JSON(200, {{"faults", faults_.size()}});
  }

  Services& services_;
  mutable std::mutex mu_;
  mutable std::set<std::string> seenIDs_;
  std::vector<Waiting_> waiting_;
  std::vector<Fault> faults_;
  std::map<std::string, int> calls_;
  std::set<std::string> externalIDs_;
  nlohmann::json reports_ = nlohmann::json::array();
  nlohmann::json external_ = nlohmann::json::array();
  nlohmann::json received_ = nlohmann::json::array();
};

}  // namespace

std::unique_ptr<Module> NewTaskManager(Services& s) { return std::make_unique<TaskManager>(s); }

}  // namespace nw::cloudsim
