#pragma once
// The entity publisher: keeps the cloud's copy of the site's stored records
// up to date. Every period, while the cloud connection is up, it reads the
// Site, Device, Policy and policy-connection records written since its mark
// (deleted ones included), turns each into an entity and posts them to the
// ingestion service in chunks of at most 1000.
//
//   auto ep = cloud::EntityPublisher::New(db, es, publisher->TLSPublisher(), cloud::ConnectionOf(hb));
//   ep->Start(ctx, std::chrono::seconds(10));
//
// The mark ("entityDeltaLastPublishedToCloud": 8 bytes, big-endian signed
// nanoseconds since 1970 UTC) is the time a cycle began, or the start of a
// write transaction still open then if that is earlier (its rows, stamped
// before they commit, are not yet visible to the cycle's read); it is
// stored only when every type was read and every chunk went; a cycle that
// fails anywhere leaves it, and the next one sends the same records again
// with the newer ones (delivery is at least once). A chunk refused as too
// large is sent again in halves; a single entity refused on its own is left
// out of the cycle with one ERROR naming its type and key.
//
// Every change of the connection restarts the wait for the first cycle, a
// whole period long; a change that arrives while a cycle runs ends that
// cycle before its next record type, without a new mark.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloudlink/cloud/publisher.hpp"
#include "observable/observable.hpp"
#include "storage/database/db.hpp"
#include "storage/eventsource/store.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"

namespace nw::cloud {

class HeartbeatConnection;

// What the senders need of the cloud connection.
struct Connection {
  std::function<bool()> Connected;
  std::function<observable::Stream<bool>()> StatusStream;
};
Connection ConnectionOf(std::shared_ptr<HeartbeatConnection> h);
// A connection that follows a property (tests, and a fixed state).
Connection ConnectionOf(std::shared_ptr<observable::Property<bool>> p);

inline constexpr const char* kEntityMarkKey = "entityDeltaLastPublishedToCloud";
// The mark read when none is stored: every stored record goes.
inline constexpr int64_t kEntityMarkEpochSeconds = 1518328047;

// One record as the ingestion service receives it.
struct Entity {
  std::string EntityType;
  std::string EntityID;
  int64_t Version = 0;
  nlohmann::ordered_json Data;
  bool Deleted = false;
};
nlohmann::ordered_json EntityJSON(const Entity& e);
// The body of one upload: {"Entities": [...]}.
std::string EntityListJSON(std::span<const Entity> entities);

// The mark's stored form and back; a value shorter than 8 bytes is absent.
std::string EncodeEntityMark(TimePoint t);
std::optional<TimePoint> DecodeEntityMark(std::string_view stored);

struct EntityPublisherOptions {
  TimeSourcePtr Time = SystemTime();
  // At most this many entities an upload.
  size_t MaxBatchSize = 1000;
  // Called once a cycle has read its records (tests hold a write open
  // across it).
  std::function<void()> AfterRead{};
};

// The mark a cycle that begins now stores once it has sent what it read.
TimePoint NextMark(const database::DB& db);

class EntityPublisher {
 public:
  using Options = EntityPublisherOptions;

  static std::shared_ptr<EntityPublisher> New(std::shared_ptr<database::DB> db,
                                              std::shared_ptr<eventsource::Handler> events, TLSPublisher publisher,
                                              Connection connection, Options opts = {});
  ~EntityPublisher();
  EntityPublisher(const EntityPublisher&) = delete;
  EntityPublisher& operator=(const EntityPublisher&) = delete;

  // The main thread, one cycle every `interval` while connected; call once.
  Result<void> Start(const Context& ctx, std::chrono::nanoseconds interval);
  // Cancels and joins.
  Result<void> Stop(Nanos bound = Nanos::max());

  // --- the parts, for tests and the benchmark --------------------------------
  // One cycle as the publishing thread runs it; true when the mark moved.
  // `abandon` is asked before each record type (a cancelled cycle).
  bool PublishCycle(const Context& ctx, const std::function<bool()>& abandon = {});
  // The entities of every type changed since `mark`, filtered and packaged.
  Result<std::vector<Entity>> FetchAll(TimePoint mark);
  // Sends `list` in chunks of `chunk`, halving a refused chunk.
  Result<void> PublishBatch(std::span<const Entity> list, size_t chunk, const Context& ctx);
  Result<void> PublishEntity(std::span<const Entity> chunk, const Context& ctx);

 private:
  EntityPublisher() = default;
  void mainRoutine(const Context& ctx, std::chrono::nanoseconds interval);
  template <class R>
  Result<void> fetchAfter(TimePoint mark, std::vector<Entity>& out);

  std::shared_ptr<database::DB> db_;
  std::shared_ptr<eventsource::Handler> events_;
  std::optional<TLSPublisher> publisher_;
  Connection connection_;
  std::string url_;
  Options opts_;
  Group group_;
};

}  // namespace nw::cloud
