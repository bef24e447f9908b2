#pragma once
// The hand-over to a local upgrader app: one plain-HTTP POST on loopback
// that gives the app the URL of a package to install, authenticated by the
// shared secret the installation put under "upgrader.secret" in the
// key/value table. Without a secret there is no hand-over function and
// self-update replaces its own executable instead.
//
//   auto f = nwupgraderuvro::MakeUpdateFunc(*db, proxyURL);
//   if (f) (*f)("https://.../VEXO_Nodeward_Service_amd64_FROM_11_11.upk");
//
// The secret is never logged. The function keeps no state between calls.

#include <chrono>
#include <array>
#include <functional>
#include <memory>
#include <string>

#include "httpclient/http.hpp"
#include "storage/database/db.hpp"
#include "util/error.hpp"

namespace nw::nwupgraderuvro {

inline constexpr const char* kSecretKey = "upgrader.secret";
// The key/value rows that hold a secret: no copy of the database that leaves
// the site keeps them.
inline constexpr std::array<const char*, 1> kSecretBucketKeys = {kSecretKey};
inline constexpr const char* kDefaultURL = "http://127.0.0.1:19822/update";

// Takes the package URL; success once the app answered 200.
using UpdateFunc = std::function<Result<void>(const std::string& url)>;

// The request body, both members always present, in this order.
struct UpdateReq {
  std::string Proxy;
  std::string URL;
};
std::string EncodeUpdateReq(const UpdateReq& r);

struct Options {
  // The app's endpoint (a setting; the app listens on loopback).
  std::string URL = kDefaultURL;
  // The client's overall time-out.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(90);
  // The transport (tests); none: a direct libcurl transport of its own.
  std::shared_ptr<httpclient::RoundTripper> Transport{};
};

// Reads the secret: "could not get value from bucket (%s), err: %w" when
// it cannot be read or is missing, "upgrader secret is empty" for an empty
// one. `proxy` is the configured proxy URL ("" for none), handed to the app.
Result<UpdateFunc> MakeUpdateFunc(database::DB& db, std::string proxy, Options options = {});

}  // namespace nw::nwupgraderuvro
