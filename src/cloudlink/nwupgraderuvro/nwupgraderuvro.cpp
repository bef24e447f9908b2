#include "cloudlink/nwupgraderuvro/nwupgraderuvro.hpp"

#include <nlohmann/json.hpp>

#include "httpclient/curl_transport.hpp"
#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::nwupgraderuvro {

std::string EncodeUpdateReq(const UpdateReq& r) {
  nlohmann::ordered_json j;
  j["proxy"] = r.Proxy;
  j["url"] = r.URL;
  // Invalid UTF-8 is replaced rather than refused: the app reads ASCII URLs.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<UpdateFunc> MakeUpdateFunc(database::DB& db, std::string proxy, Options options) {
  auto tx = db.Begin(false);
  if (!tx) return Err("could not get value from bucket (%s), err: %w", kSecretKey, tx.error());
  auto secret = tx->GetValue(kSecretKey);
  (void)tx->Rollback();  // a read-only transaction: nothing to keep or lose
  if (!secret) return Err("could not get value from bucket (%s), err: %w", kSecretKey, secret.error());
  if (secret->empty()) return Err("upgrader secret is empty");

  std::shared_ptr<httpclient::RoundTripper> transport = options.Transport;
  if (!transport) {
    // A direct connection: the app is on this machine, never behind the
    // proxy the package download may use.
    httpclient::TransportOptions o;
    o.Proxy = nullptr;
    o.DisableKeepAlives = true;
    auto t = httpclient::NewCurlTransport(std::move(o));
    if (!t) return Unexpected(t.error());
    transport = *t;
  }
  auto client = std::make_shared<httpclient::Client>(transport, options.Timeout);
  return UpdateFunc([client, url = options.URL, proxy = std::move(proxy),
                     secret = std::move(*secret)](const std::string& packageURL) -> Result<void> {
    std::string body = EncodeUpdateReq({proxy, packageURL});
    httpclient::Request req;
    req.Method = "POST";
    req.URL = url;
    req.Header.Set("X-Secret", secret);
    req.SetBody(std::move(body));
    auto resp = client->Do(std::move(req));
    if (!resp) return Unexpected(resp.error());
    resp->Body->Close();
    if (resp->StatusCode != 200) return Err("failed to initiate update, status code: %d", resp->StatusCode);
    return {};
  });
}

}  // namespace nw::nwupgraderuvro
