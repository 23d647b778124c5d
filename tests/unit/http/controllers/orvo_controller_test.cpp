/*
 * Drives the registration of peers and the capabilities exchange with hand-built requests, then
 * checks answers, log lines and stored records. A registration must have its headers and
 * credentials accepted; it then stores the identity, the machine if one is concerned, and the
 * connection, in that order, which the failure tests rely on to pick the write that breaks. The
 * key that signs pop tokens lives in a shared service cell, which the fixture fills before each
 * test and clears afterwards. Capabilities need no database and run outside the fixture.
 */
#include "http/controllers/orvo.hpp"

#include <future>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/jwt.hpp"
#include "services/service_cell.hpp"
#include "support/database_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/server_context_builder.hpp"
#include "support/test_keys.hpp"

namespace kiv_server::http::controllers {
namespace {

using support::doc;
using support::dump;
using support::insert_raw;
using support::rsa_key;
using support::shared_standin;

// The subject of the access tokens made below, and so the `user_id` expected in the records of a
// logged-in caller.
constexpr std::string_view kUserId = "5f1e0c9a2b3c4d5e6f708192";
constexpr std::string_view kApiKey = "the-api-key";
constexpr std::uint64_t kTevId = 77;
const std::string kError = "kiv_server::http::controllers::orvo error ";

// Answers every key id with the public half of key 0, the key `access_token` signs with, so those
// tokens verify without a key server.
class AccessKeys final : public auth::AccessTokenKeySource {
 public:
  std::optional<std::string> public_key(std::optional<std::string_view>) const override {
    return rsa_key(0).public_pem;
  }
  Readiness readiness(std::optional<std::string_view>) const override { return Readiness::Known; }
  // The key is known from the start, so the callback runs at once, inside the call.
  void when_ready(std::optional<std::string_view>, std::function<void()> ready) const override { ready(); }
  // Offers no replacement key: a token that fails against key 0 stays refused.
  std::optional<std::string> key_after_failure(std::optional<std::string_view>, std::string_view) const override {
    return std::nullopt;
  }
};

// Makes a token that is valid for 600 seconds from now.
std::string access_token() {
  const auto now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
  // The doubled braces are fmt's escape for the literal braces of the JSON object.
  const std::string claims = fmt::format(
      R"({{"iss":"i","sub":"{}","iat":{},"exp":{},"aud":"a","scope":"s","usr":"u"}})", kUserId, now, now + 600);
  // Has to be key 0, to match `AccessKeys`; key 1 is the one the service signs pop tokens with.
  return *auth::sign_rs256(R"({"alg":"RS256","typ":"JWT"})", claims, rsa_key(0).key.get());
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The headers of a well-formed registration of a desktop client.
HeaderList peer_headers() {
  return {{"User-Agent", "zem/1.0"},
          {"Zem-Machine-Name", "desk-1"},
          {"Zem-Client-Unique-Id", "client-1"},
          {"Zem-Client-Type", "Desktop"}};
}

// Appends and never replaces, so a test that changes a value removes the old header with `without`
// first. The list is taken by value, and the caller's stays as it was.
HeaderList with(HeaderList headers, const std::string& name, const std::string& value) {
  headers.emplace_back(name, value);
  return headers;
}

// Removes each header of that exact name, case included; a list without it comes back unchanged.
HeaderList without(HeaderList headers, const std::string& name) {
  std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  return headers;
}

// Holds what a registration needs: a context, an authenticator and the signing key in the service
// cell.
class Register : public support::RepositoriesTest {
 protected:
  void SetUp() override {
    RepositoriesTest::SetUp();
    use_config({});
    // Without this key no pop token can be made and a registration answers 500, as
    // FailuresToStoreAnswer500 shows.
    services::service_cell().write([](services::Services& s) { s.token_service.private_key = rsa_key(1).key; });
  }
  void TearDown() override {
    // The cell outlives the test, so the key is taken out again and not left for whichever test
    // runs next.
    services::service_cell().write([](services::Services& s) { s.token_service.private_key.reset(); });
  }
  // Builds a new context, so it has to be called before the request it is meant for.
  void use_config(config::Config config) {
    context_ = std::make_unique<ServerContext>(support::make_server_context(repos_, std::move(config)));
  }

  // A registration bridged from the peer kTevId (none: a direct REST request).
  Response call(const HeaderList& headers, std::optional<std::uint64_t> peer = kTevId) const {
    Request req{"POST", "/orvo/register"};
    for (const auto& [name, value] : headers) req.headers.add(name, value);
    // The peer is marked on the request itself and not in a header, so a client can't claim it by
    // sending `Tev-Src-Id`.
    if (peer) req.peer = PeerMark{*peer};
    Response res = answer(OrvoController::register_(*context_, authenticator_, req));
    return res;
  }

  // Tells a failed lookup from a missing record: the first fails the expectation, the second just
  // returns nullopt.
  std::optional<model::OrvoId> orvo_id(const std::string& identity) const {
    auto found = repos_.orvo_id->find_one(db::filter_eq("identity", identity));
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
  std::optional<model::Connection> connection(const std::string& id) const {
    auto found = repos_.connection->find_one(db::filter_eq("connection_id", id));
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }

  std::unique_ptr<ServerContext> context_;
  services::ServiceCell auth_cell_;
  // Accepts two kinds of bearer credential, the API key and access tokens that verify against
  // `AccessKeys`.
  middlewares::AuthMiddleware authenticator_{std::string(kApiKey), std::make_shared<AccessKeys>(), nullptr, nullptr,
                                             services::service_cell()};
};

// Each case spoils one thing in a registration that is otherwise accepted, and none of them may
// leave a record behind.
TEST_F(Register, RefusalsAnswerStatusBodyAndOneLogLine) {
  struct Case {
    std::string_view name;
    HeaderList headers;
    bool bridged;
    int status;
    std::string log;  // the one line of the controller's target; empty: none
  };
  const auto base = peer_headers();
  // A user agent with non-ASCII bytes counts as missing, and so does an empty unique id. Sending
  // `Tev-Src-Id` doesn't help a direct request, although the message names that header. An empty
  // `Authorization` is refused like a bad token, while leaving the header out is allowed; both
  // refusals come without a line from the controller.
  const Case kCases[] = {
      {"no user agent", without(base, "User-Agent"), true, 400, kError + "User-Agent is missing in the header"},
      {"user agent not visible ASCII", with(without(base, "User-Agent"), "User-Agent", "z\xc3\xa9m"), true, 400,
       kError + "User-Agent is missing in the header"},
      {"direct request, even with the header", with(base, "Tev-Src-Id", "42"), false, 400,
       kError + "Tev-Src-Id has to be specified in the header"},
      {"no machine name", without(base, "Zem-Machine-Name"), true, 400,
       kError + "Zem-Machine-Name has to be specified in the header."},
      {"no unique id", without(base, "Zem-Client-Unique-Id"), true, 400,
       kError + "Zem-Machine-Unique-Id and/or Zem-Client-Unique-Id have to be specified in the header."},
      {"empty unique id", with(without(base, "Zem-Client-Unique-Id"), "Zem-Client-Unique-Id", ""), true, 400,
       kError + "Zem-Machine-Unique-Id and/or Zem-Client-Unique-Id have to be specified in the header."},
      {"refused credentials", with(base, "Authorization", "Bearer not-a-token"), true, 401, ""},
      {"empty credentials", with(base, "Authorization", ""), true, 401, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs;
    auto res = call(c.headers, c.bridged ? std::optional(kTevId) : std::nullopt);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "");
    // A refused peer must not be told an identity, since none was stored for it.
    EXPECT_FALSE(res.headers.get("Kiv-Id"));
    auto lines = logs.lines_with("controllers::orvo");
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.log});
    }
  }
  // Checked once, after all the cases: a record left by any of them would show here.
  EXPECT_TRUE(dump(*pool_, "orvo_id").empty());
  EXPECT_TRUE(dump(*pool_, "connection").empty());
}

TEST_F(Register, LoginRequiredRefusesCallersWithoutAUser) {
  config::Config config;
  config.login_required = true;
  use_config(config);
  // The API key is a valid credential but names no user, so it is refused just like a request
  // without credentials.
  for (const auto& headers : {peer_headers(), with(peer_headers(), "Authorization", "Bearer the-api-key")}) {
    support::LogCapture logs;
    auto res = call(headers);
    EXPECT_EQ(res.status, 401);
    // This 401 explains itself in a problem document, unlike the empty 401 for bad credentials.
    EXPECT_EQ(res.headers.get("Content-Type"), "application/problem+json");
    EXPECT_NE(res.body.find("\"type\""), std::string::npos);
    EXPECT_EQ(
        logs.lines_with("controllers::orvo debug Login required: Orvo Kiv doesn't give ID to user not logged.").size(),
        1u);
  }
  // The same headers with a token that carries a subject pass, and the subject ends up on the
  // connection.
  auto res = call(with(peer_headers(), "Authorization", "Bearer " + access_token()));
  EXPECT_EQ(res.status, 200);
  ASSERT_TRUE(connection("client-1"));
  EXPECT_EQ(connection("client-1")->user_id, kUserId);
}

// Nothing is presented and nobody is logged in, so the identity and its token are new and belong
// to no user.
TEST_F(Register, FirstRegistrationGetsANewIdentityAndAnOnlineConnection) {
  support::LogCapture logs;
  auto res = call(peer_headers());
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{}");
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  // `value_or` turns a missing header into an empty string, which then fails the pattern instead
  // of dereferencing an empty optional.
  const std::string identity(res.headers.get("Kiv-Id").value_or(""));
  const std::string token(res.headers.get("Kiv-Token").value_or(""));
  // Six digits without a leading zero, so 100000 to 999999.
  EXPECT_TRUE(std::regex_match(identity, std::regex("[1-9][0-9]{5}"))) << identity;
  // Parsing and printing the token must give the same text, which also rules out other spellings
  // of a UUID, such as upper case.
  EXPECT_TRUE(model::Uuid::parse(token) && model::Uuid::parse(token)->to_string() == token) << token;
  EXPECT_FALSE(res.headers.get("Pop-Token").value_or("").empty());
  EXPECT_EQ(res.headers.get("Kiv-Version"), "1");

  auto stored = orvo_id(identity);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->token, token);
  EXPECT_FALSE(stored->user_id);
  auto conn = connection("client-1");
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->kiv_id, identity);
  // The record holds the peer id as a signed 64-bit number, hence the cast.
  EXPECT_EQ(conn->tev_id, static_cast<std::int64_t>(kTevId));
  EXPECT_TRUE(conn->connected);
  EXPECT_EQ(conn->state, model::ConnectionState::Online);
  EXPECT_EQ(conn->client_type, model::ClientType::Desktop);
  // No `Zem-Server-Type` was sent, so the field stays empty.
  EXPECT_FALSE(conn->server_type);
  EXPECT_EQ(conn->machine_name, "desk-1");
  EXPECT_EQ(conn->user_agent, "zem/1.0");
  EXPECT_EQ(conn->kiv_version, 1);
  EXPECT_TRUE(logs.lines_with("controllers::orvo").empty());
  // The token proves who holds the identity, so it must not appear in any log line, whichever
  // component wrote it.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

