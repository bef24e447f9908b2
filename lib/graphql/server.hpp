#pragma once
// The GraphQL server runtime: one request pipeline (persisted queries, the
// parsed-query cache, validation, execution, error presentation) behind the
// transports that serve it:
//
//  * HTTP: OPTIONS, GET (query in the URL), POST (a JSON body) and
//    multipart form posts with file uploads (the GraphQL multipart request
//    convention), through ServeHTTP;
//  * websockets: the "graphql-transport-ws" subprotocol and the older
//    "graphql-ws" one (also spoken when the client names none), through
//    ServeWebSocket.
//
// The runtime knows no sockets: the process's HTTP layer hands it requests
// and websocket connections through the small interfaces below, and tries
// the transports in this order: websocket upgrade, then ServeHTTP (which
// handles OPTIONS, GET, POST and multipart in that order).
//
// Websocket sessions hold no thread: the connection calls back when a
// message arrives, and the runtime handles it, runs each operation and
// delivers subscription events on its bounded worker pool, timers on the
// clock's timer thread. A session reads the next message only once the
// one before is handled and what it sends is not piling up, and each
// subscription takes its next event once the one before has gone out, so a
// slow client slows itself down and nothing else.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graphql/execution.hpp"
#include "graphql/parser.hpp"
#include "graphql/validation.hpp"
#include "util/clock.hpp"

namespace nw::graphql {

// One GraphQL request, whatever transport brought it.
struct GraphQLRequest {
  std::string query;
  std::string operation_name;
  Value variables;   // object or null
  Value extensions;  // object or null
};

// A file of a multipart request, as the value of an Upload variable.
struct Upload {
  std::string filename;
  std::string content_type;
  std::string content;
};

// A plain HTTP request, as the HTTP layer read it (the whole body).
struct HTTPRequest {
  std::string method;
  std::string path;
  std::string query;  // the raw query string, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The value of a header field (names compare case-insensitively).
  std::optional<std::string_view> Header(std::string_view name) const;
};

struct HTTPResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A websocket connection, one text message at a time, driven by callbacks:
// none of its calls waits. Callbacks run on any thread (the connection's
// event loop, say), perhaps before the call that asked for them returns;
// they are short. Write may be called from several threads;
// implementations send one message after another.
class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  // The subprotocol chosen at the upgrade ("" for none).
  virtual std::string Subprotocol() const = 0;
  // Asks for the next text message: `f` runs once with it, or with an
  // error once the connection has ended. One request at a time.
  virtual void ReadAsync(std::function<void(Result<std::string>)> f) = 0;
  // Queues a message; `written` (when given) runs once with true when it
  // has been handed to the network, false when the connection ended first.
  virtual void Write(std::string text, std::function<void(bool)> written = nullptr) = 0;
  // Sends a close frame; the connection ends after it.
  virtual void Close(uint16_t code, std::string_view reason) = 0;
};

// The subprotocols the runtime speaks, preferred first.
const std::vector<std::string>& WebSocketSubprotocols();

// Where an error is presented: whether the request got as far as an
// operation (its query parsed), its query text, and its context.
struct PresentContext {
  bool has_operation = false;
  std::string_view raw_query;
  const RequestContext* request = nullptr;
};

struct ServerOptions {
  size_t query_cache_size = 1000;      // parsed and validated documents, by query text
  size_t persisted_query_cache_size = 100;  // automatic persisted queries, by hash
  bool introspection = true;
  // The keep-alive message of the older subprotocol (and of connections
  // without one); 0 sends none.
  std::chrono::milliseconds keep_alive{std::chrono::seconds(10)};
  // How long a websocket client may take to send connection_init, on either
  // subprotocol and without one; then the connection closes with 4408
  // "Connection initialisation timeout". 0: no limit.
  std::chrono::milliseconds init_timeout{std::chrono::seconds(3)};
  // Operations running at once on one websocket connection; one more gets
  // an error message for its id, and the connection stays up.
  size_t max_operations_per_connection = 100;
  // The worker pool of websocket operations: threads, and tasks that may
  // wait for one (beyond it an operation is refused with an error message).
  size_t workers = 16;
  size_t queue = 4096;
  // The clock of the init limit and the keep-alives; null: the system's.
  TimeSourcePtr time;
  // Runs on each websocket's connection_init: the payload and the
  // connection's context; returns the context every operation on the
  // connection sees, or an error whose text is sent to the client before
  // the connection is closed.
  std::function<Result<RequestContext>(const Value& payload, const RequestContext& connection, const Context& ctx)> init;
  // Turns each error into the form the response carries (the default
  // presentation is the error as it is).
  std::function<GraphQLError(const PresentContext&, GraphQLError)> present;
  ParseOptions parse;
  ValidateOptions validate;
  // Multipart uploads: most files and bytes in all.
  size_t max_upload_files = 32;
  size_t max_upload_bytes = 32 << 20;
  // Longer query texts are run but not kept in the caches, so that a few
  // large bodies cannot fill memory.
  size_t max_cached_query_bytes = 64 << 10;
};

class Server {
 public:
  Server(std::shared_ptr<const Executor> executor, ServerOptions opts = {});
  // Stops (see Stop); must not run on one of the server's own workers.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the workers of websocket operations; they end with `ctx` or at
  // Stop. The first ServeWebSocket starts them when Start was not called.
  // The HTTP side needs no workers (it runs on the caller's thread).
  Result<void> Start(const Context& ctx);
  // Closes every websocket session (1001 "server shutting down"), ends the
  // contexts of their operations and joins the workers within `bound`.
  Result<void> Stop(Nanos bound = Nanos::max());

  // Runs one request to its JSON response (queries and mutations).
  // `allow_mutation` is false for GET requests.
  std::string Run(const GraphQLRequest& req, const RequestContext& values, const Context& ctx,
                  bool allow_mutation = true);

  // OPTIONS, GET, POST and multipart POST.
  HTTPResponse ServeHTTP(const HTTPRequest& r, const RequestContext& values, const Context& ctx);

  // Serves one websocket connection until it ends, and returns at once:
  // the session lives on the connection's callbacks and the workers, and
  // ends when the connection does (or `ctx`, or Stop). `values` are the
  // context of the upgrade request.
  void ServeWebSocket(std::shared_ptr<WebSocketConn> conn, const RequestContext& values, const Context& ctx);

  size_t QueryCacheSize() const;
  // Websocket sessions alive, and operations running on them.
  size_t Sessions() const;
  size_t RunningOperations() const;

  struct Prepared;  // a parsed and validated document, or its errors
  struct Core;      // what sessions share with the server, and may outlive it with

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace nw::graphql
