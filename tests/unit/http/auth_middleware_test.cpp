/*
 * Drives AuthMiddleware with signed tokens, API keys and HTTP signatures, and checks the flow
 * result, the response status, the stored user id and the log lines. Three fakes stand in for the
 * key source, the machine lookup and the user lookup; the fixture shares them with the middleware,
 * so a test can change them after the middleware is built and read back what they recorded.
 * Requests enter at four depths: through the mounted entry, through a stage and its step, through
 * handle, or directly through authenticate. Tokens and signatures are made at run time from
 * numbered test keys, and accepting or refusing them depends on which key index the fakes hand
 * out.
 */
#include "http/middlewares/auth.hpp"

#include <atomic>
#include <future>
#include <map>

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "auth/jwt.hpp"
#include "base/base64url.hpp"
#include "support/log_capture.hpp"
#include "support/test_keys.hpp"

namespace kiv_server::http::middlewares {
namespace {

using http::Flow;
using http::Request;
using http::Response;

using namespace std::chrono_literals;
using support::rsa_key;

// Used twice over: it selects the captured log lines, and it is the start of each expected line,
// followed by the level and the message.
constexpr std::string_view kTarget = "kiv_server::http::middlewares::auth";
// The default `sub` of access_token, so a plain accepted token must yield this user id.
constexpr std::string_view kUserId = "5f1e0c9a2b3c4d5e6f708192";
constexpr std::string_view kMachineUser = "0123456789abcdef01234567";
constexpr std::string_view kDeletedUser = "00000000000000000000dead";
// FakeUsers answers this id with a database error, the third outcome beside deleted and not
// deleted.
constexpr std::string_view kUnreadableUser = "0000000000000000000bad00";

// The identity service's keys as a test sets them: `key` for a token without
// kid (or with an unknown one), `by_kid` by kid, and `after_failure` as the
// outcome of the rediscovery after a failed signature; a kid with no key is
// being discovered when `discovering`. With `cell` set, every call notes
// whether a writer could take the service cell meanwhile.
class FakeKeySource final : public auth::AccessTokenKeySource {
 public:
  // Counted in `calls` and recorded in `kids`, so a test can prove that a request never asked for
  // a key, or which kid it asked with.
  std::optional<std::string> public_key(std::optional<std::string_view> kid) const override {
    ++calls;
    note(kid);
    return lookup(kid);
  }
  // Goes straight to lookup and records nothing, so asking for readiness disturbs neither `calls`
  // nor `kids`. While `key` is set, an unknown kid still counts as Known because of the fallback;
  // a test that wants Discovering or Unknown must reset `key` first.
  Readiness readiness(std::optional<std::string_view> kid) const override {
    if (lookup(kid)) return Readiness::Known;
    return discovering ? Readiness::Discovering : Readiness::Unknown;
  }
  // Runs the callback before returning, so a test sees the gate open on its own thread without
  // waiting. The kid is copied into an owned string because the view may not outlive the call.
  void when_ready(std::optional<std::string_view> kid, std::function<void()> ready) const override {
    gated.emplace_back(kid ? std::optional<std::string>(*kid) : std::nullopt);
    ready();
  }
  // Also goes through note, so a retried request leaves two entries in `kids`: one from public_key
  // and one from here. Whether the retry succeeds is set by `after_failure` alone; the kid and the
  // failed key are recorded but do not affect the answer.
  std::optional<std::string> key_after_failure(std::optional<std::string_view> kid,
                                               std::string_view failed_pem) const override {
    ++retries;
    note(kid);
    failed.emplace_back(failed_pem);
    return after_failure;
  }

