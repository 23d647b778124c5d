/*
 * Exercises the machine endpoints against a test database and a stub PKI server, from registration
 * to deletion. The fixture builds requests by hand, passes them to the controller's static
 * handlers and turns the results into plain responses, whose status and body are compared along
 * with log lines and stored records. A registration checks the body, has the csr signed, stores
 * the machine and last the connection record, and the failure tests depend on that order. The stub
 * is shared by the whole suite and reset before each test, while the server context is built anew.
 */
#include "http/controllers/machine.hpp"

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/build_charge.hpp"
#include "base/quoted.hpp"
#include "base/shares.hpp"
#include "base/source.hpp"
#include "support/database_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/server_context_builder.hpp"
#include "support/service_stubs.hpp"
#include "support/test_csr.hpp"

namespace kiv_server::http::controllers {
namespace {

using support::dump;
using support::insert_raw;
using support::shared_standin;

// Requests are made as this user unless a test says otherwise; `kOther` plays the user who must
// neither see nor delete the owner's machines.
const std::string kOwner = "5f1e0c9a2b3c4d5e6f708192";
const std::string kOther = "0123456789abcdef01234567";
// What a log line of the controller starts with. The level and the message follow, so the trailing
// space matters in the exact comparisons.
const std::string kTarget = "kiv_server::http::controllers::machine ";

// A registration body whose csr names `common_name`, sent as a JSON string.
std::string body_for(const std::string& machine_id_json, const std::string& common_name) {
  // Callers pass `machine_id_json` as JSON text so that they choose its type: `"m-1"` with its
  // quotes becomes a string, a bare 42 a number.
  nlohmann::ordered_json body;
  body["machine_name"] = "desk-1";
  body["machine_id"] = nlohmann::ordered_json::parse(machine_id_json);
  body["user_agent"] = "zem/1.0";
  body["csr"] = support::make_csr(common_name);
  return body.dump();
}

// Calls the handlers without a router or an authentication step, so each helper fills in the user
// and the path parameters itself.
class Machines : public support::RepositoriesTest {
 protected:
  // The base suite is set up first and torn down last, so the stub lives entirely within the
  // base's lifetime.
  static void SetUpTestSuite() {
    RepositoriesTest::SetUpTestSuite();
    pki_ = std::make_unique<support::PkiStub>();
  }
  static void TearDownTestSuite() {
    pki_.reset();
    RepositoriesTest::TearDownTestSuite();
  }
  void SetUp() override {
    RepositoriesTest::SetUp();
    // Tests count the requests the stub received and program its answers; neither may carry over
    // to the next test.
    pki_->reset();
    use_realm(std::nullopt);
  }
  // Replaces the whole context, so a test that needs a realm calls this before its first request.
  // Without a realm the csr is signed by "RuduRar Authority"; with "acme" it is "acme Authority".
  void use_realm(std::optional<std::string> realm) {
    config::Config config;
    config.varnu_realm = std::move(realm);
    context_ = std::make_unique<ServerContext>(support::make_server_context(repos_, config));
    // The context holds a pointer to an optional client, so "no client" is an empty optional
    // behind a valid pointer, as RegistrationRefusals sets up later.
    context_->varnu_client = std::make_shared<const std::optional<varnu::SyncVarnuClient>>(
        varnu::SyncVarnuClient::create(pki_->url(), "pki-key", std::make_shared<varnu::CaChainCache>()));
  }

