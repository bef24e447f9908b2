#include "devicemetrics/metrics/logger.hpp"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

namespace nw::metrics {

std::string_view LevelText(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "info";
}

Result<size_t> MultiWriter::Write(std::string_view record) {
  std::optional<nw::Error> first;
  for (const auto& w : writers_) {
    if (!w) continue;
    if (auto r = w->Write(record); !r && !first) first = r.error();
  }
  if (first) return Unexpected(*first);
  return record.size();
}

std::string filterMsg(std::string_view record) {
  static const RE2 kIPv4(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})");
  std::string out(record);
  RE2::GlobalReplace(&out, kIPv4, "<ip-address>");
  return out;
}

Logger::~Logger() { Stop(); }

void Logger::SetWriter(std::shared_ptr<Writer> writer, std::string version) {
  std::shared_ptr<Writer> old;  // dropped after the lock
  MutexLock l(mu_);
  old = std::move(writer_);
  writer_ = std::move(writer);
  version_ = std::move(version);
}

std::shared_ptr<Logger> Logger::WithField(std::shared_ptr<Logger> parent, std::string key, std::string value) {
  auto child = std::make_shared<Logger>(parent ? parent->time_ : SystemTime(), nullptr);
  if (parent) {
    child->fields_ = parent->fields_;
    child->parent_ = parent->parent_ ? parent->parent_ : parent;
  }
  child->fields_.emplace_back(std::move(key), std::move(value));
  return child;
}

std::string Logger::Record(Level level, std::string_view message) {
  if (parent_) return parent_->record(level, message, fields_);
  return record(level, message, fields_);
}

std::string Logger::record(Level level, std::string_view message, const Fields& fields) {
  nlohmann::ordered_json j;
  j["level"] = LevelText(level);
  {
    MutexLock l(mu_);
    if (!version_.empty()) j["version"] = version_;
  }
  j["time"] = std::chrono::duration_cast<std::chrono::seconds>(time_->Now().time_since_epoch()).count();
  j["message"] = std::string(message);
  for (const auto& [k, v] : fields) j[k] = v;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void Logger::Log(Level level, std::string_view message) {
  if (parent_) return parent_->write(level, message, fields_);
  write(level, message, fields_);
}

void Logger::write(Level level, std::string_view message, const Fields& fields) {
  std::string record = this->record(level, message, fields);
  std::shared_ptr<Writer> w;
  {
    MutexLock l(mu_);
    w = writer_;
  }
  if (w) (void)w->Write(record);
}

Result<void> Logger::Start(const Context& ctx) {
  auto pool = std::make_unique<WorkerPool>(WorkerPoolOptions{.Name = "qmx-log", .Workers = 1, .QueueCapacity = 4});
  if (auto r = pool->Start(ctx); !r) return r;
  auto strand = Strand::New(*pool, {.QueueCapacity = 4096});
  MutexLock l(mu_);
  pool_ = std::move(pool);
  strand_ = std::move(strand);
  return {};
}

void Logger::Stop(Nanos bound) {
  std::unique_ptr<WorkerPool> pool;
  std::shared_ptr<Strand> strand;
  {
    MutexLock l(mu_);
    pool = std::move(pool_);
    strand = std::move(strand_);
  }
  if (pool) {
    // What is queued is written first, within the bound.
    auto [ctx, cancel] = WithTimeout(Context::Background(), bound);
    (void)pool->Wait(ctx);
    cancel();
  }
  if (strand) strand->Close();
  if (pool) (void)pool->Stop(bound);
}

void Logger::Later(Level level, std::string message) {
  std::shared_ptr<Strand> strand;
  {
    MutexLock l(mu_);
    strand = strand_;
  }
  if (strand) {
    const auto size = static_cast<int64_t>(message.size());
    if (laterBytes_.fetch_add(size) + size > laterBound_.load()) {
      laterBytes_.fetch_sub(size);
      dropped_.fetch_add(1);
      return;
    }
    auto posted = strand->Post([this, level, size, m = std::move(message)](const Context&) {
      Log(level, m);
      laterBytes_.fetch_sub(size);
    });
    if (!posted) laterBytes_.fetch_sub(size);  // closed: the service is ending
    return;
  }
  Log(level, message);
}

}  // namespace nw::metrics
