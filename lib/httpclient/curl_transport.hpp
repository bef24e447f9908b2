#pragma once
// The libcurl transport.
//
// One transport owns one curl multi handle and the one thread that drives
// it (or several, each with its thread: TransportOptions::Loops); every
// exchange runs on one multi, so its connection cache (reuse, idle limits)
// is only ever touched by that thread; with TransportOptions::RunOnCaller,
// exchanges run on their callers' threads instead, each on a multi of its
// own taken from the transport's pool for the time of the exchange. DNS answers
// and TLS sessions sit in a share handle of the transport with its own locks.
// Callers never block the thread: request bodies are read and response
// bodies handed out on the caller's thread, and a transfer whose buffers are
// full or empty is paused until the caller catches up. The thread ends, and
// the multi's connections, TLS sessions and cached answers go, when the
// transport and every body it handed out have been released.
//
// The cloud client and the update client are two Clients over transports of
// this kind; the device clients use one with keep-alives off, no proxy and no
// certificate checks.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "httpclient/http.hpp"

namespace nw::httpclient {

enum class TLSVersion { TLS10, TLS11, TLS12, TLS13 };

struct TLSConfig {
  // No chain or host name check at all (devices present self-signed
  // certificates).
  bool InsecureSkipVerify = false;
  // The roots, PEM, in place of the system's; empty: the system's roots.
  std::string RootCAsPEM{};
  // Roots trusted beside those (the cloud endpoint table's extra trust
  // anchors), PEM certificates one after the other.
  std::string ExtraRootCAsPEM{};
  // Client certificate and key, PEM, from memory.
  std::string CertificatePEM{};
  std::string PrivateKeyPEM{};
  // Called after the normal checks (or instead of them with
  // InsecureSkipVerify) with the peer's chain, leaf first, as DER. A failure
  // ends the handshake.
  std::function<Result<void>(const std::vector<std::string>& chainDER)> VerifyPeerCertificate{};
  std::optional<TLSVersion> MinVersion{}, MaxVersion{};
  // The key-exchange groups offered, most wanted first ("X25519:P-256");
  // empty: the system's list.
  std::string Groups{};
};

// The proxy for a request: a URL, none (direct), or an error that fails the
// request. Called for every request.
using ProxyFunc = std::function<Result<std::optional<std::string>>(const Request&)>;

struct TransportOptions {
  // Zero means no limit.
  std::chrono::nanoseconds DialTimeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds TLSHandshakeTimeout{std::chrono::seconds(10)};
  // From the end of sending the request to the end of the answer's head.
  std::chrono::nanoseconds ResponseHeaderTimeout{};
  // Wait for "100 Continue" when the request asks for it with an Expect
  // field; curl's own automatic Expect is never sent.
  std::chrono::nanoseconds ExpectContinueTimeout{std::chrono::seconds(1)};
  // TCP keep-alive probe period; zero: off.
  std::chrono::nanoseconds KeepAlive{std::chrono::seconds(15)};
  // Idle connections older than this are not reused.
  std::chrono::nanoseconds IdleConnTimeout{std::chrono::seconds(90)};
  int MaxIdleConns = 100;
  // Connections open at once to one host (scheme, host and port); further
  // requests wait for one to be free. Zero means no limit.
  int MaxConnsPerHost = 0;
  // Every request on its own connection, closed after it.
  bool DisableKeepAlives = false;
  // Cap on the answer's head (status line and fields).
  size_t MaxResponseHeaderBytes = 1u << 20;
  // Null: never a proxy (the environment's proxy variables are ignored too).
  ProxyFunc Proxy{};
  // Follow redirects (up to 10), as a plain client would; a reverse proxy
  // wants this off.
  bool FollowRedirects = false;
  // Event loops (multi handles, one thread each) the exchanges are spread
  // over, in turn. One suits a client of a few peers at a time; a client
  // that opens hundreds of TLS connections at once wants several, as each
  // handshake costs the loop that runs it about a millisecond of CPU. Each
  // loop has its own connection cache, answers and TLS sessions.
  int Loops = 1;
  // RoundTrip's exchanges run on the calling thread, which drives them while
  // it waits for the answer's head and reads its body, each on a lane of the
  // transport that keeps its one connection open for the next exchange to
  // the same host; no thread hand-off per exchange. Suits short exchanges
  // from many threads at once (a reverse proxy). MaxConnsPerHost and
  // MaxIdleConns then count lanes (busy or idle, and idle), per loop.
  // StartHead's exchanges still run on the loop.
  bool RunOnCaller = false;
  TLSConfig TLS{};
};

// Called once with the head of an answer (Body empty: the exchange has
// ended) or the failure.
using HeadFunc = std::function<void(Result<Response>)>;

// A transport that also runs exchanges no thread waits for: a client of
// hundreds of peers at once (the range scan) needs no thread per request.
// StartRoundTrip's exchanges, as StartHead's, run on the loop whatever
// RunOnCaller says.
class HeadTransport : public AsyncRoundTripper {
 public:
  // Sends `req` (without a body) and calls `done` with the answer's status
  // and fields as soon as its head is in; the exchange then ends there, its
  // connection closed and its body unread. `req.Ctx` ends it as it ends a
  // RoundTrip. `done` runs on the loop's thread (on the calling thread when
  // the request fails before it is sent): it must not block, and must not
  // drop the last reference to the transport.
  virtual void StartHead(Request req, HeadFunc done) = 0;
};

// Builds a transport; fails only when libcurl cannot be set up.
Result<std::shared_ptr<RoundTripper>> NewCurlTransport(TransportOptions options);
Result<std::shared_ptr<HeadTransport>> NewCurlHeadTransport(TransportOptions options);
// As NewCurlTransport, raising on failure (start-up wiring).
std::shared_ptr<RoundTripper> MustNewCurlTransport(TransportOptions options);

// The two clients of the cloud side, as the start-up builds them: the shared
// cloud client (dial 30 s, keep-alive 15 s, 100 idle connections, TLS
// handshake 10 s, idle 20 s, overall 230 s) and the update client (60 s
// overall), both with the given proxy choice.
Client NewCloudClient(ProxyFunc proxy, TLSConfig tls = {});
Client NewUpdateClient(ProxyFunc proxy, TLSConfig tls = {});

}  // namespace nw::httpclient
