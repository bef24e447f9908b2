#pragma once
// The process-wide parts of tracing: the error handler that export and
// set-up failures go to, the global tracer provider and the global
// propagator.

#include <memory>
#include <string>

#include "tracing/provider.hpp"
#include "util/error.hpp"

namespace nw::tracing {

class TextMapPropagator;

class ErrorHandler {
 public:
  virtual ~ErrorHandler() = default;
  virtual void Handle(const Error& err) = 0;
};

// Replaces the process-wide error handler (null: back to the default, which
// writes "tracing: <error>" to standard error).
void SetErrorHandler(std::shared_ptr<ErrorHandler> h);
std::shared_ptr<ErrorHandler> GetErrorHandler();
// Hands `err` to the process-wide error handler.
void Handle(const Error& err);

// The global tracer provider; null until set (spans of global tracers then
// record nothing).
void SetTracerProvider(std::shared_ptr<TracerProvider> tp);
std::shared_ptr<TracerProvider> GetTracerProvider();
// A tracer of whatever global provider is set when a span starts.
Tracer GetTracer(std::string name, std::string version = "");

// The global propagator; until set, one that neither injects nor extracts.
void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> p);
std::shared_ptr<TextMapPropagator> GetTextMapPropagator();

}  // namespace nw::tracing
