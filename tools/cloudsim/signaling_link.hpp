#pragma once
// The links of the signaling service (module_signaling.cpp): each wss
// connection to its listener, a target's or a remote user's bridge, and
// what the service keeps of them all. The websocket over TLS takes long to
// compile: the links are compiled apart from the module, their handshakes
// (signaling_handshake.cpp) apart from what they read and write once open
// (signaling_link.cpp).

#include <utility>  // before Asio: its awaitable needs std::exchange

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <nlohmann/json.hpp>

#include "cloudsim/module.hpp"

namespace nw::cloudsim::signaling_internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace bws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using PKey = std::shared_ptr<EVP_PKEY>;

struct Link;

struct LinkState {
  std::mutex mu;
  std::map<std::string, PKey> keys;  // targetId -> public key
  std::vector<std::shared_ptr<Link>> links;
  nlohmann::json handshakes = nlohmann::json::array();
  std::optional<std::pair<int, std::string>> refuse;
  int refuseCount = 0;
  nlohmann::json secondTier = nlohmann::json::array();
  int stallMs = 0;
  bool wildcard = false;
  std::atomic<bool> reading{true};
  uint64_t nextId = 1;
  // What targets sent for remote clients, by client ID, and their statistics.
  std::map<std::string, nlohmann::json> clients;
  nlohmann::json icestats = nlohmann::json::array();
  // The tunnel's answers by correlation ID, and the bridges waiting for them.
  struct Answer {
    std::vector<nlohmann::json> pieces;  // in arrival order
    bool complete = false;
    std::weak_ptr<Link> bridge;
    std::weak_ptr<Link> target;
    int dropAfter = 0;
  };
  std::map<std::string, Answer> answers;
  std::deque<std::string> answerOrder;  // oldest first, to bound the records
  // The websocket tunnel's responses by client ID, in arrival order.
  std::map<std::string, nlohmann::json> wsResponses;
  uint64_t nextCorrelation = 1;
  std::vector<std::shared_ptr<Link>> bridges;
};

// The SHA-256 of the bytes, lower-case hex.
std::string Sha256Hex(const std::string& data);

// The pieces of one answer put together.
nlohmann::json Assemble(const LinkState::Answer& a, const std::string& corr);

using WS = bws::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Link : std::enable_shared_from_this<Link> {
  Link(std::shared_ptr<LinkState> st, tcp::socket s, ssl::context& ctx);
  // Out of line, with the constructor, so that the module's file does not
  // compile the websocket stream.
  ~Link();

  std::shared_ptr<LinkState> state;
  asio::any_io_executor ex;
  WS ws;
  asio::steady_timer pause;
  beast::flat_buffer buf;
  bhttp::request<bhttp::string_body> req;
  std::deque<std::pair<bool, std::string>> out;  // strand only
  bool writing = false;
  // Under state->mu:
  uint64_t id = 0;
  std::string targetId, orgId, env, since;
  nlohmann::json claims, header;
  bool open = false;
  int closeCode = 0;
  std::deque<std::string> received;
  uint64_t receivedCount = 0;
  bool isBridge = false;  // a remote user's bridge, not a target
  bool isWSBridge = false;    // of the websocket tunnel
  std::string bridgeTarget;   // where a websocket bridge's messages go
  // Set by the module: what a bridge's message asks for, and what a
  // target's "downlinkResponse" completes.
  std::function<void(const std::shared_ptr<Link>&, const std::string&)> onBridgeMessage;
  uint64_t dropAt = 0;  // cut once receivedCount reaches it; 0: never

  nlohmann::json ToJSON() const;
  void Start();
  void Refuse(int status, const std::string& body);
  void Record(const std::string& outcome, const std::string& why);
  void OnRequest();
  void Read();

  // A "downlinkResponse" piece: kept under its correlation ID; the last
  // one completes the answer (and tells its bridge).
  void OnTargetMessage(const std::string& m, const nlohmann::json& parsed);
  void OnWSResponse(const std::string& m);

  // Any thread.
  void Send(bool binary, std::string data);

  void Pump();
  void Close(bool abrupt, int code, std::string reason);
  void Kill();
};

}  // namespace nw::cloudsim::signaling_internal