  // A `user` of nullopt leaves `req.user` unset, which is how a handler sees a request nobody has
  // logged in for.
  static Request request(std::string method, std::string target, std::optional<std::string> user) {
    Request req{std::move(method), std::move(target)};
    if (user) req.user = AuthenticatedUser{*user};
    return req;
  }
  Response register_(const std::string& body, std::optional<std::string> user = kOwner) const {
    auto req = request("POST", "/machine/", std::move(user));
    req.body = body;
    Response res = answer(MachineController::register_(*context_, req));
    return res;
  }
  Response list(std::optional<std::string> user = kOwner) const {
    auto req = request("GET", "/machine/", std::move(user));
    Response res = answer(MachineController::list(*context_, req));
    return res;
  }
  Response get(const std::string& id, std::optional<std::string> user = kOwner) const {
    auto req = request("GET", "/machine/" + id, std::move(user));
    // The handler takes the id from this parameter map; the target only completes the request.
    Response res = answer(MachineController::get(*context_, req, {{"machine_id", id}}));
    return res;
  }
  Response remove(const std::string& id, std::optional<std::string> user = kOwner) const {
    auto req = request("DELETE", "/machine/" + id, std::move(user));
    Response res = answer(MachineController::delete_(*context_, req, {{"machine_id", id}}));
    return res;
  }
  // Keeps the controller's own lines, so that what other components log during the same request
  // can't break an exact comparison.
  std::vector<std::string> lines(const support::LogCapture& logs) const {
    return logs.lines_with("controllers::machine");
  }

