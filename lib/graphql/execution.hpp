#pragma once
// Execution of operations against a schema: resolvers by type and field,
// the hooks around them, and the response in selection order.
//
// Resolvers are plain functions of a ResolveContext; they return a Value (a
// dynamic value or a native C++ object wrapped in one) or an error. A field
// without a resolver reads the member of its name from the parent value.
// Arguments arrive coerced, with absent, null and given kept apart: an
// argument that was not given is not a member of args().

#include <any>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "graphql/ast.hpp"
#include "graphql/error.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/format.hpp"

namespace nw::graphql {

// Values a request carries for its resolvers and hooks (the caller's
// identity, the operations it was granted, ...), by name.
class RequestContext {
 public:
  template <class T>
  void Set(std::string key, T value) {
    values_[std::move(key)] = std::move(value);
  }
  template <class T>
  const T* Get(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  bool Has(std::string_view key) const { return values_.find(key) != values_.end(); }

 private:
  std::map<std::string, std::any, std::less<>> values_;
};

// The operation being executed, as resolvers and hooks see it.
struct OperationContext {
  const Schema* schema = nullptr;
  std::string_view raw_query;  // the request's query text
  const Document* document = nullptr;
  const ast::OperationDefinition* operation = nullptr;
  const Value* variables = nullptr;  // coerced; an object
  const RequestContext* request = nullptr;
  Context ctx = Context::Background();
};

// One entry of a selection set after fragments, @skip and @include: the
// fields of one response name, merged.
struct SelectedField {
  std::string_view response_name;  // the alias, or the name
  std::string_view name;
  std::vector<const ast::Field*> nodes;
  const FieldDef* def = nullptr;  // null when the type has no such field
};

// The fields that a selection asks of an object type, in response order.
std::vector<SelectedField> CollectFields(const OperationContext& op, const NamedType& object_type,
                                         const std::vector<const ast::Field*>& nodes);

class ResolveContext {
 public:
  const Context& ctx() const { return op_->ctx; }
  const OperationContext& operation() const { return *op_; }
  const RequestContext& request() const { return *op_->request; }

  // The parent object's value.
  const Value& source() const { return *source_; }
  // Coerced arguments (an object); absent arguments are no members.
  const Value& args() const { return *args_; }
  const Value* Arg(std::string_view name) const { return args_->Find(name); }

  const FieldDef& field() const { return *field_; }
  const NamedType& parent_type() const { return *parent_type_; }
  // The field's nodes in the document (several when fields merge).
  const std::vector<const ast::Field*>& nodes() const { return *nodes_; }
  // The response path of the field ("devices", 3, "name").
  std::vector<PathSegment> Path() const;
  // The fields of this field's selection set for an object type (the
  // field's own type when it is one), aliases kept, fragments expanded.
  std::vector<SelectedField> Selection(const NamedType* object_type = nullptr) const;

 private:
  friend class Execution;
  friend class Executor;
  const OperationContext* op_ = nullptr;
  const Value* source_ = nullptr;
  const Value* args_ = nullptr;
  const FieldDef* field_ = nullptr;
  const NamedType* parent_type_ = nullptr;
  const std::vector<const ast::Field*>* nodes_ = nullptr;
  const void* path_ = nullptr;  // the executor's path record
};

using Resolver = std::function<Result<Value>(ResolveContext&)>;

// A directive hook runs for every field whose definition carries the
// directive, in place of the resolver; `next` runs the resolver (or the
// next hook). `arguments` are the directive's coerced arguments.
using DirectiveHook =
    std::function<Result<Value>(ResolveContext&, const AppliedDirective& directive, const std::function<Result<Value>()>& next)>;

// The object type of a value returned for an interface or union field;
// null when it cannot tell.
using TypeResolver = std::function<const NamedType*(const Value&, const ResolveContext&)>;

// A stream of events for a subscription field. Next blocks until an event
// is there, the stream ends (nullopt) or the context is done (nullopt).
// Close stops the source; it may be called from another thread while Next
// waits, and Next returns soon after.
//
// Ready lets a server deliver events without a thread waiting in Next for
// each subscription: true when Next would return at once (an event, or the
// end, is there); otherwise the stream keeps `wake` and calls it once, from
// the producer's side and briefly, as soon as that changes (a later Ready
// replaces it). A stream that cannot tell keeps the default, always true:
// its Next then waits on a worker of the server.
class SourceStream {
 public:
  virtual ~SourceStream() = default;
  virtual std::optional<Result<Value>> Next(const Context& ctx) = 0;
  virtual void Close() = 0;
  virtual bool Ready(std::function<void()> wake) {
    (void)wake;
    return true;
  }
};
using Subscriber = std::function<Result<std::unique_ptr<SourceStream>>(ResolveContext&)>;

// The resolvers of a schema, by type and field name.
class Resolvers {
 public:
  Resolvers& Field(std::string type, std::string field, Resolver r);
  // Resolvers over native parents of type T.
  template <class T>
  Resolvers& FieldOf(std::string type, std::string field, std::function<Result<Value>(const T&, ResolveContext&)> f) {
    return Field(std::move(type), field, [f = std::move(f), type, field](ResolveContext& c) -> Result<Value> {
      const T* p = c.source().AsNative<T>();
      if (p == nullptr) return Err("%s.%s: unexpected parent value", type, field);
      return f(*p, c);
    });
  }
  Resolvers& Subscription(std::string field, Subscriber s);
  Resolvers& Directive(std::string name, DirectiveHook hook);
  Resolvers& Type(std::string abstract_type, TypeResolver r);
  // Native objects of type T are of object type `type` (for abstract fields).
  template <class T>
  Resolvers& NativeType(std::string type) {
    native_types_[std::type_index(typeid(T))] = std::move(type);
    return *this;
  }

