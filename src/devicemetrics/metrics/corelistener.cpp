#include "devicemetrics/metrics/corelistener.hpp"

#include "devicemetrics/metrics/body.hpp"
#include "devicemetrics/metrics/semver.hpp"
#include "http/url.hpp"
#include "util/timeutil.hpp"

namespace nw::metrics {

const Error ErrDevice504 = Error::Sentinel("device returned 504");
const Error ErrRequestRateLimited = Error::Sentinel("request was rate limited");

Result<bool> FirmwareHasCorefileID(std::string_view firmwareVersion) {
  static const Semver kFirst = Must(ParseSemver("11.1.9"));
  auto v = ParseSemver(firmwareVersion);
  if (!v) return Err("could not convert the device firmware %q to a version: %w", firmwareVersion, v.error());
  return CompareSemver(*v, kFirst) >= 0;
}

Result<std::string> ParseOutCorefileID(std::string_view contentDisposition) {
  constexpr std::string_view kKey = "filename=";
  size_t at = contentDisposition.find(kKey);
  if (at != std::string_view::npos) {
    std::string_view rest = contentDisposition.substr(at + kKey.size());
    if (rest.starts_with('"')) rest.remove_prefix(1);
    size_t n = 0;
    while (n < rest.size() && rest[n] != '"' && rest[n] != ';' && !std::isspace(static_cast<unsigned char>(rest[n])))
      ++n;
    if (n > 0) return std::string(rest.substr(0, n));
  }
  return Err("no filename found in content-disposition: %s", contentDisposition);
}

Metadata CompleteMetadata(Metadata md, TimePoint receivedAt, std::string_view contentDisposition, const WorkUnit& unit,
                          const std::string& env, TargetListener& device, Logger* log) {
  md["timestamp"] = FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(receivedAt), true);
  std::string firmware;
  if (auto it = md.find("root.Properties.Firmware.Version"); it != md.end()) firmware = it->second;
  if (auto has = CheckFirmwareHasFeatureFlag(firmware); !has) {
    if (log) log->Warnf("An error occurred trying to check if fw has featureflag: %s", has.error().Message());
  } else if (*has) {
    if (auto diff = device.GetTargetFeatureDiff(unit); !diff) {
      if (log) log->Debugf("Failed to get feature diff: %v", diff.error());
    } else {
      md["feature_diff"] = *diff;
    }
  }
  md["Env"] = env;
  if (!unit.GetEndpoint().empty()) md["endpoint"] = unit.GetEndpoint();
  if (!unit.GetDeviceProfileID().empty()) md["device_profile_id"] = unit.GetDeviceProfileID();
  if (auto has = FirmwareHasCorefileID(firmware); !has) {
    if (log) log->Warnf("Failed to check if firmware has corefile ID: %s", has.error().Message());
  } else if (*has) {
    if (auto id = ParseOutCorefileID(contentDisposition); !id) {
      if (log) log->Warnf("Failed to parse core_file_id: %s", id.error().Message());
    } else {
      md["core_file_id"] = *id;
    }
  }
  return md;
}

CoredumpListener::CoredumpListener(std::shared_ptr<TargetListener> device, WorkUnit unit, std::string env,
                                   CoreUploadFunc upload, ListenerEnv shared, std::shared_ptr<Logger> log)
    : device_(std::move(device)),
      unit_(std::move(unit)),
      env_(std::move(env)),
      upload_(std::move(upload)),
      shared_(std::move(shared)),
      log_(std::move(log)) {}

void CoredumpListener::CollectCoredumps(const Context& ctx, std::function<void()> onEnd) {
  ctx_ = ctx;
  onEnd_ = std::move(onEnd);
  pacingStart_ = shared_.Time->Steady();
  std::weak_ptr<CoredumpListener> weak = weak_from_this();
  watch_ = ctx.OnDone([weak] {
    if (auto self = weak.lock()) self->onCancel();
  });
  schedule(Nanos::zero(), [this] { collect(); });
}

void CoredumpListener::submit(std::function<void()> step) {
  auto ok = shared_.Pool->TrySubmit([step = std::move(step)](const Context&) { step(); });
  if (!ok) {
    if (log_) log_->Errorf("Got error while listening: %s", ok.error().Message());
    finish();
  }
}

void CoredumpListener::schedule(Nanos wait, std::function<void()> step) {
  auto self = shared_from_this();
  auto run = [self, step = std::move(step)] {
    {
      MutexLock l(self->mu_);
      self->timer_ = TimerHandle();
    }
    self->submit([self, step] {
      if (self->ctx_.Done()) return self->finish();
      step();
    });
  };
  bool stopped = false;
  {
    MutexLock l(mu_);
    stopped = stopped_;
    if (!stopped && wait > Nanos::zero()) timer_ = shared_.Time->AfterFunc(wait, run);
  }
  if (stopped) return finish();
  if (wait <= Nanos::zero()) run();
}