// What happens to a presented identity depends on whether it is stored already and whether the
// token matches the stored one.
TEST_F(Register, PresentedIdentitiesAreConfirmedAdoptedOrReplaced) {
  auto first = call(peer_headers());
  ASSERT_EQ(first.status, 200);
  const std::string identity(*first.headers.get("Kiv-Id"));
  const std::string token(*first.headers.get("Kiv-Token"));
  const auto seen = orvo_id(identity)->last_seen;
  // Stored dates count whole milliseconds; without the pause both registrations could fall into
  // the same one and the "later" check would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // The right pair is confirmed: identity and token come back unchanged and only `last_seen` moves
  // on.
  auto again = call(with(with(peer_headers(), "Kiv-Id", identity), "Kiv-Token", token));
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.headers.get("Kiv-Id"), identity);
  EXPECT_EQ(again.headers.get("Kiv-Token"), token);
  EXPECT_GT(orvo_id(identity)->last_seen, seen);

  // A wrong token and a missing one are treated alike: the caller isn't turned away but gets
  // another identity.
  for (const auto& headers : {with(with(peer_headers(), "Kiv-Id", identity), "Kiv-Token", "other"),
                              with(peer_headers(), "Kiv-Id", identity)}) {
    auto res = call(headers);
    ASSERT_EQ(res.status, 200);
    EXPECT_NE(res.headers.get("Kiv-Id"), identity);
    EXPECT_NE(res.headers.get("Kiv-Token"), token);
    EXPECT_EQ(orvo_id(identity)->token, token);  // the holder keeps it
  }

  // Nobody holds "kiv-42", so it is adopted together with the token that was sent.
  auto adopted = call(with(with(peer_headers(), "Kiv-Id", "kiv-42"), "Kiv-Token", "sent-token"));
  EXPECT_EQ(adopted.headers.get("Kiv-Id"), "kiv-42");
  EXPECT_EQ(adopted.headers.get("Kiv-Token"), "sent-token");
  auto fresh = call(with(peer_headers(), "Kiv-Id", "kiv-43"));
  EXPECT_EQ(fresh.headers.get("Kiv-Id"), "kiv-43");
  // No token came with this identity, so one is made; 36 characters is the length of a UUID's
  // text.
  EXPECT_EQ(fresh.headers.get("Kiv-Token").value_or("").size(), 36u);
  // The first identity, the two replacements, "kiv-42" and "kiv-43" make five; the confirmed one
  // added none.
  EXPECT_EQ(dump(*pool_, "orvo_id").size(), 5u);
  EXPECT_EQ(dump(*pool_, "connection").size(), 1u);  // one record per connection id, replaced
}