 private:
  friend class Executor;
  friend class Execution;
  std::map<std::pair<std::string, std::string>, Resolver> fields_;
  std::map<std::string, Subscriber> subscriptions_;
  std::map<std::string, DirectiveHook> directives_;
  std::map<std::string, TypeResolver> types_;
  std::unordered_map<std::type_index, std::string> native_types_;
};

struct ExecutionOptions {
  // Turns an exception thrown by a resolver into that field's error; the
  // request goes on. The default takes the exception's text.
  std::function<Error(const ResolveContext&, std::exception_ptr)> recover;
  // The text of the error a null in a non-null position gives; %s is
  // replaced by "Type.field". Empty: the standard text.
  std::string non_null_message;
  // Largest response (the data's JSON text) in bytes; 0: no limit.
  size_t max_response_bytes = 64 << 20;
  // When set, the limit of each operation in place of max_response_bytes
  // (an operation whose answer is known to be large gets more room).
  std::function<size_t(const OperationContext&)> response_limit;
  // Longest execution of one operation (each event of a subscription is one):
  // then the resolvers' context ends ("context deadline exceeded"), the field
  // being resolved gets its error and the result says "Execution took too
  // long and was stopped.". 0: no limit (the request's context may still
  // end it).
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // The clock of that limit; null: the system's.
  TimeSourcePtr time;
  // Leave "Did you mean ...?" out of coercion messages.
  bool hide_suggestions = false;
};

struct ExecutionResult {
  // The data's JSON text; empty when the response has no data (a request
  // error), "null" when the root field bubbled a null.
  std::string data;
  std::vector<GraphQLError> errors;
  bool has_data() const { return !data.empty(); }
  // {"errors":[...],"data":...} with errors first when there are some.
  std::string ToJSON(const std::function<std::string(const GraphQLError&)>& present = nullptr) const;
};

struct ExecuteParams {
  const Document* document = nullptr;
  // Keeps the document alive for as long as a subscription runs.
  std::shared_ptr<const Document> document_owner;
  std::string_view operation_name;
  std::string_view raw_query;
  Value variables;  // object or null
  Value root_value;
  const RequestContext* request = nullptr;
  Context ctx = Context::Background();
};

class Subscription;

class Executor {
 public:
  // Fails when a resolver names a type or field the schema lacks.
  static Result<std::shared_ptr<const Executor>> Make(std::shared_ptr<const Schema> schema, Resolvers resolvers,
                                                      ExecutionOptions opts = {});
  Executor(std::shared_ptr<const Schema> schema, Resolvers resolvers, ExecutionOptions opts);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  const Schema& schema() const { return *schema_; }

  // Runs a query or mutation (the document must have passed validation).
  ExecutionResult Execute(const ExecuteParams& p) const;

  // Starts a subscription: its source stream and the per-event execution.
  // A failure is answered as a result with errors and no data.
  std::variant<std::unique_ptr<Subscription>, ExecutionResult> Subscribe(const ExecuteParams& p) const;

  struct Slot;  // per field definition: resolver and directive hooks

 private:
  friend class Execution;
  friend class Subscription;
  std::shared_ptr<const Schema> schema_;
  Resolvers resolvers_;
  ExecutionOptions opts_;
  std::vector<Slot> slots_;  // by FieldDef::index
  std::unordered_map<const NamedType*, TypeResolver> type_resolvers_;
  std::unordered_map<std::type_index, const NamedType*> native_types_;
};

// A running subscription: each event of the source runs the operation's
// selection set with the event as the root field's value.
class Subscription {
 public:
  ~Subscription();
  // The response for the next event; nullopt when the stream has ended or
  // the context is done.
  std::optional<ExecutionResult> Next(const Context& ctx);
  // Stops the source stream (safe from another thread).
  void Close();
  // Whether Next would return at once (see SourceStream::Ready).
  bool Ready(std::function<void()> wake);

 private:
  friend class Executor;
  struct State;
  std::unique_ptr<State> s_;
};

// A source stream fed by its owner: Push events from any thread, End to
// finish. Close (by the subscriber's side) makes Push return false, and
// runs the on_close callback once (to unsubscribe from the producer).
// Copies share one stream: the producer keeps a copy, the subscription
// owns another.
class ChannelStream : public SourceStream {
 public:
  explicit ChannelStream(std::function<void()> on_close = nullptr, size_t capacity = 1024);
  bool Push(Value event);
  void End();
  std::optional<Result<Value>> Next(const Context& ctx) override;
  void Close() override;
  bool Ready(std::function<void()> wake) override;
  bool closed() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace nw::graphql
