/*
 * Turns HTTP requests and websocket messages into GraphQL executions and renders the results as
 * JSON. Both routes resolve persisted queries first, then fetch a parsed and validated document
 * from a cache shared by all requests, then call the executor. HTTP handles one operation per
 * request on the calling thread. A websocket session reads messages on the calling thread and
 * gives each operation a thread of its own, with writes serialised by a mutex. The session cancels
 * and joins its threads before it returns, because they use references to the caller's objects.
 */
#include "graphql/server.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "graphql/json.hpp"

namespace nw::graphql {

namespace {

// Folds only ASCII letters and so does not depend on the locale; bytes outside A-Z must match
// exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Gives two lowercase digits per byte, so a 32-byte SHA-256 digest becomes 64 characters and a
// byte 0xAB becomes "ab". PersistedQuery compares this text exactly, so a client's hash in
// uppercase does not match.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Leaves extensions untouched when there is no code; otherwise the error carries {"code": ...} for
// clients to branch on.
GraphQLError MakeError(std::string message, std::string code = {}) {
  GraphQLError e;
  e.message = std::move(message);
  if (!code.empty()) {
    e.extensions = Value::MakeObject();
    e.extensions.Set("code", Value(std::move(code)));
  }
  return e;
}

// Whether the document asks for __schema or __type anywhere.
bool UsesIntrospection(const ast::SelectionSet& set) {
  for (const ast::Selection& sel : set.selections) {
    if (const auto* f = sel.AsField()) {
      // Compares the field's own name, so an alias does not hide it, and __typename does not
      // count.
      if (f->name.value == "__schema" || f->name.value == "__type") return true;
      if (UsesIntrospection(f->selection_set)) return true;
    } else if (const auto* i = sel.AsInlineFragment()) {
      if (UsesIntrospection(i->selection_set)) return true;
    }
  }
  return false;
}

// Fragments are searched where they are defined, so the walk need not follow spreads and cannot
// loop on them. A match in a fragment that no operation uses still counts.
bool UsesIntrospection(const Document& doc) {
  for (const ast::Definition& d : doc.definitions) {
    if (const auto* op = d.AsOperation(); op != nullptr && UsesIntrospection(op->selection_set)) return true;
    if (const auto* f = d.AsFragment(); f != nullptr && UsesIntrospection(f->selection_set)) return true;
  }
  return false;
}

// Decodes one query component: "a%20b+c" becomes "a b c". A percent sign without two hex digits
// after it is copied as it stands, so "5%" stays "5%" and stoi only sees valid hex.
std::string UrlDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before decoding, so an encoded & or = inside a value does not act as a separator. Empty
// pieces are dropped and a name without = gets an empty value: "a=1&&b" gives (a, 1) and (b, "").
// Repeated names are all kept, in order.
std::vector<std::pair<std::string, std::string>> ParseQueryString(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos <= q.size()) {
    size_t amp = q.find('&', pos);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view part = q.substr(pos, amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      out.emplace_back(UrlDecode(part.substr(0, eq)), eq == std::string_view::npos ? "" : UrlDecode(part.substr(eq + 1)));
    }
    pos = amp + 1;
  }
  return out;
}

// A request body's JSON object to the request it describes.
Result<GraphQLRequest> RequestFromObject(const Value& v) {
  // Explicit null counts as absent for the members below, and unknown members are ignored. A
  // missing query is not an error here, since a persisted query may be named by its hash alone;
  // Pipeline::Run refuses text that is still empty after that lookup.
  if (!v.IsObject()) return Err("the request body must be a JSON object");
  GraphQLRequest r;
  if (const Value* q = v.Find("query"); q != nullptr && !q->IsNull()) {
    if (!q->IsString()) return Err("\"query\" must be a string");
    r.query = q->AsString();
  }
  if (const Value* o = v.Find("operationName"); o != nullptr && !o->IsNull()) {
    if (!o->IsString()) return Err("\"operationName\" must be a string");
    r.operation_name = o->AsString();
  }
  if (const Value* vars = v.Find("variables"); vars != nullptr && !vars->IsNull()) {
    if (!vars->IsObject()) return Err("\"variables\" must be an object");
    r.variables = *vars;
  }
  if (const Value* ext = v.Find("extensions"); ext != nullptr && !ext->IsNull()) {
    if (!ext->IsObject()) return Err("\"extensions\" must be an object");
    r.extensions = *ext;
  }
  return r;
}

HTTPResponse JSONResponse(int status, std::string body) {
  HTTPResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// Builds the body for refusals made before a GraphQL request exists. These do not go through the
// present hook; the message is escaped by AppendJSONString, so it may contain client text.
std::string ErrorsJSON(std::string_view message) {
  std::string out = "{\"errors\":[{\"message\":";
  AppendJSONString(out, message);
  return out + "}]}";
}

// Finds a parameter in a semicolon-separated header value, ignoring the case of its name and
// removing surrounding quotes. In `form-data; name="map"` the first piece has no = and is skipped,
// and the second yields map. An empty value is returned as an empty string, distinct from nullopt
// for an absent parameter.
std::optional<std::string> HeaderParam(std::string_view header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t semi = header.find(';', pos);
    if (semi == std::string_view::npos) semi = header.size();
    std::string_view part = header.substr(pos, semi - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && EqualFold(part.substr(0, eq), name)) {
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    pos = semi + 1;
  }
  return std::nullopt;
}

// A part's body is a view into the request body, which must outlive it; the other members are
// copies. An absent filename marks an ordinary form field, not a file.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string_view body;
};

// The parts of a multipart/form-data body.
Result<std::vector<Part>> ParseMultipart(std::string_view body, const std::string& boundary, size_t max_parts) {
  const std::string delim = "--" + boundary;
  std::vector<Part> parts;
  // Bytes ahead of the first boundary are skipped.
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return Err("the multipart body has no boundary");
  pos += delim.size();
  for (;;) {
    // At the top of each round pos is just past a delimiter: "--" there ends the body, and a line
    // break starts another part.
    if (body.compare(pos, 2, "--") == 0) return parts;  // the closing delimiter
    if (body.compare(pos, 2, "\r\n") != 0) return Err("malformed multipart body");
    pos += 2;
    const size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return Err("malformed multipart part headers");
    Part p;
    std::string_view head = body.substr(pos, head_end - pos);
    size_t hp = 0;
    while (hp <= head.size()) {
      size_t nl = head.find("\r\n", hp);
      if (nl == std::string_view::npos) nl = head.size();
      std::string_view line = head.substr(hp, nl - hp);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (EqualFold(name, "Content-Disposition")) {
          if (auto n = HeaderParam(value, "name")) p.name = *n;
          p.filename = HeaderParam(value, "filename");
        } else if (EqualFold(name, "Content-Type")) {
          p.content_type = std::string(value);
        }
      }
      hp = nl + 2;
    }
    const size_t content = head_end + 4;
    // The line break before the delimiter belongs to the delimiter, so it is not part of the
    // content. An empty part works because its content starts right at that line break.
    const size_t end = body.find("\r\n" + delim, content);
    if (end == std::string_view::npos) return Err("malformed multipart body");
    p.body = body.substr(content, end - content);
    parts.push_back(std::move(p));
    // Checked as each part is added, so an oversized request stops early instead of being parsed
    // to its end.
    if (parts.size() > max_parts) return Err("too many parts in the multipart body");
    pos = end + 2 + delim.size();
  }
}

