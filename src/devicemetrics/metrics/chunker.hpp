#pragma once
// A buffer that many tasks write elements into and that hands them to a
// send callback in chunks of at most maxChunkSize elements: when the next
// write would overflow the bound, when a flush period has passed since the
// last hand-over, or on Close. Elements are never split between chunks; a
// write larger than the bound is refused ("Cannot write %d amount of data").
// Elements that tell their size (a `Bytes()` member) may be bounded in
// bytes as well (MaxChunkBytes): a chunk is handed over as soon as it
// holds that many, and an element larger than the bound goes alone.
//
//   ContextChunker<char> logs(102400, send, 900s, {.Time = clock});
//   logs.Start(root);                  // the flushing task and the senders
//   logs.Write(ctx, line);             // may hand the buffer over first
//   logs.Stop();                       // flushes once, for at most 5 s
//   logs.Stop(final);                  // or within a budget the caller holds
//
// Sends run on the chunker's own small pool of senders (a full queue makes
// the hand-over wait: memory stays bounded whatever the cloud does); chunks
// leave in write order, their sends may overlap. A flush keeps the buffer's
// lock until every send handed over so far has returned, so a send must
// never write into its own chunker and wait for it. The period runs on the
// injectable clock; a tick that is not taken is not queued behind another.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/format.hpp"
#include "util/group.hpp"
#include "util/sync.hpp"
#include "util/workerpool.hpp"

namespace nw::metrics {

struct ChunkerOptions {
  TimeSourcePtr Time = SystemTime();
  std::string Name = "chunker";
  // Sends at once, and hand-overs that may wait for a sender.
  size_t Senders = 4;
  size_t SendQueue = 16;
  // The flush at Stop ends its sends after this long.
  Nanos FinalFlush = std::chrono::seconds(5);
  // The bytes of a chunk, for elements with a Bytes() member; 0: no bound.
  int64_t MaxChunkBytes = 0;
};

// Restartable period on the injectable clock: Reset arms it one full period
// from now; a tick sets a flag that the owner takes (Take), never queued.
class ResettableTicker {
 public:
  ResettableTicker(TimeSourcePtr time, Nanos period, std::function<void()> onTick);
  ~ResettableTicker() { Stop(); }
  ResettableTicker(const ResettableTicker&) = delete;
  ResettableTicker& operator=(const ResettableTicker&) = delete;
  // The next tick comes one full period from now.
  void Reset();
  // The next tick comes `first` from now, the later ones a period apart.
  void ResetAfter(Nanos first);
  // No tick after it returns (one in progress is waited for).
  void Stop();
  Nanos Period() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

template <class T>
class ContextChunker {
 public:
  using Callback = std::function<void(const Context&, std::vector<T>)>;

  ContextChunker(int64_t maxChunkSize, Callback callback, Nanos flushPeriod, ChunkerOptions options = {})
      : maxChunkSize_(maxChunkSize),
        callback_(std::move(callback)),
        options_(std::move(options)),
        ticker_(options_.Time, flushPeriod, [this] { Tick(); }) {}
  ~ContextChunker() { Stop(); }
  ContextChunker(const ContextChunker&) = delete;
  ContextChunker& operator=(const ContextChunker&) = delete;

  // The senders and the flushing task; periodic flushes use `ctx`.
  Result<void> Start(const Context& ctx) {
    auto pool = std::make_shared<WorkerPool>(
        WorkerPoolOptions{.Name = options_.Name, .Workers = options_.Senders, .QueueCapacity = options_.SendQueue});
    if (auto r = pool->Start(Context::Background()); !r) return r;
    {
      MutexLock l(mu_);
      pool_ = pool;
    }
    ticker_.Reset();
    return group_.Go(ctx, options_.Name + "-flush", [this](const Context& c) { FlushLoop(c); });
  }

  // Ends the flushing task, flushes once (its sends get `final`, or a
  // context of FinalFlush), waits for every send and stops the senders.
  void Stop(const std::optional<Context>& final = std::nullopt) {
    (void)group_.Stop();
    ticker_.Stop();
    std::shared_ptr<WorkerPool> pool;
    {
      MutexLock l(mu_);
      pool = pool_;
    }
    // Never started: the flush sends on this thread.
    if (final) {
      flush(*final);
    } else {
      auto [ctx, cancel] = WithTimeoutOn(Context::Background(), options_.FinalFlush, *options_.Time);
      flush(ctx);
      cancel();
    }
    if (!pool) return;
    {
      MutexLock l(mu_);
      pool_.reset();
    }
    (void)pool->Stop();
  }