// Covers how optional headers are read and stored, then which unique id names the connection.
TEST_F(Register, VersionsKindsAndConnectionIds) {
  struct Case {
    std::string_view name;
    HeaderList extra;
    std::string answered_version;
    std::int32_t stored_version;
    std::optional<model::ClientType> client;
    std::optional<model::ServerType> server;
  };
  // The record keeps the version as sent, while the answer never exceeds 2: "+5" is stored as 5
  // and answered with 2. A negative version is also answered with 2, and one that can't be parsed
  // counts as 1, as if it had not been sent. Kinds are matched without regard to case, and unknown
  // ones are stored as none.
  const Case kCases[] = {
      {"no version", {}, "1", 1, model::ClientType::Desktop, std::nullopt},
      {"version 1", {{"Kiv-Version", "1"}}, "1", 1, model::ClientType::Desktop, std::nullopt},
      {"version 0", {{"Kiv-Version", "0"}}, "0", 0, model::ClientType::Desktop, std::nullopt},
      {"version 5", {{"Kiv-Version", "+5"}}, "2", 5, model::ClientType::Desktop, std::nullopt},
      {"version -3", {{"Kiv-Version", "-3"}}, "2", -3, model::ClientType::Desktop, std::nullopt},
      {"unparsable version", {{"Kiv-Version", "v2"}}, "1", 1, model::ClientType::Desktop, std::nullopt},
      {"kinds in any case",
       {{"Zem-Client-Type", "MOBILE"}, {"Zem-Server-Type", "unAttended"}},
       "1",
       1,
       model::ClientType::Mobile,
       model::ServerType::Unattended},
      {"unknown kinds", {{"Zem-Client-Type", "tablet"}, {"Zem-Server-Type", "x"}}, "1", 1, std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto headers = without(peer_headers(), "Zem-Client-Type");
    // Only the first extra header is looked at, so a case that sets its own client type has to
    // list it first; otherwise two would be sent.
    if (c.extra.empty() || c.extra.front().first != "Zem-Client-Type")
      headers.emplace_back("Zem-Client-Type", "desktop");
    for (const auto& h : c.extra) headers.push_back(h);
    auto res = call(headers);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("Kiv-Version"), c.answered_version);
    // Every case writes the same connection, so each one also replaces what the last one left: the
    // "Mobile" of the case before has to be gone after "unknown kinds".
    auto conn = connection("client-1");
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->kiv_version, c.stored_version);
    EXPECT_EQ(conn->client_type, c.client);
    EXPECT_EQ(conn->server_type, c.server);
  }

  // With both unique ids the client's names the connection and no machine is touched.
  insert_raw(*pool_, "machine",
             R"({"_id": {"$oid": "0000000000000000000000aa"}, "machine_id": "m-1", "certificate": "c", "user_id": ")" +
                 std::string(kUserId) + R"(", "last_seen": {"$date": "2020-01-01T00:00:00Z"}})");
  auto token = "Bearer " + access_token();
  auto both = call(with(with(peer_headers(), "Zem-Machine-Unique-Id", "m-1"), "Authorization", token));
  ASSERT_EQ(both.status, 200);
  // 1577836800000 is 2020-01-01T00:00:00Z in milliseconds, the `last_seen` inserted above; finding
  // it shows that the machine wasn't touched.
  EXPECT_NE(dump(*pool_, "machine").front().find("1577836800000"), std::string::npos);

  // A machine alone names the connection and refreshes the machine of a user.
  auto machine_only = with(with(without(peer_headers(), "Zem-Client-Unique-Id"), "Zem-Machine-Unique-Id", "m-1"),
                           "Authorization", token);
  auto res = call(machine_only);
  ASSERT_EQ(res.status, 200);
  // The old time is gone, so `last_seen` was refreshed. There is only one machine, so `front()` is
  // that one.
  EXPECT_EQ(dump(*pool_, "machine").front().find("1577836800000"), std::string::npos);
  auto conn = connection("m-1");
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->user_id, kUserId);
  // The user is recorded on the identity as well as on the connection.
  EXPECT_EQ(orvo_id(std::string(*res.headers.get("Kiv-Id")))->user_id, kUserId);
}