// Puts `v` at a dotted path ("variables.files.1") inside `root`.
bool SetAtPath(Value& root, std::string_view path, const Value& v) {
  // Walks one segment at a time. For "variables.files.1" in {"variables":{"files":[null,null]}},
  // the first two segments step through objects and 1 selects the second list element, which is
  // then replaced.
  Value* cur = &root;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t dot = path.find('.', pos);
    if (dot == std::string_view::npos) dot = path.size();
    std::string_view seg = path.substr(pos, dot - pos);
    const bool last = dot == path.size();
    if (cur->IsObject()) {
      Value* next = cur->Find(seg);
      if (next == nullptr) {
        // Only the last segment may name a missing member, which is then added; a missing member
        // midway fails.
        if (!last) return false;
        cur->Set(seg, v);
        return true;
      }
      cur = next;
    } else if (cur->IsList()) {
      size_t i = 0;
      // At most six digits are accepted, so stoul can neither throw nor overflow. The index must
      // name an existing element, as lists are never extended.
      if (seg.empty() || seg.size() > 6 || seg.find_first_not_of("0123456789") != std::string_view::npos) return false;
      i = std::stoul(std::string(seg));
      if (i >= cur->AsList().size()) return false;
      cur = &cur->AsList()[i];
    } else {
      return false;
    }
    if (last) {
      *cur = v;
      return true;
    }
    pos = dot + 1;
  }
  return false;
}

}  // namespace

