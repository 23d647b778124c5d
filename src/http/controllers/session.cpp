/*
 * Opens, lists, relays, completes and ends sessions between two peers. The handlers join two
 * sources: the repository with the session records, and the RPC side with the sessions open now,
 * which the helpers at the top reduce to the few values the routes need. A request bridged from a
 * peer is matched against the two ends of the session, while one without a peer mark rests on the
 * route's guard alone. Creation makes its checks before it opens anything, and ends the new
 * session again if no token can be made for it.
 */
#include "http/controllers/session.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "db/queries.hpp"
#include "db/repository.hpp"
#include "http/admin_guard.hpp"
#include "http/problem.hpp"
#include "http/query.hpp"
#include "http/request_helpers.hpp"
#include "services/service_cell.hpp"
#include "tev/session_termination.hpp"

namespace kiv_server::http::controllers {

namespace {

KIV_LOGGER(session_log, "kiv_server::http::controllers::session")

// An unsigned 32-bit decimal: digits only, an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // One plus sign is dropped, so "+7" reads as 7. An empty text, "+" alone and "++7" are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The sum is kept in 64 bits and checked after each digit, so it cannot overflow however long
    // the text is: 4294967295 passes, and 4294967296 is refused at its last digit.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The tev id of a peer whose request was bridged over the RPC network.
std::optional<std::uint32_t> caller_tev_id(const Request& request) {
  // An id beyond 32 bits counts as no caller. Cutting it down would turn 4294967297 into 1 and let
  // it match another peer.
  if (!request.peer || request.peer->tev_id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(request.peer->tev_id);
}

// A session id as the routes take it: 32 hexadecimal digits of either case,
// plain or hyphenated 8-4-4-4-12.
std::optional<model::Uuid> parse_session_id(const std::optional<std::string>& text) {
  // The length check keeps other spellings away from the parser, such as the braced form with its
  // 38 characters.
  if (!text || (text->size() != 32 && text->size() != 36)) return std::nullopt;
  return model::Uuid::parse(*text);
}

// The listing's filter: {"$and": [...]} of the query's conditions, or {}.
model::BsonDocument list_filter(const std::map<std::string, std::string>& query) {
  std::optional<model::DateTime> from, to;
  if (auto it = query.find("from"); it != query.end()) from = parse_rfc3339(it->second);
  if (auto it = query.find("to"); it != query.end()) to = parse_rfc3339(it->second);
  std::optional<bool> ended;
  if (auto it = query.find("state"); it != query.end()) {
    // The case of the word does not matter: "InProgress" sets ended to false. An unknown word
    // leaves it unset, so the listing is then not narrowed by state and no error is answered.
    const std::string state = base::ascii_lower(it->second);
    if (state == "inprogress") ended = false;
    if (state == "terminated") ended = true;
  }
  return db::sessions_filter(from, to, ended);
}

// ---------------------------------------------------------------------------
// The RPC side, as the routes see it.

// What the routes read of a session the RPC side holds open.
struct ActiveView {
  // The source is the session's client side and the target its server side, as find_active fills
  // them in.
  std::uint32_t source_tev_id = 0;
  std::uint32_t target_tev_id = 0;
  std::int32_t kiv_version = 0;
};

// Whom the ending of a session is announced to. The choice has an effect for version 2 only, since
// terminate_active always tells both peers of a version 1 session.
enum class Notify { None, Target, Both };

// Whether the bridged caller is the source or the target of the session.
bool takes_part(const Request& request, const ActiveView& active) {
  // A request without a peer mark takes part in no session, so callers that want to let
  // administrators through must test request.peer first.
  auto caller = caller_tev_id(request);
  return caller && (*caller == active.source_tev_id || *caller == active.target_tev_id);
}

// The session service as the server stored it (written once at start-up).
services::TevService tev_service() {
  // Returns a copy, so the slow calls made on it run after the read of the cell has ended.
  return services::service_cell().read([](const services::Services& s) { return s.tev_service; });
}

// The session the RPC side holds open under `id`.
std::optional<ActiveView> find_active(const model::Uuid& id) {
  auto found = tev_service().find_session_by_id(id);
  if (!found) return std::nullopt;
  return ActiveView{found->client_tev_id, found->server_tev_id, found->kiv_version};
}

// For a request bridged from a peer: 404 when the RPC side holds no session
// `id` open, 403 when the peer is neither its source nor its target; nothing
// (go on) otherwise, and for every request that did not come from a peer.
std::optional<int> refuse_outsider(const Request& request, const model::Uuid& id) {
  // Without a peer mark the RPC side is not consulted at all, so such a request goes on even when
  // the session is not open there.
  if (!request.peer) return std::nullopt;
  auto active = find_active(id);
  if (!active) return 404;
  if (!takes_part(request, *active)) return 403;
  return std::nullopt;
}

// The tev id of the peer identified as `kiv_id`, or the error's debug form.
base::Result<std::uint32_t, std::string> resolve(const std::string& kiv_id) {
  auto r = tev_service().resolve_sync(kiv_id, SessionController::kResolveTimeout);
  // The error is flattened to text because the callers only log it or drop it.
  if (!r) return base::Unexpected(r.error().debug());
  return *r;
}

// A new session of version 2 between the two peers: its id.
std::optional<model::Uuid> open_session(std::uint32_t source_tev_id, const std::string& source_kiv_id,
                                        std::uint32_t target_tev_id, const std::string& target_kiv_id) {
  auto service = tev_service();
  // Without a tev server there is nothing to open the session on; the empty id makes create answer
  // 500.
  if (!service.tev_server) return std::nullopt;
  auto session = service.tev_server->create_session(source_tev_id, source_kiv_id, target_tev_id, target_kiv_id, 2);
  if (!session) return std::nullopt;
  return session->session_id;
}

// Ends a session whose token could not be made, so that no session is left
// that nobody knows the id of.
void abandon_session(const model::Uuid& id) {
  auto service = tev_service();
  if (!service.tev_server) return;
  // A session that is already gone needs no ending. A failed ending is only logged, as the caller
  // is about to answer 500 in either case.
  if (auto session = service.tev_server->find_session_by_id(id)) {
    if (auto r = service.tev_server->end_session(*session, false); !r) {
      session_log()->error("Session can't be terminated: {}", r.error());
    }
  }
}

// Ends the session (record and entry), then tells the peers `notify` names:
// through KivClient for version 1, by an HTTP request for version 2.
bool terminate_active(const model::Uuid& id, std::int32_t kiv_version, Notify notify) {
  auto service = tev_service();
  if (kiv_version == 1) return service.terminate_session_sync(id, tev::TerminateTarget::Both).has_value();
  // For version 2 at most the target is told: Target becomes Server, and every other value becomes
  // NoPeer.
  const auto target = notify == Notify::Target ? tev::TerminateTarget::Server : tev::TerminateTarget::NoPeer;
  return service.terminate_session_by_http_sync(id, target).has_value();
}

}  // namespace

Controller SessionController::register_routes(ServerContext context, Guard peer_guard) {
  // The admin guard must be built before the context is moved into the shared copy below;
  // afterwards it would be made from a moved-from object.
  const Guard admin = AdminGuard(context).as_guard();
  const Guard peer_or_admin = std::move(peer_guard);
  auto ctx = std::make_shared<const ServerContext>(std::move(context));
  std::vector<Route> routes;
  routes.push_back(Route{"GET",
                         fixed_pattern("/"),
                         {admin},
                         [ctx](Request& req, const PathParams&) { return list(*ctx, req); },
                         Work::Database});
  // Unlike the listing, this route and the three after it are not marked as database work, since
  // their handlers also wait on the RPC side.
  routes.push_back(Route{"POST", fixed_pattern("/"), {peer_or_admin},
                         [ctx](Request& req, const PathParams&) { return create(*ctx, req); }});
  routes.push_back(Route{"POST", fixed_pattern("/<session_id>/relays"), {peer_or_admin},
                         [ctx](Request& req, const PathParams& params) {
                           return create_relay_association(*ctx, req, params);
                         }});
  routes.push_back(Route{"POST", fixed_pattern("/<session_id>/terminate"), {peer_or_admin},
                         [ctx](Request& req, const PathParams& params) { return terminate(*ctx, req, params); }});
  routes.push_back(Route{"POST", fixed_pattern("/<session_id>/complete"), {peer_or_admin},
                         [ctx](Request& req, const PathParams& params) { return complete(*ctx, req, params); }});
  return Controller("/session", std::move(routes));
}

std::optional<std::string> SessionController::session_id_param(const PathParams& params) {
  auto it = params.find("session_id");
  if (it == params.end()) return std::nullopt;
  return it->second;
}

Reply SessionController::list(const ServerContext& context, Request& request) {
  const auto query = parse_query(request.query());
  auto paging = paging_from_query(query);
  // Unusable paging values are refused before the database is asked.
  if (!paging) return refuse(400);
  db::FindOptions options;
  options.batch_size = paging->batch_size;
  options.skip = paging->skip;
  auto sessions = context.repositories.session->find(list_filter(query), std::move(options));
  if (!sessions) {
    return refuse(500, session_log(), Level::err,
                  fmt::format("Can't get sessions from DB: {}", sessions.error().debug()));
  }
  std::string body;
  // The JSON library throws when it writes text that is not valid UTF-8. Caught here, one bad
  // record gives a logged 500 and no exception leaves the handler.
  try {
    body = model::to_json_array(*sessions);
  } catch (const nlohmann::json::exception& e) {
    return refuse(500, session_log(), Level::err, fmt::format("Session list can't be serialized in string: {}", e.what()));
  }
  return json_response(std::move(body));
}

Reply SessionController::create(const ServerContext& context, Request& request) {
  auto version = request_header_value(request, "Kiv-Version");
  if (!version) return refuse(400);
  auto kiv_version = parse_u32(*version);
  // Version 1 is refused here. A higher number such as 3 is accepted, but open_session still opens
  // the session as version 2.
  if (!kiv_version || *kiv_version < 2) return refuse(400);
  auto caller = caller_tev_id(request);
  if (!caller) return refuse(400);
  auto body = parse_json_body(request.body);
  if (!body || !body->is_object()) return refuse(400);
  auto source = body->find("kiv_source_id");
  auto target = body->find("kiv_target_id");
  if (source == body->end() || target == body->end() || !source->is_string() || !target->is_string()) {
    return refuse(400);
  }
  const std::string source_kiv_id = source->get<std::string>();
  const std::string target_kiv_id = target->get<std::string>();

  // The source id in the body is only a claim. It is resolved to a tev id and compared with the
  // caller's own, so a peer can open sessions in its own name only.
  auto source_tev_id = resolve(source_kiv_id);
  if (!source_tev_id) {
    return refuse(500, session_log(), Level::err, fmt::format("resolve_sync failed: {}", source_tev_id.error()));
  }
  if (*source_tev_id != *caller) return refuse(400);

  // The target's connection record is read before its id is resolved, because it tells the
  // version: an unknown or too old target is answered without a wait on the network.
  auto connection = context.repositories.connection->find_one(db::filter_eq("kiv_id", target_kiv_id));
  if (!connection) {
    return refuse(500, session_log(), Level::err, fmt::format("Error with DB: {}", connection.error().debug()));
  }
  if (!*connection) return refuse_with_problem(404, ProblemKind::TargetNotFound);
  if ((*connection)->kiv_version < 2) return refuse_with_problem(400, ProblemKind::IncompatibleVersion);
  auto target_tev_id = resolve(target_kiv_id);
  // Unlike the source, a target that does not resolve is answered as not found, not as a server
  // error, and the reason is not logged.
  if (!target_tev_id) return refuse_with_problem(404, ProblemKind::TargetNotFound);
  auto session_id = open_session(*source_tev_id, source_kiv_id, *target_tev_id, target_kiv_id);
  if (!session_id) return refuse(500);
  // The token names the session id, so it can only be made after the session is open; that is why
  // the failure path below has a session to end.
  auto token = services::service_cell().read([&](const services::Services& services) {
    return auth::create_session_token(services.token_service, *session_id, source_kiv_id, target_kiv_id);
  });
  if (!token) {
    session_log()->error("Session token can't be generated: {}", token.error().display());
    abandon_session(*session_id);
    return refuse(500);
  }
  nlohmann::ordered_json answer;
  answer["session_id"] = session_id->to_string();
  answer["session_token"] = *token;
  return json_response(answer.dump());
}

Reply SessionController::create_relay_association(const ServerContext& context, Request& request,
                                                  const PathParams& params) {
  auto id = session_id_param(params);
  if (!id) return refuse(400);
  // The path text goes into the filter as it stands, without parse_session_id, so an id that
  // matches no record answers 404 whatever its form.
  auto found = context.repositories.session->find_one(db::filter_eq("session_id", *id));
  if (!found) return refuse(500, session_log(), Level::err, fmt::format("DB error: {}", found.error().debug()));
  if (!*found) return refuse(404);
  // From here on the record's own id is used, both for the check on the RPC side and for the
  // relay.
  const model::Uuid session_id = (*found)->session_id;
  if (auto refused = refuse_outsider(request, session_id)) return refuse(*refused);
  nlohmann::ordered_json answer;
  answer["id"] = session_id.to_string();
  answer["relays"] = nlohmann::ordered_json::array();
  // A relay that cannot be created does not fail the request: the reply is still 200, with
  // "relays" as an empty array, and the error is only logged.
  auto relay = context.ryl_client.create_association(session_id);
  if (relay) {
    answer["relays"].push_back(nlohmann::ordered_json{{"url", *relay}});
  } else {
    session_log()->error("Ryl-Association can't be created: {}", relay.error());
  }
  return json_response(answer.dump());
}

Reply SessionController::terminate(const ServerContext&, Request& request, const PathParams& params) {
  auto id = parse_session_id(session_id_param(params));
  if (!id) return refuse(400);
  // The RPC side alone decides here: a session that has a record but is no longer open answers
  // 404. The view is kept, because the version in it chooses how the session is ended.
  auto active = find_active(*id);
  if (!active) return refuse(404);
  if (request.peer && !takes_part(request, *active)) return refuse(403);
  Notify notify = Notify::None;
  // Version 1 tells both peers. In version 2 a peer that ends its own session causes no
  // announcement, while a request without a peer mark has the target told. Any other version is
  // refused, and the session stays open.
  if (active->kiv_version == 1) {
    notify = Notify::Both;
  } else if (active->kiv_version == 2) {
    notify = request.peer ? Notify::None : Notify::Target;
  } else {
    return refuse(400);
  }
  if (!terminate_active(*id, active->kiv_version, notify)) return refuse(400);
  return status_response(200);
}

Reply SessionController::complete(const ServerContext& context, Request& request, const PathParams& params) {
  auto id = parse_session_id(session_id_param(params));
  if (!id) return refuse(400);
  if (auto refused = refuse_outsider(request, *id)) return refuse(*refused);
  // For a request without a peer mark this update is the only test of the id, since
  // refuse_outsider lets it pass unchecked. Whatever keeps the record from being marked answers
  // 400.
  if (!context.repositories.session->mark_transport_connected(*id)) return refuse(400);
  return status_response(200);
}

}  // namespace kiv_server::http::controllers
