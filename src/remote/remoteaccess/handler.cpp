#include "remote/remoteaccess/handler.hpp"

#include <openssl/crypto.h>

#include "cloudlink/sitekey/sitekey.hpp"
#include "log/log.hpp"
#include "util/strings.hpp"

namespace nw::remoteaccess {

const Error ErrNoPrivateKey = Error::Sentinel("no private key found in database");
const Error ErrPublicKeyMismatch = Error::Sentinel("public key does not match");

namespace {

// What an older version wrote: the PEM text itself.
bool IsPlainPEM(std::string_view v) { return v.starts_with("-----BEGIN"); }

}  // namespace

Result<std::string> PublicKeyText(const crypto::PrivateKey& key) {
  auto der = key.Public().PKCS1DER();
  if (!der) return Unexpected(der.error());
  return Base64Encode(*der);
}

std::shared_ptr<Handler> Handler::New(std::shared_ptr<database::DB> db, std::shared_ptr<siteUpdater> site,
                                      std::shared_ptr<httpproxy::Handler> proxy, Options opts) {
  if (!opts.Sealer) throw MustError(Error("remote access: a sealer for the keys is required"));
  std::shared_ptr<Handler> h(new Handler());
  h->db_ = std::move(db);
  h->siteHandler_ = std::move(site);
  h->proxyHandler_ = std::move(proxy);
  h->opts_ = std::move(opts);
  return h;
}

Handler::~Handler() { Shutdown(); }

Result<crypto::PrivateKey> Handler::privateKey(database::Tx& tx, const char* name) {
  auto v = tx.GetValue(name);
  if (!v) {
    if (v.error().Is(database::ErrValueNotFound)) return Unexpected(ErrNoPrivateKey);
    return Unexpected(v.error());
  }
  if (v->empty()) return Unexpected(ErrNoPrivateKey);
  std::string pem;
  if (IsPlainPEM(*v)) {
    pem = std::move(*v);
  } else {
    auto open = opts_.Sealer->Open(*v, name);
    if (!open) {
      // The secrets key is missing or another one: the key is lost to us,
      // and the user has to provision a new one.
      nw::log::Errorf("the remote-access key %s could not be opened and reads as absent: %v", name, open.error());
      return Unexpected(ErrNoPrivateKey);
    }
    pem = std::move(*open);
  }
  auto key = sitekey::ParsePrivateKeyRSA(pem);
  OPENSSL_cleanse(pem.data(), pem.size());
  return key;
}

Result<void> Handler::storePrivateKey(database::Tx& tx, const char* name, const crypto::PrivateKey& key) {
  auto pem = sitekey::EncodePrivateKeyPemRSA(key);
  if (!pem) return Unexpected(pem.error());
  auto sealed = opts_.Sealer->Seal(*pem, name);
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!sealed) return Unexpected(sealed.error());
  return tx.SetValue(name, *sealed);
}

void Handler::mustSetSiteStatus(RemoteAccessStatus s) {
  nw::log::Infof("update remote access property on site %d", static_cast<int>(s));
  types::Site site;
  site.RemoteAccessStatus = s;
  if (auto r = siteHandler_->UpdateSite(std::move(site)); !r) throw MustError(r.error());
}

RemoteAccessStatus Handler::Status() {
  MutexLock l(lock_);
  auto tx = db_->Begin(false);
  if (!tx) throw MustError(tx.error());
  auto key = privateKey(*tx, kPrivateKey);
  tx->MustRollback();
  if (!key) return RemoteAccessStatus::Disabled;
  return connected_ ? RemoteAccessStatus::EnabledOnline : RemoteAccessStatus::EnabledOffline;
}

Result<std::string> Handler::ProvisionNewKeys() {
  MutexLock l(lock_);
  auto key = sitekey::CreateKeyRSA();
  if (!key) return Unexpected(key.error());
  auto text = PublicKeyText(*key);
  if (!text) return Unexpected(text.error());
  auto tx = db_->Begin(true);
  if (!tx) return Unexpected(tx.error());
  if (auto r = storePrivateKey(*tx, kPrivateKeyTemp, *key); !r) {
    tx->MustRollback();
    return Unexpected(r.error());
  }
  tx->MustCommit();
  return text;
}