// The first matching header wins. The view points into headers and is valid only while that vector
// is unchanged.
std::optional<std::string_view> HTTPRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// The list is a function static, so the returned reference stays valid. WebSocketSession picks its
// message set by comparing the agreed name with "graphql-transport-ws".
const std::vector<std::string>& WebSocketSubprotocols() {
  static const std::vector<std::string> p = {"graphql-transport-ws", "graphql-ws"};
  return p;
}

// The cached outcome for one query text. doc is null exactly when parsing failed, and errors is
// then not empty; a document that failed validation keeps its doc. Entries are shared as const
// between threads and must not change once cached.
struct Server::Prepared {
  std::shared_ptr<const Document> doc;
  std::vector<GraphQLError> errors;  // syntax or validation errors
};

// The caches are sized from opts_, because opts has already been moved from; opts_ therefore has
// to be declared ahead of them in the class.
Server::Server(std::shared_ptr<const Executor> executor, ServerOptions opts)
    : executor_(std::move(executor)),
      opts_(std::move(opts)),
      documents_(opts_.query_cache_size),
      persisted_(opts_.persisted_query_cache_size) {}

Server::~Server() = default;

// Failures are cached like successes, so a bad query sent again is not parsed again. Two threads
// that miss together both do the work, and the later Put replaces the earlier equal entry.
std::shared_ptr<const Server::Prepared> Server::Prepare(const std::string& query) {
  if (auto hit = documents_.Get(query)) return *hit;
  auto p = std::make_shared<Prepared>();
  auto doc = Parse(query, opts_.parse);
  if (!doc) {
    const auto* g = doc.error().As<GraphQLError>();
    p->errors.push_back(g != nullptr ? *g : MakeError(doc.error().Message()));
  } else {
    auto d = std::make_shared<const Document>(std::move(*doc));
    p->errors = Validate(executor_->schema(), *d, opts_.validate);
    // Runs only on a document that validated, so validation errors are reported without this one.
    if (p->errors.empty() && !opts_.introspection && UsesIntrospection(*d)) {
      p->errors.push_back(MakeError("GraphQL introspection is not allowed, but the query contained __schema or __type"));
    }
    p->doc = std::move(d);
  }
  // Larger texts are prepared afresh on each request; the limit bounds what one entry can hold,
  // since the text itself is the key.
  if (query.size() <= opts_.max_cached_query_bytes) documents_.Put(query, p);
  return p;
}

// Returns the query text to run. Every failure here must wrap a GraphQLError, because the callers
// dereference As<GraphQLError>() without checking it.
Result<std::string> Server::PersistedQuery(const GraphQLRequest& req) {
  const Value* ext = req.extensions.Find("persistedQuery");
  if (ext == nullptr || ext->IsNull()) return req.query;
  const Value* version = ext->Find("version");
  if (version == nullptr || !version->IsNumber() || version->AsDouble() != 1) {
    return Unexpected(ToError(MakeError("Unsupported persisted query version", "PERSISTED_QUERY_NOT_SUPPORTED")));
  }
  const Value* hash = ext->Find("sha256Hash");
  if (hash == nullptr || !hash->IsString()) {
    return Unexpected(ToError(MakeError("The persisted query has no sha256Hash", "PERSISTED_QUERY_NOT_SUPPORTED")));
  }
  // A hash without text is a lookup of something registered earlier. After a miss the client can
  // send text and hash together, which registers the pair below. With a cache capacity of zero
  // this lookup misses every time.
  if (req.query.empty()) {
    if (auto q = persisted_.Get(hash->AsString())) return *q;
    return Unexpected(ToError(MakeError("PersistedQueryNotFound", "PERSISTED_QUERY_NOT_FOUND")));
  }
  // The hash is verified before the text is stored, so a client cannot register a text under
  // another query's hash.
  if (Sha256Hex(req.query) != hash->AsString()) {
    return Unexpected(ToError(MakeError("provided sha does not match query", "PERSISTED_QUERY_HASH_MISMATCH")));
  }
  if (req.query.size() <= opts_.max_cached_query_bytes) persisted_.Put(hash->AsString(), req.query);
  return req.query;
}

// Wraps the errors in a result without data, so they are rendered by the same path as execution
// results.
std::string Server::ErrorResponse(const std::vector<GraphQLError>& errors, const PresentContext& pc) const {
  ExecutionResult r;
  r.errors = errors;
  return Present(r, pc);
}

// With a present hook set, each error passes through it before it is written; without one, errors
// are written as they are.
std::string Server::Present(const ExecutionResult& r, const PresentContext& pc) const {
  if (!opts_.present) return r.ToJSON();
  return r.ToJSON([&](const GraphQLError& e) { return ErrorJSON(opts_.present(pc, e)); });
}