TEST_F(Register, FailuresToStoreAnswer500) {
  // No private key: no pop token, no identity headers.
  services::service_cell().write([](services::Services& s) { s.token_service.private_key.reset(); });
  {
    support::LogCapture logs;
    auto res = call(peer_headers());
    EXPECT_EQ(res.status, 500);
    EXPECT_FALSE(res.headers.get("Kiv-Id"));
    EXPECT_EQ(logs.lines_with("controllers::orvo"), std::vector<std::string>{kError + "Unable to generate pop token"});
  }
  // Put back because the blocks below have to get past the pop token to reach their own failures.
  services::service_cell().write([](services::Services& s) { s.token_service.private_key = rsa_key(1).key; });

  // Every store fails: ten attempts, each logged, then 500.
  {
    support::LogCapture logs;
    // One failure for each of the ten attempts; with nine, the last attempt would succeed.
    shared_standin().fail_next(10, {"update"});
    auto res = call(peer_headers());
    EXPECT_EQ(res.status, 500);
    EXPECT_FALSE(res.headers.get("Kiv-Id"));
    EXPECT_EQ(logs.lines_with("Error to add/update record in orvo_identity collection: MongoError(").size(), 10u);
    EXPECT_EQ(logs.lines_with(kError + "Unable to find unused orvo identity").size(), 1u);
  }
  // One store fails: the next attempt draws and stores.
  {
    shared_standin().fail_next(1, {"update"});
    auto res = call(with(peer_headers(), "Kiv-Id", "kiv-7"));
    EXPECT_EQ(res.status, 200);
    // "kiv-7" was free but its store failed. The next attempt doesn't try it again; it draws a new
    // identity.
    EXPECT_NE(res.headers.get("Kiv-Id"), "kiv-7");
  }

  // The machine, then the connection record cannot be written: 500, and the
  // peer keeps the identity it is told.
  auto machine_only = with(with(without(peer_headers(), "Zem-Client-Unique-Id"), "Zem-Machine-Unique-Id", "m-1"),
                           "Authorization", "Bearer " + access_token());
  // Skipping one update lets the identity through and fails the machine; skipping two fails the
  // connection.
  for (int skip : {1, 2}) {
    SCOPED_TRACE(skip);
    support::LogCapture logs;
    shared_standin().fail_next(1, {"update"}, skip);  // after the identity's store
    auto res = call(machine_only);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "");
    // Unlike the earlier failures, the identity is already stored by now, so the headers have to
    // carry it along with the 500.
    ASSERT_TRUE(res.headers.get("Kiv-Id"));
    const std::string identity(*res.headers.get("Kiv-Id"));
    const std::string token(*res.headers.get("Kiv-Token"));
    EXPECT_EQ(orvo_id(identity)->token, token);
    EXPECT_EQ(logs.lines_with(skip == 1 ? "Machine information can't be updated: MongoError("
                                        : "Connection information can't be updated: MongoError(")
                  .size(),
              1u);
    // With the pair it was told, the peer can simply try again: the identity is confirmed and the
    // connection gets written this time.
    auto retry = call(with(with(machine_only, "Kiv-Id", identity), "Kiv-Token", token));
    EXPECT_EQ(retry.status, 200);
    EXPECT_EQ(retry.headers.get("Kiv-Id"), identity);
    EXPECT_EQ(connection("m-1")->kiv_id, identity);
  }
}