void CoredumpListener::onCancel() {
  TimerHandle t;
  {
    MutexLock l(mu_);
    stopped_ = true;
    t = std::move(timer_);
    timer_ = TimerHandle();
  }
  // A pause that has not ended is the listener's only pending step.
  if (t.Stop()) finish();
}

void CoredumpListener::finish() {
  if (finished_.exchange(true)) return;
  if (log_) log_->Info("Context done, stopping listening");
  if (onEnd_) onEnd_();
}

void CoredumpListener::collect() {
  collectStart_ = shared_.Time->Steady();
  poll();
}

void CoredumpListener::poll() {
  auto [pollCtx, cancel] = WithCancel(ctx_);
  Nanos limit = unit_.IsHTTPS() ? shared_.Timings.HTTPSPollLimit : shared_.Timings.HTTPPollLimit;
  TimerHandle limitTimer = shared_.Time->AfterFunc(limit, [cancel] { cancel(); });
  // The transport waits for the device's answer: no worker is held while
  // the device keeps it back. The answer goes on on the pool.
  auto self = shared_from_this();
  device_->Listen(pollCtx, unit_, [self, pollCtx, cancel, limitTimer](Result<httpclient::Response> resp) {
    // The limit covers the wait for the answer, not the reading of the dump.
    limitTimer.Stop();
    auto answer = std::make_shared<Result<httpclient::Response>>(std::move(resp));
    self->submit([self, pollCtx, cancel, answer] { self->answered(pollCtx, cancel, std::move(*answer)); });
  });
}

void CoredumpListener::answered(const Context& pollCtx, const CancelFunc& cancel, Result<httpclient::Response> resp) {
  std::optional<Error> failure;
  if (!resp) {
    failure = Errorf("listening failed with: %w", resp.error());
  } else if (resp->StatusCode == 504) {
    (void)ReadCloser(resp->Body.get());  // no dump in it
    failure = ErrDevice504;
  } else if (resp->StatusCode != 200) {
    (void)ReadCloser(resp->Body.get());
    failure = Errorf("unknown response code: %d", resp->StatusCode);
  }
  if (failure) {
    bool limitReached = pollCtx.Done();
    cancel();
    if (ctx_.Done()) return collectEnded(Errorf("listening failed: %w", *failure));
    if (limitReached) return schedule(Nanos::zero(), [this] { poll(); });  // the limit: renewed silently
    if (failure->Is(ErrDevice504)) return schedule(shared_.Timings.PauseAfter504, [this] { poll(); });
    return collectEnded(Errorf("listening failed: %w", *failure));
  }
  shared_.Metrics->Emit(NewMetric(*shared_.Time, "CoreDumpRegistered", "Count", 1));
  auto dump = std::make_shared<Dump>();
  dump->cancel = cancel;
  dump->receivedAt = shared_.Time->Now();
  dump->loadStart = shared_.Time->Steady();
  dump->disposition = std::string(resp->Header.Get("Content-Disposition"));
  dump->response = std::move(*resp);
  fetchMetadata(std::move(dump), 0);
}

void CoredumpListener::fetchMetadata(std::shared_ptr<Dump> dump, size_t attempt) {
  auto release = [](Dump& d) {
    d.cancel();
    if (d.response.Body) d.response.Body->Close();
  };
  auto props = device_->GetTargetMetaData(unit_);
  if (!props) {
    const auto& pauses = shared_.Timings.MetadataPauses;
    if (attempt < pauses.size() && !ctx_.Done())
      return schedule(pauses[attempt], [this, dump, attempt] { fetchMetadata(dump, attempt + 1); });
    release(*dump);
    return collectEnded(
        Errorf("metadata get failed: %w", Errorf("failed to get device metadata: %w", props.error())));
  }
  Metadata md = CompleteMetadata(std::move(*props), dump->receivedAt, dump->disposition, unit_, env_, *device_,
                                 log_.get());
  std::shared_ptr<httpclient::ResponseBody> body(std::move(dump->response.Body));
  auto uploaded = upload_(ctx_, body, md);
  if (body) body->Close();
  release(*dump);
  if (!uploaded) return collectEnded(Errorf("upload failed: %w", uploaded.error()));
  if (*uploaded) {
    double secs = std::chrono::duration<double>(shared_.Time->Since(dump->loadStart)).count();
    shared_.Metrics->Emit(NewMetric(*shared_.Time, "CoreLoadDuration", "Seconds", secs));
  } else {
    shared_.Metrics->Emit(NewMetric(*shared_.Time, "CoreDumpRateLimited", "Count", 1));
  }
  collectEnded(std::nullopt);
}