  // Key 0 matches the default signing key of access_token, so a token made with default arguments
  // verifies without further setup.
  std::optional<std::string> key = rsa_key(0).public_pem;
  std::map<std::string, std::string> by_kid;
  bool discovering = false;
  mutable std::vector<std::optional<std::string>> gated;  // the kids waited for, in order
  std::optional<std::string> after_failure;
  const services::ServiceCell* cell = nullptr;
  // The recorders are mutable because the interface's methods are const. The counters are atomic
  // but the vectors below are not, so the fake must not be called from several threads at once.
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> retries{0};
  mutable std::vector<std::optional<std::string>> kids;  // as asked, in order
  mutable std::vector<std::string> failed;               // the keys the retries were told of
  mutable std::vector<bool> cell_free;                   // per call, with `cell` set
  mutable std::vector<std::future<void>> writers;        // joined by the test

 private:
  // A kid that is not in `by_kid` falls back to `key` and is not an error. With `by_kid` holding
  // k1 and `key` reset, k1 finds its key and k2 gives nullopt; with `key` set, k2 would get that
  // key.
  std::optional<std::string> lookup(std::optional<std::string_view> kid) const {
    if (kid) {
      if (auto it = by_kid.find(std::string(*kid)); it != by_kid.end()) return it->second;
    }
    return key;
  }
  void note(std::optional<std::string_view> kid) const {
    kids.emplace_back(kid ? std::optional<std::string>(*kid) : std::nullopt);
    if (!cell) return;
    // A writer waits while a shared lock is held; it is joined after the request.
    auto writer =
        std::async(std::launch::async, [c = cell] { const_cast<services::ServiceCell*>(c)->write([](auto&) {}); });
    // Becomes ready as soon as the writer has had the cell. If the caller holds a shared lock, the
    // wait runs its full ten seconds and false is recorded, so a violation shows up as a failed
    // expectation and not as a hang.
    cell_free.push_back(writer.wait_for(10s) == std::future_status::ready);
    // The future must leave this function alive: one returned by std::async blocks in its
    // destructor until the task ends. Destroying it here while the caller still held the lock
    // would deadlock, the writer waiting for the lock and the caller for the writer.
    writers.push_back(std::move(writer));
  }
};

class FakeMachines final : public auth::MachineLookup {
 public:
  // The id selects one of three outcomes: "broken" is a database error, m1 and m2 are machines,
  // and anything else is a successful lookup that found nothing. The middleware logs a different
  // message for the error and for the empty result.
  base::Result<std::optional<model::Machine>, db::RepositoryError> find_machine(std::string_view id) const override {
    if (id == "broken") return base::Unexpected(db::RepositoryError::mongo("connection refused"));
    // m2 is the machine of a user marked deleted.
    if (id != "m1" && id != "m2") return std::optional<model::Machine>();
    model::Machine m;
    m.machine_id = std::string(id);
    m.certificate = certificate;
    m.user_id = std::string(id == "m1" ? kMachineUser : kDeletedUser);
    return std::optional<model::Machine>(std::move(m));
  }
  // Built from key 2, so a signature made with key 2 verifies for m1 and m2, and one made with key
  // 1 does not.
  std::string certificate = support::make_certificate_pem(rsa_key(2).key.get(), -3600s, 3600s);
};

class FakeUsers final : public auth::UserLookup {
 public:
  // An id that is neither of the two special ones is reported as not deleted, even if no such user
  // exists. That is why the token with the subject "no-object-id" is accepted.
  base::Result<bool, db::RepositoryError> is_deleted(std::string_view id) const override {
    if (id == kUnreadableUser) return base::Unexpected(db::RepositoryError::mongo("connection refused"));
    return id == kDeletedUser;
  }
};

// `exp_offset` is in seconds from now: 60 gives a token valid for a minute, -1 one that expired a
// second ago. `key` is the index of the signing key and is independent of `kid`, so a test can
// label a token with one key and sign it with another.
std::string access_token(std::int64_t exp_offset, int key = 0, std::string_view kid = "",
                         std::string_view sub = kUserId) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
  // The doubled braces are fmt's escape for literal ones. The header without a kid is not passed
  // through fmt and so has single braces.
  const std::string claims = fmt::format(
      R"({{"iss":"i","sub":"{}","iat":{},"exp":{},"aud":"a","scope":"s","usr":"u"}})", sub, now, now + exp_offset);
  const std::string header =
      kid.empty() ? R"({"alg":"RS256","typ":"JWT"})" : fmt::format(R"({{"alg":"RS256","typ":"JWT","kid":"{}"}})", kid);
  return *auth::sign_rs256(header, claims, rsa_key(key).key.get());
}

// Formats in UTC, as the literal GMT suffix requires; local time would give a wrong date on a
// machine in another zone.
std::string http_date(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
}

class AuthMiddlewareTest : public ::testing::Test {
 protected:
  // Leaving out the argument configures the usual key, while std::nullopt means no API key at all;
  // an empty string is a third case that the table below tests separately. Each call builds a new
  // middleware over the same fakes.
  AuthMiddleware make(std::optional<std::string> api_key = std::string("the-api-key")) {
    return AuthMiddleware(std::move(api_key), keys_, machines_, users_, cell_);
  }