// All peers present the same free identity, each with its own token. One may adopt it; the rest
// must get others.
TEST_F(Register, ConcurrentClaimsOfOneIdentityNeverOverwriteEachOther) {
  constexpr int kPeers = 8;
  std::vector<std::future<Response>> answers;
  for (int i = 0; i < kPeers; ++i) {
    // Each peer has its own client id, so they compete for the identity alone and not for one
    // connection record.
    auto headers = with(
        with(without(peer_headers(), "Zem-Client-Unique-Id"), "Zem-Client-Unique-Id", "client-" + std::to_string(i)),
        "Kiv-Id", "kiv-shared");
    headers.emplace_back("Kiv-Token", "token-" + std::to_string(i));
    // `headers` is captured by copy because the loop's variable is gone before the task may have
    // read it.
    answers.push_back(std::async(std::launch::async, [this, headers] { return call(headers); }));
  }
  std::set<std::string> identities;
  int holders = 0;
  for (auto& a : answers) {
    auto res = a.get();
    // Losing the race isn't an error for the peer: it still gets 200, with a different identity.
    ASSERT_EQ(res.status, 200);
    const std::string identity(*res.headers.get("Kiv-Id"));
    const std::string token(*res.headers.get("Kiv-Token"));
    identities.insert(identity);
    if (identity == "kiv-shared") ++holders;
    auto stored = orvo_id(identity);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->token, token) << identity;  // what each peer was told is what is stored
  }
  // One winner of "kiv-shared" and seven drawn identities give eight distinct ones and as many
  // records, so no lost attempt left a record behind.
  EXPECT_EQ(holders, 1);
  EXPECT_EQ(identities.size(), static_cast<std::size_t>(kPeers));
  EXPECT_EQ(dump(*pool_, "orvo_id").size(), static_cast<std::size_t>(kPeers));
}

