/*
 * Decides whom a request comes from in two steps: the Authorization header is first sorted into a
 * kind, without any database lookup, and that kind is then judged, giving a user id, an acceptance
 * without a user, or a refusal. The mounted entry sorts once per request and uses the result
 * twice: to choose where the judging runs, and to judge, answering 401 on a refusal. The direct
 * calls do both steps at once. Tokens and signatures end in the same check for deleted users, and
 * refusals are logged within a budget per kind.
 */
#include "http/middlewares/auth.hpp"

#include <openssl/crypto.h>

#include <array>
#include <memory>

#include "auth/access_token.hpp"
#include "auth/authorization.hpp"
#include "auth/http_signature.hpp"
#include "auth/jwt.hpp"
#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/log_budget.hpp"
#include "base/quoted.hpp"
#include "http/request_helpers.hpp"

namespace kiv_server::http::middlewares {
namespace {

KIV_LOGGER(log, "kiv_server::http::middlewares::auth")

AuthOutcome refused() { return AuthOutcome{std::nullopt, true}; }
// An empty id means accepted without a user, as for the API key.
AuthOutcome accepted(std::optional<std::string> user_id) { return AuthOutcome{std::move(user_id), false}; }

}  // namespace

AuthMiddleware::AuthMiddleware(std::optional<std::string> api_key,
                               std::shared_ptr<const auth::AccessTokenKeySource> key_source,
                               std::shared_ptr<const auth::MachineLookup> machines,
                               std::shared_ptr<const auth::UserLookup> users, const services::ServiceCell& cell)
    : api_key_(std::move(api_key)),
      key_source_(std::move(key_source)),
      machines_(std::move(machines)),
      users_(std::move(users)),
      cell_(cell),
      budgets_(std::make_shared<LogBudgets>()) {}

// Indexes the budgets, so its order must match kNames, and Count must stay last because it sizes
// the array. A kind added without a name would shift the texts or leave a null pointer at the end.
enum class AuthMiddleware::Refusal : std::size_t {
  Missing,
  Unreadable,
  Unsupported,
  Token,
  UserLookup,
  UserDeleted,
  SignatureUnreadable,
  MachineLookup,
  NoMachine,
  SignatureUnchecked,
  SignatureInvalid,
  Count
};

struct AuthMiddleware::LogBudgets {
  static constexpr std::array<const char*, static_cast<std::size_t>(Refusal::Count)> kNames = {
      "Requests without an authorization header: ",
      "Authorization headers of a wrong format: ",
      "Authorization headers of an invalid type: ",
      "Access tokens not validated: ",
      "Users not retrieved from the database: ",
      "Requests of deleted users: ",
      "Invalid signature headers: ",
      "Machines not retrieved from the database: ",
      "Signatures of unknown key ids: ",
      "Signatures not validated: ",
      "Invalid signatures: "};
  // The constructor fills every entry, which is why may_log() dereferences them unchecked.
  std::array<std::unique_ptr<base::LogBudget>, kNames.size()> of;

