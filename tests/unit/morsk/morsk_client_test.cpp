/*
 * Runs the client against a local stub server and checks both the requests that arrive there and
 * the results, error texts and log lines that come back. A test programs answers by method and
 * path, builds a client whose internal address is the stub, and calls it. Finding a key takes two
 * GETs, the discovery document and then the key set it names, and the outcome is cached and shared
 * between copies of a client. User and web-client calls send the authentication key as a bearer
 * token, and registering the web client also changes the client id that the client holds.
 */
#include "morsk/morsk_client.hpp"

#include <future>
#include <vector>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "support/eventually.hpp"

#include "support/log_capture.hpp"
#include "support/service_stubs.hpp"
#include "support/test_jwk.hpp"
#include "support/test_tls.hpp"

namespace kiv_server::morsk {
namespace {

using namespace std::chrono_literals;
using Kind = MorskError::Kind;

constexpr std::string_view kDiscovery = "/openid/.well-known/openid-configuration";
constexpr std::string_view kExternal = "https://Morsk.Example:443/";

// The client id starts as "configured", so a test can tell whether a call kept, replaced or
// cleared it. Passing no key gives a client without an authentication key, and the suffix adds a
// path to the internal address.
MorskClient client(const support::MorskStub& stub, std::optional<std::string> key = "mk",
                   MorskOptions options = {}, std::string_view internal_suffix = "") {
  auto c = MorskClient::create(stub.url(internal_suffix), kExternal, std::move(key), "configured",
                               options);
  EXPECT_TRUE(c);
  return std::move(*c);
}

// The identity service publishes its key set under its external address.
void publish(support::MorskStub& stub, const std::string& keys_json,
             const std::string& jwks_uri = "https://morsk.example/openid/jwks") {
  stub.publish_keys(keys_json, jwks_uri);
}

TEST(MorskKeyDiscovery, FollowsTheDiscoveryDocumentToTheKeySetOnTheInternalAddress) {
  support::MorskStub stub;
  auto key = support::make_jwk();
  auto other = support::make_jwk();
  publish(stub, key.json() + "," + other.json());
  // The rewritten address has the path /base/openid/jwks, so the key set needs an answer there as
  // well as at the usual /openid/jwks.
  stub.program("GET", "/base/openid/jwks", {.body = R"({"keys":[)" + key.json() + "," + other.json() + "]}"});
  // The internal URL's path is dropped for the discovery document and kept
  // where it replaces the external address in the published key set address.
  auto c = client(stub, "mk", {}, "/base/");
  EXPECT_EQ(c.get_public_key(), key.pem);  // the first key
  auto seen = stub.requests();
  // Ends the test if a request is missing, as the lines below index the list.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, kDiscovery);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/base/openid/jwks");
  for (const auto& r : seen) {
    EXPECT_FALSE(r.header("Authorization"));  // discovery sends no credential
    EXPECT_EQ(r.body, "");
  }
}

TEST(MorskKeyDiscovery, ExternalPathIsReplacedAndOtherAddressesAreFetchedAsPublished) {
  support::MorskStub stub;
  auto key = support::make_jwk();
  // External URL with a path: E = https://morsk.example/id, I = <stub>/base
  publish(stub, key.json(), "https://morsk.example/id/openid/jwks");
  stub.program("GET", "/base/openid/jwks", {.body = R"({"keys":[)" + key.json() + "]}"});
  auto c = MorskClient::create(stub.url("/base/"), "HTTPS://morsk.example/id/", "mk", std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->get_public_key(), key.pem);
  EXPECT_EQ(stub.count("GET", "/base/openid/jwks"), 1);

  // A key set address elsewhere is used unchanged.
  support::MorskStub elsewhere;
  // This address points at the first stub and does not begin with the external address, so it is
  // not rewritten. The fetch therefore shows up there, raising its count from 1 to 2.
  publish(elsewhere, key.json(), stub.url("/base/openid/jwks"));
  auto c2 = client(elsewhere);
  EXPECT_EQ(c2.get_public_key(), key.pem);
  EXPECT_EQ(stub.count("GET", "/base/openid/jwks"), 2);
}

TEST(MorskKeyDiscovery, ManyCallersOnManyCopiesMakeOneDiscovery) {
  support::MorskStub stub;
  auto key = support::make_jwk();
  publish(stub, key.json());
  // Programmed after publish so that it takes the place of the immediate answer. The delay keeps
  // the discovery in flight while the other callers arrive; one that comes later finds the cached
  // key, so the counts hold either way.
  stub.program("GET", "/openid/jwks", {.body = R"({"keys":[)" + key.json() + "]}", .delay = 300ms});
  auto c = client(stub);
  std::vector<std::future<std::optional<std::string>>> callers;
  for (int i = 0; i < 8; ++i) {
    // Each thread captures its own copy of the client, which shows that the copies share one cache
    // and one discovery.
    callers.push_back(std::async(std::launch::async, [copy = c] { return copy.get_public_key(); }));
  }
  for (auto& f : callers) EXPECT_EQ(f.get(), key.pem);
  EXPECT_EQ(stub.count("GET", std::string(kDiscovery)), 1);
  EXPECT_EQ(stub.count("GET", "/openid/jwks"), 1);
  EXPECT_EQ(c.key_discoveries(), 1u);
  // Once cached, a stopped service changes nothing.
  stub.stop();
  EXPECT_EQ(c.get_public_key(), key.pem);
}

// With an interval of zero an unknown kid may start a discovery at once. The fetches add up as
// follows: the first for k1, a second for the unknown k2, none for k1 since the new set holds it
// too, and a third after the failed signature.
TEST(MorskKeyDiscovery, RotatedKeyIsTakenUpByItsKidWithoutARestart) {
  support::MorskStub stub;
  auto old_key = support::make_jwk();
  auto new_key = support::make_jwk();
  publish(stub, old_key.json("k1"));
  auto c = client(stub, "mk", MorskOptions{.rediscovery_interval = 0s});
  EXPECT_EQ(c.get_public_key("k1"), old_key.pem);
  publish(stub, new_key.json("k2") + "," + old_key.json("k1"));
  EXPECT_EQ(c.get_public_key("k2"), new_key.pem);
  EXPECT_EQ(c.get_public_key("k1"), old_key.pem);
  EXPECT_EQ(stub.count("GET", "/openid/jwks"), 2);

  // A signature that fails with the cached key fetches the set again.
  publish(stub, new_key.json());
  // The set is fetched again but yields the very key that has just failed, so there is nothing new
  // to try and the result is empty.
  EXPECT_EQ(c.get_public_key_after_failure(std::nullopt, new_key.pem), std::nullopt);
  EXPECT_EQ(stub.count("GET", "/openid/jwks"), 3);
}

// The default interval has not passed since the first discovery, so a run of unknown kids is
// answered from the cached set and costs the service no request.
TEST(MorskKeyDiscovery, WithinTheIntervalAnUnknownKidAsksNothing) {
  support::MorskStub stub;
  auto key = support::make_jwk();
  publish(stub, key.json("k1"));
  auto c = client(stub);  // 30 s
  EXPECT_EQ(c.get_public_key("k1"), key.pem);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(c.get_public_key("forged"));
  EXPECT_EQ(stub.count("GET", "/openid/jwks"), 1);
}

// Only 200 counts as success: even 201 ends the discovery. Each status is tried at both steps, and
// either way the log text is the same, with a fixed phrase for a code that has no known name.
TEST(MorskKeyDiscovery, EveryStatusButOkIsLoggedAndGivesNoKey) {
  const std::pair<int, std::string_view> kCases[] = {
      {201, "201 Created"}, {304, "304 Not Modified"}, {401, "401 Unauthorized"},
      {404, "404 Not Found"}, {500, "500 Internal Server Error"}, {599, "599 <unknown status code>"}};
  support::MorskStub stub;
  auto key = support::make_jwk();
  for (const auto& [status, text] : kCases) {
    for (auto path : {std::string(kDiscovery), std::string("/openid/jwks")}) {
      SCOPED_TRACE(path + " " + std::to_string(status));
      // Puts good answers back at both paths before one of them is overridden, so the failure of
      // an earlier round does not carry over.
      publish(stub, key.json());
      stub.program("GET", path, {.status = status, .body = "{}"});
      support::LogCapture log;
      // A new client each round starts with an empty cache and no earlier discovery. The log
      // capture is new as well, so the expected count of one line covers this round alone.
      auto c = client(stub);
      EXPECT_FALSE(c.get_public_key());
      EXPECT_EQ(log.lines_with("Unexpected error while fetching public key: Unexpected error code while "
                               "fetching public key: " + std::string(text)).size(),
                1u);
      EXPECT_EQ(log.lines_with("kiv_server::morsk_client error").size(), 1u);
    }
  }
}

// The bodies are valid JSON sent with status 200, but hold no keys, no key list, no modulus, or a
// modulus in the standard base64 alphabet. That is treated as having no key rather than as a
// failed request, which is why the log stays empty.
TEST(MorskKeyDiscovery, UnusableKeyMaterialGivesNoKeyWithoutALogAndIsAskedAgain) {
  support::MorskStub stub;
  auto key = support::make_jwk();
  const std::string kBodies[] = {
      R"({"keys":[]})", R"({})", R"({"keys":[{"e":"AQAB"}]})", R"({"keys":[{"n":"a+b","e":"AQAB"}]})",
  };
  // One client serves all rounds: as long as it knows no usable key, the interval does not hold it
  // back and each call fetches again. The counter follows this, going up by one per body.
  auto c = client(stub);
  support::LogCapture log;
  int asked = 0;
  for (const auto& body : kBodies) {
    SCOPED_TRACE(body);
    publish(stub, key.json());
    stub.program("GET", "/openid/jwks", {.body = body});
    EXPECT_FALSE(c.get_public_key());
    EXPECT_EQ(stub.count("GET", "/openid/jwks"), ++asked);
  }
  EXPECT_TRUE(log.lines_with("kiv_server::morsk_client").empty());
  // Padding makes no difference.
  stub.program("GET", "/openid/jwks",
               {.body = R"({"keys":[{"n":")" + support::base64url(key.n_bytes, true) + R"(","e":"AQAB"}]})"});
  EXPECT_EQ(c.get_public_key(), key.pem);
}

// Without the address of the key set there is no second request to make. Unlike a key set without
// usable keys, this is logged as an error.
TEST(MorskKeyDiscovery, ADocumentWithoutJwksUriFailsAsARequestWithoutAnswer) {
  support::MorskStub stub;
  stub.program("GET", std::string(kDiscovery), {.body = R"({"issuer":"x"})"});
  support::LogCapture log;
  auto c = client(stub);
  EXPECT_FALSE(c.get_public_key());
  EXPECT_EQ(log.lines_with("Unexpected error while fetching public key: ").size(), 1u);
  EXPECT_EQ(stub.requests().size(), 1u);
}

// User provisioning: one request each, exact texts.

model::AccountUser sample_user() {
  model::AccountUser u;
  u.username = "ann";
  // The body expected for an update leaves this password out; changing it has a call of its own.
  u.password = "s3cret";
  u.name = "Ann";
  u.email = "ann@example.test";
  return u;
}

const auto kUserId = *model::ObjectId::from_hex("5c01880e656561c4f058e6d8");

TEST(MorskUsers, RequestsCarryMethodPathHeadersAndBodyExactly) {
  support::MorskStub stub;
  // The answers carry an id that differs from the ones sent, which shows that the returned id is
  // read from the answer and not echoed from the arguments.
  for (auto [method, path] : {std::pair{"POST", "/user"}, {"PUT", "/user"}, {"PUT", "/user/u1/password"}}) {
    stub.program(method, path, {.body = R"({"user_id":"from-service","other":1})"});
  }
  // The body of a deletion's answer is not parsed, so text that is no JSON does not turn the
  // success into an error.
  stub.program("DELETE", "/user/u1", {.body = "not json"});
  auto c = client(stub);
  auto user = sample_user();
  EXPECT_EQ(c.create_user(kUserId, user).value(), "from-service");
  EXPECT_EQ(c.update_user("u1", user).value(), "from-service");
  EXPECT_EQ(c.update_user_password("u1", "n3w\"pw").value(), "from-service");
  EXPECT_TRUE(c.delete_user("u1"));

  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 4u);
  // Listed in the order of the calls above. The first body comes from the client's own builder, so
  // that row checks that it is sent unchanged, while the others fix the exact text, including the
  // escaped quote in the new password. An update names the user in the body; the password change
  // and the deletion name it in the path.
  const std::pair<std::string, std::string> kWant[] = {
      {"POST /user", MorskClient::create_user_body(kUserId, user)},
      {"PUT /user", R"({"user_id":"u1","username":"ann","name":"Ann","email":"ann@example.test"})"},
      {"PUT /user/u1/password", R"({"password":"n3w\"pw"})"},
      {"DELETE /user/u1", R"({"delete":true})"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(kWant[i].first);
    EXPECT_EQ(seen[i].method + " " + seen[i].path, kWant[i].first);
    EXPECT_EQ(seen[i].header("Authorization"), "Bearer mk");
    EXPECT_EQ(seen[i].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[i].body, kWant[i].second);
  }
}

TEST(MorskUsers, EveryStatusButOkGivesTheOperationsPrefixAndTheStatus) {
  const std::pair<int, std::string_view> kStatuses[] = {
      {201, "201 Created"}, {304, "304 Not Modified"}, {401, "401 Unauthorized"},
      {404, "404 Not Found"}, {500, "500 Internal Server Error"}, {599, "599 <unknown status code>"}};
  support::MorskStub stub;
  auto c = client(stub);
  for (const auto& [status, text] : kStatuses) {
    SCOPED_TRACE(status);
    // The body would do for a successful answer, so the status alone decides. The error shows
    // which operation failed and never gets as far as the id.
    const support::StubAnswer answer{.status = status, .body = R"({"user_id":"x"})"};
    stub.program("POST", "/user", answer);
    stub.program("PUT", "/user", answer);
    stub.program("PUT", "/user/u1/password", answer);
    stub.program("DELETE", "/user/u1", answer);
    const std::string t(text);
    EXPECT_EQ(c.create_user(kUserId, sample_user()).error().display(),
              "Unexpected error code while creating morsk user: " + t);
    EXPECT_EQ(c.update_user("u1", sample_user()).error().display(),
              "Unexpected error code while updating morsk user: " + t);
    EXPECT_EQ(c.update_user_password("u1", "pw").error().display(),
              "Unexpected error code while updating morsk user password: " + t);
    EXPECT_EQ(c.delete_user("u1").error().display(), "Unexpected error code while deleting morsk user: " + t);
  }
}

// The request path replaces the path of the internal address, and its query and fragment are
// dropped. The user name and password stay out of the error text, where *** stands for them.
TEST(MorskUsers, AnswerWithoutAStringUserIdNamesTheRequestUrlWithoutCredentials) {
  support::MorskStub stub;
  const std::string address = "127.0.0.1:" + std::to_string(stub.port());
  auto c = MorskClient::create("http://admin:pa55@" + address + "/base/?q#f", kExternal, "mk", std::nullopt);
  ASSERT_TRUE(c);
  // These bodies parse as JSON but have no string under user_id: a number, a missing member, and
  // an array that merely contains the word. Text that does not parse gives the other error kind,
  // checked after the loop.
  for (const std::string body : {R"({"user_id":7})", R"({})", R"(["user_id"])"}) {
    SCOPED_TRACE(body);
    stub.program("PUT", "/user/u1/password", {.body = body});
    auto r = c->update_user_password("u1", "pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::ResponseFormat);
    EXPECT_EQ(r.error().display(), "Unexpected response format: http://***@" + address + "/user/u1/password");
  }
  stub.program("POST", "/user", {.body = "no json"});
  auto r = c->create_user(kUserId, sample_user());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Json);
}

// The key is looked for before a request is built, so each operation ends with the same text and
// the stub sees nothing. Registration stops before its listing step and leaves the configured
// client id as it was.
TEST(MorskUsers, WithoutAuthenticationKeyNothingIsSent) {
  support::MorskStub stub;
  auto c = client(stub, std::nullopt);
  const std::string kText = "Morsk authentication key not supplied in the configurations";
  EXPECT_EQ(c.create_user(kUserId, sample_user()).error().display(), kText);
  EXPECT_EQ(c.update_user("u1", sample_user()).error().display(), kText);
  EXPECT_EQ(c.update_user_password("u1", "pw").error().display(), kText);
  EXPECT_EQ(c.delete_user("u1").error().display(), kText);
  auto mc = client(stub, std::nullopt);
  EXPECT_EQ(mc.configure_web_client(*boost::urls::parse_uri("ws://127.0.0.1:4491")).error().display(), kText);
  EXPECT_EQ(mc.client_id(), "configured");
  EXPECT_TRUE(stub.requests().empty());
}

// A timeout is reported as the same kind of error as other transport failures. The bound of 5 s is
// far above the limit of 300 ms, leaving room for a slow machine while still catching a call that
// hangs.
TEST(MorskTimeLimit, AServiceThatNeverAnswersEndsTheRequestAtTheLimit) {
  support::MorskStub stub;
  stub.program("PUT", "/user", {.never_answer = true});
  auto c = client(stub, "mk", MorskOptions{.request_timeout = 300ms});
  auto start = std::chrono::steady_clock::now();
  auto r = c.update_user("u1", sample_user());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Http);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The limit covers the discovery document and the key set together. Two answers of 800 ms take
// 1600 ms, over the limit of 1000 ms; if the limit started afresh for the second request, both
// would succeed. The bound of 1500 ms lies below that sum, so the caller must have returned before
// the second answer was due.
TEST(MorskTimeLimit, TheKeyDiscoveryAsAWholeEndsAtTheLimit) {
  support::MorskStub stub;
  auto key = support::make_jwk();
  publish(stub, key.json());
  stub.program("GET", std::string(kDiscovery),
               {.body = R"({"jwks_uri":"https://morsk.example/openid/jwks"})", .delay = 800ms});
  stub.program("GET", "/openid/jwks", {.body = R"({"keys":[)" + key.json() + "]}", .delay = 800ms});
  auto c = client(stub, "mk", MorskOptions{.request_timeout = 1000ms});
  support::LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.get_public_key());  // each answer comes in time, both together do not
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // Logged by the discovery's own thread once its fetch has ended.
  EXPECT_TRUE(support::eventually(
      [&] { return logs.lines_with("Unexpected error while fetching public key: ").size() == 1u; }));
}

// The stub presents a certificate made for this test, which the client has not been told about, so
// the connection ends in the TLS handshake. Neither the user call nor the key discovery gets as
// far as sending a request.
TEST(MorskTls, AServerWhoseCertificateIsNotTrustedGetsNothing) {
  auto pki = support::TestPki::make();
  support::MorskStub stub(support::HttpStub::Tls{pki.server_cert_pem, pki.server_key_pem});
  stub.program("PUT", "/user", {.body = R"({"user_id":"u1"})"});
  auto c = MorskClient::create(stub.url(""), kExternal, "mk", std::nullopt);
  ASSERT_TRUE(c);
  auto r = c->update_user("u1", sample_user());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Http);
  // The error text must not contain the authentication key, since such texts may be logged.
  EXPECT_EQ(r.error().display().find("mk"), std::string::npos);
  EXPECT_FALSE(c->get_public_key());
  EXPECT_TRUE(stub.requests().empty());
}

// Web-client registration.

const auto kRouter = *boost::urls::parse_uri("ws://127.0.0.1:4491");

// Walks the list in order: the first entry differs in case, the second has the right name but a
// numeric id and is passed over, the third is taken, and the fourth is not looked at although it
// matches too.
TEST(MorskWebClient, UpdatesTheFirstApplicationNamedExactlyOrvoZem) {
  support::MorskStub stub;
  stub.program("GET", "/client",
           {.body = R"([{"name":"orvozem","client_id":"a"},{"name":"OrvoZem","client_id":5},)"
                    R"({"name":"OrvoZem","client_id":"b"},{"name":"OrvoZem","client_id":"c"}])"});
  // The id in the answer to an update does not replace the one found in the listing, so the client
  // ends up with b.
  stub.program("PUT", "/client/b", {.body = R"({"client_id":"ignored"})"});
  auto c = client(stub);
  ASSERT_TRUE(c.configure_web_client(kRouter));
  EXPECT_EQ(c.client_id(), "b");
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "GET /client");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer mk");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].method + " " + seen[1].path, "PUT /client/b");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].body, c.web_client_settings(false, kRouter).to_json());
}

