#pragma once
// The layer through which the device registry reads and writes the stored
// device records: lists joined with their catalogue records, filtered
// lists, sorted pages computed by the database, site membership (adding
// devices up to the site's maximum with the site's policies, removing them
// with all their policy connections), and one record read or updated.
//
// Reads that list devices in memory fail quietly (an empty list); the
// database pages and the policy map use the store's raising reads. Every
// transaction begin, put and commit raises on failure, and a transaction is
// rolled back on every path that does not commit.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/devices/filter.hpp"
#include "inventory/devices/interfaces.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/devicemodel.hpp"
#include "util/error.hpp"

namespace nw::devices {

// One page of a database-sorted list and the number of all matching rows.
struct DevicePage {
  std::vector<types::DeviceWithModel> Devices;
  int64_t Total = 0;
};

// The outcome of adding devices: the serials added (also when an error
// stopped the loop, those before it stay added) and the error, if any.
struct AddedDevices {
  std::vector<std::string> Serials;
  std::optional<Error> Err;
};

class repositoryHandler {
 public:
  repositoryHandler(std::shared_ptr<eventsource::Handler> es, std::shared_ptr<PolicyHandler> policyHandler);

  // Every stored device, ordered by serial. Site devices carry their
  // DeviceModel (by HardwareID) and DeviceModelBySalesUnit (by the decimal
  // SalesUnitID) when stored; other devices carry neither. A failed read
  // gives the empty list and logs the cause.
  std::vector<types::DeviceWithModel> allDevices();
  // Of allDevices, those part of the site.
  std::vector<types::DeviceWithModel> devicesPartOfSite();
  // Of allDevices, those not part of the site that are online.
  std::vector<types::DeviceWithModel> devicesNotPartOfSiteReachable();
  // Serial to the stored policies connected to it; every stored device has
  // an entry.
  PolicyMap devicePolicyMap();
  // The devices that match the filter, in input order, without the
  // excluded serials. The sort key of the filter is not used here.
  Result<std::vector<types::DeviceWithModel>> filterDevices(std::vector<types::DeviceWithModel> devices,
                                                            const Filter& filter);

  // One page of site devices (or of online devices outside the site),
  // ordered by the database for an API sort key; a negative limit means all
  // rows. Site devices carry their DeviceModel.
  DevicePage devicesSorted(std::string_view sortKey, int64_t offset, int64_t limit, bool partOfSite);
  // The site devices (or those outside the site) among the serials.
  DevicePage devicesByIDs(const std::vector<std::string>& ids, bool partOfSite);

  // The record; none when it is not stored, marked deleted or unreadable.
  std::optional<types::Device> getDevice(const std::string& serial);
  // Merges the record into the stored one; "device does not exists %s"
  // when there is none.
  Result<void> updateDevice(const types::Device& device);

  // Adds the devices to the site, in the order given, while the site holds
  // fewer than `max` devices: the site's policies are copied to each and it
  // gets IsPartOfSite true and a loss counter of 0. A serial listed twice
  // counts once; one already part of the site is reported as added and left
  // as it is, and does not count toward the maximum. The first serial over
  // the maximum or without a record stops the loop with an error; those
  // before it are committed.
  AddedDevices addDevicesToSite(const std::vector<std::string>& serials, int64_t max);
  // Puts the record as given (unset fields keep their stored values) and
  // copies the site's policies to it, in one transaction; the site maximum
  // is not checked. Raises on store failures.
  void addImportedDevice(const types::Device& device);
  // Sets IsPartOfSite false and the loss counter to 0 on every stored device
  // of the list (unknown serials are skipped) and removes the connections of
  // all of them from every policy, in one transaction.
  Result<void> removeDevicesFromSite(const std::vector<std::string>& serials);

 private:
  // The join of one device read in `tx` with its catalogue records.
  void attachModel(eventsource::Transaction& tx, types::DeviceWithModel& d, bool bySalesUnit);
  // The rows in their order, each joined as attachModel does.
  std::vector<types::DeviceWithModel> joined(eventsource::Transaction& tx, const eventsource::OrderedMap<types::Device>& rows,
                                             bool bySalesUnit);
  DevicePage inMemorySortedPage(eventsource::Transaction& tx, std::string_view sortKey, int64_t offset,
                                int64_t limit, std::string_view where);

  std::shared_ptr<eventsource::Handler> es_;
  std::shared_ptr<PolicyHandler> policyHandler_;
  std::mutex lock_;  // held for the whole of addDevicesToSite
};

}  // namespace nw::devices
