/*
 * Answers GraphQL requests over HTTP and websockets, on a shared Core that holds the executor, two
 * caches and a worker pool. ServeHTTP turns a query string, a JSON body or a multipart upload into
 * a GraphQLRequest and runs it on the calling thread: persisted query lookup, cached parse and
 * validation, execution, JSON. ServeWebSocket registers a WebSocketSession, which handles one
 * message at a time and hands operations to the pool, where a subscription advances event by
 * event. Server::Stop marks the core stopped first, then terminates the sessions, then stops the
 * pool, and a stopped core cannot be started again.
 */
#include "graphql/server.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <map>
#include <unordered_map>

#include "graphql/json.hpp"
#include "graphql/lru.hpp"
#include "util/format.hpp"
#include "util/sync.hpp"
#include "util/workerpool.hpp"

namespace nw::graphql {

namespace {

// Folds only the ASCII letters and ignores the locale, which suits header names and media types:
// "Content-Type" equals "content-type", while bytes outside A-Z must match exactly.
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

// The result is lower-case hex, two digits a byte: 0xAF gives "af" (10, then 15). PersistedQuery
// compares it with the client's hash byte for byte, so a hash sent in upper case does not match.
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

// Without a code the extensions stay as GraphQLError sets them up, so a plain error carries no
// "code" entry.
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
  // A spread of a named fragment is neither a field nor an inline fragment and is passed over
  // here. The overload for documents scans each fragment definition itself, so nothing is missed
  // and fragments that spread each other cannot cause endless recursion. The field's name is
  // compared, not its alias, and "__typename" does not count.
  for (const ast::Selection& sel : set.selections) {
    if (const auto* f = sel.AsField()) {
      if (f->name.value == "__schema" || f->name.value == "__type") return true;
      if (UsesIntrospection(f->selection_set)) return true;
    } else if (const auto* i = sel.AsInlineFragment()) {
      if (UsesIntrospection(i->selection_set)) return true;
    }
  }
  return false;
}

bool UsesIntrospection(const Document& doc) {
  for (const ast::Definition& d : doc.definitions) {
    if (const auto* op = d.AsOperation(); op != nullptr && UsesIntrospection(op->selection_set)) return true;
    if (const auto* f = d.AsFragment(); f != nullptr && UsesIntrospection(f->selection_set)) return true;
  }
  return false;
}

// Decodes form encoding: "a%2Fb+c" becomes "a/b c". A '%' without two hex digits after it is kept
// as it is, so "%zz" and a trailing "%4" come out unchanged, and std::stoi only sees text it can
// parse.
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

// Splits first and decodes afterwards, so an encoded "%26" or "%3D" inside a value does not
// separate anything. Only the first '=' of a part counts: "q=a=b" gives "q" and "a=b", and "q"
// alone gives an empty value. Empty parts, as in "a=1&&b=2", are dropped, and repeated keys are
// all kept in their order.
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
    // Steps past the '&'. After the last part this is q.size() + 1, which ends the loop.
    pos = amp + 1;
  }
  return out;
}

// A request body's JSON object to the request it describes.
Result<GraphQLRequest> RequestFromObject(const Value& v) {
  // Also reads the payload of a websocket start message. A member that is null counts as absent,
  // and a missing query is no error here: it leaves `query` empty, which a persisted query request
  // relies on.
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

// For requests refused before there is an operation to run. These errors do not pass through
// opts.present; the message is escaped, so text taken from the request may be part of it.
std::string ErrorsJSON(std::string_view message) {
  std::string out = "{\"errors\":[{\"message\":";
  AppendJSONString(out, message);
  return out + "}]}";
}

// Looks for one parameter of a header value. In `form-data; name="file1"` the segment "form-data"
// has no '=' and is skipped, then name yields file1 without its quotes. The first match wins, and
// nullopt (absent) differs from an empty string (present but empty).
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

// One part of the body. `body` is a view into the request's own bytes, so a Part must not outlive
// the HTTPRequest it was parsed from; `filename` is set only for parts that name one, which is how
// ServeHTTP tells files from plain fields.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string_view body;
};

// The parts of a multipart/form-data body.
Result<std::vector<Part>> ParseMultipart(std::string_view body, const std::string& boundary, size_t max_parts) {
  // `pos` stands just behind a delimiter at the top of each round. With the boundary X, "--X\r\n"
  // opens a part, its headers run to the blank line, and its content runs to the next "\r\n--X";
  // "--" right behind a delimiter ends the body. Text before the first delimiter is skipped, and a
  // body that stops without the closing "--" is an error, so a truncated upload is not taken for a
  // complete one.
  const std::string delim = "--" + boundary;
  std::vector<Part> parts;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return Err("the multipart body has no boundary");
  pos += delim.size();
  for (;;) {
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
    // Skips the blank line's four bytes. The line break before the next delimiter belongs to the
    // delimiter, so it is left out of the content.
    const size_t content = head_end + 4;
    const size_t end = body.find("\r\n" + delim, content);
    if (end == std::string_view::npos) return Err("malformed multipart body");
    p.body = body.substr(content, end - content);
    parts.push_back(std::move(p));
    if (parts.size() > max_parts) return Err("too many parts in the multipart body");
    // Behind the line break and the delimiter, where the next round expects "--" or "\r\n".
    pos = end + 2 + delim.size();
  }
}

