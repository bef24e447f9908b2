// What the metrics service reads from outside: version texts of device
// firmware, the records its log writer takes, the gateway's answers to
// each call, the device's parameter and feature-flag answers, the file name
// of a core dump's "Content-Disposition", and the diagnostics document's
// inputs. Nothing may crash; what parses must hold its invariants.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "devicemetrics/metrics/apigw.hpp"
#include "devicemetrics/metrics/corelistener.hpp"
#include "devicemetrics/metrics/diagnostics.hpp"
#include "devicemetrics/metrics/semver.hpp"
#include "devicemetrics/metrics/target.hpp"
#include "devicemetrics/vexometricservice/service.hpp"
#include "log/log.hpp"

namespace {

using namespace nw;

// Sends each input to one of five checks and aborts when a parsed result breaks a rule, such as a
// version that differs from itself. The gateway client runs without a network: NoSigner leaves
// requests unsigned and refuses onboarding, and Canned supplies the answer. The first byte picks
// the check; Answers and DeviceAnswers take further selector bytes from the front of what remains.
struct NoSigner : metrics::SignedRequestCreator {
  void Authenticate(const Context&, httpclient::Request&) override {}
  Result<void> OnboardIfNeeded(const Context&) override { return Err("no onboarding here"); }
};

// The request is ignored, so a call that sends several gets the same status and body each time.
struct Canned : metrics::Doer {
  int status = 200;
  std::string body;
  Result<httpclient::Response> Do(httpclient::Request) override { return httpclient::MakeResponse(status, body); }
};

// The order must be antisymmetric: if the left of "10.12.1|11.0.0" compares as -1, the swapped
// call must give 1. Only the first bar splits; without one, the whole text is a single version,
// compared with itself.
void Versions(std::string_view in) {
  size_t bar = in.find('|');
  auto a = metrics::ParseSemver(in.substr(0, bar));
  if (!a) return;
  if (metrics::CompareSemver(*a, *a) != 0) std::abort();
  if (bar == std::string_view::npos) return;
  auto b = metrics::ParseSemver(in.substr(bar + 1));
  if (b && metrics::CompareSemver(*a, *b) != -metrics::CompareSemver(*b, *a)) std::abort();
}

void LogRecords(std::string_view in) {
  static vexometricservice::QMXLogWriter w;
  try {
    auto r = w.Write(in);
    // A successful write must report the full length, since a smaller count would mean a partial
    // write to the caller.
    if (r && *r != in.size()) std::abort();
  } catch (const log::PanicError&) {
    // A record at level "panic" ends in the program log's panic, as asked.
  }
}

void Answers(uint8_t call, uint8_t statusIndex, std::string_view body) {
  static const int statuses[] = {200, 201, 202, 204, 404, 429, 500};
  auto doer = std::make_shared<Canned>();
  doer->status = statuses[statusIndex % 7];
  doer->body = std::string(body);
  metrics::Client c(std::make_shared<NoSigner>(), doer, "https://gw.test/prod", nullptr, nullptr);
  auto bg = Context::Background();
  switch (call % 7) {
    case 0: (void)c.GetOptInStatus(bg); break;
    case 1: (void)c.GetOrgBranding(bg, "org"); break;
    case 2: (void)c.GetDevicesToListenCoredumpsOn(bg, {{"A", "1"}}); break;
    case 3: (void)c.GetLocation(bg, "203.0.113.7"); break;
    case 4: {
      auto p = c.CoredumpUploadUrl(bg, {{"k", "v"}});
      // An upload answer that is not marked as rate limited may come from status 201 alone.
      if (p && !p->rateLimited && doer->status != 201) std::abort();
      break;
    }
    case 5: (void)c.ReportDevices(bg, {"A"}); break;
    case 6: (void)c.SendQYXData(bg, "o", "s", {{"A", std::string(body)}}); break;
  }
}

void DeviceAnswers(uint8_t which, std::string_view in) {
  switch (which % 4) {
    case 0: {
      metrics::PropertyList l;
      (void)metrics::readerToPropertyList(in, l);
      break;
    }
    case 1: {
      auto d = metrics::getFeatureDiff(in);
      // A difference that is returned must have no space at either end.
      if (d && (d->starts_with(' ') || d->ends_with(' '))) std::abort();
      break;
    }
    case 2: {
      auto id = metrics::ParseOutCorefileID(in);
      // An ID must not be empty or still hold quotes, semicolons or white space from the header
      // around it.
      if (id && (id->empty() || id->find_first_of("\"; \t\r\n") != std::string::npos)) std::abort();
      break;
    }
    case 3: {
      metrics::PropertyList l;
      (void)metrics::decodeBasicDeviceInfo(in, l);
      break;
    }
  }
}

// The document from a page and two sections: the time line first, and the
// page's bytes unchanged right after it.
void Document(std::string_view in) {
  size_t a = in.find('\0');
  size_t b = a == std::string_view::npos ? a : in.find('\0', a + 1);
  std::string_view page = in.substr(0, a);
  // When b is npos the length is far too large and substr stops at the end, so "P", NUL, "T" gives
  // page "P", title "T" and empty content.
  std::string title = a == std::string_view::npos ? "" : std::string(in.substr(a + 1, b - a - 1));
  std::string content = b == std::string_view::npos ? "" : std::string(in.substr(b + 1));
  auto doc = metrics::NewDocument(nw::FromUnixNano(1738314300LL * 1000000000LL), page, {{title, content}});
  // The time line is 20 characters and a line feed, so the page starts at offset 21. The first
  // comparison must stay first: once it holds, the document has at least 21 bytes and the second
  // cannot throw for its offset.
  if (doc.compare(0, 21, "2025-01-31T09:05:00Z\n") != 0 || doc.compare(21, page.size(), page) != 0) std::abort();
  if (!doc.ends_with('\n')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser runs once per process, before any check, and sets the program log to
  // level Error.
  static bool quiet = [] {
    nw::log::SetDefault(nw::log::Handler::New(nw::log::LogLevel::Error, {}));
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: Versions(in); break;
    case 1: LogRecords(in); break;
    case 2:
      // Two more selector bytes are needed before the body. Bytes 2, 4, 1 lead here, to
      // CoredumpUploadUrl, with status 201.
      if (in.size() >= 2) Answers(static_cast<uint8_t>(in[0]), static_cast<uint8_t>(in[1]), in.substr(2));
      break;
    case 3:
      if (!in.empty()) DeviceAnswers(static_cast<uint8_t>(in[0]), in.substr(1));
      break;
    case 4: Document(in); break;
  }
  return 0;
}