void CoredumpListener::collectEnded(std::optional<Error> err) {
  if (err && !err->Is(ErrCanceled) && log_) log_->Errorf("Got error while listening: %s", err->Message());
  if (ctx_.Done()) return finish();
  // The pacing ticker runs from the listener's start; a tick that fell
  // while collecting is taken at once, missed ones are not queued.
  const Nanos period = shared_.Timings.Pacing;
  SteadyTime now = shared_.Time->Steady();
  auto ticksBefore = (collectStart_ - pacingStart_) / period;
  auto ticksNow = (now - pacingStart_) / period;
  Nanos wait = ticksNow > ticksBefore ? Nanos::zero() : pacingStart_ + (ticksNow + 1) * period - now;
  schedule(wait, [this] { collect(); });
}

Result<size_t> readCountTracker::Read(char* buf, size_t n) {
  if (!body_) return size_t{0};
  auto got = body_->Read(buf, n);
  if (got) readBytesCount_ += static_cast<int64_t>(*got);
  return got;
}

Result<httpclient::Request> CreateRequest(const Presigner& presigner, std::shared_ptr<httpclient::BodyReader> body) {
  if (presigner.rateLimited) return Unexpected(ErrRequestRateLimited);
  auto url = http::ParseURL(presigner.cepUrl);
  if (!url) return Unexpected(url.error());
  if (url->Scheme != "https") return Err("presigned upload URL must use https");
  // The background context: stopping a listener cuts the device read, not
  // the upload.
  httpclient::Request req{.Method = "PUT", .URL = presigner.cepUrl, .Ctx = Context::Background()};
  req.Body = std::move(body);
  req.ContentLength = -1;
  for (const auto& [k, v] : presigner.SignedHeaders) req.Header.Set(k, v);
  return req;
}

void dumpResponseBody(httpclient::Response* response, Logger* log) {
  if (!response || !response->Body) return;
  if (auto r = ReadCloser(response->Body.get()); !r && log)
    log->Warnf("Error when finalizing response body: %v", r.error());
}

Result<bool> coreUploader::UploadCore(const Context& ctx, std::shared_ptr<httpclient::ResponseBody> stream,
                                      const Metadata& metadata) {
  auto tracker = std::make_shared<readCountTracker>(std::move(stream));
  struct CloseOnReturn {
    readCountTracker& t;
    ~CloseOnReturn() { t.Close(); }
  } closer{*tracker};
  auto presigner = apiGWClient_->CoredumpUploadUrl(ctx, metadata);
  if (!presigner) return Err("failed to get CoredumpUploadUrl: %w", presigner.error());
  auto req = CreateRequest(*presigner, tracker);
  if (!req) {
    if (req.error().Is(ErrRequestRateLimited)) return false;
    return Err("failed to create presigined request: %w", req.error());
  }
  static constexpr Nanos kPauses[] = {std::chrono::milliseconds(200), std::chrono::milliseconds(400)};
  std::vector<Error> failures;
  std::optional<httpclient::Response> resp;
  for (size_t attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) time_->Sleep(Context::Background(), kPauses[attempt - 1]);
    auto r = cloudClient_->Do(*req);
    if (r) {
      resp = std::move(*r);
      break;
    }
    if (tracker->BodyHasBeenRead()) {
      failures.push_back(Errorf("body has already been read: %w", r.error()));
      break;
    }
    failures.push_back(r.error());
  }
  if (!resp) {
    std::string text = "All attempts fail:";
    for (size_t i = 0; i < failures.size(); ++i) text += Sprintf("\n#%d: %s", i + 1, failures[i].Message());
    return Err("failed uploading core to presigned URL: %w", Error::Wrapping(text, failures));
  }
  struct DumpOnReturn {
    httpclient::Response& r;
    Logger* log;
    ~DumpOnReturn() { dumpResponseBody(&r, log); }
  } dumper{*resp, log_.get()};
  if (resp->StatusCode >= 200 && resp->StatusCode <= 299) return true;
  std::string body;
  if (resp->Body)
    if (auto b = resp->Body->ReadUpTo(64 * 1024); b) body = std::move(*b);
  if (body.empty()) body = "(empty)";
  return Err("Unexpected HTTP status code, %d, received when uploading core. Body: %v", resp->StatusCode, body);
}

}  // namespace nw::metrics