// The steps shared by Server::Run and ServeHTTP. status is written only for refusals, so callers
// must set it to 200 first; syntax, validation and persisted query errors leave it alone.
struct Server::Pipeline {
  // Runs a query or mutation; `status` is set for transport-level refusals.
  static std::string Run(Server& s, const GraphQLRequest& req, const RequestContext& values, const Context& ctx,
                         bool allow_mutation, int* status) {
    // Filled in as the request advances, so the present hook sees only what is known when an error
    // arises: no raw_query for a failed persisted query, and has_operation false after a syntax
    // error.
    PresentContext pc;
    pc.request = &values;
    auto query = s.PersistedQuery(req);
    if (!query) return s.ErrorResponse({*query.error().As<GraphQLError>()}, pc);
    if (query->empty()) {
      *status = 400;
      return s.ErrorResponse({MakeError("Must provide query string.")}, pc);
    }
    pc.raw_query = *query;
    std::shared_ptr<const Prepared> p = s.Prepare(*query);
    pc.has_operation = p->doc != nullptr;
    if (!p->errors.empty()) return s.ErrorResponse(p->errors, pc);
    // An operation that cannot be found is not refused here; it goes on to Execute, which receives
    // the same name.
    if (const auto* op = p->doc->FindOperation(req.operation_name)) {
      if (op->operation == OperationType::Mutation && !allow_mutation) {
        *status = 405;
        return s.ErrorResponse({MakeError("Mutations are not allowed in GET requests.")}, pc);
      }
      if (op->operation == OperationType::Subscription) {
        *status = 400;
        return s.ErrorResponse({MakeError("Subscriptions need a websocket connection.")}, pc);
      }
    }
    ExecuteParams ep;
    // A raw pointer: p keeps the document alive until Execute returns, even if the cache evicts
    // the entry meanwhile.
    ep.document = p->doc.get();
    ep.operation_name = req.operation_name;
    ep.raw_query = *query;
    ep.variables = req.variables;
    ep.request = &values;
    ep.ctx = ctx;
    return s.Present(s.executor_->Execute(ep), pc);
  }
};

// The status is dropped, so callers of this form learn of a refusal only from the errors in the
// JSON.
std::string Server::Run(const GraphQLRequest& req, const RequestContext& values, const Context& ctx, bool allow_mutation) {
  int status = 200;
  return Pipeline::Run(*this, req, values, ctx, allow_mutation, &status);
}