  LogBudgets() {
    for (std::size_t i = 0; i < kNames.size(); ++i) of[i] = std::make_unique<base::LogBudget>(log(), kNames[i]);
  }
};

// Separate budgets keep a flood of one kind of refusal from using up the log lines of another.
bool AuthMiddleware::may_log(Refusal kind) const { return budgets_->of[static_cast<std::size_t>(kind)]->allow(); }

MiddlewareEntry AuthMiddleware::mount(std::shared_ptr<const AuthMiddleware> middleware) {
  MiddlewareEntry entry;
  // Copies the pointer, since the stage below moves it away; each lambda keeps the middleware
  // alive for as long as the entry exists.
  entry.middleware = [m = middleware](Request& request, Response& response) { return m->handle(request, response); };
  entry.include.push_back(fixed_pattern("/"));
  for (auto path : kPublicPaths) entry.exclude.push_back(fixed_pattern(path));
  // The request's credentials are classified here once; the step judges them.
  entry.stage = [m = std::move(middleware)](const Request& request) {
    Credentials credentials = m->credentials(request);
    Stage stage = m->stage(credentials, request);
    // Comes after stage(), which still reads the credentials that are moved away here. The step
    // owns them, as it runs once this call has returned.
    stage.step = [m, credentials = std::move(credentials)](Request& request, Response& response) {
      return m->admit(credentials, request, response);
    };
    return stage;
  };
  return entry;
}

// Only the first field counts, even when a later one would be acceptable. The text is kept just
// for signatures and access tokens, the two kinds that judge() has to examine further.
Credentials AuthMiddleware::credentials(const auth::RequestView& request) const {
  // The first "Authorization" field as sent, before any text check.
  const auth::HeaderField* field = nullptr;
  for (const auto& h : request.headers) {
    if (base::iequals_ascii(h.name, "Authorization")) {
      field = &h;
      break;
    }
  }
  using Kind = Credentials::Kind;
  if (!field) return Credentials{Kind::Missing, {}};
  // Tested before parsing, so that such a value is refused and logged as unreadable rather than as
  // an unsupported type.
  if (!base::is_visible_ascii(field->value)) return Credentials{Kind::Unreadable, {}};
  auto authorization = auth::Authorization::parse(field->value);
  // Basic parses but is refused like a value that does not parse.
  if (!authorization || authorization->scheme == auth::Authorization::Scheme::Basic) {
    return Credentials{Kind::Unsupported, {}};
  }
  if (authorization->scheme == auth::Authorization::Scheme::Signature) {
    return Credentials{Kind::Signature, std::move(authorization->credentials)};
  }
  // Compared before the value is taken for a token, so a matching key is never parsed as one, and
  // its text is not carried along.
  if (is_api_key(authorization->credentials)) return Credentials{Kind::ApiKey, {}};
  return Credentials{Kind::AccessToken, std::move(authorization->credentials)};
}

Credentials AuthMiddleware::credentials(const Request& request) const {
  // Backs the view's header fields, so it must outlive the view; the credentials returned own
  // their text.
  std::vector<auth::HeaderField> storage;
  return credentials(request_view(request, storage));
}

// Has to agree with admit(). The flag is true just where the kind alone settles a refusal: a
// missing header sets it for a REST client, but not for a peer, which admit() lets through. Work
// that may query the database is staged as such, the rest inline.
Stage AuthMiddleware::stage(const Credentials& credentials, const Request& request) const {
  switch (credentials.kind) {
    case Credentials::Kind::Missing: return Stage{Work::Inline, !request.peer};
    case Credentials::Kind::Unreadable:
    case Credentials::Kind::Unsupported: return Stage{Work::Inline, true};
    case Credentials::Kind::ApiKey: return Stage{Work::Inline, false};
    case Credentials::Kind::Signature: return Stage{Work::Database, false};
    case Credentials::Kind::AccessToken: break;
  }
  if (!key_source_) return Stage{Work::Inline, false};  // no key: refused at once
  auto kid = auth::token_key_id(credentials.text);
  switch (key_source_->readiness(kid)) {
    case auth::AccessTokenKeySource::Readiness::Known: break;
    case auth::AccessTokenKeySource::Readiness::Unknown: return Stage{Work::Inline, false};
    case auth::AccessTokenKeySource::Readiness::Discovering: {
      Stage stage{Work::Database, false};
      // Owns the key source and the key id, because it runs after this function has returned.
      // bearer() asks for the key again later, so nothing found here is passed on.
      stage.gate = [keys = key_source_, kid = std::move(kid)](std::function<void()> ready) {
        keys->when_ready(kid, std::move(ready));
      };
      return stage;
    }
  }
  // The key is at hand; what may still wait is the user lookup that follows a valid token.
  return Stage{Work::Database, false};
}

Flow AuthMiddleware::admit(const Credentials& credentials, Request& request, Response& response) const {
  // A request bridged from a peer without credentials of its own is admitted
  // as the peer it comes from, with no user: the guards and the routes decide
  // what a peer may reach.
  if (request.peer && credentials.kind == Credentials::Kind::Missing) return Flow::Continue;
  std::vector<auth::HeaderField> storage;
  auto outcome = judge(credentials, request_view(request, storage));
  if (outcome.refused) {
    response.status = 401;
    return Flow::Stop;
  }
  // Stays unset for the API key, so a missing user on an admitted request does not mean that
  // authentication was skipped.
  if (outcome.user_id) request.user = AuthenticatedUser{std::move(*outcome.user_id)};
  return Flow::Continue;
}

Flow AuthMiddleware::handle(Request& request, Response& response) const {
  return admit(credentials(request), request, response);
}

// Lacks the peer exception of admit(): a bridged request without credentials is refused here.
AuthOutcome AuthMiddleware::authenticate(const Request& request) const {
  std::vector<auth::HeaderField> storage;
  return authenticate(request_view(request, storage));
}

AuthOutcome AuthMiddleware::authenticate(const auth::RequestView& request) const {
  return judge(credentials(request), request);
}

// Relies on the kind found earlier. Only a signature needs the request itself, since it is
// verified against it.
AuthOutcome AuthMiddleware::judge(const Credentials& credentials, const auth::RequestView& request) const {
  switch (credentials.kind) {
    case Credentials::Kind::Missing:
      if (may_log(Refusal::Missing)) log()->error("Authorization header not present in request.");
      return refused();
    case Credentials::Kind::Unreadable:
      if (may_log(Refusal::Unreadable)) log()->error("Authorization header wrong format");
      return refused();
    case Credentials::Kind::Unsupported:
      if (may_log(Refusal::Unsupported)) log()->error("Invalid authorization type");
      return refused();
    // The key was already compared when the kind was chosen; it names no user.
    case Credentials::Kind::ApiKey: return accepted(std::nullopt);
    case Credentials::Kind::AccessToken: return bearer(credentials.text);
    case Credentials::Kind::Signature: break;
  }
  return signature(credentials.text, request);
}

bool AuthMiddleware::is_api_key(std::string_view token) const {
  return auth::api_key_matches(api_key_, token);
}

AuthOutcome AuthMiddleware::bearer(const std::string& token) const {
  // The key is the cached one, taken before the cell's lock: the lock is held
  // only while the token is checked.
  const auto kid = auth::token_key_id(token);
  // Takes the key as a parameter so that a second try can use another one; each call reads the
  // services anew under the cell's lock.
  auto validate = [&](const std::optional<std::string>& key) {
    return cell_.read([&](const services::Services& services) {
      return auth::validate_access_token(services.token_service, token, key);
    });
  };
  std::optional<std::string> key = key_source_ ? key_source_->public_key(kid) : std::nullopt;
  auto claims = validate(key);
  // Retries only when a key was used and the signature did not match it, as another key would not
  // cure other failures. If K1 was cached and K2 comes back, the token is validated once more with
  // K2; if K1 comes back again, the first error stands.
  if (!claims && key && claims.error().is_bad_signature()) {
    // The identity service may have rotated its key since it was cached: one
    // more try with a key a discovery brought since (one starts when due).
    if (auto fresh = key_source_->key_after_failure(kid, *key); fresh && *fresh != *key) claims = validate(fresh);
  }
  if (!claims) {
    if (may_log(Refusal::Token)) log()->warn("Unable to validate access token {}", claims.error().debug());
    return refused();
  }
  return accepted_unless_deleted(std::move(claims->sub));
}

// The last check for tokens and signatures alike. A failed lookup refuses the request, so users
// cannot get in this way while the database is unreachable; without a user lookup the check is
// skipped.
AuthOutcome AuthMiddleware::accepted_unless_deleted(std::string user_id) const {
  if (!users_) return accepted(std::move(user_id));
  // An error means the lookup failed, while a true value means the user is deleted; the two are
  // tested separately and in that order.
  auto deleted = users_->is_deleted(user_id);
  if (!deleted) {
    if (may_log(Refusal::UserLookup))
      log()->error("User information can't be retrieved from the database: {}", deleted.error().debug());
    return refused();
  }
  if (*deleted) {
    if (may_log(Refusal::UserDeleted))
      log()->warn("User {} is deleted. Request unauthorized.", base::printable(user_id));
    return refused();
  }
  return accepted(std::move(user_id));
}

AuthOutcome AuthMiddleware::signature(const std::string& credentials, const auth::RequestView& request) const {
  auto signature = auth::HttpSignature::parse(credentials);
  if (!signature) {
    if (may_log(Refusal::SignatureUnreadable)) log()->error("Invalid authorization header: {}", signature.error());
    return refused();
  }
  // With no machine lookup configured, a successful but empty result stands in, so the request is
  // refused as an unknown key id and not as a database error.
  auto machine = machines_ ? machines_->find_machine(signature->key_id)
                           : base::Result<std::optional<model::Machine>, db::RepositoryError>(std::nullopt);
  if (!machine) {
    if (may_log(Refusal::MachineLookup))
      log()->error("Machine information can't be retrieved from the database: {}", machine.error().debug());
    return refused();
  }
  if (!*machine) {
    // The key id is still the sender's unverified text, hence printable() before it reaches the
    // log.
    if (may_log(Refusal::NoMachine))
      log()->error("No machine found with the key_id {}", base::printable(signature->key_id));
    return refused();
  }
  // An error means the check could not be carried out, false that it was and failed. Both refuse,
  // but are logged as different kinds.
  auto verified = signature->verify((*machine)->certificate, request);
  if (!verified) {
    if (may_log(Refusal::SignatureUnchecked)) log()->error("Http signature can't be validated: {}", verified.error());
    return refused();
  }
  if (!*verified) {
    if (may_log(Refusal::SignatureInvalid)) log()->warn("Http signature invalid. Request unauthorized.");
    return refused();
  }
  // The machine's owner becomes the user, so deleting a user also shuts out the machines signing
  // for them.
  return accepted_unless_deleted(std::move((*machine)->user_id));
}

}  // namespace kiv_server::http::middlewares