// The answer carries the lower of the client's version and 2, and whether a login is required.
TEST(Capabilities, BodyToAnswer) {
  struct Case {
    std::string_view body;
    bool login_required;
    int status;
    std::string answer;
  };
  // 18446744073709551615 is the largest unsigned 64-bit number; it is answered with 2 and not
  // mistaken for -1, which is refused. Fractions, strings, a missing member and bodies that aren't
  // objects get 400, and so do unreadable ones, which a machine registration would answer with
  // 500.
  const Case kCases[] = {
      {R"({"kiv_version": 1})", false, 200, R"({"kiv_version":1,"login_required":false})"},
      {R"({"kiv_version": 7, "x": 1})", true, 200, R"({"kiv_version":2,"login_required":true})"},
      {R"({"kiv_version": 0})", false, 200, R"({"kiv_version":0,"login_required":false})"},
      {R"({"kiv_version": 18446744073709551615})", false, 200, R"({"kiv_version":2,"login_required":false})"},
      {R"({"kiv_version": -1})", false, 400, ""},
      {R"({"kiv_version": 1.5})", false, 400, ""},
      {R"({"kiv_version": "1"})", false, 400, ""},
      {R"({})", false, 400, ""},
      {R"([1])", false, 400, ""},
      {"", false, 400, ""},
      {"{\"kiv_version\": 1, \"n\": \"\xff\"}", false, 400, ""},
  };
  support::LogCapture logs;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    config::Config config;
    config.login_required = c.login_required;
    // Empty repositories are enough, because this handler answers from the configuration and the
    // body alone.
    auto context = support::make_server_context({}, config);
    Request req{"POST", "/orvo/capabilities"};
    req.body = c.body;
    Response res = answer(OrvoController::capabilities(context, req));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
    // A refusal has no body and so no content type either.
    EXPECT_EQ(res.headers.get("Content-Type").has_value(), c.status == 200);
  }
  // The capture spans all the cases: even the refusals are silent.
  EXPECT_TRUE(logs.lines().empty());
}

// Checks that the routes lead to the same handlers the other tests call directly.
TEST_F(Register, RoutesAreReachedThroughTheApp) {
  auto authenticator = std::make_shared<const middlewares::AuthMiddleware>(
      std::string(kApiKey), std::make_shared<AccessKeys>(), nullptr, nullptr, services::service_cell());
  HttpApp app({}, {OrvoController::register_routes(context_->clone(), authenticator)});
  // The trailing slash is accepted here too, while the registration below goes without one.
  Request caps{"POST", "/orvo/capabilities/"};
  caps.body = R"({"kiv_version": 2})";
  EXPECT_EQ(app.handle(caps).body, R"({"kiv_version":2,"login_required":false})");
  Request reg{"POST", "/orvo/register"};
  for (const auto& [name, value] : peer_headers()) reg.headers.add(name, value);
  // Marks the request as bridged; without it the registration would be refused with 400.
  reg.peer = PeerMark{kTevId};
  EXPECT_EQ(app.handle(reg).status, 200);
  Request get{"GET", "/orvo/register"};
  // The path exists for POST only, so GET is answered with 405.
  EXPECT_EQ(app.handle(get).status, 405);
}

}  // namespace
}  // namespace kiv_server::http::controllers
