#pragma once
// The request engine of one signaling link: performs tunnelled requests on
// their routes, answers them in "downlinkResponse" messages, and
// reassembles chunked requests, whose numbered pieces may arrive in any
// order, into one streamed body.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "remote/edgelink/messages.hpp"
#include "remote/edgelink/routes.hpp"
#include "remote/signaling/connection.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/sync.hpp"
#include "util/workerpool.hpp"

namespace nw::edgelink {

inline constexpr size_t kResponsePieceBytes = 92160;
inline constexpr size_t kMaxResponseBytes = 10240000;
// A chunked request has this long from its piece 0 on.
inline constexpr Nanos kChunkedRequestTimeout = std::chrono::seconds(88);
inline constexpr Nanos kSessionCleanUpInterval = std::chrono::seconds(60);
// Pieces of one chunked request waiting for the local endpoint to read
// them; a further piece in turn waits for room.
inline constexpr size_t kSessionQueuePieces = 128;
inline constexpr size_t kSessionQueueBytes = 16u << 20;
// Pieces held ahead of a missing one (or before piece 0); beyond either
// bound the request is answered with a failure and its pieces dropped.
inline constexpr size_t kMaxEarlyPieces = 128;
inline constexpr size_t kMaxEarlyBytes = 16u << 20;

struct Routes {
  GraphQLRoute GraphQL;
  QuiraRoute Quira;
  VMSRoute VMS;
  ReloadRoute Reload;
};

class ChunkingSession;

class EdgeLinker : public std::enable_shared_from_this<EdgeLinker> {
 public:
  // `fresh` is the context of requests that carry none of their own (it
  // ends with the handler); chunked request routines run on `pool`, which
  // outlives the engine's work.
  EdgeLinker(const Context& linkCtx, std::shared_ptr<signaling::SignalingServiceWriter> writer, Routes routes,
             TimeSourcePtr clock, Context fresh, WorkerPool* pool);
  ~EdgeLinker();
  EdgeLinker(const EdgeLinker&) = delete;
  EdgeLinker& operator=(const EdgeLinker&) = delete;

  // Starts the session clean-up; it ends with the link.
  void Start();

  // A request in one message: its route, then the response step. The
  // status that goes with a failure (0 when none) and the failure.
  std::pair<int, std::optional<Error>> HandleOnlyMessage(const RequestContext& rc, const DownlinkRequest& req);
  // The local answer to `req` back to the cloud (nothing with
  // "skipResponse"); `hasBody` false for an answer without a body at all.
  std::pair<int, std::optional<Error>> HandleResponse(httpclient::Response& resp, const DownlinkRequest& req,
                                                      bool hasBody = true);
  // One message whatever happens: the status (502 for 0), the failure's
  // text or "request failed" with the kind of failure in a header.
  void RespondWithError(const Error& err, int status, const DownlinkRequest& req);
  // One piece of a chunked request (piece 0 already checked).
  void HandleChunkedMessage(const RequestContext& rc, DownlinkRequest piece);

  // Chunked requests still known (tests).
  size_t Sessions() const NW_EXCLUDES(mu_);
  // Over every chunked request (tests): the pieces in turn that wait for
  // room, and all pieces that reached a request (read, held or waiting).
  std::pair<size_t, size_t> Pieces() const NW_EXCLUDES(mu_);

 private:
  friend class ChunkingSession;
  std::shared_ptr<ChunkingSession> GetOrCreateSession(const std::string& requestID) NW_EXCLUDES(mu_);
  void CleanUp() NW_EXCLUDES(mu_);
  void RunChunked(const std::shared_ptr<ChunkingSession>& s);
  void Write(const DownlinkResponse& r, bool errorResponse);

  Context linkCtx_;
  std::shared_ptr<signaling::SignalingServiceWriter> writer_;
  Routes routes_;
  TimeSourcePtr clock_;
  Context fresh_;
  WorkerPool* pool_;
  Ticker cleanUp_;
  mutable Mutex mu_;  // the session list
  std::map<std::string, std::shared_ptr<ChunkingSession>> sessions_ NW_GUARDED_BY(mu_);
};

// The kind of a failure as the error header names it: "connection-refused",
// "request-timeout", "request-cancelled" or "unexpected".
std::string ErrorKind(const Error& err);

}  // namespace nw::edgelink