HTTPResponse Server::ServeHTTP(const HTTPRequest& r, const RequestContext& values, const Context& ctx) {
  if (r.method == "OPTIONS") {
    HTTPResponse resp;
    resp.status = 200;
    resp.headers.emplace_back("Allow", "OPTIONS, GET, POST");
    return resp;
  }
  // HEAD runs the query just as GET does. Both pass allow_mutation as false, so a mutation gets
  // 405.
  if (r.method == "GET" || r.method == "HEAD") {
    GraphQLRequest req;
    // When a parameter is repeated, the last one wins.
    for (const auto& [k, v] : ParseQueryString(r.query)) {
      if (k == "query") {
        req.query = v;
      } else if (k == "operationName") {
        req.operation_name = v;
      } else if (k == "variables" || k == "extensions") {
        auto j = ParseJSON(v);
        // JSON null is accepted as well as an object; lists, scalars and malformed text give 400.
        if (!j || !(j->IsObject() || j->IsNull())) return JSONResponse(400, ErrorsJSON(k + " could not be decoded"));
        (k == "variables" ? req.variables : req.extensions) = std::move(*j);
      }
    }
    int status = 200;
    std::string body = Pipeline::Run(*this, req, values, ctx, false, &status);
    return JSONResponse(status, std::move(body));
  }
  if (r.method != "POST") return JSONResponse(405, ErrorsJSON("unsupported HTTP method " + r.method));

  const std::string_view content_type = r.Header("Content-Type").value_or("");
  // Cuts off parameters: "application/json; charset=utf-8" becomes "application/json". Without a
  // semicolon find returns npos and the whole value is kept.
  const std::string_view media = content_type.substr(0, content_type.find(';'));
  // A request without a content type is read as JSON.
  if (EqualFold(media, "application/json") || media.empty()) {
    auto j = ParseJSON(r.body);
    if (!j) return JSONResponse(400, ErrorsJSON("json request body could not be decoded: " + j.error().Message()));
    auto req = RequestFromObject(*j);
    if (!req) return JSONResponse(400, ErrorsJSON(req.error().Message()));
    int status = 200;
    std::string body = Pipeline::Run(*this, *req, values, ctx, true, &status);
    return JSONResponse(status, std::move(body));
  }
  if (EqualFold(media, "multipart/form-data")) {
    auto boundary = HeaderParam(content_type, "boundary");
    if (!boundary || boundary->empty()) return JSONResponse(400, ErrorsJSON("the multipart request has no boundary"));
    if (r.body.size() > opts_.max_upload_bytes) return JSONResponse(413, ErrorsJSON("the uploads are too large"));
    // The two extra parts are room for operations and map, beside the permitted number of files.
    auto parts = ParseMultipart(r.body, *boundary, opts_.max_upload_files + 2);
    if (!parts) return JSONResponse(400, ErrorsJSON(parts.error().Message()));
    const Part* operations = nullptr;
    const Part* map = nullptr;
    for (const Part& p : *parts) {
      // The first part of each name is used. The pointers refer into parts, which must not be
      // changed after this.
      if (p.name == "operations" && operations == nullptr) operations = &p;
      if (p.name == "map" && map == nullptr) map = &p;
    }
    if (operations == nullptr) return JSONResponse(400, ErrorsJSON("the multipart request has no operations part"));
    auto ops = ParseJSON(operations->body);
    // Only a single operation object is accepted; a list of operations is refused here.
    if (!ops || !ops->IsObject()) return JSONResponse(400, ErrorsJSON("the operations part could not be decoded"));
    if (map != nullptr) {
      auto m = ParseJSON(map->body);
      if (!m || !m->IsObject()) return JSONResponse(400, ErrorsJSON("the map part could not be decoded"));
      // Each map entry names a file part and the places it fills: {"0":["variables.file"]} puts
      // the part named 0 at variables.file. Any entry that fails refuses the whole request before
      // anything runs.
      for (const Member& entry : m->AsObject()) {
        const Part* file = nullptr;
        for (const Part& p : *parts) {
          // Only parts with a filename qualify, so a plain field cannot serve as a file. Of
          // several with the same name, the last is taken.
          if (p.name == entry.name && p.filename) file = &p;
        }
        if (file == nullptr) return JSONResponse(400, ErrorsJSON("the file " + entry.name + " of the map is missing"));
        if (!entry.value.IsList()) return JSONResponse(400, ErrorsJSON("the map entries must be lists of paths"));
        // The bytes are copied out of the request body, so the upload does not depend on it. One
        // Upload is shared by all paths of the entry.
        auto upload = std::make_shared<Upload>(Upload{*file->filename, file->content_type, std::string(file->body)});
        for (const Value& path : entry.value.AsList()) {
          // The prefix keeps the map from overwriting the query, operationName or extensions.
          if (!path.IsString() || !path.AsString().starts_with("variables.") ||
              !SetAtPath(*ops, path.AsString(), Value::Native(upload))) {
            return JSONResponse(400, ErrorsJSON("the map names a path that the operations do not have"));
          }
        }
      }
    }
    // Runs after the files are in place, because it copies the variables out of ops.
    auto req = RequestFromObject(*ops);
    if (!req) return JSONResponse(400, ErrorsJSON(req.error().Message()));
    int status = 200;
    std::string body = Pipeline::Run(*this, *req, values, ctx, true, &status);
    return JSONResponse(status, std::move(body));
  }
  return JSONResponse(415, ErrorsJSON("unsupported content type " + std::string(media)));
}

// ---------------------------------------------------------------------------
// Websockets

class WebSocketSession {
 public:
  WebSocketSession(Server& s, WebSocketConn& conn, const RequestContext& values, const Context& ctx)
      : s_(s), conn_(conn), values_(values) {
    auto [c, cancel] = WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
    // Anything but the newer name, an empty one included, selects the older message set.
    legacy_ = conn.Subprotocol() != "graphql-transport-ws";
  }

  // Blocks until the connection ends. The order of the shutdown matters: cancel_ wakes the timer
  // and keep-alive threads and the operations, StopAll closes open subscriptions, and only then
  // can the joins finish.
  void Run() {
    std::thread init_timer;
    if (!legacy_ && s_.opts_.init_timeout.count() > 0) {
      init_timer = std::thread([this] {
        // WaitFor returns true when the context ended first, so the timer leaves without acting.
        // The time spent in the init hook counts too, since acked_ is set after it.
        if (ctx_.WaitFor(s_.opts_.init_timeout)) return;
        if (!acked_.load()) Terminate(4408, "Connection initialisation timeout");
      });
    }
    for (;;) {
      Result<std::string> m = conn_.Read(ctx_);
      if (!m) break;
      if (!Handle(*m)) break;
      // Finished operations are collected after each message, so on a quiet connection their ended
      // threads wait until the next message or the end.
      Reap(false);
    }
    cancel_();
    StopAll();
    if (init_timer.joinable()) init_timer.join();
    if (keep_alive_.joinable()) keep_alive_.join();
    Reap(true);
  }