// Puts `v` at a dotted path ("variables.files.1") inside `root`.
bool SetAtPath(Value& root, std::string_view path, const Value& v) {
  // Walks one segment a round. For "variables.files.1" it goes to the object member `variables`,
  // then to `files`, then to index 1 of that list, and overwrites what is there, normally the null
  // that holds the file's place. Only the last segment may add a missing object member; a missing
  // step on the way, an index past the end or a scalar in the middle returns false. Nothing is
  // written before success, so a failed call leaves `root` unchanged.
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
        if (!last) return false;
        cur->Set(seg, v);
        return true;
      }
      cur = next;
    } else if (cur->IsList()) {
      size_t i = 0;
      // Six digits at most, so an index is 999999 or less and std::stoul cannot overflow. Signs
      // and spaces are refused as well, since std::stoul would accept them.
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

// Returns the first header of that name, whatever its case. The view points into `headers` and is
// good only while the request is unchanged.
std::optional<std::string_view> HTTPRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

const std::vector<std::string>& WebSocketSubprotocols() {
  static const std::vector<std::string> p = {"graphql-transport-ws", "graphql-ws"};
  return p;
}

// What the document cache holds for one query text, good or bad. `doc` is null only if the text
// did not parse; with validation errors it is set, and callers must look at `errors` before they
// execute it.
struct Server::Prepared {
  std::shared_ptr<const Document> doc;
  std::vector<GraphQLError> errors;  // syntax or validation errors
};

class WebSocketSession;

// The state that the Server and its websocket sessions share through a shared_ptr, so a session
// that ends late still finds it after the Server is gone. The constructor reads the member `opts`
// to build the time source, the caches and the pool, so `opts` must stay declared before them. A
// pool of zero workers or zero queue places is raised to one.
struct Server::Core {
  Core(std::shared_ptr<const Executor> e, ServerOptions o)
      : executor(std::move(e)),
        opts(std::move(o)),
        time(opts.time ? opts.time : SystemTime()),
        documents(opts.query_cache_size),
        persisted(opts.persisted_query_cache_size),
        pool(WorkerPoolOptions{"graphql", std::max<size_t>(opts.workers, 1), std::max<size_t>(opts.queue, 1)}) {}

  std::shared_ptr<const Executor> executor;
  const ServerOptions opts;
  const TimeSourcePtr time;
  LRUCache<std::string, std::shared_ptr<const Prepared>> documents;
  LRUCache<std::string, std::string> persisted;
  WorkerPool pool;
  std::atomic<size_t> running{0};  // websocket operations, all sessions

  Mutex mu;
  // Start turns it on once; later calls then return without starting the pool again.
  bool started NW_GUARDED_BY(mu) = false;
  bool stopped NW_GUARDED_BY(mu) = false;
  // Weak, so the table does not keep a session alive. Each session takes its own entry out in its
  // destructor, before its address can be used again.
  std::unordered_map<const WebSocketSession*, std::weak_ptr<WebSocketSession>> sessions NW_GUARDED_BY(mu);

  Result<void> Start(const Context& ctx) NW_EXCLUDES(mu);
  std::vector<std::shared_ptr<WebSocketSession>> Sessions() NW_EXCLUDES(mu);

  std::shared_ptr<const Prepared> Prepare(const std::string& query);
  // Resolves the persisted-query extension: the query to run, or the
  // error response.
  Result<std::string> PersistedQuery(const GraphQLRequest& req);
  std::string ErrorResponse(const std::vector<GraphQLError>& errors, const PresentContext& pc) const;
  std::string Present(const ExecutionResult& r, const PresentContext& pc) const;
  // Runs a query or mutation; `status` is set for transport-level refusals.
  std::string Run(const GraphQLRequest& req, const RequestContext& values, const Context& ctx, bool allow_mutation,
                  int* status);
};

Result<void> Server::Core::Start(const Context& ctx) {
  {
    MutexLock l(mu);
    if (stopped) return Err("graphql server: stopped");
    if (started) return {};
    started = true;
  }
  if (auto r = pool.Start(ctx); !r) return Err("graphql server: %w", r.error());
  return {};
}

// Gives strong pointers to the sessions still alive. They are moved into the result rather than
// dropped here, because releasing the last one runs the session's destructor, which locks `mu`
// itself and would deadlock under this lock.
std::vector<std::shared_ptr<WebSocketSession>> Server::Core::Sessions() {
  std::vector<std::shared_ptr<WebSocketSession>> out;
  MutexLock l(mu);
  for (auto& [key, weak] : sessions)
    if (auto s = weak.lock()) out.push_back(std::move(s));
  return out;
}

std::shared_ptr<const Server::Prepared> Server::Core::Prepare(const std::string& query) {
  // Failures are cached like successes, so a bad query sent again is not parsed and validated
  // again. Two threads that miss at once both do the work and the later Put stays, which is
  // harmless as an entry is not changed once it is stored.
  if (auto hit = documents.Get(query)) return *hit;
  auto p = std::make_shared<Prepared>();
  auto doc = Parse(query, opts.parse);
  if (!doc) {
    const auto* g = doc.error().As<GraphQLError>();
    p->errors.push_back(g != nullptr ? *g : MakeError(doc.error().Message()));
  } else {
    auto d = std::make_shared<const Document>(std::move(*doc));
    p->errors = Validate(executor->schema(), *d, opts.validate);
    // Looked at only after validation has passed, so a client with an invalid query sees the
    // validation errors alone.
    if (p->errors.empty() && !opts.introspection && UsesIntrospection(*d)) {
      p->errors.push_back(MakeError("GraphQL introspection is not allowed, but the query contained __schema or __type"));
    }
    p->doc = std::move(d);
  }
  // Keeps very long texts out of the cache, where each key is the whole query. They still run, but
  // are parsed each time.
  if (query.size() <= opts.max_cached_query_bytes) documents.Put(query, p);
  return p;
}

// Without the extension the query passes through unchanged. With a hash alone the stored text is
// returned, or PERSISTED_QUERY_NOT_FOUND tells the client to send both; with both, the text is
// hashed and stored only if it matches, so one client cannot file a query under another query's
// hash. Run and RunOperation dereference the error as a GraphQLError without a null check, so each
// failure here must be built from one.
Result<std::string> Server::Core::PersistedQuery(const GraphQLRequest& req) {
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
  if (req.query.empty()) {
    if (auto q = persisted.Get(hash->AsString())) return *q;
    return Unexpected(ToError(MakeError("PersistedQueryNotFound", "PERSISTED_QUERY_NOT_FOUND")));
  }
  if (Sha256Hex(req.query) != hash->AsString()) {
    return Unexpected(ToError(MakeError("provided sha does not match query", "PERSISTED_QUERY_HASH_MISMATCH")));
  }
  if (req.query.size() <= opts.max_cached_query_bytes) persisted.Put(hash->AsString(), req.query);
  return req.query;
}

std::string Server::Core::ErrorResponse(const std::vector<GraphQLError>& errors, const PresentContext& pc) const {
  ExecutionResult r;
  r.errors = errors;
  return Present(r, pc);
}

std::string Server::Core::Present(const ExecutionResult& r, const PresentContext& pc) const {
  // With the hook set, each error goes through it before it is written; otherwise the result is
  // written as it is.
  if (!opts.present) return r.ToJSON();
  return r.ToJSON([&](const GraphQLError& e) { return ErrorJSON(opts.present(pc, e)); });
}

// Writes `status` only when it refuses the request, so callers must set it to 200 beforehand.
// Syntax, validation and execution errors leave it alone: they are GraphQL answers and go out with
// status 200.
std::string Server::Core::Run(const GraphQLRequest& req, const RequestContext& values, const Context& ctx,
                              bool allow_mutation, int* status) {
  PresentContext pc;
  pc.request = &values;
  auto query = PersistedQuery(req);
  if (!query) return ErrorResponse({*query.error().As<GraphQLError>()}, pc);
  if (query->empty()) {
    *status = 400;
    return ErrorResponse({MakeError("Must provide query string.")}, pc);
  }
  pc.raw_query = *query;
  std::shared_ptr<const Prepared> p = Prepare(*query);
  // True for a query that parsed but failed validation, false for a syntax error.
  pc.has_operation = p->doc != nullptr;
  if (!p->errors.empty()) return ErrorResponse(p->errors, pc);
  // The choice depends on the named operation, since one document may hold both a query and a
  // mutation. If none is found, the request goes on to the executor, which settles the answer.
  if (const auto* op = p->doc->FindOperation(req.operation_name)) {
    if (op->operation == OperationType::Mutation && !allow_mutation) {
      *status = 405;
      return ErrorResponse({MakeError("Mutations are not allowed in GET requests.")}, pc);
    }
    if (op->operation == OperationType::Subscription) {
      *status = 400;
      return ErrorResponse({MakeError("Subscriptions need a websocket connection.")}, pc);
    }
  }
  ExecuteParams ep;
  // A raw pointer is enough here: Execute returns before `p` goes, even if the cache drops the
  // entry meanwhile.
  ep.document = p->doc.get();
  ep.operation_name = req.operation_name;
  ep.raw_query = *query;
  ep.variables = req.variables;
  ep.request = &values;
  ep.ctx = ctx;
  return Present(executor->Execute(ep), pc);
}

Server::Server(std::shared_ptr<const Executor> executor, ServerOptions opts)
    : core_(std::make_shared<Core>(std::move(executor), std::move(opts))) {}

// Sessions may still hold the core, so the pool and the connections have to be stopped explicitly;
// dropping core_ would not do it.
Server::~Server() { (void)Stop(); }

size_t Server::QueryCacheSize() const { return core_->documents.Size(); }

// For callers without HTTP: the status is discarded, and a refusal is seen only in the errors of
// the returned JSON.
std::string Server::Run(const GraphQLRequest& req, const RequestContext& values, const Context& ctx, bool allow_mutation) {
  int status = 200;
  return core_->Run(req, values, ctx, allow_mutation, &status);
}

HTTPResponse Server::ServeHTTP(const HTTPRequest& r, const RequestContext& values, const Context& ctx) {
  if (r.method == "OPTIONS") {
    HTTPResponse resp;
    resp.status = 200;
    resp.headers.emplace_back("Allow", "OPTIONS, GET, POST");
    return resp;
  }
  if (r.method == "GET" || r.method == "HEAD") {
    GraphQLRequest req;
    // If a key is repeated, the last one wins, as each overwrites the one before.
    for (const auto& [k, v] : ParseQueryString(r.query)) {
      if (k == "query") {
        req.query = v;
      } else if (k == "operationName") {
        req.operation_name = v;
      } else if (k == "variables" || k == "extensions") {
        auto j = ParseJSON(v);
        // These two arrive as JSON text inside the query string. Null is let through like an
        // object, as in a JSON body.
        if (!j || !(j->IsObject() || j->IsNull())) return JSONResponse(400, ErrorsJSON(k + " could not be decoded"));
        (k == "variables" ? req.variables : req.extensions) = std::move(*j);
      }
    }
    int status = 200;
    // Passes false for mutations: a GET may be repeated, prefetched or cached, so it must not
    // change anything.
    std::string body = core_->Run(req, values, ctx, false, &status);
    return JSONResponse(status, std::move(body));
  }
  if (r.method != "POST") return JSONResponse(405, ErrorsJSON("unsupported HTTP method " + r.method));

  const std::string_view content_type = r.Header("Content-Type").value_or("");
  const std::string_view media = content_type.substr(0, content_type.find(';'));
  // A request without a Content-Type is read as JSON.
  if (EqualFold(media, "application/json") || media.empty()) {
    auto j = ParseJSON(r.body);
    if (!j) return JSONResponse(400, ErrorsJSON("json request body could not be decoded: " + j.error().Message()));
    auto req = RequestFromObject(*j);
    if (!req) return JSONResponse(400, ErrorsJSON(req.error().Message()));
    int status = 200;
    std::string body = core_->Run(*req, values, ctx, true, &status);
    return JSONResponse(status, std::move(body));
  }
  if (EqualFold(media, "multipart/form-data")) {
    auto boundary = HeaderParam(content_type, "boundary");
    if (!boundary || boundary->empty()) return JSONResponse(400, ErrorsJSON("the multipart request has no boundary"));
    // The limit covers the whole body, with the operations, the map and the part headers, and is
    // checked before anything is parsed.
    if (r.body.size() > core_->opts.max_upload_bytes) return JSONResponse(413, ErrorsJSON("the uploads are too large"));
    // Two more than the allowed files, for the operations and the map parts.
    auto parts = ParseMultipart(r.body, *boundary, core_->opts.max_upload_files + 2);
    if (!parts) return JSONResponse(400, ErrorsJSON(parts.error().Message()));
    const Part* operations = nullptr;
    const Part* map = nullptr;
    // The first part of each name is used. The pointers go into *parts, which must not grow or
    // shrink from here on.
    for (const Part& p : *parts) {
      if (p.name == "operations" && operations == nullptr) operations = &p;
      if (p.name == "map" && map == nullptr) map = &p;
    }
    if (operations == nullptr) return JSONResponse(400, ErrorsJSON("the multipart request has no operations part"));
    auto ops = ParseJSON(operations->body);
    if (!ops || !ops->IsObject()) return JSONResponse(400, ErrorsJSON("the operations part could not be decoded"));
    // The map tells where each file belongs: {"0": ["variables.file"]} puts the part named "0" at
    // variables.file. Without a map the operations run as they are, and parts that no entry
    // mentions are ignored.
    if (map != nullptr) {
      auto m = ParseJSON(map->body);
      if (!m || !m->IsObject()) return JSONResponse(400, ErrorsJSON("the map part could not be decoded"));
      for (const Member& entry : m->AsObject()) {
        const Part* file = nullptr;
        for (const Part& p : *parts) {
          // A part without a filename is not a file and cannot be mapped.
          if (p.name == entry.name && p.filename) file = &p;
        }
        if (file == nullptr) return JSONResponse(400, ErrorsJSON("the file " + entry.name + " of the map is missing"));
        if (!entry.value.IsList()) return JSONResponse(400, ErrorsJSON("the map entries must be lists of paths"));
        // Copies the content out of the request body. The one Upload is shared by all the paths
        // listed for it, so a file used twice is held once.
        auto upload = std::make_shared<Upload>(Upload{*file->filename, file->content_type, std::string(file->body)});
        for (const Value& path : entry.value.AsList()) {
          // The prefix keeps the map to the variables; without it a path could replace the query
          // or the operation name.
          if (!path.IsString() || !path.AsString().starts_with("variables.") ||
              !SetAtPath(*ops, path.AsString(), Value::Native(upload))) {
            return JSONResponse(400, ErrorsJSON("the map names a path that the operations do not have"));
          }
        }
      }
    }
    // Only now, because the request takes its own copy of the variables: files placed in *ops
    // later would not reach it.
    auto req = RequestFromObject(*ops);
    if (!req) return JSONResponse(400, ErrorsJSON(req.error().Message()));
    int status = 200;
    std::string body = core_->Run(*req, values, ctx, true, &status);
    return JSONResponse(status, std::move(body));
  }
  return JSONResponse(415, ErrorsJSON("unsupported content type " + std::string(media)));
}

// ---------------------------------------------------------------------------
// Websockets

namespace {

// A session stops reading while this much it sent has not gone out yet.
constexpr size_t kMaxUnsent = 1 << 20;
// How soon a message waits for the worker pool again when its queue is full.
constexpr auto kPoolRetry = std::chrono::milliseconds(10);

// Builds the envelope of both protocols, such as {"id":"1","type":"next","payload":{...}}. `id`
// and `type` are escaped, but `payload` is inserted as it stands and must already be valid JSON.
std::string Message(std::string_view type, const std::string* id = nullptr, const std::string* payload = nullptr) {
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

std::string MessagePayload(std::string_view message) {
  std::string p = "{\"message\":";
  AppendJSONString(p, message);
  return p + "}";
}

}  // namespace

// One websocket connection. Messages are handled one at a time, in order,
// where the connection delivers them (its event loop): they only parse and
// decide. What may take long runs on the server's workers: the init hook,
// each operation as a task of its own, and each event a subscription
// delivers. The session lives as long as the connection holds a callback
// of it or work of it is queued.
class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(std::shared_ptr<Server::Core> core, std::shared_ptr<WebSocketConn> conn, const RequestContext& values,
                   const Context& ctx)
      : core_(std::move(core)), conn_(std::move(conn)), values_(values) {
    auto [c, cancel] = WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
    // Any other subprotocol, including none, is served as the older protocol.
    legacy_ = conn_->Subprotocol() != "graphql-transport-ws";
  }

  // Nothing refers to the session any more, so no task or callback of it can be running.
  // Cancelling ctx_ covers a session that goes without passing through End.
  ~WebSocketSession() {
    cancel_();
    MutexLock l(core_->mu);
    core_->sessions.erase(this);
  }

  void Begin() NW_EXCLUDES(mu_) {
    if (core_->opts.init_timeout.count() > 0) {
      std::weak_ptr<WebSocketSession> weak = weak_from_this();
      // The callback holds the session weakly, so a pending timeout does not keep a closed
      // connection's session alive. An init that was acknowledged in the meantime is left alone.
      TimerHandle t = core_->time->AfterFunc(core_->opts.init_timeout, [weak] {
        if (auto s = weak.lock(); s && !s->acked_.load()) s->Terminate(4408, "Connection initialisation timeout");
      });
      MutexLock l(mu_);
      init_timer_ = std::move(t);
    }
    // Comes last, so that init_timer_ is in place before a connection_init can arrive and
    // Acknowledge looks for it.
    ReadNext();
  }

  // Closes the connection with `code` and ends the session's work.
  void Terminate(uint16_t code, std::string_view reason) NW_EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      // The first close wins, and its code is the one the client gets. Once closed_ is set, Send
      // drops messages instead of writing behind the close frame.
      if (closed_) return;
      closed_ = true;
    }
    conn_->Close(code, reason);
    End();
  }

 private:
  // One operation of a client. ops_ or retired_ holds it until Finish, and so do its queued tasks.
  // Its `mu` guards only the three flags below and is not held together with the session's mu_
  // anywhere, so the two locks need no order.
  struct Op {
    std::string id;
    Context ctx = Context::Background();
    CancelFunc cancel;
    std::atomic<bool> stopped{false};  // by the client
    // One task of the operation at a time: a wake while one runs makes it
    // go round once more.
    Mutex mu;
    bool busy NW_GUARDED_BY(mu) = true;  // the first task is on its way
    bool again NW_GUARDED_BY(mu) = false;
    bool finished NW_GUARDED_BY(mu) = false;
    // The task's own (one at a time, see busy).
    std::string query;
    PresentContext pc;
    std::unique_ptr<Subscription> sub;
  };

  // Work for the pool that the session's reading waits for: a full queue is
  // tried again shortly (the next message is asked for only afterwards).
  void Dispatch(std::shared_ptr<std::function<void()>> task) {
    // The task sits behind a shared_ptr, so a refused TrySubmit does not consume it and the same
    // one can be tried again.
    auto r = core_->pool.TrySubmit([task](const Context&) { (*task)(); });
    if (r) return;
    if (!r.error().Is(ErrPoolFull)) {
      Terminate(1001, "server shutting down");
      return;
    }
    std::weak_ptr<WebSocketSession> weak = weak_from_this();
    core_->time->AfterFunc(kPoolRetry, [weak, task] {
      if (auto s = weak.lock()) s->Dispatch(task);
    });
  }

  // Asks for exactly one message; the next request follows only once that one has been handled.
  // The callback owns the session and so keeps it alive while the connection waits for input.
  void ReadNext() NW_EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      if (ended_) return;
      if (unsent_ >= kMaxUnsent) {
        read_waiting_ = true;  // Written asks again
        return;
      }
    }
    conn_->ReadAsync([self = shared_from_this()](Result<std::string> m) { self->OnMessage(std::move(m)); });
  }

  void OnMessage(Result<std::string> m) {
    if (!m) {
      End();
      return;
    }
    if (Handle(*m)) ReadNext();
  }

  // `after` runs once the message is out (or will never be).
  void Send(std::string text, std::function<void()> after = nullptr) NW_EXCLUDES(mu_) {
    // Counts the bytes as unsent before the write and lets Written take the same number off, so
    // the count also stays right when the write fails. `after` is called without mu_ held, since
    // it may lead back into Schedule.
    const size_t n = text.size();
    bool closed;
    {
      MutexLock l(mu_);
      closed = closed_;
      if (!closed) unsent_ += n;
    }
    if (closed) {
      if (after) after();
      return;
    }
    conn_->Write(std::move(text), [self = shared_from_this(), n, after = std::move(after)](bool) {
      self->Written(n);
      if (after) after();
    });
  }

  // Resumes reading that ReadNext had put off. With 1,100,000 bytes unsent and reading paused,
  // 60,000 going out leaves 1,040,000, which is below the limit of 1,048,576, so one read is asked
  // for. Clearing read_waiting_ under the lock keeps two writes that finish together from both
  // asking.
  void Written(size_t n) NW_EXCLUDES(mu_) {
    bool read = false;
    {
      MutexLock l(mu_);
      unsent_ -= n;
      if (read_waiting_ && unsent_ < kMaxUnsent) {
        read_waiting_ = false;
        read = true;
      }
    }
    if (read) ReadNext();
  }

  // The connection has ended, or is closing: nothing more is read, and
  // every operation stops.
  void End() NW_EXCLUDES(mu_) {
    // Takes what must be stopped out of the session under the lock and acts on it afterwards,
    // because Finish and KeepAlive lock mu_ themselves. ended_ makes a second call do nothing, for
    // instance when the read fails after Terminate.
    Ticker keep_alive;
    TimerHandle init_timer;
    std::vector<std::shared_ptr<Op>> ops;
    {
      MutexLock l(mu_);
      if (ended_) return;
      ended_ = true;
      keep_alive = std::move(keep_alive_);
      init_timer = init_timer_;
      for (auto& [id, op] : ops_) ops.push_back(op);
      for (auto& op : retired_) ops.push_back(op);
    }
    init_timer.Stop();
    keep_alive.Stop();
    // Before the wake-ups below: each operation's context derives from ctx_, and a subscription
    // waiting for its source must find it done when Pump looks, or it would go back to waiting.
    cancel_();
    for (auto& op : ops) Schedule(op);
  }

  // True: ready for the next message now (false: the connection ends, or
  // the init hook runs and asks for it).
  bool Handle(const std::string& text) {
    // The older protocol answers a bad message with an error and reads on; the newer one closes
    // the connection with a 44xx code. `payload` points into `j` or at kNull, so whatever outlives
    // this call needs a copy.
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
    std::string id = id_value != nullptr && id_value->IsString() ? id_value->AsString() : "";
    const Value* payload = j->Find("payload");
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
      // With an init hook no message is read until the hook has decided, so a start met here
      // before the acknowledgement was sent without a connection_init, or after nothing but other
      // messages.
      if (!acked_.load()) {
        if (legacy_) {
          const std::string p = "{\"message\":\"The connection is not initialised\"}";
          Send(Message("error", &id, &p));
          return true;
        }
        Terminate(4401, "Unauthorized");
        return false;
      }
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

  // Returning false after Dispatch is what makes values_ safe to replace: nothing is read until
  // the hook's task calls ReadNext, so no operation can start and read values_ meanwhile. If the
  // hook refuses, reading is not resumed at all. The task copies `payload`, as the parsed message
  // is gone when Handle returns.
  bool Init(const Value& payload) {
    if (init_seen_) {
      if (legacy_) return true;
      Terminate(4429, "Too many initialisation requests");
      return false;
    }
    init_seen_ = true;
    if (!core_->opts.init) {
      Acknowledge();
      return true;
    }
    // The hook may take its time (a token check, a lookup): on a worker.
    Dispatch(std::make_shared<std::function<void()>>([self = shared_from_this(), payload] {
      Result<RequestContext> r = self->core_->opts.init(payload, self->values_, self->ctx_);
      if (!r) {
        // The reason goes to the client as a connection error before the
        // connection closes.
        std::string p = MessagePayload(r.error().Message());
        self->Send(Message("connection_error", nullptr, &p));
        self->Terminate(1000, "terminated");
        return;
      }
      self->values_ = std::move(*r);
      self->Acknowledge();
      self->ReadNext();
    }));
    return false;
  }

  // Runs on the worker after the init hook, or directly in the message handling without one. In
  // both cases the next message is asked for only after it returns, so acked_ is set before a
  // start can be looked at.
  void Acknowledge() NW_EXCLUDES(mu_) {
    TimerHandle init_timer;
    {
      MutexLock l(mu_);
      init_timer = init_timer_;
    }
    init_timer.Stop();
    Send(Message("connection_ack"));
    acked_.store(true);
    if (legacy_ && core_->opts.keep_alive.count() > 0) {
      Send(Message("ka"));
      std::weak_ptr<WebSocketSession> weak = weak_from_this();
      Ticker t(*core_->time, core_->opts.keep_alive, [weak] {
        if (auto s = weak.lock()) s->KeepAlive();
      });
      MutexLock l(mu_);
      // End may have run since the ticker was made and would not come back for it, so it is kept
      // only if the session has not ended. Otherwise `t` still holds it and stops it on return.
      if (!ended_) std::swap(keep_alive_, t);
      l.Unlock();  // a ticker not kept stops when `t` goes
    }
  }

  void KeepAlive() NW_EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      if (unsent_ >= kMaxUnsent) return;  // the client is behind already
    }
    Send(Message("ka"));
  }

  // An error message for operation `id` (a list of errors as its payload).
  void SendErrors(const std::string& id, const std::vector<GraphQLError>& errors, const PresentContext& pc) {
    std::string p = "[";
    // The comma goes before every error but the first: `p` is just "[" then.
    for (const GraphQLError& e : errors) {
      if (p.size() > 1) p += ',';
      p += ErrorJSON(core_->opts.present ? core_->opts.present(pc, e) : e);
    }
    p += ']';
    Send(Message("error", &id, &p));
  }

  // For an operation turned away before it ran; the context for the hook therefore has neither
  // query text nor document.
  void Refuse(const std::string& id, std::string message) {
    PresentContext pc;
    pc.request = &values_;
    SendErrors(id, {MakeError(std::move(message))}, pc);
  }

  // Messages come one at a time, so nobody else adds operations between the two locked blocks;
  // other threads only finish them. The bound read in the first block therefore still holds in the
  // second, and running_ cannot pass the maximum. False is returned only when the connection is
  // closing.
  bool Start(const std::string& id, const Value& payload) {
    std::shared_ptr<Op> replaced;
    bool at_bound = false;
    {
      MutexLock l(mu_);
      auto it = ops_.find(id);
      if (it != ops_.end()) {
        if (!legacy_) {
          l.Unlock();
          Terminate(4409, "Subscriber for " + id + " already exists");
          return false;
        }
        replaced = it->second;  // the older protocol replaces an operation started again
      }
      at_bound = running_ >= core_->opts.max_operations_per_connection;
    }
    if (replaced) StopOp(replaced);
    auto req = RequestFromObject(payload);
    if (!req) {
      if (!legacy_) {
        Terminate(4400, req.error().Message());
        return false;
      }
      std::string p = MessagePayload(req.error().Message());
      Send(Message("error", &id, &p));
      return true;
    }
    if (at_bound) {
      Refuse(id, Sprintf("Too many operations on this connection (at most %d run at once)",
                         core_->opts.max_operations_per_connection));
      return true;
    }
    auto op = std::make_shared<Op>();
    // The operation's own cancel stops it alone, while cancelling ctx_ stops all of the
    // connection's.
    op->id = id;
    auto [op_ctx, op_cancel] = WithCancel(ctx_);
    op->ctx = op_ctx;
    op->cancel = op_cancel;
    // A pointer to the session's member, valid in tasks because each of them holds the session.
    op->pc.request = &values_;
    {
      MutexLock l(mu_);
      // The connection ended while the request was read. Nothing has been counted yet, so there is
      // nothing to undo.
      if (ended_) return false;
      // Moved to retired_ rather than dropped: the replaced operation may still be running, and
      // End must be able to reach it.
      if (auto it = ops_.find(id); it != ops_.end()) retired_.push_back(std::move(it->second));
      ops_[id] = op;
      ++running_;
    }
    ++core_->running;
    // `busy` is true from the start, so a stop or End that comes before or during this task only
    // sets `again`, and the Release below acts on it.
    auto r = core_->pool.TrySubmit([self = shared_from_this(), op, r = std::move(*req)](const Context&) {
      self->RunOperation(op, r);
      self->Release(op);
    });
    if (!r) {
      // No room for it now: an error for this operation, not for the connection.
      Finish(op);
      Refuse(id, Sprintf("The operation could not be started: %s", r.error().Message()));
    }
    return true;
  }

  // The first task of an operation. Each way out either calls Finish, directly or through
  // Complete, or leaves a subscription in op->sub for Pump to carry on. An "error" message ends
  // the operation by itself, so those ways skip "complete".
  void RunOperation(const std::shared_ptr<Op>& op, const GraphQLRequest& req) {
    const char* data_type = legacy_ ? "data" : "next";
    PresentContext& pc = op->pc;
    auto query = core_->PersistedQuery(req);
    if (!query) {
      SendErrors(op->id, {*query.error().As<GraphQLError>()}, pc);
      Finish(op);
      return;
    }
    // Kept in the operation because op->pc, which refers to this query, is used again for each
    // event that Pump delivers.
    op->query = std::move(*query);
    pc.raw_query = op->query;
    std::shared_ptr<const Server::Prepared> prepared = core_->Prepare(op->query);
    pc.has_operation = prepared->doc != nullptr;
    if (!prepared->errors.empty()) {
      SendErrors(op->id, prepared->errors, pc);
      Finish(op);
      return;
    }
    ExecuteParams ep;
    ep.document = prepared->doc.get();
    // A subscription goes on after this function, when `prepared` is gone and the cache may have
    // dropped its entry, so the owner goes along with the raw pointer.
    ep.document_owner = prepared->doc;
    ep.operation_name = req.operation_name;
    ep.raw_query = op->query;
    ep.variables = req.variables;
    ep.request = &values_;
    ep.ctx = op->ctx;
    const ast::OperationDefinition* def = prepared->doc->FindOperation(req.operation_name);
    if (def != nullptr && def->operation == OperationType::Subscription) {
      auto started = core_->executor->Subscribe(ep);
      if (auto* failed = std::get_if<ExecutionResult>(&started)) {
        // No data means the subscription could not be set up and is reported as an error. A result
        // with data is delivered as a single event, followed by "complete".
        if (!failed->has_data()) {
          SendErrors(op->id, failed->errors, pc);
          Finish(op);
          return;
        }
        std::string p = core_->Present(*failed, pc);
        Send(Message(data_type, &op->id, &p));
        Complete(op);
        return;
      }
      op->sub = std::move(std::get<std::unique_ptr<Subscription>>(started));
      Pump(op);
      return;
    }
    ExecutionResult r = core_->executor->Execute(ep);
    if (!r.has_data() && !r.errors.empty()) {
      SendErrors(op->id, r.errors, pc);
      Finish(op);
      return;
    }
    std::string p = core_->Present(r, pc);
    Send(Message(data_type, &op->id, &p));
    Complete(op);
  }

  // A subscription's next step: deliver one event and come back once it is
  // out, or wait (no thread) for the source to have one.
  void Pump(const std::shared_ptr<Op>& op) {
    // Also the way out for a wake meant for a query or mutation, which has no source; a stop
    // reaches those through op->ctx.
    if (!op->sub) return;  // finished
    if (op->stopped.load() || op->ctx.Done()) {
      Complete(op);
      return;
    }
    // Weak on both sides: the source belongs to the operation, so a callback that owned the
    // operation would form a cycle and keep both, and the session, alive.
    std::weak_ptr<WebSocketSession> weak = weak_from_this();
    std::weak_ptr<Op> weak_op = op;
    auto again = [weak, weak_op] {
      auto s = weak.lock();
      auto o = weak_op.lock();
      if (s && o) s->Schedule(o);
    };
    // Not ready: the source calls `again` later and this worker is free. If that happens before
    // this task has ended, Schedule sets the `again` flag and Release pumps once more, so the wake
    // is not lost.
    if (!op->sub->Ready(again)) return;
    std::optional<ExecutionResult> r = op->sub->Next(op->ctx);
    if (!r) {
      Complete(op);
      return;
    }
    std::string p = core_->Present(*r, op->pc);
    // Passing `again` as `after` means the next event is fetched only once this one is out, so a
    // slow client holds back its source instead of filling memory. On a closed connection it runs
    // at once, inside this task, and Release goes round again.
    Send(Message(legacy_ ? "data" : "next", &op->id, &p), again);
  }

  // Runs the operation's next step on the pool, unless one runs: then that
  // one goes round once more.
  void Schedule(const std::shared_ptr<Op>& op) {
    {
      // Tasks of one operation never overlap, which is why op->sub, op->pc and op->query need no
      // lock.
      MutexLock l(op->mu);
      if (op->finished) return;
      if (op->busy) {
        op->again = true;
        return;
      }
      op->busy = true;
    }
    auto r = core_->pool.TrySubmit([self = shared_from_this(), op](const Context&) {
      self->Pump(op);
      self->Release(op);
    });
    if (r) return;
    {
      // No task was queued, so the operation must not stay busy: the retry below, or any other
      // wake, would then only set `again` with nobody to see it.
      MutexLock l(op->mu);
      op->busy = false;
    }
    if (!r.error().Is(ErrPoolFull)) return;  // stopped: the session goes with the server
    std::weak_ptr<WebSocketSession> weak = weak_from_this();
    std::weak_ptr<Op> weak_op = op;
    core_->time->AfterFunc(kPoolRetry, [weak, weak_op] {
      auto s = weak.lock();
      auto o = weak_op.lock();
      if (s && o) s->Schedule(o);
    });
  }

  // The end of a task of `op`: a wake that came meanwhile runs the next
  // step now.
  void Release(const std::shared_ptr<Op>& op) {
    // Looking at `again` and clearing `busy` happen under one lock. A wake either comes before and
    // is seen here, or comes after, finds the operation idle and submits a task of its own.
    for (;;) {
      {
        MutexLock l(op->mu);
        if (!op->again || op->finished) {
          op->busy = false;
          return;
        }
        op->again = false;
      }
      Pump(op);
    }
  }

  // The operation has run to its end: "complete", unless the client stopped
  // it or the connection is going.
  void Complete(const std::shared_ptr<Op>& op) {
    // Asks the session's context, not the operation's. A client that sent a stop or complete
    // expects nothing more for that id.
    if (!op->stopped.load() && !ctx_.Done()) Send(Message("complete", &op->id));
    Finish(op);
  }

  // May be reached more than once, and `finished` lets only the first call through, so each count
  // drops once per operation.
  void Finish(const std::shared_ptr<Op>& op) NW_EXCLUDES(mu_) {
    std::unique_ptr<Subscription> sub = std::move(op->sub);
    {
      MutexLock l(op->mu);
      if (op->finished) return;
      op->finished = true;
    }
    std::shared_ptr<Op> gone;  // released outside the lock
    {
      MutexLock l(mu_);
      // The id may belong to a newer operation by now. If "1" was started twice in the older
      // protocol, ops_ holds the second; when the first finishes it leaves only retired_ and the
      // second keeps its entry.
      if (auto it = ops_.find(op->id); it != ops_.end() && it->second == op) {
        gone = std::move(it->second);
        ops_.erase(it);
      }
      std::erase(retired_, op);
      --running_;
    }
    --core_->running;
    op->cancel();
    sub.reset();  // closes the source
  }

  // Sets `stopped` before cancelling, so a task that ends because of the cancel already sees it
  // and sends no "complete". Schedule wakes a subscription that is waiting for its source and
  // would otherwise not notice.
  void StopOp(const std::shared_ptr<Op>& op) {
    op->stopped.store(true);
    op->cancel();
    Schedule(op);
  }

  // An unknown id is ignored: the operation may have completed while the client's stop was on its
  // way.
  void Stop(const std::string& id) NW_EXCLUDES(mu_) {
    std::shared_ptr<Op> op;
    {
      MutexLock l(mu_);
      auto it = ops_.find(id);
      if (it != ops_.end()) op = it->second;
    }
    if (op) StopOp(op);
  }

  const std::shared_ptr<Server::Core> core_;
  const std::shared_ptr<WebSocketConn> conn_;
  // Operations keep pointers to it, so it must not change once one has started. init_seen_ lets
  // the hook run only once, and starts are refused until acked_ is set.
  RequestContext values_;  // set by the init, before operations start
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  bool legacy_ = false;
  bool init_seen_ = false;  // the message handling's own (one message at a time)
  std::atomic<bool> acked_{false};

  Mutex mu_;
  bool closed_ NW_GUARDED_BY(mu_) = false;  // a close frame is on its way
  bool ended_ NW_GUARDED_BY(mu_) = false;   // nothing more is read or started
  size_t unsent_ NW_GUARDED_BY(mu_) = 0;    // bytes handed to the connection, not yet out
  bool read_waiting_ NW_GUARDED_BY(mu_) = false;
  Ticker keep_alive_ NW_GUARDED_BY(mu_);
  TimerHandle init_timer_ NW_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Op>> ops_ NW_GUARDED_BY(mu_);
  // Operations of the older protocol replaced by a start of the same id
  // that have not ended yet.
  std::vector<std::shared_ptr<Op>> retired_ NW_GUARDED_BY(mu_);
  // Counts the operations in ops_ and retired_ together, until Finish, against
  // max_operations_per_connection.
  size_t running_ NW_GUARDED_BY(mu_) = 0;
};