Result<void> Handler::EnableKey(const std::string& publicKey) {
  MutexLock l(lock_);
  auto tx = db_->Begin(true);
  if (!tx) return Unexpected(tx.error());
  auto fail = [&](const Error& e) -> Result<void> {
    tx->MustRollback();
    return Unexpected(e);
  };
  auto pending = privateKey(*tx, kPrivateKeyTemp);
  if (!pending) return fail(pending.error());
  auto text = PublicKeyText(*pending);
  if (!text) return fail(text.error());
  if (*text != publicKey) return fail(ErrPublicKeyMismatch);
  if (auto r = storePrivateKey(*tx, kPrivateKey, *pending); !r) return fail(r.error());
  if (auto r = tx->DeleteValue(kPrivateKeyTemp); !r) return fail(r.error());
  if (auto r = tx->Commit(); !r) return r;
  mustSetSiteStatus(RemoteAccessStatus::EnabledOffline);
  return {};
}

Result<void> Handler::DisableKey() {
  MutexLock l(lock_);
  // The routine closes the link on its own thread.
  if (cancelF_) (*cancelF_)();
  connected_ = false;
  auto tx = db_->Begin(true);
  if (!tx) return Unexpected(tx.error());
  if (auto r = tx->DeleteValue(kPrivateKey); !r) {
    tx->MustRollback();
    return r;
  }
  if (auto r = tx->Commit(); !r) return r;
  mustSetSiteStatus(RemoteAccessStatus::Disabled);
  return {};
}

void Handler::Start() {
  nw::log::Debugf("start remote access");
  mustSetSiteStatus(Status());
  std::shared_ptr<client> c;
  {
    MutexLock l(lock_);
    c = client_;
  }
  if (!c) {
    nw::log::Warnf("webrtc client has to be set");
    return;
  }
  Stop();
  MutexLock r(routineLock_);
  // The previous routine was told to end: it disconnects and returns, and
  // only then does the next one begin.
  routine_.Wait();
  Context ctx = Context::Background();
  {
    MutexLock l(lock_);
    auto [routineCtx, cancel] = WithCancel(opts_.Root);
    cancelF_ = cancel;
    ctx = routineCtx;
  }
  if (auto g = routine_.Go(ctx, "remote-access", [this](const Context& c) { mainRoutine(c); }); !g)
    nw::log::Errorf("could not start the remote access main routine: %v", g.error());
}

void Handler::Stop() {
  MutexLock l(lock_);
  if (cancelF_) {
    nw::log::Debugf("stop remote access main routine");
    (*cancelF_)();
    cancelF_.reset();
  }
  connected_ = false;
}

void Handler::Shutdown() {
  Stop();
  MutexLock r(routineLock_);
  routine_.Wait();
}

void Handler::SetClient(std::shared_ptr<client> c) {
  MutexLock l(lock_);
  client_ = std::move(c);
}

void Handler::onConnected(const Context& routine) {
  MutexLock l(lock_);
  // A link of a routine that has been told to end reports nothing: the
  // status it would write is no longer true.
  if (routine.Done()) return;
  mustSetSiteStatus(RemoteAccessStatus::EnabledOnline);
  connected_ = true;
}

void Handler::mainRoutine(const Context& ctx) {
  std::optional<observable::Stream<httpproxy::ProxyEvent>> changes;
  if (proxyHandler_) changes.emplace(proxyHandler_->Observe());
  nw::log::Debugf("starting remote access main routine");
  std::shared_ptr<client> c;
  {
    MutexLock l(lock_);
    c = client_;
  }
  for (;;) {
    auto tx = db_->Begin(false);
    if (!tx) {
      nw::log::Errorf("%v", tx.error());
      return;
    }
    auto key = privateKey(*tx, kPrivateKey);
    tx->MustRollback();
    if (!key) return;
    mustSetSiteStatus(RemoteAccessStatus::EnabledOffline);
    if (auto r = c->Connect(*key, [this, ctx] { onConnected(ctx); }); !r) nw::log::Warnf("%v", r.error());
    bool changed = changes ? changes->WaitChange(ctx) : (ctx.Wait(), false);
    if (!changed || ctx.Done()) {
      nw::log::Debugf("leaving remote access routine canceled");
      c->Disconnect();
      return;
    }
    while (changes->HasNext()) (void)changes->Next();
    c->Disconnect();
  }
}

}  // namespace nw::remoteaccess
