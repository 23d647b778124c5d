#pragma once
// AuthMiddleware: the authenticator of the REST API. It runs after the
// static-file and CORS middlewares on every request whose path is not public
// (kPublicPaths) and accepts exactly three kinds of credentials in the
// "Authorization" header:
//  - the configured API key as a bearer token (compared in constant time and
//    checked first, so it needs no identity service);
//  - a bearer access token of the identity service, checked with the
//    identity service's public key that the token's "kid" names (the first
//    key without one); a signature that fails with the cached key is checked
//    once more with the key the identity service publishes now;
//  - the Signature credentials of a registered machine, checked with the
//    certificate stored for it.
// Credentials that act for a user marked deleted (the token's subject, the
// signing machine's owner) are refused too: a user's credentials end with the
// user. Anything else is refused with status 401 and an empty body, and one
// record explains why in the log (never the credentials), at a bounded rate
// for each kind of refusal: the first few of every few seconds, then one
// record with the count of those left out (base::LogBudget), so that a client
// sending made-up credentials as fast as it can writes the log no faster than
// one that sends a few. An accepted request
// carries the authenticated user id, when there is one, to the guards and
// handlers.
//
// Thread-safety: one middleware serves all request threads at once; it keeps
// no state between requests but the log's budgets. authenticate() blocks (the machine and the user
// lookups): call it on a thread that may block. It never waits on the
// identity service: it takes the key that is cached (the stage's gate has
// waited for its discovery, off the request's thread). No key is asked for
// while the service cell's lock is held.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/key_source.hpp"
#include "auth/machine_lookup.hpp"
#include "auth/request.hpp"
#include "auth/user_lookup.hpp"
#include "http/app.hpp"
#include "http/message.hpp"
#include "services/service_cell.hpp"

namespace kiv_server::http::middlewares {

struct AuthOutcome {
  std::optional<std::string> user_id;  // the authenticated user, when the credentials name one
  bool refused = false;
};

// What a request's first "Authorization" field holds, read once.
struct Credentials {
  enum class Kind {
    Missing,      // no such field
    Unreadable,   // a byte outside visible ASCII and space
    Unsupported,  // no scheme and credentials, or Basic
    ApiKey,       // the configured API key as a bearer token
    AccessToken,  // any other bearer token
    Signature,    // Signature credentials
  };
  Kind kind = Kind::Missing;
  std::string text;  // the token (AccessToken) or the signature's parameters (Signature); secret: never log
};

class AuthMiddleware {
 public:
  // The mount: every path but these, matched segment by segment from the
  // start ("/web" covers /web and /web/index.html, not /website).
  static constexpr std::array<std::string_view, 8> kPublicPaths{
      "/metrics", "/health", "/pki/chain", "/publish", "/web", "/orvo/register", "/orvo/capabilities", "/.well-known"};

  // `api_key`: the configured API key (none or empty: no key is accepted).
  // `users`: whether a user is marked deleted (none: no user is).
  // `cell`: the service cell whose shared lock is held around token checks.
  AuthMiddleware(std::optional<std::string> api_key, std::shared_ptr<const auth::AccessTokenKeySource> key_source,
                 std::shared_ptr<const auth::MachineLookup> machines, std::shared_ptr<const auth::UserLookup> users,
                 const services::ServiceCell& cell);

  // The middleware in the chain: include "/", exclude kPublicPaths.
  static MiddlewareEntry mount(std::shared_ptr<const AuthMiddleware> middleware);

  // The request's credentials: its first "Authorization" field classified.
  Credentials credentials(const auth::RequestView& request) const;
  Credentials credentials(const Request& request) const;

  // A request bridged from a peer (Request::peer) without an "Authorization"
  // header goes on with no user id, as one with the API key would.
  // Refused: status 401, no body, Stop. Accepted: the user id, when there is
  // one, becomes the request's user (replacing one there); Continue.
  // `credentials` are the request's.
  Flow admit(const Credentials& credentials, Request& request, Response& response) const;
  // admit(credentials(request), request, response).
  Flow handle(Request& request, Response& response) const;

  // What authenticating the request does: without a lookup (Work::Inline) it
  // admits a bridged request without credentials and the API key, refuses
  // (ends) a request without or with a malformed "Authorization" header, and
  // refuses an access token whose key is unknown and not to be discovered
  // now; a signature waits on the machine and user collections, an access
  // token with a known key on the user collection (Work::Database), and one
  // whose key is being discovered first waits for that discovery, off any
  // thread (the stage's gate). No step: the mount adds it.
  Stage stage(const Credentials& credentials, const Request& request) const;

  // Judges the request's credentials (`credentials` are `request`'s). Never
  // fails: every problem is a refusal, logged once under
  // kiv_server::http::middlewares::auth.
  AuthOutcome judge(const Credentials& credentials, const auth::RequestView& request) const;
  // judge(credentials(request), request).
  AuthOutcome authenticate(const Request& request) const;
  AuthOutcome authenticate(const auth::RequestView& request) const;

 private:
  AuthOutcome bearer(const std::string& token) const;
  AuthOutcome signature(const std::string& credentials, const auth::RequestView& request) const;
  bool is_api_key(std::string_view token) const;
  // Accepted for `user_id`, unless that user is marked deleted or the lookup fails.
  AuthOutcome accepted_unless_deleted(std::string user_id) const;
  // The kinds of refusal, and whether a record of `kind` may be written now.
  enum class Refusal : std::size_t;
  bool may_log(Refusal kind) const;

  std::optional<std::string> api_key_;  // secret: never log
  std::shared_ptr<const auth::AccessTokenKeySource> key_source_;
  std::shared_ptr<const auth::MachineLookup> machines_;
  std::shared_ptr<const auth::UserLookup> users_;
  const services::ServiceCell& cell_;
  // One log budget for each kind of refusal.
  struct LogBudgets;
  std::shared_ptr<LogBudgets> budgets_;
};

}  // namespace kiv_server::http::middlewares
