/*
 * Keeps the process's error handler, tracer provider and propagator in one lazily built struct
 * behind a single mutex. Setters replace a pointer under the lock. Getters return a shared_ptr
 * copy, so an object stays alive for a caller that holds it while another thread replaces it.
 */
#include "tracing/global.hpp"

#include <cstdio>
#include <mutex>

#include "tracing/propagation.hpp"

namespace nw::tracing {

namespace {

class StderrHandler : public ErrorHandler {
 public:
  void Handle(const Error& err) override { std::fprintf(stderr, "tracing: %s\n", err.Message().c_str()); }
};

struct Globals {
  std::mutex mu;
  std::shared_ptr<ErrorHandler> handler;
  std::shared_ptr<TracerProvider> provider;
  std::shared_ptr<TextMapPropagator> propagator;
};

Globals& G() {
  static Globals* g = new Globals;  // never destroyed: spans may end during exit
  return *g;
}

}  // namespace

void SetErrorHandler(std::shared_ptr<ErrorHandler> h) {
  std::lock_guard lock(G().mu);
  G().handler = std::move(h);
}

std::shared_ptr<ErrorHandler> GetErrorHandler() {
  static const auto fallback = std::make_shared<StderrHandler>();
  std::lock_guard lock(G().mu);
  return G().handler ? G().handler : fallback;
}

// GetErrorHandler releases the lock before the handler runs, so a handler may itself call
// SetErrorHandler without deadlocking.
void Handle(const Error& err) { GetErrorHandler()->Handle(err); }

void SetTracerProvider(std::shared_ptr<TracerProvider> tp) {
  std::lock_guard lock(G().mu);
  G().provider = std::move(tp);
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  std::lock_guard lock(G().mu);
  return G().provider;
}

Tracer GetTracer(std::string name, std::string version) {
  return Tracer(nullptr, InstrumentationScope{std::move(name), std::move(version), ""}, true);
}

void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> p) {
  std::lock_guard lock(G().mu);
  G().propagator = std::move(p);
}

std::shared_ptr<TextMapPropagator> GetTextMapPropagator() {
  // An empty composite stands in for null, so callers can use the result without a null check.
  static const auto none = std::make_shared<CompositePropagator>(std::vector<std::shared_ptr<TextMapPropagator>>{});
  std::lock_guard lock(G().mu);
  return G().propagator ? G().propagator : none;
}

}  // namespace nw::tracing
