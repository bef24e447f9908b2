#pragma once
// Internal: the loops of an IoPool and the marking of handler time.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "http/io_pool.hpp"

namespace nw::http {

namespace detail {

struct ThreadSlot {
  std::atomic<int64_t> busy_since{0};  // steady-clock nanoseconds; 0 outside handlers
};

struct Loop {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::mutex mu;                      // slots
  std::vector<ThreadSlot*> slots;     // one per thread running io
  size_t starting = 0;                // threads made, not yet running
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

  std::mutex mu;  // threads, stop
  std::condition_variable cv;
  std::vector<std::thread> threads;
  std::atomic<size_t> live_threads{0};
  bool stop = false;
  std::thread watchdog;
  std::atomic<bool> watchdog_sleeping{false};

  void RunLoopThread(detail::Loop& l, bool extra);
  void AddThread(detail::Loop& l, bool extra);
  void Watch();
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