 private:
  struct Op {
    std::thread thread;
    CancelFunc cancel;
    std::mutex mu;
    // Set only while RunOperation owns a live subscription. Guarded by mu, so that StopLocked
    // cannot call Close on a destroyed object.
    Subscription* sub = nullptr;
    std::atomic<bool> done{false};
    std::atomic<bool> stopped{false};  // stopped by the client
  };

  // Called from the read loop, the keep-alive thread and the operation threads; the lock keeps
  // their messages whole. Text sent after Terminate is dropped.
  void Send(const std::string& text) {
    std::lock_guard l(write_mu_);
    if (closed_) return;
    (void)conn_.Write(text);
  }

  // The first call decides the close code and later ones do nothing. closed_ changes under the
  // write lock, so no message can follow the close.
  void Terminate(uint16_t code, std::string_view reason) {
    {
      std::lock_guard l(write_mu_);
      if (closed_) return;
      closed_ = true;
      conn_.Close(code, reason);
    }
    cancel_();
  }

  // The payload must already be valid JSON, as it is inserted unescaped; id and type are escaped.
  // Type next with id 1 and payload {"data":null} gives
  // {"id":"1","type":"next","payload":{"data":null}}.
  static std::string Message(std::string_view type, const std::string* id = nullptr, const std::string* payload = nullptr) {
    std::string out = "{";
    if (id != nullptr) {
      out += "\"id\":";
      AppendJSONString(out, *id);
      out += ',';
    }
    out += "\"type\":";
    AppendJSONString(out, type);
    if (payload != nullptr) {
      out += ",\"payload\":";
      out += *payload;
    }
    return out + "}";
  }

  // False ends the connection.
  bool Handle(const std::string& text) {
    // The two protocols differ most on bad input: the older one answers with an error message and
    // stays open, the newer one closes the connection.
    auto j = ParseJSON(text);
    const Value* type = j && j->IsObject() ? j->Find("type") : nullptr;
    if (type == nullptr || !type->IsString()) {
      if (legacy_) {
        const std::string payload = "{\"message\":\"Message must be JSON with a type\"}";
        Send(Message("error", nullptr, &payload));
        return true;
      }
      Terminate(4400, "Invalid message received");
      return false;
    }
    const std::string& t = type->AsString();
    const Value* id_value = j->Find("id");
    // An id that is not a string is treated as missing.
    std::string id = id_value != nullptr && id_value->IsString() ? id_value->AsString() : "";
    const Value* payload = j->Find("payload");
    // Static, so a missing payload can be passed on by reference like a real one.
    static const Value kNull;
    if (payload == nullptr) payload = &kNull;

    if (t == "connection_init") return Init(*payload);
    if (t == "ping" && !legacy_) {
      Send(Message("pong"));
      return true;
    }
    if (t == "pong" && !legacy_) return true;
    if (t == "connection_terminate" && legacy_) {
      Terminate(1000, "");
      return false;
    }
    const bool start = legacy_ ? t == "start" : t == "subscribe";
    const bool stop = legacy_ ? t == "stop" : t == "complete";
    if (start) {
      if (!acked_.load()) {
        if (legacy_) {
          const std::string p = "{\"message\":\"The connection is not initialised\"}";
          Send(Message("error", &id, &p));
          return true;
        }
        Terminate(4401, "Unauthorized");
        return false;
      }
      // The older protocol may start an operation with an empty id, which is then a key like any
      // other.
      if (id.empty()) {
        if (!legacy_) {
          Terminate(4400, "The subscribe message has no id");
          return false;
        }
      }
      return Start(id, *payload);
    }
    if (stop) {
      Stop(id);
      return true;
    }
    if (legacy_) {
      const std::string p = "{\"message\":\"Invalid message type!\"}";
      Send(Message("error", id.empty() ? nullptr : &id, &p));
      return true;
    }
    Terminate(4400, "Invalid message type \"" + t + "\"");
    return false;
  }

