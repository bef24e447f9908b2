#include "inventory/devices/network_loss.hpp"

#include <ctime>

#include "inventory/devices/inspection.hpp"
#include "log/log.hpp"
#include "observable/select.hpp"
#include "util/format.hpp"
#include "util/signal.hpp"

namespace nw::devices {

std::string HourKey(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm u{};
  gmtime_r(&tt, &u);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday, u.tm_hour);
  return buf;
}

dailyNetworkLossHandler::dailyNetworkLossHandler(std::shared_ptr<database::DB> db,
                                                 std::shared_ptr<repositoryHandler> deviceRepository,
                                                 std::shared_ptr<eventsource::Handler> eventSource,
                                                 NetworkLossOptions options)
    : db_(std::move(db)),
      deviceRepository_(std::move(deviceRepository)),
      eventSource_(std::move(eventSource)),
      options_(std::move(options)) {
  if (!options_.Time) options_.Time = SystemTime();
  if (!options_.Fatal) options_.Fatal = [](const std::string& m) { EndProcessOnRaise(m); };
}

dailyNetworkLossHandler::~dailyNetworkLossHandler() { (void)Stop(); }

std::string dailyNetworkLossHandler::windowStart() {
  return HourKey(options_.Time->Now() - std::chrono::hours(24));
}

Result<void> dailyNetworkLossHandler::Start(const Context& ctx) {
  nw::log::Debugf("Start building network status routine");
  auto events = std::make_shared<eventsource::EventStream>(eventSource_->ObserveRealtime<types::Device>());
  deleteOldRecords();
  updateDevices();
  return group_.Go(ctx, "network-loss", [this, events](const Context& c) {
    try {
      loop(c, *events);
    } catch (const std::exception& e) {
      options_.Fatal(e.what());
    }
  });
}

Result<void> dailyNetworkLossHandler::Stop(Nanos bound) { return group_.Stop(bound); }

void dailyNetworkLossHandler::loop(const Context& ctx, eventsource::EventStream& events) {
  Signal hour, day;
  Ticker hourly(*options_.Time, options_.RecountPeriod, [&hour] { hour.Raise(); });
  Ticker daily(*options_.Time, options_.CleanUpPeriod, [&day] { day.Raise(); });
  observable::Select sel;
  const size_t hourIndex = sel.Add(hour);
  const size_t dayIndex = sel.Add(day);
  const size_t eventIndex = sel.Add(events);
  while (auto i = sel.Wait(ctx)) {
    if (*i == hourIndex) {
      if (hour.Take()) updateDevices();
    } else if (*i == dayIndex) {
      if (day.Take()) deleteOldRecords();
    } else if (*i == eventIndex && events.HasNext()) {
      eventsource::Event ev = events.Next();
      if (auto r = handle(ev); !r)
        nw::log::Errorf("Failed to handle device event in daily network loss handler: %v", r.error());
      handled_.fetch_add(1);
    }
  }
  hourly.Stop();
  daily.Stop();
}

Result<void> dailyNetworkLossHandler::handle(const eventsource::Event& event) {
  if (event.EventOperation != eventsource::eventOperation::Updated) return {};
  const auto* before = event.BeforeAs<types::Device>();
  const auto* after = event.AfterAs<types::Device>();
  if (before == nullptr || after == nullptr) return {};
  if (!types::IsTrue(after->IsPartOfSite)) return {};
  if (before->NetworkStatus == after->NetworkStatus) return {};
  if (after->NetworkStatus != types::NetworkStatus::NotReachable) return {};

  const std::string key = HourKey(event.Timestamp);
  auto tx = db_->Begin(true);
  if (!tx) nw::Raise("Could not start a new transaction in handleRoutine: %v", tx.error());
  auto rollback = [&] {
    if (auto r = tx->Rollback(); !r)
      nw::log::Errorf("Failed to rollback dailynetwork device counter transaction: %v", r.error());
  };
  auto rows = tx->Query("Select counter from projection_deviceDailyNetworkLoss where device_id = $1 and time = $2",
                        {after->DeviceID, key});
  if (!rows) {
    rollback();
    return Unexpected(rows.error());
  }
  // A further loss in the same hour counts too.
  int64_t counter = rows->empty() ? 1 : rows->front().Int() + 1;
  if (auto r = tx->Exec("Replace into projection_deviceDailyNetworkLoss (counter, device_id, time) values ($1,$2,$3)",
                        {counter, after->DeviceID, key});
      !r) {
    rollback();
    return Err("coult not update the dailynetwork device counter %v", r.error());
  }
  if (auto r = tx->Commit(); !r) nw::Raise("%v", r.error());
  updateDevice(after->DeviceID);
  return {};
}

namespace {

int64_t SumCounters(database::DB& db, const std::string& serial, const std::string& from) {
  auto tx = db.Begin(false);
  if (!tx) nw::Raise("Could not start a new transaction in network status Start: %v", tx.error());
  auto rows = tx->Query("select counter from projection_deviceDailyNetworkLoss where device_id = $1 and time > $2",
                        {serial, from});
  if (!rows) nw::Raise("%v", rows.error());
  if (auto r = tx->Rollback(); !r) nw::Raise("%v", r.error());
  int64_t sum = 0;
  for (const auto& v : *rows) sum += v.Int();
  return sum;
}

}  // namespace

int64_t dailyNetworkLossHandler::dailyNetworkLossCounter(const std::string& serial) {
  return SumCounters(*db_, serial, windowStart());
}

void dailyNetworkLossHandler::recount(const types::Device& device) {
  int64_t value = dailyNetworkLossCounter(device.DeviceID);
  if (device.DailyNetworkLoss && *device.DailyNetworkLoss == value) return;
  // Only the counter: a change another writer made meanwhile stays.
  types::Device update;
  update.DeviceID = device.DeviceID;
  update.DailyNetworkLoss = static_cast<int>(value);
  if (auto r = deviceRepository_->updateDevice(update); !r)
    nw::log::Warnf("Could not update device property daily network loss counter");
}

void dailyNetworkLossHandler::updateDevice(const std::string& serial) {
  auto device = deviceRepository_->getDevice(serial);
  if (!device) {
    nw::log::Errorf("could not find device %q based on device id from event", serial);
    return;
  }
  recount(*device);
}

void dailyNetworkLossHandler::updateDevices() {
  for (const auto& d : deviceRepository_->devicesPartOfSite()) recount(d.Device);
}

void dailyNetworkLossHandler::deleteOldRecords() {
  const std::string cutOff = windowStart();
  auto tx = db_->Begin(true);
  if (!tx) {
    nw::log::Errorf("could not start an database transaction %v", tx.error());
    return;
  }
  if (auto r = tx->Exec("delete from projection_deviceDailyNetworkLoss where time < $1", {cutOff}); !r)
    nw::log::Warnf("could not delete old daily network loss rows %v", r.error());
  if (auto r = tx->Commit(); !r) nw::log::Errorf("could not commit a database transaction %v", r.error());
  if (auto r = tx->Rollback(); !r) nw::log::Errorf("Rollback of delete old records failed: %v", r.error());
}

}  // namespace nw::devices
