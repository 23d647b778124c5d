/*
 * Lets signed-in users register machines and list, read or delete the ones they own. Registration
 * validates the body, has the varnu client sign the certificate request, stores the machine with
 * its certificate and then updates the matching connection record. There is no guard parameter:
 * handlers take the caller from the request and refuse when there is none. Reading and deleting
 * find a machine by its id first and compare its owner with the caller afterwards.
 */
#include "http/controllers/machine.hpp"

#include <bson/bson.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/quoted.hpp"
#include "base/utf8.hpp"
#include "db/queries.hpp"
#include "db/repository.hpp"
#include "http/request_helpers.hpp"
#include "model/document_json.hpp"
#include "model/record_codec.hpp"
#include "varnu/certificate_request.hpp"

namespace kiv_server::http::controllers {

namespace {

KIV_LOGGER(machine_log, "kiv_server::http::controllers::machine")

const std::string* machine_user(const Request& request) { return request.user ? &request.user->id : nullptr; }

// The caller and the route's machine id, or the refusal (the missing caller logged).
struct MachineTarget {
  // Both pointers borrow, from the request's user and from the route's captures, so a target must
  // not outlive the request or the params it was made from.
  const std::string* user_id;
  const std::string* machine_id;
};
base::Result<MachineTarget, Refusal> machine_target(const Request& request, const PathParams& params,
                                                    const char* no_user_log) {
  // The caller is checked before the capture, so a request without a user is logged even when the
  // machine id is missing too.
  const std::string* user_id = machine_user(request);
  if (!user_id) return refuse(400, machine_log(), Level::err, no_user_log);
  auto param = params.find("machine_id");
  if (param == params.end()) return refuse(400);
  return MachineTarget{user_id, &param->second};
}

// A body member as text: its compact JSON form without leading and trailing
// double quotes (a string keeps its JSON escapes).
std::string machine_member_text(const nlohmann::ordered_json& value) {
  // The string "pc" becomes pc and the number 42 becomes 42, so members need not be strings. A
  // line break inside a string comes out as the two characters backslash and n.
  std::string text = model::dump_json(value);
  const auto first = text.find_first_not_of('"');
  // The text held nothing but quotes, as the JSON form of an empty string does. The member still
  // counts as present, with empty text.
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of('"');
  return text.substr(first, last - first + 1);
}

// Restores the line breaks of a PEM text sent as a JSON string.
std::string machine_restore_line_feeds(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // machine_member_text leaves escapes in place, so a line break arrives here as a backslash
    // followed by n, and the pair becomes one line feed. Other escapes are copied unchanged. The
    // bounds test lets a backslash at the very end be copied without reading past the text.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

Controller MachineController::register_routes(ServerContext context) {
  // The lambdas each hold a share of this context, which keeps it alive as long as the routes
  // exist.
  auto shared = std::make_shared<const ServerContext>(std::move(context));
  std::vector<Route> routes;
  routes.push_back(Route{"GET",
                         fixed_pattern("/"),
                         {},
                         [shared](Request& req, const PathParams&) { return list(*shared, req); },
                         Work::Database});
  routes.push_back(Route{"POST", fixed_pattern("/"), {},
                         [shared](Request& req, const PathParams&) { return register_(*shared, req); }});
  routes.push_back(Route{"GET",
                         fixed_pattern("/<machine_id>"),
                         {},
                         [shared](Request& req, const PathParams& p) { return get(*shared, req, p); },
                         Work::Database});
  routes.push_back(Route{"DELETE",
                         fixed_pattern("/<machine_id>"),
                         {},
                         [shared](Request& req, const PathParams& p) { return delete_(*shared, req, p); },
                         Work::Database});
  return Controller("/machine", std::move(routes));
}

// The order matters: checks on the body and the machine id come before the signing request, and
// the machine is stored only once there is a certificate to store with it.
Reply MachineController::register_(const ServerContext& context, Request& request) {
  const auto& log = machine_log();
  const std::string* user_id = machine_user(request);
  if (!user_id) return refuse(400, log, Level::err, "No user_id defined.");
  // The client sits behind two levels, and either may be empty; both are tested because the next
  // statement dereferences both.
  if (!context.varnu_client || !*context.varnu_client) {
    return refuse(400, log, Level::err, "varnu_client is not defined, we can't create a service.");
  }
  const auto& varnu = **context.varnu_client;

  // The body may hold anything: errors name the fault, never the text.
  if (!base::is_utf8(request.body, base::Utf8Nul::AllowedAlsoAsC080)) {
    return refuse(500, log, Level::err, "Invalid body: invalid utf-8 sequence");
  }
  // This check supplies the error text for the log. The parse that follows has exceptions turned
  // off and would report bad input only as a discarded value.
  if (auto checked = check_json_body(request.body); !checked) {
    return refuse(500, log, Level::err, fmt::format("Invalid json format: {}", checked.error().display()));
  }
  auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
  // An explicit null counts as missing, and a body that is not an object, such as [1], has no
  // members. Both lead to the 400 below instead of an exception.
  auto member = [&](const char* key) -> std::optional<std::string> {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    return machine_member_text(*it);
  };
  auto machine_name = member("machine_name");
  auto machine_id = member("machine_id");
  auto user_agent = member("user_agent");
  auto csr = member("csr");
  if (body.is_discarded() || !machine_name || !machine_id || !user_agent || !csr) {
    return refuse(400, log, Level::err,
                  "machine_name, machine_id, user_agent and csr have to be specified in body request");
  }
  *csr = machine_restore_line_feeds(*csr);

  const auto& machines = *context.repositories.machine;
  // Shared by the early lookup and the insert, so a duplicate gets the same answer whichever of
  // them notices it.
  auto taken = [&] {
    return refuse(400, log, Level::err,
                  fmt::format("A machine already exist with the machine_id {}", base::printable(*machine_id)));
  };
  // This lookup avoids signing a certificate for an id already in use. A failed lookup is not
  // refused here: registration goes on, and insert_if_absent has the final say on duplicates.
  auto existing = machines.find_one(db::filter_eq("machine_id", *machine_id));
  if (existing && *existing) return taken();

  auto common_name = varnu.get_common_name(*csr);
  if (!common_name) {
    return refuse(400, log, Level::err,
                  fmt::format("Service can't be created, get_common_name failed: {:?}", common_name.error().display()));
  }
  // Ties the certificate to the id it is stored under. The comparison is exact and case-sensitive,
  // and uses the text form: a machine_id sent as the number 42 matches the common name "42".
  if (*common_name != *machine_id) {
    return refuse(400, log, Level::err,
                  "machine_id has to be the same as the common name in the certificate request");
  }
  // The configured realm wins; the library's default is used when none is set.
  const std::string realm = context.config.varnu_realm.value_or(std::string(varnu::kDefaultRealm));
  auto certificate = varnu.sign_certificate(*csr, realm);
  if (!certificate) {
    return refuse(400, log, Level::err,
                  fmt::format("Certificate request failed: {:?}", certificate.error().display()));
  }

  auto stored = machines.insert_if_absent(model::Machine::create(*machine_id, *certificate, *user_id));
  // Two levels are tested: an empty `stored` is a database failure, while a stored value of false
  // means that the id was already there.
  if (!stored) {
    return refuse(500, log, Level::err, fmt::format("Machine can't be inserted in DB: {}", stored.error().debug()));
  }
  if (!*stored) return taken();  // another registration of this machine id came first

  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["certificate"] = *certificate;
  auto connection = context.repositories.connection->update_one(
      db::filter_eq("connection_id", *machine_id),
      db::machine_connection_update(*machine_id, *machine_name, *user_agent, *user_id, model::now_datetime()), true);
  // A failure here is logged but not answered as an error, because the machine is already stored
  // and the client still needs the certificate it was issued.
  if (!connection) log->error("Connection can't be inserted in DB: {}", connection.error().debug());
  return json_response(model::dump_json(answer));
}

Reply MachineController::list(const ServerContext& context, Request& request) {
  const auto& log = machine_log();
  const std::string* user_id = machine_user(request);
  if (!user_id) return refuse(400, log, Level::err, "user_id can't be found.");
  auto documents = context.repositories.machine->aggregate(db::user_machines_pipeline(*user_id));
  if (!documents) {
    return refuse(500, log, Level::err, fmt::format("Can't get machines from DB: {}", documents.error().debug()));
  }
  model::JsonArrayText body;
  for (const auto& document : *documents) {
    auto text = model::document_json(*document);
    // One record that can't be turned into JSON fails the whole request; the client does not get a
    // list with a silent gap.
    if (!text) {
      return refuse(500, log, Level::err, fmt::format("Machine list can't be serialized in string: {}", text.error()));
    }
    // When an element is not accepted the loop stops, and the answer is built from the array as it
    // stands.
    if (!body.add(*text)) break;
  }
  return json_response(std::move(body).done());
}

Reply MachineController::get(const ServerContext& context, Request& request, const PathParams& params) {
  const auto& log = machine_log();
  auto target = machine_target(request, params, "user_id can't be found.");
  // Passes on the refusal made by machine_target, which has already done any logging.
  if (!target) return base::Unexpected(std::move(target).error());
  const std::string* user_id = target->user_id;
  const std::string& machine_id = *target->machine_id;

  auto documents = context.repositories.machine->aggregate(db::machine_pipeline(machine_id));
  if (!documents) {
    return refuse(500, log, Level::err, fmt::format("Can't get machines from DB: {}", documents.error().debug()));
  }
  // Anything but exactly one result answers 404, so front() below has an element to return.
  if (documents->size() != 1) {
    return refuse(404, log, Level::debug, fmt::format("No machine exist with id {}", base::printable(machine_id)));
  }
  const bson_t& document = *documents->front();
  bson_iter_t owner;
  // The pipeline was given the machine id but not the caller, so ownership is decided here. A
  // record whose user_id is missing or not a string can't be matched to the caller and is refused.
  if (!bson_iter_init_find(&owner, &document, "user_id") || !BSON_ITER_HOLDS_UTF8(&owner)) return refuse(400);
  std::uint32_t length = 0;
  const char* owner_text = bson_iter_utf8(&owner, &length);
  // The length from BSON is used because such a string may contain NUL bytes, at which a plain C
  // string comparison would stop. `owner_text` points into the document, which `documents` keeps
  // alive.
  if (std::string_view(owner_text, length) != *user_id) return refuse(400);

  auto text = model::document_json(document);
  if (!text) {
    return refuse(500, log, Level::err, fmt::format("Machine list can't be serialized in string: {}", text.error()));
  }
  return json_response(std::move(*text));
}

Reply MachineController::delete_(const ServerContext& context, Request& request, const PathParams& params) {
  const auto& log = machine_log();
  auto target = machine_target(request, params, "No user_id defined.");
  if (!target) return base::Unexpected(std::move(target).error());
  const std::string* user_id = target->user_id;
  const std::string& machine_id = *target->machine_id;

  const auto& machines = *context.repositories.machine;
  auto found = machines.find_one(db::filter_eq("machine_id", machine_id));
  if (!found) {
    // Whether the machine exists is unknown: never answered as gone.
    return refuse(500, log, Level::err,
                  fmt::format("Machine with machine_id {} can't be deleted: {}", base::printable(machine_id),
                              found.error().debug()));
  }
  // An absent machine counts as success, so a client can repeat a delete and get 200 again.
  if (!*found) {
    log->debug("Machine with machine_id {} doesn't exist.", base::printable(machine_id));
    return status_response(200);
  }
  // The owner is checked before anything is deleted; another user's machine is left in place and
  // answered with 400.
  if ((*found)->user_id != *user_id) {
    return refuse(400, log, Level::info, "Machine can't be deleted. Only the owner can remove the machine.");
  }
  auto deleted = machines.delete_one(db::filter_eq("machine_id", machine_id));
  // Only a failed delete is an error. The deleted count is not examined, so a machine that
  // vanished since the lookup answers 200, like one that was absent from the start.
  if (!deleted) {
    return refuse(500, log, Level::err,
                  fmt::format("Machine with machine_id {} can't be deleted: {}", base::printable(machine_id),
                              deleted.error().debug()));
  }
  return status_response(200);
}

}  // namespace kiv_server::http::controllers