  Result<size_t> Write(const Context& ctx, const T* elements, size_t n) NW_EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (static_cast<int64_t>(n) > maxChunkSize_) return Err("Cannot write %d amount of data", static_cast<int64_t>(n));
    const int64_t bytes = bytesOf(elements, n);
    const bool overBytes = options_.MaxChunkBytes > 0 && bytes_ + bytes > options_.MaxChunkBytes;
    if (static_cast<int64_t>(data_.size() + n) > maxChunkSize_ || (overBytes && !data_.empty())) call(ctx);
    data_.insert(data_.end(), elements, elements + n);
    bytes_ += bytes;
    // A chunk at its byte bound goes now rather than at the next write.
    if (options_.MaxChunkBytes > 0 && bytes_ >= options_.MaxChunkBytes) call(ctx);
    return n;
  }
  Result<size_t> Write(const Context& ctx, const std::vector<T>& elements) {
    return Write(ctx, elements.data(), elements.size());
  }

  // Hands the buffer over and waits for every send in flight.
  void Close(const Context& ctx) { flush(ctx); }

  // Elements buffered now (tests).
  size_t Buffered() NW_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return data_.size();
  }

 private:
  static int64_t bytesOf(const T* elements, size_t n) {
    if constexpr (requires(const T& t) { t.Bytes(); }) {
      int64_t sum = 0;
      for (size_t i = 0; i < n; i++) sum += static_cast<int64_t>(elements[i].Bytes());
      return sum;
    } else {
      return 0;
    }
  }

  void Tick() NW_EXCLUDES(tickMu_) {
    MutexLock l(tickMu_);
    tick_ = true;
    tickCv_.NotifyAll();
  }

  void FlushLoop(const Context& ctx) NW_EXCLUDES(tickMu_) {
    auto wake = ctx.OnDone([this] {
      MutexLock l(tickMu_);
      tickCv_.NotifyAll();
    });
    for (;;) {
      {
        MutexLock l(tickMu_);
        tickCv_.Wait(tickMu_, [&]() NW_REQUIRES(tickMu_) { return tick_ || ctx.Done(); });
        if (ctx.Done()) return;
        tick_ = false;
      }
      flush(ctx);
    }
  }

  void flush(const Context& ctx) NW_EXCLUDES(mu_, wgMu_) {
    MutexLock l(mu_);
    call(ctx);
    MutexLock w(wgMu_);
    wgCv_.Wait(wgMu_, [&]() NW_REQUIRES(wgMu_) { return inFlight_ == 0; });
  }

  void call(const Context& ctx) NW_REQUIRES(mu_) {
    ticker_.Reset();
    if (data_.empty()) return;
    std::vector<T> chunk;
    {
      MutexLock w(wgMu_);
      if (!spare_.empty()) {
        chunk = std::move(spare_.back());
        spare_.pop_back();
      }
      ++inFlight_;
    }
    chunk.assign(data_.begin(), data_.end());
    data_.clear();
    bytes_ = 0;
    auto send = [this, ctx, c = std::make_shared<std::vector<T>>(std::move(chunk))](const Context&) mutable {
      callback_(ctx, *c);
      Done(std::move(*c));
    };
    if (!pool_ || !pool_->Submit(ctx.Done() ? Context::Background() : ctx, send)) {
      // No sender (stopped, or the context ended while waiting): the send
      // runs here, so that a flush never loses what it handed over.
      send(ctx);
    }
  }

  void Done(std::vector<T> used) NW_EXCLUDES(wgMu_) {
    used.clear();
    MutexLock w(wgMu_);
    if (spare_.size() < 4) spare_.push_back(std::move(used));
    --inFlight_;
    wgCv_.NotifyAll();
  }

  const int64_t maxChunkSize_;
  const Callback callback_;
  const ChunkerOptions options_;
  Mutex mu_;
  std::vector<T> data_ NW_GUARDED_BY(mu_);
  int64_t bytes_ NW_GUARDED_BY(mu_) = 0;  // of data_, where elements tell theirs
  std::shared_ptr<WorkerPool> pool_ NW_GUARDED_BY(mu_);
  Mutex wgMu_;
  CondVar wgCv_;
  int64_t inFlight_ NW_GUARDED_BY(wgMu_) = 0;
  std::vector<std::vector<T>> spare_ NW_GUARDED_BY(wgMu_);
  Mutex tickMu_;
  CondVar tickCv_;
  bool tick_ NW_GUARDED_BY(tickMu_) = false;
  ResettableTicker ticker_;
  Group group_;
};

}  // namespace nw::metrics
