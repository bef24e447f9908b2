#pragma once
// The site's own control of remote access: the remote-access key pair (a
// pending key while a user registers its public half with the cloud, then
// the active key), the remote-access status in the site record, and the main
// routine that keeps the signaling link up with the active key for as long
// as remote access is enabled, redialling when the HTTP proxy changes.
//
//   auto ra = remoteaccess::Handler::New(db, siteHandler, proxies, {.Sealer = store->Sealer(), .Root = root});
//   auto pub = ra->ProvisionNewKeys();       // the user registers *pub in the cloud
//   ra->Stop();
//   auto r = ra->EnableKey(*pub);            // pending -> active, status 1
//   ra->Start();                              // the main routine connects; status 2 once up
//   ra->DisableKey();                         // link closed, active key gone, status 0
//
// Keys are kept in the key/value table sealed with the data folder's secrets
// key (the row's key bound as context); a plain PEM of an older version is
// read and sealed at its next write. No text made here carries a key.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "crypto/key.hpp"
#include "host/httpproxy/handler.hpp"
#include "record/msgpack.hpp"
#include "storage/database/db.hpp"
#include "storage/types/site.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"
#include "util/sync.hpp"

namespace nw::remoteaccess {

using types::RemoteAccessStatus;

inline constexpr const char* kPrivateKey = "RemoteAccess.PrivateKey";
inline constexpr const char* kPrivateKeyTemp = "RemoteAccess.PrivateKeyTemp";
// The key/value rows above that hold key material: no copy of the database
// that leaves the site keeps them.
inline constexpr std::array<const char*, 2> kSecretBucketKeys = {kPrivateKey, kPrivateKeyTemp};

// "no private key found in database"
extern const Error ErrNoPrivateKey;
// "public key does not match"
extern const Error ErrPublicKeyMismatch;

// The site record writer: puts the set fields under the site's ID in one
// write transaction of the event store.
class siteUpdater {
 public:
  virtual ~siteUpdater() = default;
  virtual Result<void> UpdateSite(types::Site site) = 0;
};

// The connection client as the handler sees it.
class client {
 public:
  virtual ~client() = default;
  // Starts connecting in the background and returns; `onConnected` runs
  // each time the link comes up.
  virtual Result<void> Connect(const crypto::PrivateKey& key, std::function<void()> onConnected) = 0;
  // Ends the retry loop and the link.
  virtual void Disconnect() = 0;
};

// The public key text users register: standard Base64 of the PKCS #1 DER of
// the RSA public key.
Result<std::string> PublicKeyText(const crypto::PrivateKey& key);

struct HandlerOptions {
  // Seals the keys at rest. Required.
  std::shared_ptr<record::Sealer> Sealer{};
  // The main routine's contexts derive from it (the process's root).
  Context Root = Context::Background();
};

class Handler {
 public:
  using Options = HandlerOptions;
  // `proxy` may be null (no redial on proxy changes).
  static std::shared_ptr<Handler> New(std::shared_ptr<database::DB> db, std::shared_ptr<siteUpdater> site,
                                      std::shared_ptr<httpproxy::Handler> proxy, Options opts);
  // Stops and joins the main routine.
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // 0 without a readable active key, else 2 while connected, else 1. A
  // transaction that cannot begin or roll back raises.
  RemoteAccessStatus Status();
  // A new pending key; its public key text.
  Result<std::string> ProvisionNewKeys();
  // Makes the pending key active when `publicKey` is its text; writes
  // status 1. Does not start the link.
  Result<void> EnableKey(const std::string& publicKey);
  // Ends the main routine (it closes the link), deletes the active key,
  // writes status 0. The pending key stays.
  Result<void> DisableKey();
  // Writes Status(); with a client, restarts the main routine: the previous
  // one is joined (after it has disconnected) before the next begins, so an
  // old routine never ends the new link.
  void Start();
  // Signals the main routine to end; does not wait for it.
  void Stop();
  // Stop, then waits for the main routine to end (shutdown, tests).
  void Shutdown();
  void SetClient(std::shared_ptr<client> c);

 private:
  Handler() = default;
  void mainRoutine(const Context& ctx);
  void onConnected(const Context& routine);
  void mustSetSiteStatus(RemoteAccessStatus s);
  Result<crypto::PrivateKey> privateKey(database::Tx& tx, const char* name);
  Result<void> storePrivateKey(database::Tx& tx, const char* name, const crypto::PrivateKey& key);

  std::shared_ptr<database::DB> db_;
  std::shared_ptr<siteUpdater> siteHandler_;
  std::shared_ptr<httpproxy::Handler> proxyHandler_;
  Options opts_;

  Mutex lock_;  // serialises the key operations; guards the fields below
  std::shared_ptr<client> client_ NW_GUARDED_BY(lock_);
  bool connected_ NW_GUARDED_BY(lock_) = false;
  std::optional<CancelFunc> cancelF_ NW_GUARDED_BY(lock_);

  // Start and Shutdown one at a time: the routine is joined and replaced
  // under it (never under lock_, which the routine takes).
  Mutex routineLock_;
  Group routine_;
};

}  // namespace nw::remoteaccess
