#include "cloudtasks/taskworkers/configuredevice.hpp"

#include "deviceapi/deviceops/fetch.hpp"
#include "deviceapi/dvcops/dvcops.hpp"
#include "deviceapi/quira/form.hpp"
#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::taskworkers {

namespace ops = deviceops::ops;
using ColorText = types::ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor;
using PositionText = types::ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingPosition;

const Error ErrConfigurationUnsupported = Error::Sentinel("unsupported");

ops::TextOverlayColor LibraryColor(const std::optional<ColorText>& c) {
  if (!c) return ops::TextOverlayColor::Unset;
  static const std::pair<std::string_view, ops::TextOverlayColor> table[] = {
      {"black", ops::TextOverlayColor::Black},
      {"red", ops::TextOverlayColor::Red},
      {"semiTransparent", ops::TextOverlayColor::SemiTransparent},
      {"transparent", ops::TextOverlayColor::Transparent},
      {"white", ops::TextOverlayColor::White},
  };
  for (const auto& [text, n] : table)
    if (c->str() == text) return n;
  return ops::TextOverlayColor::Unset;
}

ops::TextOverlayPosition LibraryPosition(const std::optional<PositionText>& p) {
  if (!p) return ops::TextOverlayPosition::Unset;
  static const std::pair<std::string_view, ops::TextOverlayPosition> table[] = {
      {"bottom", ops::TextOverlayPosition::Bottom}, {"bottomLeft", ops::TextOverlayPosition::BottomLeft},
      {"bottomRight", ops::TextOverlayPosition::BottomRight}, {"top", ops::TextOverlayPosition::Top},
      {"topLeft", ops::TextOverlayPosition::TopLeft}, {"topRight", ops::TextOverlayPosition::TopRight},
  };
  for (const auto& [text, n] : table)
    if (p->str() == text) return n;
  return ops::TextOverlayPosition::Unset;
}

Result<void> CombineErrors(const std::vector<StepFailure>& failures) {
  if (failures.empty()) return {};
  std::string text = Sprintf("%derror(s) occurred", failures.size());
  for (const auto& f : failures) text += ", " + f.step + ": " + f.text;
  return Unexpected(Error(std::move(text)));
}

namespace {

// Each present part on its own, in the order time zone, NTP, overlay; a
// failing part does not keep the others from being applied.
std::vector<StepFailure> configurePayload(const Context& ctx, ConfigurationClient& client,
                                          const types::ConfigureDeviceTaskPayload& p) {
  std::vector<StepFailure> failures;
  if (auto zone = p.GetTimeZoneConfiguration())
    if (auto r = client.SetTimeZone(ctx, *zone); !r) failures.push_back({"set time zone", r.error().Message()});
  if (auto ntp = p.GetNTPConfiguration()) {
    const bool disable = types::IsDisable(ntp);
    const bool dhcp = !disable && types::IsDynamic(ntp);
    std::vector<std::string> servers;
    if (!disable && !dhcp && ntp->Static) servers = ntp->Static->Servers;
    if (auto r = client.SetNTP(ctx, disable, dhcp, servers); !r) failures.push_back({"set NTP mode", r.error().Message()});
  }
  if (auto overlay = p.GetTextOverlayConfiguration()) {
    ops::TextOverlay o{.Text = overlay->Text};
    if (const auto& s = overlay->TextSetting) {
      o.TextColor = LibraryColor(s->TextColor);
      o.TextBackgroundColor = LibraryColor(s->TextBackgroundColor);
      o.TextOutlineColor = LibraryColor(s->TextOutlineColor);
      o.Position = LibraryPosition(s->Position);
      o.FontSize = static_cast<int>(s->FontSize.value_or(0));
    }
    if (auto r = client.SetTextOverlay(ctx, o); !r) failures.push_back({"set text overlay", r.error().Message()});
  }
  return failures;
}

}  // namespace

ConfigureDevice::ConfigureDevice(std::shared_ptr<AccountDevicesHandler> devices, ConfigurationClientFactory clients,
                                 ConfigureDeviceOptions options)
    : devicesHandler(std::move(devices)), clients_(std::move(clients)), o_(std::move(options)) {}

Result<void> ConfigureDevice::configureDevice(const types::DispatchedTask<types::ConfigureDeviceTaskPayload>& task) {
  const auto& p = task.Payload;
  if (auto r = p.Validate(); !r) return r;
  auto details = DeviceDetailsOf(*devicesHandler, task.TargetID);
  if (!details) return Unexpected(details.error());
  if (auto r = quira::ParseURL(details->url); !r) return r;
  auto client = clients_(o_.Root, details->username, details->password, details->url);
  if (!client) return Err("could not instantiate device client, %v", client.error());
  // All three, whatever the payload asks for: nothing is sent otherwise.
  if (!(*client)->Supports({ops::OperationNTP, ops::OperationTimeZone, ops::OperationTextOverlay}))
    return Unexpected(ErrConfigurationUnsupported);
  if (auto r = CombineErrors(configurePayload(o_.Root, **client, p)); !r)
    return Err("could not apply device configuration, %v", r.error());
  return {};
}

types::TaskEndStatus ConfigureDevice::Perform(const types::DispatchedTask<types::ConfigureDeviceTaskPayload>& task) {
  auto r = configureDevice(task);
  if (r) return types::TaskEndStatus::Done;
  if (r.error().SameIdentity(ErrConfigurationUnsupported)) return types::TaskEndStatus::Unsupported;
  nw::log::Errorf("[configureDevice] task=%q, target=%q, %v", task.ID.String(), task.TargetID, r.error());
  return types::TaskEndStatus::Failed;
}

ConfigurationClientFactory DeviceConfigurationClients() {
  struct Ops : ConfigurationClient {
    explicit Ops(ops::Client c) : c_(std::move(c)) {}
    bool Supports(std::initializer_list<ops::Operation> operations) const override { return c_.Supports(operations); }
    Result<void> SetTimeZone(const Context& ctx, std::string_view zone) override { return c_.SetTimeZone(ctx, zone); }
    Result<void> SetNTP(const Context& ctx, bool disable, bool dhcp, const std::vector<std::string>& servers) override {
      return c_.SetNTP(ctx, disable, dhcp, servers);
    }
    Result<void> SetTextOverlay(const Context& ctx, const ops::TextOverlay& overlay) override {
      return c_.SetTextOverlay(ctx, overlay);
    }
    ops::Client c_;
  };
  return [](const Context& ctx, std::string_view user, std::string_view pw,
            std::string_view url) -> Result<std::unique_ptr<ConfigurationClient>> {
    deviceops::fetch::Client fc{.BaseURL = std::string(url),
                                .DefaultHeaders = ops::DefaultHeaders(),
                                .Password = std::string(pw),
                                .Username = std::string(user),
                                .AuthTransport = dvcops::Transport(),
                                .Timeout = kConfigurationRequestTimeout};
    auto c = ops::NewClientFromFetch(ctx, std::move(fc));
    if (!c) return Unexpected(c.error());
    return std::unique_ptr<ConfigurationClient>(std::make_unique<Ops>(std::move(*c)));
  };
}

}  // namespace nw::taskworkers
