#pragma once
// Internal: the loops of an IoPool and the marking of handler time.

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "http/io_pool.hpp"
#include "util/group.hpp"
#include "util/sync.hpp"

namespace nw::http {

namespace detail {

struct ThreadSlot {
  std::atomic<int64_t> busy_since{0};  // steady-clock nanoseconds; 0 outside handlers
};

struct Loop {
  size_t index = 0;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  Mutex mu;
  std::vector<ThreadSlot*> slots NW_GUARDED_BY(mu);  // one per thread running io
  size_t starting NW_GUARDED_BY(mu) = 0;            // threads made, not yet running
};

// Marks the current thread as inside a handler for the watchdog. A no-op on
// threads that are not loop threads.
class BusyScope {
 public:
  BusyScope();
  ~BusyScope();
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  ThreadSlot* slot_;
  int64_t saved_;
};

}  // namespace detail

struct IoPool::Impl {
  IoPoolOptions opts;
  std::vector<std::unique_ptr<detail::Loop>> loops;
  std::atomic<size_t> next{0};

  Mutex mu;  // the watchdog's sleep and the stop
  CondVar cv;
  bool stop NW_GUARDED_BY(mu) = false;
  std::atomic<size_t> live_threads{0};
  std::atomic<size_t> ended_threads{0};  // added threads that ended and wait to be joined
  std::atomic<bool> watchdog_sleeping{false};
  // Every thread of the pool is owned here and joined at the end: the loop
  // threads (the first of each loop and the ones added for busy spells,
  // joined as they end), and the watchdog.
  Group threads;
  Group watchdog;

  // Fails when the system would not give another thread.
  Result<void> AddThread(detail::Loop& l, bool extra);
  void RunLoopThread(detail::Loop& l, bool extra);
  void Watch(const Context& ctx);
  void Wake();
  bool AnyBusy();
};

namespace detail {

struct IoPoolAccess {
  static Loop& Next(IoPool& p) {
    auto& i = *p.impl_;
    return *i.loops[i.next.fetch_add(1, std::memory_order_relaxed) % i.loops.size()];
  }
};

}  // namespace detail
}  // namespace nw::http
