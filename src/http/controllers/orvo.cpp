/*
 * Registers peers that reach the server over the RPC network and tells clients which protocol
 * version and login rule apply. A registration passes through fixed steps: judge the credentials,
 * read the headers, secure an identity, make the pop token, then write the machine and connection
 * records. The header checks come before the first write, so a request refused by them leaves
 * nothing stored. Registrations that race for one identity meet only in the repository: a claim or
 * refresh that does not take effect sends the loop on to another attempt. The handlers keep no
 * state of their own beyond the shared context.
 */
#include "http/controllers/orvo.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "auth/token_service.hpp"
#include "base/log.hpp"
#include "db/repository.hpp"
#include "http/problem.hpp"
#include "http/query.hpp"
#include "http/request_helpers.hpp"
#include "services/service_cell.hpp"
#include "tev/orvo_id.hpp"

namespace kiv_server::http::controllers {

namespace {

KIV_LOGGER(orvo_log, "kiv_server::http::controllers::orvo")

// One attempt at an identity: stores it and answers its token, or nothing.
// Only the first attempt looks at the identity the peer presented.
std::optional<model::OrvoId> try_identity(const db::OrvoIdRepository& ids, int attempt,
                                          const std::optional<std::string>& kiv_id,
                                          const std::optional<std::string>& kiv_token,
                                          const std::optional<std::string>& user_id) {
  // With a Kiv-Id header, attempt 1 tries that id; without one, attempt 1 already draws. From
  // attempt 2 on the presented id is left aside, so a peer whose id is held under another token
  // ends up with a different identity instead of a refusal.
  const bool presented = attempt == 1 && kiv_id;
  const std::string candidate = presented ? *kiv_id : tev::orvo::draw_identity(static_cast<std::uint32_t>(attempt));
  // The answer has two levels: the outer result tells whether the query worked, the inner optional
  // whether a record holds the candidate.
  auto found = ids.find_one(db::filter_eq("identity", candidate));
  if (!found) return std::nullopt;  // dropped: the next attempt draws

  // Starts as a success that holds false, meaning not stored; both branches below replace it.
  base::Result<bool, db::RepositoryError> stored = false;
  std::optional<model::OrvoId> record;
  if (*found) {
    // Held: only its token holder keeps it.
    if (!presented || !kiv_token || (*found)->token != *kiv_token) return std::nullopt;
    // The refreshed record is built with the user of this request, not with the user of the record
    // that was found.
    record = model::OrvoId::create(candidate, *kiv_token, user_id);
    stored = ids.refresh(*record);
  } else {
    // A presented id that no record holds keeps the token presented with it. A drawn identity gets
    // a fresh random token even when the request carried a Kiv-Token, since that token belonged to
    // another id.
    const std::string token = presented && kiv_token ? *kiv_token : model::Uuid::random().to_string();
    record = model::OrvoId::create(candidate, token, user_id);
    stored = ids.claim(*record);
  }
  // A database error is logged here, while a lost race below is not; both cost just this attempt.
  if (!stored) {
    orvo_log()->error("Error to add/update record in orvo_identity collection: {}", stored.error().debug());
    return std::nullopt;
  }
  if (!*stored) return std::nullopt;  // another registration holds it now
  return record;
}

}  // namespace

Controller OrvoController::register_routes(ServerContext context,
                                           std::shared_ptr<const middlewares::AuthMiddleware> authenticator) {
  // Both routes capture this one const copy, so it lives as long as either handler does.
  auto shared = std::make_shared<const ServerContext>(std::move(context));
  std::vector<Route> routes;
  Route registration{"POST", fixed_pattern("/register"), {}, [shared, authenticator](Request& req, const PathParams&) {
                       return register_(*shared, *authenticator, req);
                     }};
  // The database, after the credentials' own wait, if any (the identity
  // service's keys, waited for before a thread is taken).
  registration.stage = [authenticator](const Request& req) {
    // Only the gate is taken from the credentials' stage. Its kind of work is dropped, because the
    // handler goes on to use the database whatever the credentials needed.
    Stage stage{Work::Database, false};
    if (req.headers.get("Authorization")) {
      Stage credentials = authenticator->stage(authenticator->credentials(req), req);
      stage.gate = std::move(credentials.gate);
    }
    return stage;
  };
  routes.push_back(std::move(registration));
  // This handler can run inline because it reads only the request body and the configuration and
  // never waits on the database or the network.
  routes.push_back(Route{"POST",
                         fixed_pattern("/capabilities"),
                         {},
                         [shared](Request& req, const PathParams&) { return capabilities(*shared, req); },
                         Work::Inline});
  return Controller("/orvo", std::move(routes));
}

Reply OrvoController::register_(const ServerContext& context, const middlewares::AuthMiddleware& authenticator,
                                Request& request) {
  const auto& log = orvo_log();
  std::optional<std::string> user_id;
  // Credentials are optional, but once sent they must hold: a refused header answers 401 even
  // where login is not required. An accepted request may still come without a user id, and the
  // login check below then treats it as not logged in.
  if (request.headers.get("Authorization")) {
    auto outcome = authenticator.authenticate(request);
    if (outcome.refused) return refuse(401);
    user_id = std::move(outcome.user_id);
  }
  if (!user_id && context.config.login_required) {
    return base::Unexpected(Refusal(401, log, Level::debug, "Login required: Orvo Kiv doesn't give ID to user not logged.")
                                .with_problem(ProblemKind::LoginRequired));
  }

  auto user_agent = request_header_value(request, "User-Agent");
  if (!user_agent) return refuse(400, log, Level::err, "User-Agent is missing in the header");
  auto kiv_id = request_header_value(request, "Kiv-Id");
  auto kiv_token = request_header_value(request, "Kiv-Token");
  std::optional<std::int32_t> kiv_version;
  if (auto text = request_header_value(request, "Kiv-Version")) kiv_version = parse_i32(*text);

  // The tev id is the one the router checked for a bridged request; a header
  // of that name never counts (the REST listener removes it).
  if (!request.peer) return refuse(400, log, Level::err, "Tev-Src-Id has to be specified in the header");
  const std::uint64_t tev_id = request.peer->tev_id;

  auto machine_name = request_header_value(request, "Zem-Machine-Name");
  if (!machine_name) return refuse(400, log, Level::err, "Zem-Machine-Name has to be specified in the header.");
  auto machine_unique_id = request_header_value(request, "Zem-Machine-Unique-Id");
  auto client_unique_id = request_header_value(request, "Zem-Client-Unique-Id");
  if (!machine_unique_id && !client_unique_id) {
    return refuse(400, log, Level::err,
                  "Zem-Machine-Unique-Id and/or Zem-Client-Unique-Id have to be specified in the header.");
  }
  // The client id wins. With client id "c1" and machine id "m1" the connection is filed under
  // "c1"; with the machine id alone it is filed under "m1". The check above guarantees that one of
  // them is set.
  const std::string connection_id = client_unique_id ? *client_unique_id : *machine_unique_id;
  auto client_type = request_header_value(request, "Zem-Client-Type");
  auto server_type = request_header_value(request, "Zem-Server-Type");

  std::optional<model::OrvoId> identity;
  // The loop stops at the first identity stored. Ten failed attempts, whether from taken ids or
  // database errors, end in the 500 below.
  for (int attempt = 1; attempt <= kMaxAttempts && !identity; ++attempt) {
    identity = try_identity(*context.repositories.orvo_id, attempt, kiv_id, kiv_token, user_id);
  }
  if (!identity) return refuse(500, log, Level::err, "Unable to find unused orvo identity");

  // The token names the final identity, so it can only be made once the loop has settled one.
  auto pop_token = services::service_cell().read([&](const services::Services& services) {
    return auth::create_pop_token(services.token_service, identity->identity, user_id);
  });
  if (!pop_token) return refuse(500, log, Level::err, "Unable to generate pop token");
  Response response;
  // The headers are set before the records are written, so that the 500 further down carries them
  // as well as the success.
  response.headers.set("Kiv-Id", identity->identity);
  response.headers.set("Kiv-Token", identity->token);
  response.headers.set("Pop-Token", std::move(*pop_token));

  // The identity is the peer's from here on: a record that cannot be written
  // answers 500, and the peer registers again with its Kiv-Id and Kiv-Token.
  bool written = true;
  // last_seen moves only when a logged-in user registers the machine itself. With a client id
  // present, or without a user, the machine record is left alone.
  if (machine_unique_id && !client_unique_id && user_id) {
    auto updated = context.repositories.machine->update_one(db::filter_eq("machine_id", *machine_unique_id),
                                                            db::set_update("last_seen", model::now_datetime()));
    if (!updated) {
      log->error("Machine information can't be updated: {}", updated.error().debug());
      // No early return: the connection record is still attempted, and the failure is answered
      // after both writes.
      written = false;
    }
  }

  // The version is stored as it was read, so a missing one stays missing here; the default of 1
  // applies only to the answer below. The name, agent and types are moved out and must not be read
  // after this.
  auto connection = model::Connection::create(connection_id, std::move(*machine_name), std::move(*user_agent), user_id,
                                              identity->identity, tev_id, std::move(client_type),
                                              std::move(server_type), kiv_version);
  // The record is keyed by the connection id, so a client that registers again takes the place of
  // its earlier record.
  auto replaced = context.repositories.connection->replace(db::filter_eq("connection_id", connection_id),
                                                           std::move(connection), true);
  if (!replaced) {
    log->error("Connection information can't be updated: {}", replaced.error().debug());
    written = false;
  }
  if (!written) {
    response.status = 500;  // with the identity's headers: the peer registers again with them
    return response;
  }

  // A missing version counts as 1; 0 and 1 are echoed, and every other number becomes 2. So none
  // gives 1, 0 gives 0, 5 gives 2 and -3 also gives 2.
  const std::int32_t version = kiv_version.value_or(1);
  response.headers.set("Kiv-Version", std::to_string(version == 0 || version == 1 ? version : 2));
  set_json_body(response, "{}");
  return response;
}

Reply OrvoController::capabilities(const ServerContext& context, Request& request) {
  auto body = parse_json_body(request.body);
  if (!body || !body->is_object()) return refuse(400);
  auto version = body->find("kiv_version");
  // Only a non-negative JSON integer passes: -1, 2.0 and "2" all answer 400.
  if (version == body->end() || !version->is_number_unsigned()) return refuse(400);
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  // The client's version is capped at 2, so 1 stays 1 and 7 becomes 2. Comparing in 64 bits keeps
  // a huge number from being cut to a small one first.
  answer["kiv_version"] = std::min<std::uint64_t>(version->get<std::uint64_t>(), 2);
  answer["login_required"] = context.config.login_required;
  return json_response(answer.dump());
}

}  // namespace kiv_server::http::controllers
