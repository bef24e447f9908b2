#include "devicemetrics/metrics/spool.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "util/files.hpp"
#include "util/strings.hpp"

namespace nw::metrics {

namespace fs = std::filesystem;

namespace {

// "<kind>-<sequence>.json": the sequence, zero-padded, orders the files.
constexpr const char* kSuffix = ".json";
constexpr size_t kDigits = 16;

std::optional<uint64_t> Sequence(const std::string& name) {
  auto dash = name.rfind('-');
  if (dash == std::string::npos || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view digits(name.data() + dash + 1, name.size() - dash - 1 - std::string_view(kSuffix).size());
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return v;
}

void SetAside(const std::string& path, const std::string& why, Logger* log) {
  const std::string bad = path + ".bad";
  bool moved = ::rename(path.c_str(), bad.c_str()) == 0;
  if (!moved) ::remove(path.c_str());
  // Later: a drain may run inside a cloud-log send, which must not wait on
  // the log buffer it is sending from.
  if (log)
    log->Later(Level::Warn, Sprintf("A kept file could not be read (%s); %s", why,
                                    moved ? "set aside as " + bad : std::string("removed")));
}

}  // namespace

std::optional<nlohmann::json> ReadStateFile(const std::string& path, Logger* log) {
  auto text = ReadFileIfExists(path);
  if (!text) {
    SetAside(path, text.error().Message(), log);
    return std::nullopt;
  }
  if (!*text) return std::nullopt;
  auto value = nlohmann::json::parse(**text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    SetAside(path, Sprintf("%s is not a JSON object", path), log);
    return std::nullopt;
  }
  return value;
}

Result<void> WriteStateFile(const std::string& path, const nlohmann::json& value) {
  return ReplaceFile(path, JSONText(value), 0600);
}

Spool::Spool(std::string dir, int64_t maxBytes, std::shared_ptr<Logger> log)
    : dir_(std::move(dir)), maxBytes_(maxBytes), log_(std::move(log)) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  ::chmod(dir_.c_str(), 0700);
  uint64_t last = 0;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    const std::string name = e.path().filename().string();
    // A temp file is what a crash left in the middle of a write.
    if (name.ends_with(".tmp")) {
      fs::remove(e.path(), ec);
      continue;
    }
    if (auto s = Sequence(name)) last = std::max(last, *s);
  }
  MutexLock l(mu_);
  next_ = last + 1;
}

int64_t Spool::Bytes() const {
  std::error_code ec;
  int64_t sum = 0;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    std::error_code sec;
    if (e.is_regular_file(sec)) sum += static_cast<int64_t>(e.file_size(sec));
  }
  return sum;
}

Result<void> Spool::Put(const std::string& kind, const nlohmann::json& payload) {
  const std::string text = JSONText(payload);
  MutexLock l(mu_);
  int64_t held = Bytes();
  if (held + static_cast<int64_t>(text.size()) > maxBytes_)
    return Err("the spool is full: %d bytes of %d held, %d more refused", held, maxBytes_,
               static_cast<int64_t>(text.size()));
  std::string seq = std::to_string(next_++);
  seq.insert(0, seq.size() < kDigits ? kDigits - seq.size() : 0, '0');
  const std::string path = dir_ + "/" + kind + "-" + seq + kSuffix;
  return ReplaceFile(path, text, 0600);
}

void Spool::Drain(const std::string& kind, const std::function<Outcome(const nlohmann::json&)>& send) {
  if (draining_.exchange(true)) return;
  std::vector<std::pair<uint64_t, std::string>> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kind + "-")) continue;
    if (auto s = Sequence(name); s && name.size() == kind.size() + 1 + kDigits + std::string_view(kSuffix).size())
      files.emplace_back(*s, e.path().string());
  }
  std::sort(files.begin(), files.end());
  for (const auto& [_, path] : files) {
    auto payload = ReadStateFile(path, log_.get());
    if (!payload) continue;  // set aside (or gone)
    auto outcome = send(*payload);
    if (outcome == Outcome::Failed) break;
    if (outcome == Outcome::Malformed) {
      SetAside(path, "its content is not what a " + kind + " file holds", log_.get());
      continue;
    }
    std::error_code rec;
    fs::remove(path, rec);
  }
  draining_ = false;
}

StopBudget::~StopBudget() {
  std::optional<CancelFunc> cancel;
  {
    MutexLock l(mu_);
    cancel = cancel_;
  }
  if (cancel) (*cancel)();
}

Context StopBudget::Final() {
  MutexLock l(mu_);
  if (!final_) {
    auto [ctx, cancel] = WithTimeoutOn(Context::Background(), budget_, *time_);
    final_ = ctx;
    cancel_ = cancel;
  }
  return *final_;
}

}  // namespace nw::metrics
