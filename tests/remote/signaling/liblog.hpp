#pragma once
// The remote-access library's logs in tests: its handlers write into
// memory and a custom logger records every call.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remote/signaling/log.hpp"
#include "support/support.hpp"

namespace nw::signaling::testing {

using namespace std::chrono_literals;
using nw::log::LogLevel;

// The custom logger side: every call with its operation, its format and
// its values printed one by one.
struct Call {
  std::string op, format;
  std::vector<std::string> values;
  std::string text;  // the message as the nodeward would print it
};

class Recorder : public log::CustomLogger {
 public:
  std::vector<Call> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.text);
    return out;
  }
  bool Contains(const std::string& part) {
    for (const auto& c : Calls())
      if (c.text.find(part) != std::string::npos) return true;
    return false;
  }
  // Waits (real time, bounded) for a call whose text contains `part`.
  bool WaitContains(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
      for (const auto& c : calls_)
        if (c.text.find(part) != std::string::npos) return true;
      return false;
    });
  }
  // Waits (real time, bounded) until `n` calls had exactly `text`.
  bool WaitCount(const std::string& text, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
      size_t seen = 0;
      for (const auto& c : calls_) seen += c.text == text;
      return seen >= n;
    });
  }
  bool Has(const std::string& op, const std::string& text) {
    for (const auto& c : Calls())
      if (c.op == op && c.text == text) return true;
    return false;
  }
  void Debug(const std::source_location&, log::Values v) override { Add("Debug", nullptr, v); }
  void Debugf(const std::source_location&, std::string_view f, log::Values v) override { Add("Debugf", &f, v); }
  void Error(const std::source_location&, log::Values v) override { Add("Error", nullptr, v); }
  void Errorf(const std::source_location&, std::string_view f, log::Values v) override { Add("Errorf", &f, v); }
  void Fatal(const std::source_location&, log::Values v) override { Add("Fatal", nullptr, v); }
  void Fatalf(const std::source_location&, std::string_view f, log::Values v) override { Add("Fatalf", &f, v); }
  void Info(const std::source_location&, log::Values v) override { Add("Info", nullptr, v); }
  void Infof(const std::source_location&, std::string_view f, log::Values v) override { Add("Infof", &f, v); }
  void Warn(const std::source_location&, log::Values v) override { Add("Warn", nullptr, v); }
  void Warnf(const std::source_location&, std::string_view f, log::Values v) override { Add("Warnf", &f, v); }

 private:
  void Add(const char* op, const std::string_view* f, log::Values v) {
    Call c{op, f ? std::string(*f) : "", {}, ""};
    for (const auto& a : v) {
      std::string one;
      fmtx::Sprint(one, std::span<const fmtx::Arg>(&a, 1));
      c.values.push_back(one);
    }
    if (f) {
      fmtx::Format(c.text, *f, v, nullptr);
    } else {
      fmtx::Sprint(c.text, v);
    }
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// The library's handlers write into memory, the custom logger records.
class LibLog {
 public:
  LibLog() {
    def = std::make_shared<nwtest::Capture>();
    second = std::make_shared<nwtest::Capture>();
    log::SetHandlers(nw::log::Handler::New(LogLevel::Info, {def}), nw::log::Handler::New(LogLevel::Info, {second}));
    rec = std::make_shared<Recorder>();
    log::SetCustomLogger(rec);
  }
  ~LibLog() {
    log::SetCustomLogger(nullptr);
    log::SetHandlers(nullptr, nullptr);
  }
  std::vector<nw::log::LogEntry> Console(const std::shared_ptr<nwtest::Capture>& c) {
    (c == def ? log::DefaultHandler() : log::SecondHandler())->Drain(5s);
    std::lock_guard l(c->mu);
    return c->entries;
  }
  std::shared_ptr<nwtest::Capture> def, second;
  std::shared_ptr<Recorder> rec;
};

}  // namespace nw::signaling::testing