  bool Init(const Value& payload) {
    // Besides the protocol rule, this keeps keep_alive_ from being assigned twice; assigning over
    // a joinable std::thread ends the program.
    if (init_seen_) {
      if (legacy_) return true;
      Terminate(4429, "Too many initialisation requests");
      return false;
    }
    init_seen_ = true;
    if (s_.opts_.init) {
      Result<RequestContext> r = s_.opts_.init(payload, values_, ctx_);
      if (!r) {
        // The reason goes to the client as a connection error before the
        // connection closes.
        std::string p = "{\"message\":";
        AppendJSONString(p, r.error().Message());
        p += "}";
        Send(Message("connection_error", nullptr, &p));
        Terminate(1000, "terminated");
        return false;
      }
      // Operation threads hold a pointer to values_, so it may change only here, before acked_
      // lets the first operation start.
      values_ = std::move(*r);
    }
    Send(Message("connection_ack"));
    // Start messages are refused until this is set, so a failed init hook can never be followed by
    // an operation.
    acked_.store(true);
    if (legacy_ && s_.opts_.keep_alive.count() > 0) {
      Send(Message("ka"));
      keep_alive_ = std::thread([this] {
        while (!ctx_.WaitFor(s_.opts_.keep_alive)) Send(Message("ka"));
      });
    }
    return true;
  }

  bool Start(const std::string& id, const Value& payload) {
    {
      // Where locks nest, ops_mu_ is taken first and write_mu_ or an operation's mu inside it.
      // Operation threads take only the latter two, so keep that order. The block ends before the
      // lock is taken again below, as the mutex is not recursive.
      std::lock_guard l(ops_mu_);
      auto it = ops_.find(id);
      if (it != ops_.end() && !it->second->done.load()) {
        if (legacy_) {
          // The older protocol replaces an operation started again.
          StopLocked(*it->second);
        } else {
          Terminate(4409, "Subscriber for " + id + " already exists");
          return false;
        }
      }
    }
    auto req = RequestFromObject(payload);
    if (!req) {
      if (!legacy_) {
        Terminate(4400, req.error().Message());
        return false;
      }
      std::string p = "{\"message\":";
      AppendJSONString(p, req.error().Message());
      p += "}";
      Send(Message("error", &id, &p));
      return true;
    }
    auto op = std::make_shared<Op>();
    // Derived from ctx_, so ending the session ends each operation, while op->cancel ends just
    // this one.
    auto [op_ctx, op_cancel] = WithCancel(ctx_);
    op->cancel = op_cancel;
    std::lock_guard l(ops_mu_);
    // The thread reaps itself from the table; an older operation of the same
    // id (older protocol) is kept until its thread ends.
    if (auto it = ops_.find(id); it != ops_.end()) retired_.push_back(std::move(it->second));
    // A table must hold the Op until Reap has joined it, because destroying a joinable std::thread
    // ends the program.
    ops_[id] = op;
    op->thread = std::thread([this, op, id, r = std::move(*req), op_ctx = op_ctx]() mutable {
      RunOperation(*op, id, r, op_ctx);
      // Set on every return path of RunOperation, and as the thread's last step, so Reap's join
      // after seeing it is short.
      op->done.store(true);
    });
    return true;
  }

