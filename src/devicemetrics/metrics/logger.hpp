#pragma once
// The metrics service's own logger: one JSON record per line,
//
//   {"level":"info","version":"3.272.0","time":1767603600,"message":"..."}
//
// ("version" only once the service has set it), written whole to one
// Writer. The service swaps the writer once its cloud sink exists. Records
// that must not wait for a writer (the gateway client's handlers, which run
// inside uploads that the cloud log buffer may be waiting for) go through
// Later: one serial executor, in order, never on the caller's thread.
//
// The sinks: MultiWriter hands each record to every writer (a failure of
// one does not stop the others); SensitiveDataWriter masks IPv4 addresses
// ("<ip-address>") before its inner writer sees the record.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/format.hpp"
#include "util/strand.hpp"
#include "util/sync.hpp"
#include "util/workerpool.hpp"

namespace nw::metrics {

enum class Level { Debug, Info, Warn, Error };
std::string_view LevelText(Level l);  // "debug", "info", "warn", "error"

class Writer {
 public:
  virtual ~Writer() = default;
  // One whole record; returns the bytes taken.
  virtual Result<size_t> Write(std::string_view record) = 0;
};

// Every record to every writer, in order; the first failure is returned.
class MultiWriter : public Writer {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<Writer>> writers) : writers_(std::move(writers)) {}
  Result<size_t> Write(std::string_view record) override;

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
};

// Every match of four dot-joined groups of one to three ASCII digits
// becomes "<ip-address>".
std::string filterMsg(std::string_view record);

class SensitiveDataWriter : public Writer {
 public:
  explicit SensitiveDataWriter(std::shared_ptr<Writer> inner) : inner_(std::move(inner)) {}
  Result<size_t> Write(std::string_view record) override { return inner_->Write(filterMsg(record)); }

 private:
  std::shared_ptr<Writer> inner_;
};

class Logger {
 public:
  // `writer` may be null: records are dropped.
  Logger(TimeSourcePtr time, std::shared_ptr<Writer> writer) : time_(std::move(time)), writer_(std::move(writer)) {}
  ~Logger();

  // Replaces the writer and the "version" field ("" leaves it out).
  void SetWriter(std::shared_ptr<Writer> writer, std::string version) NW_EXCLUDES(mu_);

  void Log(Level level, std::string_view message) NW_EXCLUDES(mu_);
  void Debug(std::string_view m) { Log(Level::Debug, m); }
  void Info(std::string_view m) { Log(Level::Info, m); }
  void Warn(std::string_view m) { Log(Level::Warn, m); }
  void Error(std::string_view m) { Log(Level::Error, m); }
  template <class... A>
  void Debugf(std::string_view f, const A&... a) { Log(Level::Debug, Sprintf(f, a...)); }
  template <class... A>
  void Infof(std::string_view f, const A&... a) { Log(Level::Info, Sprintf(f, a...)); }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) { Log(Level::Warn, Sprintf(f, a...)); }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) { Log(Level::Error, Sprintf(f, a...)); }

  // Starts the serial executor of Later; until then (and after Stop) Later
  // writes at once.
  Result<void> Start(const Context& ctx) NW_EXCLUDES(mu_);
  void Stop(Nanos bound = std::chrono::seconds(5)) NW_EXCLUDES(mu_);
  // Writes the record from the serial executor; never waits. While the
  // records waiting there hold more than the bound's bytes (a writer that
  // is stuck), the record is dropped and counted instead.
  void Later(Level level, std::string message) NW_EXCLUDES(mu_);
  void SetLaterBound(int64_t bytes) { laterBound_ = bytes; }
  // The records Later dropped since the last call (the service reports them
  // in its own metrics).
  uint64_t TakeDropped() { return dropped_.exchange(0); }

  // The record text of one message (tests).
  std::string Record(Level level, std::string_view message) NW_EXCLUDES(mu_);

  using Fields = std::vector<std::pair<std::string, std::string>>;
  // A logger that writes through `parent` (its writer, version and clock)
  // with fields of its own after the message ("serial_number").
  static std::shared_ptr<Logger> WithField(std::shared_ptr<Logger> parent, std::string key, std::string value);

 private:
  std::string record(Level level, std::string_view message, const Fields& fields) NW_EXCLUDES(mu_);
  void write(Level level, std::string_view message, const Fields& fields) NW_EXCLUDES(mu_);

  const TimeSourcePtr time_;
  std::shared_ptr<Logger> parent_;
  Fields fields_;
  Mutex mu_;
  std::shared_ptr<Writer> writer_ NW_GUARDED_BY(mu_);
  std::string version_ NW_GUARDED_BY(mu_);
  std::unique_ptr<WorkerPool> pool_ NW_GUARDED_BY(mu_);
  std::shared_ptr<Strand> strand_ NW_GUARDED_BY(mu_);
  std::atomic<int64_t> laterBound_{kDefaultLaterBound};
  std::atomic<int64_t> laterBytes_{0};
  std::atomic<uint64_t> dropped_{0};

 public:
  static constexpr int64_t kDefaultLaterBound = 4 << 20;
};

}  // namespace nw::metrics
