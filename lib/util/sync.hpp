#pragma once
// A mutex that clang's thread-safety analysis understands, its scoped lock
// and a condition variable that waits on it.
//
//   class Counter {
//    public:
//     void Add() NW_EXCLUDES(mu_) {
//       nw::MutexLock l(mu_);
//       ++n_;
//     }
//    private:
//     nw::Mutex mu_;
//     int n_ NW_GUARDED_BY(mu_) = 0;
//   };
//
// Under clang (-Wthread-safety) every access to a guarded member is checked
// against the locks held at that point; under GCC the annotations expand to
// nothing. Lambdas are checked on their own: one that runs under the lock
// says so with NW_REQUIRES after its parameter list.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define NW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NW_THREAD_ANNOTATION(x)
#endif

#define NW_CAPABILITY(x) NW_THREAD_ANNOTATION(capability(x))
#define NW_SCOPED_CAPABILITY NW_THREAD_ANNOTATION(scoped_lockable)
#define NW_GUARDED_BY(x) NW_THREAD_ANNOTATION(guarded_by(x))
#define NW_PT_GUARDED_BY(x) NW_THREAD_ANNOTATION(pt_guarded_by(x))
#define NW_REQUIRES(...) NW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define NW_EXCLUDES(...) NW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NW_ACQUIRE(...) NW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define NW_RELEASE(...) NW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NW_TRY_ACQUIRE(...) NW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NW_RETURN_CAPABILITY(x) NW_THREAD_ANNOTATION(lock_returned(x))
#define NW_ASSERT_CAPABILITY(x) NW_THREAD_ANNOTATION(assert_capability(x))
#define NW_NO_THREAD_SAFETY_ANALYSIS NW_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace nw {

class CondVar;

class NW_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() NW_ACQUIRE() { mu_.lock(); }
  void Unlock() NW_RELEASE() { mu_.unlock(); }
  bool TryLock() NW_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope. Unlock and Lock let go of it and take it
// again inside the scope (to run a callback outside the lock, say).
class NW_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) NW_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() NW_RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() NW_RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() NW_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Waits on a held Mutex; the wait lets go of it and takes it again before
// it returns. Waits may wake without a notification: check the condition
// in a loop, or give it as `pred`.
class CondVar {
 public:
  void Wait(Mutex& mu) NW_REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // The predicate runs under the lock; the caller's lambda says so (the
  // analysis cannot see through the template that it is the same mutex).
  template <class Pred>
  void Wait(Mutex& mu, Pred pred) NW_REQUIRES(mu) NW_NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) Wait(mu);
  }
  // False when `t` passed without a notification.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> t) NW_REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    bool woken = cv_.wait_until(l, t) == std::cv_status::no_timeout;
    l.release();
    return woken;
  }
  // The value of `pred` once it holds or `t` has passed.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> t, Pred pred) NW_REQUIRES(mu)
      NW_NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) {
      if (!WaitUntil(mu, t)) return pred();
    }
    return true;
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d, Pred pred) NW_REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + d, std::move(pred));
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace nw