Result<void> Server::Start(const Context& ctx) { return core_->Start(ctx); }

// `stopped` is set first, so connections that arrive from here on are turned away. The sessions
// are terminated before the pool stops, because ending them schedules the last steps of their
// operations there. Terminate runs without the core's lock, which a session's destructor takes.
Result<void> Server::Stop(Nanos bound) {
  {
    MutexLock l(core_->mu);
    core_->stopped = true;
  }
  for (auto& s : core_->Sessions()) s->Terminate(1001, "server shutting down");
  return core_->pool.Stop(bound);
}

void Server::ServeWebSocket(std::shared_ptr<WebSocketConn> conn, const RequestContext& values, const Context& ctx) {
  bool stopped;
  {
    MutexLock l(core_->mu);
    stopped = core_->stopped;
  }
  if (!stopped) {
    // Starts the pool if nobody called Start. It gets a background context because the pool serves
    // all connections and must not end with the one that happened to come first.
    if (auto r = core_->Start(Context::Background()); !r) stopped = true;
  }
  if (stopped) {
    conn->Close(1001, "server shutting down");
    return;
  }
  auto s = std::make_shared<WebSocketSession>(core_, std::move(conn), values, ctx);
  {
    MutexLock l(core_->mu);
    // Entered before Begin, so that Stop can already find the session when its first message
    // arrives. From Begin on, the pending read keeps it alive, not this function or the table.
    core_->sessions.emplace(s.get(), s);
  }
  s->Begin();
}

// A session counts until it is destroyed, which can be a little after its connection has closed,
// while tasks still hold it.
size_t Server::Sessions() const {
  MutexLock l(core_->mu);
  return core_->sessions.size();
}

size_t Server::RunningOperations() const { return core_->running.load(); }

}  // namespace nw::graphql
