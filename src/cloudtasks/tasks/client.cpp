#include "cloudtasks/tasks/client.hpp"

#include <chrono>
#include <functional>
#include <optional>

#include "cloudtasks/tasks/tz.hpp"
#include "log/log.hpp"
#include "storage/types/payloads.hpp"
#include "task/create_external_task.pb.h"
#include "task/get_waiting_tasks.pb.h"
#include "task/update_task_status.pb.h"
#include "util/format.hpp"

namespace nw::tasks {

const Error ErrUnknownPayloadType = Error::Sentinel("unknown payload type");

bool IsTaskAlreadyExists(const Error& err) {
  const auto* c = err.As<ConflictError>();
  return c != nullptr && c->Text == kTaskAlreadyExists;
}

namespace {

using WaitingTask = task::GetWaitingTasksResponse_Ok_Task;
using ConfigurePayload = task::ConfigureDevicePayload;

const Error& ErrEncode() {
  static const Error e("proto: the message could not be encoded");
  return e;
}

// What a call needs besides its messages.
struct Call {
  const char* op;  // "[GetWaitingTasks]"
  const char* method;
  const char* path;
  size_t limit;
  // The failure for a status other than 200 (the body is then not read).
  std::function<Error(int status, const std::string& cid)> badStatus;
};

// The common procedure: encode, frame, send, check the status, read and
// decode the answer into `out`. The caller looks at its result member.
Result<std::string> Exchange(const cloud::TaskTransport& transport, const Context& ctx, const Call& call,
                             const google::protobuf::Message& request, google::protobuf::Message& out) {
  std::string body;
  if (!request.SerializeToString(&body)) return Err("%s failed to marshal message, %w", call.op, ErrEncode());
  auto id = types::NewRandomUUID();
  // Without random numbers no request can be told apart from another.
  if (!id) nw::log::Panicf("%s failed to make a correlation ID, %v", call.op, id.error());
  const std::string cid = id->String();
  auto req = transport.NewProtoRequest(ctx, cid, call.method, call.path, std::move(body));
  if (!req) return Err("%s failed to create request, %w", call.op, req.error());
  auto resp = transport.Do(std::move(*req));
  if (!resp) return Err("%s failed to do request with correlationID %q, %w", call.op, cid, resp.error());
  struct Close {
    httpclient::ResponseBody* b;
    ~Close() {
      if (b) b->Close();
    }
  } close{resp->Body.get()};
  if (resp->StatusCode != 200) return Unexpected(call.badStatus(resp->StatusCode, cid));
  auto text = resp->Body->ReadAll(call.limit);
  if (!text) return Err("%s failed to read response from request with correlationID %q, %w", call.op, cid, text.error());
  out.Clear();
  if (!out.ParseFromString(*text))
    return Err("%s failed unmarshal response from request with correlationID %q, %w", call.op, cid,
               Errorf("proto: cannot parse invalid wire-format data"));
  return cid;
}

std::function<Error(int, const std::string&)> StatusFirst(const char* op) {
  return [op](int status, const std::string& cid) {
    return Errorf("%s received bad status code (%v) for request with correlationID %q", op, status, cid);
  };
}

// A report is accepted only with the "ok" member: an empty 200 (an
// intercepting proxy, a truncated answer) must not mark a task reported.
template <class Resp>
Result<void> Outcome(const char* op, const std::string& cid, const Resp& resp) {
  if (resp.has_error())
    return Err("%s server failed to fulfill request with correlationID %q - stated reason %q", op, cid,
               resp.error().reason());
  if (!resp.has_ok()) return Err("%s server gave no result for request with correlationID %q", op, cid);
  return {};
}

bool ValidStatus(types::ExternalTaskStatus s) {
  int n = static_cast<int>(s);
  return n >= 1 && n <= 5;
}

// --- payload conversions --------------------------------------------------------

// The update-window target is deprecated in the protocol, and still what
// says which deployments a window concerns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
template <class P>
types::PolicyTarget TargetOf(const P& p) {
  types::PolicyTarget out;
  if (p.has_target()) {
    out.UVRO = p.target().uvro();
    out.Firmware = p.target().firmware();
  }
  return out;
}
#pragma GCC diagnostic pop

template <class W, class Days>
W Weekdays(const Days& d) {
  W w;
  w.Sunday = d.sunday();
  w.Monday = d.monday();
  w.Tuesday = d.tuesday();
  w.Wednesday = d.wednesday();
  w.Thursday = d.thursday();
  w.Friday = d.friday();
  w.Saturday = d.saturday();
  return w;
}

using TextSetting = types::ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSetting;
using Color = types::ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor;
using Position = types::ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingPosition;

std::optional<Color> ColorOf(int n) {
  static constexpr const char* kColors[] = {"black", "white", "red", "transparent", "semiTransparent"};
  if (n < 1 || n > 5) return std::nullopt;
  return Color(kColors[n - 1]);
}

std::optional<Position> PositionOf(int n) {
  static constexpr const char* kPositions[] = {"top", "bottom", "topLeft", "topRight", "bottomLeft", "bottomRight"};
  if (n < 1 || n > 6) return std::nullopt;
  return Position(kPositions[n - 1]);
}

types::PayloadPtr MapPayload(const WaitingTask& t) {
  using P = WaitingTask;
  switch (t.payload_case()) {
    case P::kRestartApplicationPayload: {
      auto p = std::make_shared<types::RestartApplicationTaskPayload>();
      p->ApplicationID = t.restart_application_payload().id();
      return p;
    }
    case P::kConfigureDevicePayload:
      return std::make_shared<types::ConfigureDeviceTaskPayload>(MapConfigureDevice(t.configure_device_payload()));
    case P::kSetFakeTaskStatusPayload: {
      const auto& in = t.set_fake_task_status_payload();
      auto p = std::make_shared<types::SetTaskStatusTaskPayload>();
      p->Async = in.run_async();
      int s = in.task_status();
      p->Status = static_cast<types::SetTaskStatusTaskPayloadTaskStatus>(s >= 1 && s <= 4 ? s : 0);
      return p;
    }
    case P::kUpgradeFirmwarePayload: {
      const auto& in = t.upgrade_firmware_payload();
      auto p = std::make_shared<types::UpgradeFirmwareTaskPayload>();
      if (in.has_track()) {
        int n = in.track();
        p->Track = static_cast<types::UpgradeFirmwareTaskPayloadTrack>(n >= 1 && n <= 3 ? n : 0);
      }
      if (in.has_version()) p->Version = in.version();
      return p;
    }
    case P::kClearUpdateWindowPayload: {
      const auto& in = t.clear_update_window_payload();
      auto p = std::make_shared<types::ClearUpdateWindowTaskPayload>();
      p->PolicyTarget = TargetOf(in);
      return p;
    }
    case P::kSetUpdateWindowPayload: {
      const auto& in = t.set_update_window_payload();
      auto p = std::make_shared<types::SetUpdateWindowTaskPayload>();
      p->PolicyTarget = TargetOf(in);
      p->StartHour = in.hour_interval().start_hour();
      p->StopHour = in.hour_interval().stop_hour();
      if (in.has_weekday()) p->Weekdays = Weekdays<types::SetUpdateWindowTaskPayloadWeekday>(in.weekday());
      return p;
    }
    case P::kUpdateDeviceSoftwarePayload:
      return std::make_shared<types::UpdateDeviceSoftwareTaskPayload>();
    case P::kSetMaintenanceWindowPayload: {
      const auto& in = t.set_maintenance_window_payload();
      auto p = std::make_shared<types::SetMaintenanceWindowTaskPayload>();
      p->StartHour = in.start_hour();
      p->Duration = in.duration();
      p->WeekInterval = in.week_interval();
      if (in.has_week_interval_start_date()) {
        const auto& d = in.week_interval_start_date();
        p->StartDate = types::SetMaintenanceWindowTaskPayloadStartDate{d.year(), d.month(), d.day()};
      }
      if (in.has_weekdays()) p->Weekdays = Weekdays<types::SetMaintenanceWindowTaskPayloadWeekday>(in.weekdays());
      return p;
    }
    case P::kRemoveDeviceFromSitePayload:
      return std::make_shared<types::RemoveDeviceFromSiteTaskPayload>();
    case P::kRestoreDevicePayload: {
      const auto& data = t.restore_device_payload().file_data();
      auto p = std::make_shared<types::RestoreDeviceTaskPayload>();
      p->FileData.assign(data.begin(), data.end());
      return p;
    }
    case P::kRemoveMaintenanceWindowPayload:
      return std::make_shared<types::RemoveMaintenanceWindowTaskPayload>();
    case P::kSetDeviceAccountPayload: {
      const auto& in = t.set_device_account_payload();
      auto p = std::make_shared<types::SetDeviceAccountTaskPayload>();
      p->Username = in.username();
      p->Password = in.password();
      int r = in.role();
      p->Role = static_cast<types::SetDeviceAccountTaskPayloadRole>(r >= 1 && r <= 5 ? r : 0);
      return p;
    }
    case P::kAddManagedApplicationPayload: {
      auto p = std::make_shared<types::AddManagedApplicationTaskPayload>();
      p->AppID = t.add_managed_application_payload().app_id();
      return p;
    }
    case P::kRemoveApplicationPayload: {
      auto p = std::make_shared<types::RemoveApplicationTaskPayload>();
      p->AppID = t.remove_application_payload().app_id();
      return p;
    }
    case P::kRemoveDeviceAccountPayload: {
      auto p = std::make_shared<types::RemoveDeviceAccountTaskPayload>();
      p->Username = t.remove_device_account_payload().username();
      return p;
    }
    case P::PAYLOAD_NOT_SET:
      break;
  }
  return nullptr;
}

}  // namespace

types::ConfigureDeviceTaskPayload MapConfigureDevice(const ConfigurePayload& in) {
  types::ConfigureDeviceTaskPayload out;
  if (in.has_ntp()) {
    const auto& ntp = in.ntp();
    using N = ConfigurePayload::NTP;
    types::ConfigureDeviceTaskPayloadNTPConfiguration c;
    // Which member is set is the choice; the value it carries is not read.
    switch (ntp.mode_case()) {
      case N::kDisable: c.Disable = true; out.NTP = c; break;
      case N::kDhcp: c.Dynamic = true; out.NTP = c; break;
      case N::kStatic:
        c.Static = types::ConfigureDeviceTaskPayloadNTPConfigurationStatic{
            {ntp.static_().hosts().begin(), ntp.static_().hosts().end()}};
        out.NTP = c;
        break;
      case N::MODE_NOT_SET: break;
    }
  }
  if (in.has_text_overlay()) {
    const auto& o = in.text_overlay();
    types::ConfigureDeviceTaskPayloadTextOverlayConfiguration c;
    c.Text = o.text();
    TextSetting s;
    s.TextColor = ColorOf(o.color());
    s.TextBackgroundColor = ColorOf(o.background_color());
    s.TextOutlineColor = ColorOf(o.outline_color());
    s.Position = PositionOf(o.position());
    if (o.font_size() != 0) s.FontSize = o.font_size();
    if (s.TextColor || s.TextBackgroundColor || s.TextOutlineColor || s.Position || s.FontSize) c.TextSetting = s;
    out.TextOverlay = c;
  }
  if (auto zone = tz::Lookup(in.time_zone()))
    out.TimeZone = types::ConfigureDeviceTaskPayloadTimeZoneConfiguration{std::string(*zone)};
  return out;
}

Result<types::CloudTask> MapWaitingTask(const WaitingTask& t) {
  auto id = types::UUID::Parse(t.id());
  if (!id) return Err("[mapToCloudTaskCreate] failed to parse cloud task ID %q, %w", t.id(), id.error());
  auto group = types::UUID::Parse(t.group_id());
  if (!group)
    return Err("[mapToCloudTaskCreate] failed to parse cloud task group %q for task %q, %w", t.group_id(), t.id(),
               group.error());
  auto payload = MapPayload(t);
  if (!payload)
    return Err("[mapToCloudTaskCreate] failed to parse cloud task payload for task %q, %w", t.id(),
               ErrUnknownPayloadType);
  return types::CloudTask{*id, *group, t.target_id(), std::move(payload)};
}

Result<types::WaitingTasks> Client::GetWaitingTasks(const Context& ctx, const types::UUID& organizationID,
                                                    const types::UUID& siteID) {
  static constexpr const char* kOp = "[GetWaitingTasks]";
  task::GetWaitingTasksRequest req;
  req.set_organization_id(organizationID.String());
  req.set_site_id(siteID.String());
  Call call{kOp, "GET", "/waiting-tasks", options_.MaxWaitingTasksBytes, [](int status, const std::string& cid) {
              return Errorf("%s received bad status code for request with correlationID %q, %v", kOp, cid, status);
            }};
  task::GetWaitingTasksResponse resp;
  auto cid = Exchange(*transport_, ctx, call, req, resp);
  if (!cid) return Unexpected(cid.error());
  if (resp.has_error())
    return Err("%s server failed to fulfill request with correlationID %q - stated reason %q", kOp, *cid,
               resp.error().reason());
  types::WaitingTasks out;
  // No member at all reads as no tasks: nothing is marked or lost by that.
  for (const auto& t : resp.ok().tasks()) {
    auto mapped = MapWaitingTask(t);
    if (mapped) {
      out.Tasks.push_back(std::move(*mapped));
    } else {
      nw::log::Errorf("%s", mapped.error().Message());
      out.Unparsable.push_back(t.id());
    }
  }
  return out;
}

Result<void> Client::UpdateTaskStatus(const Context& ctx, const types::UpdateTask& task) {
  static constexpr const char* kOp = "[UpdateTaskStatus]";
  if (!ValidStatus(task.TaskStatus))
    return Err("%s failed to map update task, %w", kOp, Errorf("[mapUpdateTask] invalid TaskStatus"));
  task::UpdateTaskStatusRequest req;
  req.set_organization_id(task.OrganizationID.String());
  req.set_site_id(task.SiteID.String());
  req.set_task_id(task.TaskID.String());
  req.set_task_status(static_cast<task::TaskStatus>(task.TaskStatus));
  task::UpdateTaskStatusResponse resp;
  auto cid = Exchange(*transport_, ctx, {kOp, "PUT", "/task-status", options_.MaxAnswerBytes, StatusFirst(kOp)}, req,
                      resp);
  if (!cid) return Unexpected(cid.error());
  return Outcome(kOp, *cid, resp);
}

Result<void> Client::PostExternalTask(const Context& ctx, const types::ExternalTask& task) {
  static constexpr const char* kOp = "[PostExternalTask]";
  task::CreateExternalTaskRequest req;
  req.set_organization_id(task.OrganizationID.String());
  req.set_site_id(task.SiteID.String());
  req.set_group_id(task.GroupID.String());
  req.set_task_id(task.TaskID.String());
  req.set_target_id(task.TargetID);
  using namespace std::chrono;
  const auto since = task.CreatedAt.time_since_epoch();
  const auto secs = floor<seconds>(since);
  req.mutable_created_at()->set_seconds(secs.count());
  req.mutable_created_at()->set_nanos(static_cast<int32_t>(duration_cast<nanoseconds>(since - secs).count()));
  int type = static_cast<int>(task.TaskType);
  if (type < 1 || type > 3)
    return Err("%s failed to map external task, %w", kOp, Errorf("[mapExternalTask] invalid TaskType"));
  if (!ValidStatus(task.TaskStatus))
    return Err("%s failed to map external task, %w", kOp, Errorf("[mapExternalTask] invalid TaskStatus"));
  req.set_task_type(static_cast<task::CreateExternalTaskRequest_TaskType>(type));
  req.set_task_status(static_cast<task::TaskStatus>(task.TaskStatus));
  task::CreateExternalTaskResponse resp;
  Call call{kOp, "POST", "/external-tasks", options_.MaxAnswerBytes, [](int status, const std::string& cid) {
              if (status == 409) {
                static const std::string kText = kTaskAlreadyExists;
                Error conflict = Error::WithPayload(kText, ConflictError{kText});
                return Errorf("%s received status code %v for request with correlationID %q: %w", kOp, status, cid,
                              conflict);
              }
              return Errorf("%s received bad status code (%v) for request with correlationID %q", kOp, status, cid);
            }};
  auto cid = Exchange(*transport_, ctx, call, req, resp);
  if (!cid) return Unexpected(cid.error());
  return Outcome(kOp, *cid, resp);
}

}  // namespace nw::tasks
