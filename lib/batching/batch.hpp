#pragma once
// Collects keys (each with optional data) and hands them to a callback when
// a size limit is reached or an interval after the first key has passed. A
// key added twice before the hand-over goes once, with its last data.

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/group.hpp"

namespace nw::batching {

struct KeyWithData {
  std::string Key;
  std::any AssociatedData;
};

using TriggerFunc = std::function<void(std::vector<KeyWithData>)>;

// A one-shot signal that fires at the next hand-over of a non-empty batch
// (made by WaitUntilTrigger, always shared).
class Signal : public std::enable_shared_from_this<Signal> {
 public:
  void Wait();
  // Until the signal fires or `ctx` ends; true when it fired.
  bool Wait(const Context& ctx);
  bool WaitFor(std::chrono::nanoseconds d);
  bool Fired() const;

 private:
  friend class Batch;
  void Fire();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// The interval timers run on the injected clock; the hand-overs they cause
// run on the batch's own thread, started by Start. Hand-overs by size run on
// the adding thread whether or not the batch was started.
class Batch : public std::enable_shared_from_this<Batch> {
 public:
  // maxSize 0: no size limit.
  static std::shared_ptr<Batch> NewBatch(std::chrono::nanoseconds interval, size_t maxSize, std::any defaultValue,
                                         TriggerFunc triggerFunc, TimeSourcePtr time = SystemTime());
  ~Batch();

  // Starts the thread that hands a batch over when its interval ends, until
  // `ctx` ends or Stop. Intervals that end before the start are handed over
  // once it runs.
  Result<void> Start(const Context& ctx);
  Result<void> Stop(Nanos bound = Nanos::max());

  void Add(const std::string& key);
  void AddWithData(const std::string& key, std::any data);
  void AddMultiple(const std::vector<std::string>& keys);
  void AddMultipleWithData(const std::vector<KeyWithData>& items);
  // Register first, then add the key, then wait.
  std::shared_ptr<Signal> WaitUntilTrigger();
  // Stops the pending timer and replaces the callback with one that does
  // nothing; keys added later are still collected and signals still fire.
  void Close();
  // Keys collected and not yet handed over.
  size_t Size();

 private:
  Batch() = default;
  void HandOverLocked();
  void StartTimerLocked();
  void StopTimerLocked(uint64_t id);
  void HandOverLoop(const Context& ctx);

  std::chrono::nanoseconds interval_{};
  size_t maxSize_ = 0;
  std::unordered_map<std::string, std::any> batchItems_;
  std::any defaultValue_;
  TriggerFunc triggerFunc_;
  // Held while the callback runs: adders wait for a hand-over in progress,
  // and a waiter woken by a signal sees the callback's work done. The one
  // place where a callback runs under a lock, by design: the callback must
  // not call the batch.
  std::mutex mutex_;
  std::vector<std::shared_ptr<Signal>> listeners_;
  TimeSourcePtr time_;

  // Every started timer until it fires or is stopped. A hand-over only
  // forgets the batch's reference to its timer; a forgotten timer still
  // fires at its time.
  std::map<uint64_t, TimerHandle> timers_;
  std::optional<uint64_t> timer_;  // the pending timer the batch refers to
  uint64_t nextTimer_ = 1;

  // Timers that fired, waiting for the hand-over thread. Shared with the
  // wake-up at the end of the thread's context, which may still run on the
  // cancelling thread when the batch is gone.
  struct Due {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint64_t> ids;
  };
  std::shared_ptr<Due> due_ = std::make_shared<Due>();

  Group group_;
};

}  // namespace nw::batching