// A trailing space is enough for a name not to match, so the client creates an application instead
// of updating one. The answer to a creation nests the id under "client", unlike the answer to an
// update, which has it at the top.
TEST(MorskWebClient, CreatesTheApplicationWhenNoneMatches) {
  support::MorskStub stub;
  stub.program("GET", "/client", {.body = R"([{"name":"OrvoZem ","client_id":"a"}])"});
  stub.program("POST", "/client", {.body = R"({"client":{"client_id":"new-id"}})"});
  auto c = client(stub);
  ASSERT_TRUE(c.configure_web_client(kRouter));
  EXPECT_EQ(c.client_id(), "new-id");
  auto created = stub.requests_to("POST", "/client");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].body, c.web_client_settings(true, kRouter).to_json());
}

// The client id left behind depends on the step that failed. A failed listing keeps the configured
// id; a failed update leaves b, already taken from the listing; a failed creation leaves none,
// since the listing showed that no application matches.
TEST(MorskWebClient, FailuresGiveTheirTexts) {
  struct Case {
    std::string_view name;
    support::StubAnswer listing;
    // Empty where the row ends before that request or takes the other branch.
    std::optional<support::StubAnswer> update, create;
    std::string want;
    std::optional<std::string> client_id;
  };
  const std::string kUnknown = "599 <unknown status code>";
  const Case kCases[] = {
      {"listing refused", {.status = 304}, {}, {}, "Unexpected error code while fetching morsk clients: 304 Not Modified",
       "configured"},
      {"listing not an array", {.body = "{}"}, {}, {}, "Response of Get Client doesn't return an array", "configured"},
      {"update refused", {.body = R"([{"name":"OrvoZem","client_id":"b"}])"}, support::StubAnswer{.status = 201, .body = R"({"client_id":"b"})"}, {},
       "Unexpected error code while updating morsk client: 201 Created", "b"},
      {"update answer without id", {.body = R"([{"name":"OrvoZem","client_id":"b"}])"}, support::StubAnswer{.body = R"({"client":{"client_id":"b"}})"}, {},
       "Unexpected response format: URL/client/b", "b"},
      {"creation refused", {.body = "[]"}, {}, support::StubAnswer{.status = 599}, "Unexpected error code while creating morsk client: " + kUnknown,
       std::nullopt},
      {"creation answer without id", {.body = "[]"}, {}, support::StubAnswer{.body = R"({"client_id":"x"})"}, "Unexpected response format: URL/client",
       std::nullopt},
  };
  support::MorskStub stub;
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // Starts each row without the answers programmed for the one before.
    stub.reset();
    stub.program("GET", "/client", k.listing);
    if (k.update) stub.program("PUT", "/client/b", *k.update);
    if (k.create) stub.program("POST", "/client", *k.create);
    auto c = client(stub);
    auto r = c.configure_web_client(kRouter);
    ASSERT_FALSE(r);
    auto want = k.want;
    // The stub's address is known only at run time, so the table writes URL in its place and the
    // three letters are replaced here.
    if (auto at = want.find("URL"); at != std::string::npos) want.replace(at, 3, stub.url(""));
    EXPECT_EQ(r.error().display(), want);
    EXPECT_EQ(c.client_id(), k.client_id);
  }
}

}  // namespace
}  // namespace kiv_server::morsk
