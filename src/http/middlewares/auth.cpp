#include "http/middlewares/auth.hpp"

#include <openssl/crypto.h>

#include "auth/access_token.hpp"
#include "auth/authorization.hpp"
#include "auth/http_signature.hpp"
#include "auth/jwt.hpp"
#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/quoted.hpp"
#include "http/request_helpers.hpp"

namespace kiv_server::http::middlewares {
namespace {

const base::LoggerPtr& log() {
  static const auto& l = base::logger("kiv_server::http::middlewares::auth");
  return l;
}

AuthOutcome refused() { return AuthOutcome{std::nullopt, true}; }
AuthOutcome accepted(std::optional<std::string> user_id) { return AuthOutcome{std::move(user_id), false}; }

}  // namespace

AuthMiddleware::AuthMiddleware(std::optional<std::string> api_key,
                               std::shared_ptr<const auth::AccessTokenKeySource> key_source,
                               std::shared_ptr<const auth::MachineLookup> machines, const services::ServiceCell& cell)
    : api_key_(std::move(api_key)), key_source_(std::move(key_source)), machines_(std::move(machines)), cell_(cell) {}

MiddlewareEntry AuthMiddleware::mount(std::shared_ptr<const AuthMiddleware> middleware) {
  MiddlewareEntry entry;
  auto entry_owner = middleware;
  entry.middleware = [m = std::move(middleware)](Request& request, Response& response) {
    return m->handle(request, response);
  };
  entry.include.push_back(fixed_pattern("/"));
  for (auto path : kPublicPaths) entry.exclude.push_back(fixed_pattern(path));
  entry.stage = [m = entry_owner](const Request& request) { return m->stage(request); };
  return entry;
}

Stage AuthMiddleware::stage(const Request& request) const {
  auto field = request.headers.get("Authorization");
  if (!field) return Stage{Work::Inline, !request.peer};
  if (!base::is_visible_ascii(*field)) return Stage{Work::Inline, true};
  auto authorization = auth::Authorization::parse(*field);
  if (!authorization || authorization->scheme == auth::Authorization::Scheme::Basic) return Stage{Work::Inline, true};
  if (authorization->scheme == auth::Authorization::Scheme::Bearer && is_api_key(authorization->credentials)) {
    return Stage{Work::Inline, false};
  }
  return Stage{Work::Blocking, false};
}

Flow AuthMiddleware::handle(Request& request, Response& response) const {
  // A request bridged from a peer without credentials of its own is admitted
  // as the peer it comes from, with no user: the guards and the routes decide
  // what a peer may reach.
  if (request.peer && !request.headers.get("Authorization")) return Flow::Continue;
  auto outcome = authenticate(request);
  if (outcome.refused) {
    response.status = 401;
    return Flow::Stop;
  }
  if (outcome.user_id) request.extensions.insert(std::move(*outcome.user_id));
  return Flow::Continue;
}

AuthOutcome AuthMiddleware::authenticate(const Request& request) const {
  std::vector<auth::HeaderField> storage;
  return authenticate(request_view(request, storage));
}

AuthOutcome AuthMiddleware::authenticate(const auth::RequestView& request) const {
  // The first "Authorization" field as sent, before any text check.
  const auth::HeaderField* field = nullptr;
  for (const auto& h : request.headers) {
    if (base::iequals_ascii(h.name, "Authorization")) {
      field = &h;
      break;
    }
  }
  if (!field) {
    log()->error("Authorization header not present in request.");
    return refused();
  }
  if (!base::is_visible_ascii(field->value)) {
    log()->error("Authorization header wrong format");
    return refused();
  }
  auto authorization = auth::Authorization::parse(field->value);
  if (!authorization || authorization->scheme == auth::Authorization::Scheme::Basic) {
    log()->error("Invalid authorization type");
    return refused();
  }
  if (authorization->scheme == auth::Authorization::Scheme::Bearer) return bearer(authorization->credentials);
  return signature(authorization->credentials, request);
}

bool AuthMiddleware::is_api_key(std::string_view token) const {
  return auth::api_key_matches(api_key_, token);
}

AuthOutcome AuthMiddleware::bearer(const std::string& token) const {
  if (is_api_key(token)) return accepted(std::nullopt);
  // Keys are fetched before the cell's lock is taken: a fetch may wait on the
  // identity service, and the lock is held only while the token is checked.
  const auto kid = auth::token_key_id(token);
  auto validate = [&](const std::optional<std::string>& key) {
    return cell_.read([&](const services::Services& services) {
      return auth::validate_access_token(services.token_service, token, key);
    });
  };
  std::optional<std::string> key = key_source_ ? key_source_->public_key(kid) : std::nullopt;
  auto claims = validate(key);
  if (!claims && key && claims.error().is_bad_signature()) {
    // The identity service may have rotated its key since it was cached: one
    // more try with the key it publishes now.
    if (auto fresh = key_source_->key_after_failure(kid, *key); fresh && *fresh != *key) claims = validate(fresh);
  }
  if (!claims) {
    log()->warn("Unable to validate access token {}", claims.error().debug());
    return refused();
  }
  return accepted(std::move(claims->sub));
}

AuthOutcome AuthMiddleware::signature(const std::string& credentials, const auth::RequestView& request) const {
  auto signature = auth::HttpSignature::parse(credentials);
  if (!signature) {
    log()->error("Invalid authorization header: {}", signature.error());
    return refused();
  }
  auto machine = machines_ ? machines_->find_machine(signature->key_id)
                           : base::Result<std::optional<model::Machine>, db::RepositoryError>(std::nullopt);
  if (!machine) {
    log()->error("Machine information can't be retrieved from the database: {}", machine.error().debug());
    return refused();
  }
  if (!*machine) {
    log()->error("No machine found with the key_id {}", base::printable(signature->key_id));
    return refused();
  }
  auto verified = signature->verify((*machine)->certificate, request);
  if (!verified) {
    log()->error("Http signature can't be validated: {}", verified.error());
    return refused();
  }
  if (!*verified) {
    log()->warn("Http signature invalid. Request unauthorized.");
    return refused();
  }
  return accepted(std::move((*machine)->user_id));
}

}  // namespace kiv_server::http::middlewares