  // Declared before the fakes and therefore destroyed after them. FakeKeySource may hold this
  // cell's address and writer futures that still use it.
  services::ServiceCell cell_;
  // Kept as the concrete type, so tests can reach the settings and recorders that the interface
  // does not have.
  std::shared_ptr<FakeKeySource> keys_ = std::make_shared<FakeKeySource>();
  std::shared_ptr<FakeMachines> machines_ = std::make_shared<FakeMachines>();
  std::shared_ptr<FakeUsers> users_ = std::make_shared<FakeUsers>();
};

// Serves both as the expected and as the observed result. An empty `log` is itself an expectation:
// nothing may be logged under kTarget.
struct Outcome {
  bool passed;                     // continued down the chain
  std::optional<std::string> user;  // the stored user id
  std::vector<std::string> log;
};

TEST_F(AuthMiddlewareTest, AuthorizationHeaderToOutcomeAndLogLine) {
  const std::string good = access_token(60);
  // Taken once for the whole table. The signatures cover this exact string and each request sends
  // it as its Date field; formatting it again per row could cross a second and break the
  // signature.
  const std::string date = http_date(std::chrono::system_clock::now());
  // Signs the line "date: " plus the value, which is what the rows without a `headers` parameter
  // are verified against. Key 2 is the key of the fake machine's certificate; `bad_sig` signs the
  // same text with key 1.
  const std::string sig = base::base64url_encode(support::sign_sha256(rsa_key(2).key.get(), "date: " + date));
  const std::string bad_sig = base::base64url_encode(support::sign_sha256(rsa_key(1).key.get(), "date: " + date));
  const std::string error = fmt::format("{} error ", kTarget);
  const std::string warn = fmt::format("{} warning ", kTarget);
  const std::string no_header = error + "Authorization header not present in request.";
  const std::string wrong_type = error + "Invalid authorization type";

  struct Case {
    std::string_view name;
    std::string path;
    std::optional<std::string> authorization;
    Outcome want;
    // The default lets most rows leave this field out. It has to stay last, since the rows are
    // positional and two of them append a value to override it.
    std::optional<std::string> api_key = std::string("the-api-key");
  };
  // Each row gives the path, the header and the complete log lines expected, so a change to a
  // message's wording in the middleware must be repeated here. Near misses sit next to their valid
  // forms: "/website" beside "/web/", two spaces beside one, and API keys with a changed or
  // missing last byte.
  const Case kCases[] = {
      // Public paths never reach the authenticator.
      {"health is public", "/health", std::nullopt, {true, std::nullopt, {}}},
      {"web files are public", "/web/index.html", std::nullopt, {true, std::nullopt, {}}},
      {"well-known is public", "/.well-known/configuration", std::nullopt, {true, std::nullopt, {}}},
      {"publish is public", "/publish/key", std::nullopt, {true, std::nullopt, {}}},
      {"peer registration is public", "/orvo/register", std::nullopt, {true, std::nullopt, {}}},
      {"website is not web", "/website", std::nullopt, {false, std::nullopt, {no_header}}},
      {"users need credentials", "/user/", std::nullopt, {false, std::nullopt, {no_header}}},
      {"login needs credentials", "/account/login", std::nullopt, {false, std::nullopt, {no_header}}},
      // Shape of the header.
      {"not visible ASCII",
       "/user/",
       "Bearer caf\xc3\xa9",
       {false, std::nullopt, {error + "Authorization header wrong format"}}},
      {"basic", "/user/", "Basic dXNlcjpwYXNz", {false, std::nullopt, {wrong_type}}},
      {"basic in any case", "/user/", "bAsIc dXNlcjpwYXNz", {false, std::nullopt, {wrong_type}}},
      {"unknown scheme", "/user/", "Token abc", {false, std::nullopt, {wrong_type}}},
      {"two spaces", "/user/", "Bearer  " + good, {false, std::nullopt, {wrong_type}}},
      {"scheme alone", "/user/", "Bearer", {false, std::nullopt, {wrong_type}}},
      {"empty value", "/user/", "", {false, std::nullopt, {wrong_type}}},
      {"signature parameters with a space",
       "/user/",
       "Signature keyId=m1,headers=date host,signature=" + sig,
       {false, std::nullopt, {wrong_type}}},
      // Bearer.
      {"access token", "/user/", "Bearer " + good, {true, std::string(kUserId), {}}},
      {"scheme in mixed case", "/user/", "bEaReR " + good, {true, std::string(kUserId), {}}},
      {"white space around", "/user/", " \tBearer " + good + "  ", {true, std::string(kUserId), {}}},
      {"expired token",
       "/user/",
       "Bearer " + access_token(-1),
       {false, std::nullopt, {warn + "Unable to validate access token InvalidToken"}}},
      {"token of another key",
       "/user/",
       "Bearer " + access_token(60, 1),
       {false, std::nullopt, {warn + "Unable to validate access token TokenError(InvalidSignature)"}}},
      {"token of a deleted user",
       "/machine/",
       "Bearer " + access_token(60, 0, "", kDeletedUser),
       {false, std::nullopt, {warn + "User 00000000000000000000dead is deleted. Request unauthorized."}}},
      {"token of a user the database cannot tell of",
       "/machine/",
       "Bearer " + access_token(60, 0, "", kUnreadableUser),
       {false,
        std::nullopt,
        {error + "User information can't be retrieved from the database: MongoError(\"connection refused\")"}}},
      {"token of a user not stored",
       "/machine/",
       "Bearer " + access_token(60, 0, "", "no-object-id"),
       {true, std::string("no-object-id"), {}}},
      {"api key", "/user/", "Bearer the-api-key", {true, std::nullopt, {}}},
      {"api key one byte off",
       "/user/",
       "Bearer the-api-kez",
       {false,
        std::nullopt,
        {warn + "Unable to validate access token TokenError(Malformed(\"a token has three segments\"))"}}},
      {"api key shorter",
       "/user/",
       "Bearer the-api-ke",
       {false,
        std::nullopt,
        {warn + "Unable to validate access token TokenError(Malformed(\"a token has three segments\"))"}}},
      {"no api key configured",
       "/user/",
       "Bearer the-api-key",
       {false,
        std::nullopt,
        {warn + "Unable to validate access token TokenError(Malformed(\"a token has three segments\"))"}},
       std::nullopt},
      {"empty api key never matches",
       "/user/",
       "Bearer x",
       {false,
        std::nullopt,
        {warn + "Unable to validate access token TokenError(Malformed(\"a token has three segments\"))"}},
       std::string()},
      // Signature.
      {"machine signature", "/machine/", "Signature keyId=m1,signature=" + sig, {true, std::string(kMachineUser), {}}},
      {"machine of a deleted user",
       "/machine/",
       "Signature keyId=m2,signature=" + sig,
       {false, std::nullopt, {warn + "User 00000000000000000000dead is deleted. Request unauthorized."}}},
      {"no keyId",
       "/machine/",
       "Signature signature=" + sig,
       {false, std::nullopt, {error + "Invalid authorization header: keyId not specified"}}},
      {"no signature",
       "/machine/",
       "Signature keyId=m1",
       {false, std::nullopt, {error + "Invalid authorization header: signature not specified"}}},
      {"unknown machine",
       "/machine/",
       "Signature keyId=m9,signature=" + sig,
       {false, std::nullopt, {error + "No machine found with the key_id m9"}}},
      {"quoted keyId keeps its quotes",
       "/machine/",
       "Signature keyId=\"m1\",signature=" + sig,
       {false, std::nullopt, {error + "No machine found with the key_id \"m1\""}}},
      {"database failure",
       "/machine/",
       "Signature keyId=broken,signature=" + sig,
       {false,
        std::nullopt,
        {error + "Machine information can't be retrieved from the database: MongoError(\"connection refused\")"}}},
      {"signed header missing",
       "/machine/",
       "Signature keyId=m1,headers=Host,signature=" + sig,
       {false,
        std::nullopt,
        {error + "Http signature can't be validated: Header Host is not included in the request. Http signature "
                 "can't be validated."}}},
      {"wrong signing key",
       "/machine/",
       "Signature keyId=m1,signature=" + bad_sig,
       {false, std::nullopt, {warn + "Http signature invalid. Request unauthorized."}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Created anew for each row, so the lines of one case cannot be counted in the next.
    support::LogCapture capture;
    // A new middleware for each row matters because refusals are logged at a bounded rate. Seven
    // rows expect the line "Invalid authorization type", while the rate test below sees a limit of
    // five for one middleware; a shared one could drop lines.
    auto entry = AuthMiddleware::mount(std::make_shared<AuthMiddleware>(make(c.api_key)));
    Request request;
    request.method = "GET";
    request.target = c.path;
    request.headers.add("Date", date);
    if (c.authorization) request.headers.add("Authorization", *c.authorization);

    // Starts as passed with no user: when the entry does not apply to the path, the middleware is
    // not run and this is the final outcome, as for "/health".
    Outcome got{true, std::nullopt, {}};
    if (entry.applies_to(request.path())) {
      Response response;
      got.passed = entry.middleware(request, response) == Flow::Continue;
      if (request.user) got.user = request.user->id;
      // A refusal sets the status alone; the two checks that follow require the body and header
      // fields to stay empty.
      EXPECT_EQ(response.status, got.passed ? 200 : 401);
      EXPECT_TRUE(response.body.empty());
      EXPECT_TRUE(response.headers.fields().empty());
    }
    got.log = capture.lines_with(kTarget);
    EXPECT_EQ(got.passed, c.want.passed);
    EXPECT_EQ(got.user, c.want.user);
    EXPECT_EQ(got.log, c.want.log);
    // Credentials must not show up in the log, neither the valid token nor the API key nor the
    // signature.
    for (const auto& line : got.log) {
      EXPECT_EQ(line.find(good), std::string::npos);
      EXPECT_EQ(line.find("the-api-key"), std::string::npos);
      EXPECT_EQ(line.find(sig), std::string::npos);
    }
  }
}

// The stage reads the "Authorization" field once; its step judges what the
// stage read, whatever the request holds by the time it runs.
TEST_F(AuthMiddlewareTest, TheStageClassifiesTheCredentialsAndItsStepJudgesThem) {
  using Kind = Credentials::Kind;
  // `want` is compared by its `work` and `ends` alone. `ends` is true where the refusal is already
  // certain from the header; the signature row has false there although it is refused, because
  // that takes a machine lookup to find out.
  struct Case {
    std::string_view name;
    std::optional<std::string> authorization;
    bool peer;
    Kind kind;
    Stage want;  // work and end
    bool passed;
    std::optional<std::string> user;
  };
  // The peer mark excuses a missing field and nothing more: the signature row is bridged too, but
  // its machine "nobody" is unknown and the request is refused. Access tokens and signatures are
  // Database work since they need a user or machine lookup, while the API key is settled inline.
  const Case kCases[] = {
      {"no field", std::nullopt, false, Kind::Missing, {Work::Inline, true}, false, std::nullopt},
      {"no field, bridged", std::nullopt, true, Kind::Missing, {Work::Inline, false}, true, std::nullopt},
      {"control byte", std::string("Bearer a\x01"), false, Kind::Unreadable, {Work::Inline, true}, false, std::nullopt},
      {"basic", "Basic dTpw", false, Kind::Unsupported, {Work::Inline, true}, false, std::nullopt},
      {"scheme alone", "Bearer", false, Kind::Unsupported, {Work::Inline, true}, false, std::nullopt},
      {"api key", "bearer the-api-key", false, Kind::ApiKey, {Work::Inline, false}, true, std::nullopt},
      {"access token, its key cached",
       "Bearer " + access_token(60),
       false,
       Kind::AccessToken,
       {Work::Database, false},
       true,
       std::string(kUserId)},
      {"signature",
       "Signature keyId=nobody,signature=c2ln",
       true,
       Kind::Signature,
       {Work::Database, false},
       false,
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto middleware = std::make_shared<AuthMiddleware>(make());
    auto entry = AuthMiddleware::mount(middleware);
    Request request{"GET", "/user/"};
    if (c.authorization) request.headers.add("Authorization", *c.authorization);
    if (c.peer) request.peer = PeerMark{7};
    EXPECT_EQ(middleware->credentials(request).kind, c.kind);
    Stage stage = entry.stage(request);
    EXPECT_EQ(stage.work, c.want.work);
    EXPECT_EQ(stage.ends, c.want.ends);
    ASSERT_TRUE(stage.step);
    // The step receives another Request object than the stage did, with a valid API key put in its
    // header. A step that read the header again would let the "basic" row pass and would lose the
    // user id in the access token row.
    Request moved = std::move(request);
    moved.headers.set("Authorization", "Bearer the-api-key");  // read after the stage: not judged
    Response response;
    EXPECT_EQ(stage.step(moved, response) == Flow::Continue, c.passed);
    EXPECT_EQ(response.status, c.passed ? 200 : 401);
    EXPECT_EQ(moved.user ? std::optional<std::string>(moved.user->id) : std::nullopt, c.user);
  }
}

// An access token whose key is not cached never waits on a thread: while
// its key is being discovered the stage's gate waits for the discovery (the
// request takes a thread after it); when none will be, it is refused at once.
TEST_F(AuthMiddlewareTest, AnAccessTokenWhoseKeyIsNotCachedWaitsAtTheGateOrIsRefusedAtOnce) {
  // Without this, the fallback in lookup would make k2 a known kid and no row would reach the gate
  // or the early refusal.
  keys_->key.reset();
  keys_->by_kid = {{"k1", rsa_key(1).public_pem}};
  struct Case {
    std::string_view name;
    std::string kid;
    bool discovering;
    Work want;
    bool gate;
  };
  // The rows follow FakeKeySource::readiness: k1 is in `by_kid` and is Known, so no gate; k2 with
  // `discovering` is Discovering and gets a gate; k2 without it is Unknown and is handled inline
  // with no gate.
  const Case kCases[] = {{"cached", "k1", false, Work::Database, false},
                         {"being discovered", "k2", true, Work::Database, true},
                         {"unknown, none to discover", "k2", false, Work::Inline, false}};
  auto middleware = std::make_shared<AuthMiddleware>(make());
  auto entry = AuthMiddleware::mount(middleware);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    keys_->discovering = c.discovering;
    // The fake is shared by all rows, so the waits recorded for an earlier row have to be cleared
    // before this one is compared.
    keys_->gated.clear();
    Request request{"GET", "/user/"};
    request.headers.add("Authorization", "Bearer " + access_token(60, 1, c.kid));
    Stage stage = entry.stage(request);
    EXPECT_EQ(stage.work, c.want);
    ASSERT_EQ(static_cast<bool>(stage.gate), c.gate);
    if (stage.gate) {
      bool ready = false;
      // The fake's when_ready calls back synchronously, so `ready` can be checked on the next
      // line.
      stage.gate([&] { ready = true; });
      EXPECT_TRUE(ready);
      EXPECT_EQ(keys_->gated, std::vector<std::optional<std::string>>{c.kid});
    }
    Response response;
    // An opened gate does not promise a key. For k2 the fake still has none after the wait, so the
    // step refuses; k1 passes because the token is signed with key 1, the key stored under k1.
    EXPECT_EQ(stage.step(request, response), c.kid == "k1" ? Flow::Continue : Flow::Stop);
  }
}

TEST_F(AuthMiddlewareTest, ApiKeyNeedsNoIdentityService) {
  auto middleware = make();
  const auth::HeaderField fields[] = {{"Authorization", "Bearer the-api-key"}};
  auto outcome = middleware.authenticate({"GET", "/user/", "", fields});
  EXPECT_FALSE(outcome.refused);
  // The API key grants access without standing for a user, so there is no id to store.
  EXPECT_FALSE(outcome.user_id);
  EXPECT_EQ(keys_->calls, 0);

  // Without the identity service's key, access tokens fail; the API key still works.
  keys_->key.reset();
  const std::string token = "Bearer " + access_token(60);
  const auth::HeaderField with_token[] = {{"Authorization", token}};
  EXPECT_TRUE(middleware.authenticate({"GET", "/user/", "", with_token}).refused);
  // The key source was asked once and had no key to give. The count also shows that the earlier
  // API key request did not add to it.
  EXPECT_EQ(keys_->calls, 1);
  EXPECT_FALSE(middleware.authenticate({"GET", "/user/", "", fields}).refused);
}

// Refusals are logged at a bounded rate for each kind: of 8 made-up tokens,
// the first 5 are logged; the refusals of another kind have a budget of their
// own.
TEST_F(AuthMiddlewareTest, EachKindOfRefusalIsLoggedAtABoundedRate) {
  auto middleware = make();
  support::LogCapture capture;
  const auth::HeaderField token[] = {{"Authorization", "Bearer made.up.token"}};
  const auth::HeaderField basic[] = {{"Authorization", "Basic dXNlcjpwYXNz"}};
  // All eight are refused although five are logged: the limit applies to the log line and never to
  // the decision.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(middleware.authenticate({"GET", "/user/", "", token}).refused);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(middleware.authenticate({"GET", "/user/", "", basic}).refused);
  int tokens = 0, types = 0;
  for (const auto& line : capture.lines_with(kTarget)) {
    tokens += line.find("Unable to validate access token") != std::string::npos ? 1 : 0;
    types += line.find("Invalid authorization type") != std::string::npos ? 1 : 0;
  }
  // The token refusals have used up their budget before the two of the other kind arrive. If both
  // kinds shared one budget, `types` would be 0 here and not 2.
  EXPECT_EQ(tokens, 5);
  EXPECT_EQ(types, 2);
}

// Calls authenticate directly, without a stage, so no gate takes part and the key source sees just
// what judging the token asks of it.
bool accepted(const AuthMiddleware& middleware, const std::string& token) {
  const std::string value = "Bearer " + token;
  const auth::HeaderField fields[] = {{"Authorization", value}};
  return !middleware.authenticate({"GET", "/user/", "", fields}).refused;
}

TEST_F(AuthMiddlewareTest, TheTokensKidChoosesTheKeyAndAFailedSignatureIsRetriedOnce) {
  auto middleware = make();
  // k1 maps to key 0, which is also the fake's default `key`, and k2 to key 1. The first token
  // below is signed with key 1, so it passes only if its kid is used to choose the key.
  keys_->by_kid = {{"k1", rsa_key(0).public_pem}, {"k2", rsa_key(1).public_pem}};
  EXPECT_TRUE(accepted(middleware, access_token(60, 1, "k2")));
  EXPECT_TRUE(accepted(middleware, access_token(60, 0)));  // no kid: the first key
  // Two entries for two requests: each asked once, and the token without a kid passed nullopt on.
  // A retry would have added an entry as well.
  EXPECT_EQ(keys_->kids, (std::vector<std::optional<std::string>>{"k2", std::nullopt}));
  EXPECT_EQ(keys_->retries, 0);

  // Signed with a key the cache does not hold yet: one rediscovery, then the
  // new key.
  keys_->after_failure = rsa_key(2).public_pem;
  // The token claims k1 but is signed with key 2. The lookup gives key 0, the signature fails, and
  // the rediscovery returns key 2, with which it verifies.
  EXPECT_TRUE(accepted(middleware, access_token(60, 2, "k1")));
  EXPECT_EQ(keys_->retries, 1);
  // The retry is told which key failed, here key 0, the one held under k1.
  EXPECT_EQ(keys_->failed, std::vector<std::string>{rsa_key(0).public_pem});
  EXPECT_EQ(keys_->kids.back(), "k1");

  // A retry that finds no better key ends the request; nothing loops.
  keys_->after_failure = rsa_key(0).public_pem;
  // Signed with key 1 and without a kid: key 0 fails, the retry offers key 0 again, and the
  // request is refused after that one extra attempt.
  EXPECT_FALSE(accepted(middleware, access_token(60, 1)));
  EXPECT_EQ(keys_->retries, 2);
  // Now the rediscovery returns no key at all. The request is refused again, and `retries` goes
  // from 2 to 3.
  keys_->after_failure.reset();
  EXPECT_FALSE(accepted(middleware, access_token(60, 1)));
  EXPECT_EQ(keys_->retries, 3);

  // Only a signature that fails is retried.
  EXPECT_FALSE(accepted(middleware, access_token(-1, 0)));
  EXPECT_FALSE(accepted(middleware, "not.a-token"));
  keys_->key.reset();
  EXPECT_FALSE(accepted(middleware, access_token(60, 0)));
  // Unchanged after three refusals of other kinds: an expired token with a good signature, a
  // malformed one, and a token for which there was no key to try.
  EXPECT_EQ(keys_->retries, 3);
}

TEST_F(AuthMiddlewareTest, NoKeyIsFetchedWhileTheServiceCellIsLocked) {
  auto middleware = make();
  // Turns on the probe in FakeKeySource::note, which tries to write to the cell during each key
  // request.
  keys_->cell = &cell_;
  keys_->after_failure = rsa_key(1).public_pem;
  // The default key is key 0, so the token signed with key 1 fails first and succeeds with
  // `after_failure`. That makes two key requests in one pass, hence the two entries expected in
  // `cell_free`.
  EXPECT_TRUE(accepted(middleware, access_token(60, 1)));  // a fetch, then a retry
  // Joins the writers once the request is over and no lock of its can hold them up; get also
  // rethrows anything a writer threw.
  for (auto& w : keys_->writers) w.get();
  EXPECT_EQ(keys_->cell_free, (std::vector<bool>{true, true}));
}

TEST_F(AuthMiddlewareTest, AcceptedUserIdReplacesTheStoredOne) {
  auto middleware = make();
  Request request;
  request.method = "GET";
  request.target = "/user/";
  request.headers.add("Authorization", "Bearer " + access_token(60));
  // An id that was on the request before authentication. It must be overwritten, or the request
  // would go on under an identity its token does not prove.
  request.user = AuthenticatedUser{"someone-else"};
  Response response;
  EXPECT_EQ(middleware.handle(request, response), Flow::Continue);
  ASSERT_TRUE(request.user);
  EXPECT_EQ(request.user->id, kUserId);
}

}  // namespace
}  // namespace kiv_server::http::middlewares
