#pragma once
// User authorization: every local API request proves who its user is and
// what the user may do with a permission token, a JWT that the cloud signs
// with the organisation CA's key, in the header "x-vexo-user-permission"
// (a GraphQL websocket carries it in its init payload).
//
//   router.Use(userauthorization::NewUserAuthorizationMiddleware(orgCA, orgID, false));
//   ...
//   if (!userauthorization::CallerIsValidatedAdmin(r)) ...
//
// The identity of an authorized request travels in the request's values:
// "sub" (std::string, the user ID) and "validatedAllowedOperations"
// (std::vector<std::string>, the granted operations in token order); only
// this component writes them. A refused request is answered 401 with an
// empty body: nothing is logged and the reason is not told. The token is
// never logged or stored.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/x509.hpp"
#include "http/handler.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace nw::userauthorization {

inline constexpr const char* kTokenHeader = "x-vexo-user-permission";
inline constexpr size_t kMaxTokenBytes = 10'000;
inline constexpr const char* kIssuer = "JWTSigner";
inline constexpr const char* kSubKey = "sub";
inline constexpr const char* kOperationsKey = "validatedAllowedOperations";
inline constexpr const char* kAdminOperation = "orl_admin";

struct Identity {
  std::string Sub;
  std::vector<std::string> Operations;
};

struct Options {
  // The time "exp" and "nbf" are checked against.
  TimeSourcePtr Time = SystemTime();
};

// Checks a token against the organisation CA certificate and the
// provisioned organisation ID; the identity it grants.
Result<Identity> validateToken(std::string_view token, const std::string& organizationID,
                               const crypto::Certificate& caCert, const Options& o = {});

// The middleware; with `allowUnauthorizedUser` every request passes
// unchecked. Only the GraphQL websocket upgrade (GET "/query", no query
// string, "Upgrade" exactly "websocket") passes without a token: it is
// checked at its init.
http::Middleware NewUserAuthorizationMiddleware(std::shared_ptr<const crypto::Certificate> caCert,
                                                std::string organizationID, bool allowUnauthorizedUser,
                                                Options o = {});

// The check of a GraphQL websocket's init payload.
Result<Identity> AuthorizeWebsocketConnection(const nlohmann::json& initPayload, const std::string& organizationID,
                                              const crypto::Certificate& caCert, const Options& o = {});

// Puts the identity into the request's values.
void SetIdentity(http::Request& r, const Identity& id);
// The request's user ID, or null.
const std::string* Sub(const http::Request& r);
// The request's granted operations, or null.
const std::vector<std::string>* Operations(const http::Request& r);
// True when the granted operations hold "orl_admin".
bool CallerIsValidatedAdmin(const http::Request& r);
bool CallerIsValidatedAdmin(const Identity& id);

// A missing permission; its message is the text itself. The GraphQL error
// presenter answers it with status 403 and code "FORBIDDEN".
extern const Error ErrForbidden;
Error ForbiddenError(std::string text);

}  // namespace nw::userauthorization
