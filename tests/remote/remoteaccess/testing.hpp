#pragma once
// Test doubles of the remote-access handler's neighbours: the site record
// writer over the event store, and a connection client that records.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "remote/remoteaccess/handler.hpp"
#include "storage/eventsource/store.hpp"

namespace nw::remoteaccess::testing {

using namespace std::chrono_literals;
using Status = RemoteAccessStatus;

// Puts the set fields of the site record in one event-store transaction,
// as the site handler does.
class StoreSite : public siteUpdater {
 public:
  StoreSite(std::shared_ptr<eventsource::Handler> es, std::string id) : es_(std::move(es)), id_(std::move(id)) {}
  Result<void> UpdateSite(types::Site site) override {
    if (fail) return Err("site write failed");
    auto tx = es_->Begin(true);
    if (!tx) return Unexpected(tx.error());
    site.ID = id_;
    if (auto r = tx->Put(site); !r) {
      (void)tx->Rollback();
      return r;
    }
    auto c = tx->Commit();
    if (!c) return c;
    {
      std::lock_guard l(mu);
      written.push_back(*site.RemoteAccessStatus);
    }
    cv.notify_all();
    return c;
  }
  std::optional<Status> Stored() {
    auto tx = es_->MustBegin(false);
    types::Site s;
    auto r = tx.Get(id_, &s);
    tx.MustRollback();
    if (!r) return std::nullopt;
    return s.RemoteAccessStatus;
  }
  std::vector<Status> Written() {
    std::lock_guard l(mu);
    return written;
  }
  bool WaitWritten(Status s, size_t times = 1) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return std::count(written.begin(), written.end(), s) >= long(times); });
  }
  std::atomic<bool> fail{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Status> written;

 private:
  std::shared_ptr<eventsource::Handler> es_;
  std::string id_;
};

// A client that records what the handler asks of it; `Up` reports the link
// connected through the callback of the latest Connect.
class FakeClient : public client {
 public:
  Result<void> Connect(const crypto::PrivateKey& key, std::function<void()> onConnected) override {
    std::lock_guard l(mu);
    keys.push_back(key);
    up = std::move(onConnected);
    ++connects;
    cv.notify_all();
    if (failConnect) return Err("signer could not be made");
    return {};
  }
  void Disconnect() override {
    std::lock_guard l(mu);
    ++disconnects;
    cv.notify_all();
  }
  void Up() {
    std::function<void()> f;
    {
      std::lock_guard l(mu);
      f = up;
    }
    if (f) f();
  }
  bool WaitFor(const std::function<bool()>& p) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, p);
  }
  int Connects() {
    std::lock_guard l(mu);
    return connects;
  }
  int Disconnects() {
    std::lock_guard l(mu);
    return disconnects;
  }
  crypto::PrivateKey Key(size_t i) {
    std::lock_guard l(mu);
    return keys.at(i);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<crypto::PrivateKey> keys;
  std::function<void()> up;
  int connects = 0, disconnects = 0;
  bool failConnect = false;
};

}  // namespace nw::remoteaccess::testing