  static inline std::unique_ptr<support::PkiStub> pki_;
  std::unique_ptr<ServerContext> context_;
};

// Each refusal must give an empty body and exactly one log line, and must leave nothing signed or
// stored.
TEST_F(Machines, RegistrationRefusals) {
  // The record belongs to `kOther`, while the request for "taken" comes from `kOwner`: an id is
  // refused whoever holds it.
  insert_raw(*pool_, "machine",
             R"({"machine_id": "taken", "certificate": "c", "user_id": ")" + kOther +
                 R"(", "last_seen": {"$date": "2020-01-01T00:00:00Z"}})");
  const std::string specify =
      kTarget + "error machine_name, machine_id, user_agent and csr have to be specified in body request";
  struct Case {
    std::string_view name;
    std::string body;
    int status;
    std::string log;
    // Only the first case turns this off; the others have to get past the user check to reach
    // their own refusal.
    bool with_user = true;
  };
  // A body that can't be read as UTF-8 or JSON answers 500, while readable JSON of the wrong shape
  // answers 400. A null csr counts as a missing one. The columns in the parse errors are the bytes
  // read: the broken text `{"machine_id": ` is 15 long, the empty body 0. The common name is
  // compared with its case, so "Machine-1" doesn't match "machine-1".
  const Case kCases[] = {
      {"no user", body_for(R"("m-1")", "m-1"), 400, kTarget + "error No user_id defined.", false},
      {"not UTF-8", "{\"machine_id\": \"\xff\"}", 500, kTarget + "error Invalid body: invalid utf-8 sequence"},
      {"empty body", "", 500,
       kTarget + "error Invalid json format: end of input while parsing a value at line 1 column 0"},
      {"broken JSON", R"({"machine_id": )", 500,
       kTarget + "error Invalid json format: end of input while parsing a value at line 1 column 15"},
      {"array", "[1]", 400, specify},
      {"bare string", R"("csr")", 400, specify},
      {"csr missing", R"({"machine_name": "a", "machine_id": "b", "user_agent": "c"})", 400, specify},
      {"csr null", R"({"machine_name": "a", "machine_id": "b", "user_agent": "c", "csr": null})", 400, specify},
      {"taken", body_for(R"("taken")", "taken"), 400,
       kTarget + "error A machine already exist with the machine_id taken"},
      {"common name in another case", body_for(R"("machine-1")", "Machine-1"), 400,
       kTarget + "error machine_id has to be the same as the common name in the certificate request"},
      {"no csr the PKI server reads", R"({"machine_name": "a", "machine_id": "b", "user_agent": "c", "csr": "x"})", 400,
       kTarget + "error Service can't be created, get_common_name failed: \"An error occured while getting the common "
                 "name: HTTP response code: 400 Bad Request\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs;
    // The user is passed explicitly, since leaving the argument out would select `kOwner` even for
    // the case without a user.
    auto res = register_(c.body, c.with_user ? std::optional(kOwner) : std::nullopt);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(lines(logs), std::vector<std::string>{c.log});
  }
  // All the checks in the table come before signing. This count has to be taken here, because the
  // next request does reach `/signcert`.
  EXPECT_EQ(pki_->count("POST", "/signcert"), 0);

  // The body sent next is one that registers without trouble in other tests, so the refusal can
  // come from the stub's 401 alone.
  pki_->program("POST", "/signcert", {.status = 401});
  {
    support::LogCapture logs;
    auto res = register_(body_for(R"("m-1")", "m-1"));
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(lines(logs),
              std::vector<std::string>{kTarget + "error Certificate request failed: \"Unauthorized to access varnu\""});
  }
  // Replaces the client with an empty optional, as if no PKI service were configured.
  context_->varnu_client = std::make_shared<const std::optional<varnu::SyncVarnuClient>>();
  {
    support::LogCapture logs;
    EXPECT_EQ(register_(body_for(R"("m-1")", "m-1")).status, 400);
    EXPECT_EQ(lines(logs),
              std::vector<std::string>{kTarget + "error varnu_client is not defined, we can't create a service."});
  }
  // The one machine left is the "taken" record inserted at the start.
  EXPECT_EQ(dump(*pool_, "machine").size(), 1u);
  EXPECT_TRUE(dump(*pool_, "connection").empty());
}

// Follows one machine through its life; each step builds on the records the steps before it left,
// so their order matters.
TEST_F(Machines, RegistrationSignsStoresAndListsTheMachine) {
  support::LogCapture logs;
  auto res = register_(body_for(R"("m-1")", "m-1"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  auto answer = nlohmann::json::parse(res.body);
  // The certificate is the only member of the answer.
  ASSERT_EQ(answer.size(), 1u);
  const std::string certificate = answer.at("certificate");
  // Checked against the stub's CA chain and by its common name, which shows that the certificate
  // was issued for this csr.
  EXPECT_TRUE(support::signed_by(certificate, pki_->ca_chain()));
  EXPECT_EQ(support::certificate_common_name(certificate), "m-1");
  auto sign = pki_->requests_to("POST", "/signcert");
  ASSERT_EQ(sign.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sign[0].body).at("ca"), "RuduRar Authority");
  // The csr reached the PKI server with real line feeds.
  EXPECT_NE(nlohmann::json::parse(sign[0].body).at("csr").get<std::string>().find("-----\n"), std::string::npos);

  // The lookup has two layers: the outer value is empty when the database fails, the inner one
  // when no record matches. Both have to be checked before the double dereference.
  auto stored = repos_.machine->find_one(db::filter_eq("machine_id", std::string("m-1")));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->certificate, certificate);
  EXPECT_EQ((*stored)->user_id, kOwner);
  EXPECT_TRUE(lines(logs).empty());

  auto listed = list();
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.headers.get("Content-Type"), "application/json");
  // The order of the keys is compared below, and plain `nlohmann::json` would sort them by name.
  auto machines = nlohmann::ordered_json::parse(listed.body);
  ASSERT_EQ(machines.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : machines[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"machine_name", "user_agent", "user_id", "last_seen", "connected", "state",
                                            "machine_id"}));
  EXPECT_EQ(machines[0]["machine_id"], "m-1");
  // No client has connected under this id yet, so the connection record made by the registration
  // starts out offline.
  EXPECT_EQ(machines[0]["state"], "OFFLINE");
  EXPECT_EQ(machines[0]["connected"], false);
  // The milliseconds are written as a JSON number, not as the string that MongoDB's canonical
  // extended JSON puts under `$numberLong`.
  EXPECT_TRUE(machines[0]["last_seen"]["$date"]["$numberLong"].is_number_integer());
  // Another user gets an empty list, not an error.
  EXPECT_EQ(list(kOther).body, "[]");

  // GET answers the machine without its certificate, to its owner only.
  auto one = get("m-1");
  ASSERT_EQ(one.status, 200);
  // The whole text is compared, so the order of the keys and the absence of the certificate are
  // fixed too. The time comes from the stored record because the test can't predict it.
  EXPECT_EQ(one.body, R"({"machine_id":"m-1","user_id":")" + kOwner + R"(","last_seen":{"$date":{"$numberLong":)" +
                          std::to_string((*stored)->last_seen.time_since_epoch().count()) + "}}}");
  // Someone else's machine answers 400, whereas an id nobody has registered answers 404 in
  // ReadsAndDeletes.
  EXPECT_EQ(get("m-1", kOther).status, 400);
  EXPECT_EQ(get("m-1", kOther).body, "");

  // A second registration of the id is refused; the first record stays.
  EXPECT_EQ(register_(body_for(R"("m-1")", "m-1")).status, 400);
  EXPECT_EQ(dump(*pool_, "machine").size(), 1u);

  // A machine whose connection record is gone is no longer listed.
  ASSERT_TRUE(repos_.connection->update_state(db::filter_eq("connection_id", std::string("m-1")),
                                              support::doc(R"({"$set": {"connection_id": "elsewhere"}})")));
  EXPECT_EQ(list().body, "[]");
}