  // The operation thread's counterpart of Pipeline::Run, which also accepts mutations and
  // subscriptions. Paths that send an error message return at once without a complete, as the
  // error already ends the operation for the client.
  void RunOperation(Op& op, const std::string& id, const GraphQLRequest& req, const Context& ctx) {
    const char* data_type = legacy_ ? "data" : "next";
    PresentContext pc;
    pc.request = &values_;
    auto send_errors = [&](const std::vector<GraphQLError>& errors) {
      // Errors before execution: an "error" message with their list.
      std::string p = "[";
      for (const GraphQLError& e : errors) {
        if (p.size() > 1) p += ',';
        p += ErrorJSON(s_.opts_.present ? s_.opts_.present(pc, e) : e);
      }
      p += ']';
      Send(Message("error", &id, &p));
    };
    auto query = s_.PersistedQuery(req);
    if (!query) {
      send_errors({*query.error().As<GraphQLError>()});
      return;
    }
    pc.raw_query = *query;
    std::shared_ptr<const Server::Prepared> prepared = s_.Prepare(*query);
    pc.has_operation = prepared->doc != nullptr;
    if (!prepared->errors.empty()) {
      send_errors(prepared->errors);
      return;
    }
    ExecuteParams ep;
    ep.document = prepared->doc.get();
    // Shares ownership of the document beside the raw pointer, so it survives eviction from the
    // cache for as long as ep or a copy of it exists.
    ep.document_owner = prepared->doc;
    ep.operation_name = req.operation_name;
    ep.raw_query = *query;
    ep.variables = req.variables;
    ep.request = &values_;
    ep.ctx = ctx;
    const ast::OperationDefinition* def = prepared->doc->FindOperation(req.operation_name);
    if (def != nullptr && def->operation == OperationType::Subscription) {
      auto started = s_.executor_->Subscribe(ep);
      // Subscribe yields either a stream or a finished result. A result with data is sent as one
      // message and followed by complete; one without data becomes an error message.
      if (auto* failed = std::get_if<ExecutionResult>(&started)) {
        if (!failed->has_data()) {
          send_errors(failed->errors);
          return;
        }
        std::string p = s_.Present(*failed, pc);
        Send(Message(data_type, &id, &p));
      } else {
        std::unique_ptr<Subscription>& sub = std::get<std::unique_ptr<Subscription>>(started);
        {
          std::lock_guard l(op.mu);
          op.sub = sub.get();
        }
        // Covers a stop that came before op.sub was set. StopLocked sets stopped and then looks at
        // sub, while this thread sets sub and then looks at stopped, so at least one side closes
        // the subscription.
        if (op.stopped.load()) sub->Close();
        while (auto r = sub->Next(ctx)) {
          std::string p = s_.Present(*r, pc);
          Send(Message(data_type, &id, &p));
        }
        {
          // Cleared under the lock before the subscription is destroyed, so a stop arriving late
          // finds null.
          std::lock_guard l(op.mu);
          op.sub = nullptr;
        }
        sub->Close();
      }
    } else {
      ExecutionResult r = s_.executor_->Execute(ep);
      if (!r.has_data() && !r.errors.empty()) {
        send_errors(r.errors);
        return;
      }
      std::string p = s_.Present(r, pc);
      Send(Message(data_type, &id, &p));
    }
    // A client that stopped the operation gets no complete for it, and none is sent once the
    // session is ending.
    if (!op.stopped.load() && !ctx_.Done()) Send(Message("complete", &id));
  }

  // The caller holds ops_mu_. stopped is set before the cancel, so a thread woken by it already
  // sees the flag and leaves out the complete message.
  void StopLocked(Op& op) {
    op.stopped.store(true);
    op.cancel();
    std::lock_guard l(op.mu);
    if (op.sub != nullptr) op.sub->Close();
  }

  // Only signals the operation; its entry stays until Reap joins the thread. Unknown ids are
  // ignored.
  void Stop(const std::string& id) {
    std::lock_guard l(ops_mu_);
    auto it = ops_.find(id);
    if (it != ops_.end()) StopLocked(*it->second);
  }

  void StopAll() {
    std::lock_guard l(ops_mu_);
    for (auto& [id, op] : ops_) StopLocked(*op);
    for (auto& op : retired_) StopLocked(*op);
  }

  // Joins the threads of finished operations (all of them when `all`).
  void Reap(bool all) {
    // Operations are moved out under the lock but joined after it is released, so the lock is not
    // held during the wait. With all set, running operations are joined too, so they must have
    // been stopped first.
    std::vector<std::shared_ptr<Op>> done;
    {
      std::lock_guard l(ops_mu_);
      for (auto it = ops_.begin(); it != ops_.end();) {
        if (all || it->second->done.load()) {
          done.push_back(std::move(it->second));
          it = ops_.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = retired_.begin(); it != retired_.end();) {
        if (all || (*it)->done.load()) {
          done.push_back(std::move(*it));
          it = retired_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& op : done) {
      if (op->thread.joinable()) op->thread.join();
    }
  }

  // The server and the connection are borrowed and must outlive Run.
  Server& s_;
  WebSocketConn& conn_;
  RequestContext values_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  bool legacy_ = false;
  bool init_seen_ = false;
  // Atomic because the init timer reads it from its own thread; init_seen_ is used by the read
  // loop alone.
  std::atomic<bool> acked_{false};
  // Guards closed_ and the writes to conn_.
  std::mutex write_mu_;
  bool closed_ = false;
  std::thread keep_alive_;
  // Guards ops_ and retired_.
  std::mutex ops_mu_;
  std::map<std::string, std::shared_ptr<Op>> ops_;
  std::vector<std::shared_ptr<Op>> retired_;
};

// Blocks for the life of the connection. The session can live on the stack because Run joins all
// its threads before returning.
void Server::ServeWebSocket(WebSocketConn& conn, const RequestContext& values, const Context& ctx) {
  WebSocketSession(*this, conn, values, ctx).Run();
}

}  // namespace nw::graphql
