// The header texts other processes send (traceparent, tracestate, baggage)
// and cloud resource names: whatever parses must write itself back in a
// form that parses to the same value.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/resourcename/resourcename.hpp"
#include "tracing/baggage.hpp"
#include "tracing/propagation.hpp"
#include "tracing/span_context.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace nw::tracing;
  if (auto sc = ParseTraceparent(in)) {
    auto again = ParseTraceparent(FormatTraceparent(*sc));
    if (!again || !(*again == *sc)) std::abort();
  }
  if (auto ts = TraceState::Parse(in)) {
    auto again = TraceState::Parse(ts->String());
    if (!again || !(*again == *ts)) std::abort();
  }
  if (auto b = Baggage::Parse(in)) {
    auto again = Baggage::Parse(b->String());
    if (!again || !(*again == *b)) std::abort();
  }
  if (auto arn = nw::resourcename::FromString(in)) (void)arn->GetID();
  return 0;
}