// The connection record may exist before its machine does. Registration then fills in the
// machine's name and owner and leaves the other fields alone.
TEST_F(Machines, RealmNumericIdsAndAnExistingConnection) {
  // Has to come before the registration, as it swaps the context the handler receives.
  use_realm("acme");
  // The record has no `user_id`, and its `machine_name` differs from "desk-1", so both changes can
  // be told from old values.
  insert_raw(
      *pool_, "connection",
      R"({"connection_id": "42", "kiv_version": 2, "machine_name": "old", "user_agent": "old", "kiv_id": "123456", )"
      R"("connected": true, "state": "ONLINE", "tev_id": 77, "last_seen": {"$date": "2020-01-01T00:00:00Z"}})");
  // The id is sent as the JSON number 42 and taken as the text "42": it has to equal the csr's
  // common name and the existing `connection_id`.
  auto res = register_(body_for("42", "42"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(nlohmann::json::parse(pki_->requests_to("POST", "/signcert").at(0).body).at("ca"), "acme Authority");
  auto conn = repos_.connection->find_one(db::filter_eq("connection_id", std::string("42")));
  ASSERT_TRUE(conn && *conn);
  EXPECT_EQ((*conn)->machine_name, "desk-1");
  EXPECT_EQ((*conn)->user_id, kOwner);
  EXPECT_EQ((*conn)->kiv_id, "123456");  // the rest of the record is kept
  // A record that was already online stays online; the offline state is for new connections only.
  EXPECT_EQ((*conn)->state, model::ConnectionState::Online);
  EXPECT_EQ((*conn)->tev_id, 77);
  // Updated in place: a second record with the same id would make this 2.
  EXPECT_EQ(dump(*pool_, "connection").size(), 1u);
}

// Fails one database command at a time. The blocks share their records: the second one leaves the
// machine that the table's cases then read and try to delete.
TEST_F(Machines, DatabaseFailures) {
  {
    support::LogCapture logs;
    // Records are written with the `update` command, and the first one a registration sends stores
    // the machine.
    shared_standin().fail_next(1, {"update"});
    EXPECT_EQ(register_(body_for(R"("m-1")", "m-1")).status, 500);
    auto l = lines(logs);
    ASSERT_EQ(l.size(), 1u);
    // `rfind(prefix, 0) == 0` tests for a prefix; the details inside `MongoError(` are left open.
    EXPECT_EQ(l[0].rfind(kTarget + "error Machine can't be inserted in DB: MongoError(", 0), 0u) << l[0];
    EXPECT_TRUE(dump(*pool_, "machine").empty());
  }
  {
    support::LogCapture logs;
    shared_standin().fail_next(1, {"update"}, 1);  // the connection record, after the machine's
    // The machine is already stored and its certificate signed when the connection record fails,
    // so the caller still gets 200 and the certificate, and the failure is only logged.
    auto res = register_(body_for(R"("m-1")", "m-1"));
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find("certificate"), std::string::npos);
    auto l = lines(logs);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].rfind(kTarget + "error Connection can't be inserted in DB: MongoError(", 0), 0u) << l[0];
  }
  struct Case {
    std::string_view name;
    std::string command;
    std::function<Response()> call;
    std::string log;
  };
  // A deletion looks the machine up with `find` and then sends `delete`. Failing either one gives
  // the same message, so the command is what tells these two cases apart.
  const Case kCases[] = {
      {"list", "aggregate", [&] { return list(); }, kTarget + "error Can't get machines from DB: MongoError("},
      {"get", "aggregate", [&] { return get("m-1"); }, kTarget + "error Can't get machines from DB: MongoError("},
      {"delete lookup", "find", [&] { return remove("m-1"); },
       kTarget + "error Machine with machine_id m-1 can't be deleted: MongoError("},
      {"delete", "delete", [&] { return remove("m-1"); },
       kTarget + "error Machine with machine_id m-1 can't be deleted: MongoError("},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs;
    // Set just before the call, so the failure hits the handler's own command.
    shared_standin().fail_next(1, {c.command});
    auto res = c.call();
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "");
    auto l = lines(logs);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].rfind(c.log, 0), 0u) << l[0];
  }
  // Neither of the failed deletions removed the machine.
  EXPECT_EQ(dump(*pool_, "machine").size(), 1u);
}

