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
#include "graphql/lru.hpp"
#include "graphql/parser.hpp"
#include "graphql/validation.hpp"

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

// A websocket connection, one text message at a time. Write may be called
// from several threads; implementations send one message after another.
class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  // The subprotocol chosen at the upgrade ("" for none).
  virtual std::string Subprotocol() const = 0;
  // The next text message; fails once the connection has ended or ctx is done.
  virtual Result<std::string> Read(const Context& ctx) = 0;
  virtual Result<void> Write(std::string_view text) = 0;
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
  // How long a graphql-transport-ws client may take to send connection_init.
  std::chrono::milliseconds init_timeout{std::chrono::seconds(3)};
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
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs one request to its JSON response (queries and mutations).
  // `allow_mutation` is false for GET requests.
  std::string Run(const GraphQLRequest& req, const RequestContext& values, const Context& ctx,
                  bool allow_mutation = true);

  // OPTIONS, GET, POST and multipart POST.
  HTTPResponse ServeHTTP(const HTTPRequest& r, const RequestContext& values, const Context& ctx);

  // Serves one websocket connection until it ends: reads on this thread,
  // runs each operation on a thread of its own, sends keep-alives; returns
  // once every operation has stopped. `values` are the context of the
  // upgrade request.
  void ServeWebSocket(WebSocketConn& conn, const RequestContext& values, const Context& ctx);

  size_t QueryCacheSize() const { return documents_.Size(); }

  struct Prepared;  // a parsed and validated document, or its errors

 private:
  struct Pipeline;
  std::shared_ptr<const Prepared> Prepare(const std::string& query);
  // Resolves the persisted-query extension: the query to run, or the
  // error response.
  Result<std::string> PersistedQuery(const GraphQLRequest& req);
  std::string ErrorResponse(const std::vector<GraphQLError>& errors, const PresentContext& pc) const;
  std::string Present(const ExecutionResult& r, const PresentContext& pc) const;
  friend class WebSocketSession;

  std::shared_ptr<const Executor> executor_;
  ServerOptions opts_;
  LRUCache<std::string, std::shared_ptr<const Prepared>> documents_;
  LRUCache<std::string, std::string> persisted_;
};

}  // namespace nw::graphql
