#pragma once
// Handlers and middleware.
//
// A Handler answers one request. A Middleware takes the next handler and
// returns a handler that runs before it: it may answer by itself, hand the
// request on (after changing it), or hand it on with a wrapped response
// writer (ResponseWriterWrapper) to change the answer on its way out.

#include <functional>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/status.hpp"

namespace nw::http {

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler next)>;

// Wraps `h` in the middleware, the first one outermost: a request passes
// them in list order before it reaches `h`.
Handler Chain(const std::vector<Middleware>& middleware, Handler h);

}  // namespace nw::http