// Walks through the reading and deleting answers, including those for missing users and ids that
// don't exist.
TEST_F(Machines, ReadsAndDeletes) {
  ASSERT_EQ(register_(body_for(R"("m-1")", "m-1")).status, 200);
  struct Case {
    std::string_view name;
    std::function<Response()> call;
    int status;
    std::string log;
  };
  // The cases run in order on one machine: "m-1" has to survive the refused deletions, is removed
  // by "delete", and is then unknown to "get deleted". Deleting an unknown id answers 200, while
  // reading one answers 404. The long id is 1 << 20 = 1,048,576 bytes, the figure its log line
  // reports after the first `kPrintableBytes` of it.
  const Case kCases[] = {
      {"list without user", [&] { return list(std::nullopt); }, 400, kTarget + "error user_id can't be found."},
      {"get without user", [&] { return get("m-1", std::nullopt); }, 400, kTarget + "error user_id can't be found."},
      {"get unknown", [&] { return get("m-2"); }, 404, kTarget + "debug No machine exist with id m-2"},
      {"delete without user", [&] { return remove("m-1", std::nullopt); }, 400, kTarget + "error No user_id defined."},
      {"delete unknown", [&] { return remove("m-2"); }, 200,
       kTarget + "debug Machine with machine_id m-2 doesn't exist."},
      {"delete another's", [&] { return remove("m-1", kOther); }, 400,
       kTarget + "info Machine can't be deleted. Only the owner can remove the machine."},
      {"delete", [&] { return remove("m-1"); }, 200, ""},
      {"get deleted", [&] { return get("m-1"); }, 404, kTarget + "debug No machine exist with id m-1"},
      // Ids from the path are escaped and cut in log lines.
      {"get a forged line", [&] { return get("m-9\n2026-12-14 ERROR kiv_server::server - FORGED"); }, 404,
       kTarget + R"(debug No machine exist with id "m-9\n2026-12-14 ERROR kiv_server::server - FORGED")"},
      {"delete a long id", [&] { return remove(std::string(1 << 20, 'x')); }, 200,
       kTarget + "debug Machine with machine_id \"" + std::string(base::kPrintableBytes, 'x') +
           "\" ... (1048576 bytes) doesn't exist."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs;
    auto res = c.call();
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "");
    // An empty `log` stands for no line at all, as after the owner's successful deletion, and not
    // for one empty line.
    EXPECT_EQ(lines(logs), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
  // The connection record stays behind.
  EXPECT_EQ(dump(*pool_, "connection").size(), 1u);
}

// The list's text counts in the answer being built (base::BuildCharge), as
// the documents it is written from do: with room, what the building holds
// covers the text; with room for the documents but not for their text (six
// times their size: control characters are written as \u escapes), the
// building is refused.
TEST_F(Machines, TheListsTextIsChargedAsItIsWritten) {
  // Names of 10,000 control characters (U+0001, escaped in the JSON the documents are made from).
  std::string escaped_name;
  // Each turn adds six characters that the JSON parser reads as one, so the stored name is 10,000
  // bytes long and its JSON text 60,000.
  for (int i = 0; i < 10'000; ++i) escaped_name += "\\u0001";
  // Ten machines bring the stored names to about 100,000 bytes and their text to about 600,000.
  // Each machine needs a connection with the same id, or the list would leave it out.
  for (int i = 0; i < 10; ++i) {
    const std::string id = "m-" + std::to_string(i);
    insert_raw(*pool_, "machine", R"({"machine_id": ")" + id + R"(", "user_id": ")" + kOwner + R"("})");
    insert_raw(*pool_, "connection",
               R"({"connection_id": ")" + id + R"(", "machine_name": ")" + escaped_name + R"("})");
  }
  struct Case {
    std::string_view name;
    std::uint64_t room;
    bool refused;
  };
  // 4 << 20 is 4,194,304 bytes, ample for both. 400 << 10 is 409,600 bytes, which lies between the
  // 100,000 of the names and the 600,000 of their text, so only the charge for the text can cause
  // the refusal.
  for (const Case& c : {Case{"room", 4 << 20, false}, Case{"room for the documents only", 400 << 10, true}}) {
    SCOPED_TRACE(c.name);
    base::Shares shares(c.room);
    auto holder = shares.join(base::Source::parse("192.0.2.1"));
    base::BuildCharge charge(shares, holder);
    Response listed;
    {
      // `list` takes no charge as an argument; the scope is what ties the building inside this
      // block to `charge`.
      const base::BuildScope scope(&charge);
      listed = list();
    }
    // Refusal is read from the charge itself, so the test doesn't depend on how a refused list is
    // answered.
    EXPECT_EQ(charge.refused(), c.refused);
    if (!c.refused) {
      ASSERT_EQ(listed.status, 200);
      EXPECT_EQ(nlohmann::json::parse(listed.body).size(), 10u);
      // 10 names of 10,000 characters at 6 bytes each are 600,000 bytes before any key or quote is
      // counted.
      EXPECT_GT(listed.body.size(), 600'000u);
      // `charge` is still alive here, so the holder still carries what the building took.
      EXPECT_GE(holder->held(), listed.body.size());
    }
  }
}

// The callers race with the same id. One may win; the others must be refused as if the id had been
// taken all along.
TEST_F(Machines, ConcurrentRegistrationsOfOneMachineStoreOneRecord) {
  constexpr int kCallers = 4;
  std::vector<std::future<Response>> answers;
  for (int i = 0; i < kCallers; ++i) {
    // Without `std::launch::async` the calls could be deferred and run one after another in
    // `get()`, with no race at all.
    answers.push_back(std::async(std::launch::async, [this] { return register_(body_for(R"("m-1")", "m-1")); }));
  }
  int stored = 0;
  std::string certificate;
  for (auto& a : answers) {
    auto res = a.get();
    if (res.status == 200) {
      ++stored;
      // Kept for the comparison with the stored record: a loser's certificate must not have
      // replaced the winner's.
      certificate = nlohmann::json::parse(res.body).at("certificate");
    } else {
      EXPECT_EQ(res.status, 400);
    }
  }
  EXPECT_EQ(stored, 1);
  ASSERT_EQ(dump(*pool_, "machine").size(), 1u);
  auto record = repos_.machine->find_one(db::filter_eq("machine_id", std::string("m-1")));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->certificate, certificate);  // the answered certificate is the stored one
}

TEST_F(Machines, RoutesThroughTheApp) {
  // The routes receive a clone, so the fixture keeps its own context.
  HttpApp app({}, {MachineController::register_routes(context_->clone())});
  // Without the trailing slash the other tests use, the path still reaches the list.
  auto req = request("GET", "/machine", kOwner);
  EXPECT_EQ(app.handle(req).body, "[]");
  auto del = request("DELETE", "/machine/m-9", kOwner);
  // Nothing is registered under this id, and deleting an unknown machine answers 200.
  EXPECT_EQ(app.handle(del).status, 200);
  auto put = request("PUT", "/machine/m-9", kOwner);
  // The path is known but has no PUT handler, hence 405.
  EXPECT_EQ(app.handle(put).status, 405);
}

}  // namespace
}  // namespace kiv_server::http::controllers
