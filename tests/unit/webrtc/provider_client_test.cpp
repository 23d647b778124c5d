// What every ICE provider's client does alike, run against each provider's
// stand-in: the one request it sends, an error text without the credentials,
// and its construction.
#include "webrtc/provider_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "support/ice_stubs.hpp"
#include "unit/webrtc/provider_harness.hpp"

namespace kiv_server::webrtc {
namespace {

// A secret and the Basic credentials its account sends with it.
struct Credentials {
  // In Basic authentication the second value is the base64 form of the account id, a colon and the
  // secret. It is written out, not computed, so it must be changed along with kId or the secret.
  std::string secret, basic;
};

// Holds what differs between providers, so that the tests below can be written once against
// TypeParam. A further provider needs a struct with these same members, an entry in Providers and
// a name in ProviderNames.
struct TwilioCase {
  using Client = TwilioClient;
  using Stub = support::TwilioStub;
  static constexpr const char* kId = "AC1";
  static constexpr const char* kMethod = "POST";
  static std::string path() { return Stub::token_path("AC1"); }
  static std::vector<Credentials> credentials() { return {{"tok", "QUMxOnRvaw=="}, {"", "QUMxOg=="}}; }
  // The error text is searched for this secret, so it has to be a word that such a text would not
  // hold anyway.
  static Credentials secret() { return {"secret-token", "QUKoLpZeD6XwnK30q4mtil=="}; }
  static constexpr const char* kDefaultUrl = "https://api.twilio.com/2010-04-01/Accounts/AC1/Tokens.json";
  static constexpr const char* kBadBase = "::";
  static constexpr std::string_view kUrlError = "An error occured while creating twilio client ";
};

// Here the request path is a constant of the stub and does not depend on the account id, unlike
// the Twilio one.
struct XirsysCase {
  using Client = XirsysClient;
  using Stub = support::XirsysStub;
  static constexpr const char* kId = "xi";
  static constexpr const char* kMethod = "PUT";
  static std::string path() { return Stub::kTurnPath; }
  static std::vector<Credentials> credentials() { return {{"xs", "eGk6eHM="}, {"", "eGk6"}}; }
  static Credentials secret() { return {"xs", "eGk6eHM="}; }
  static constexpr const char* kDefaultUrl = "https://global.xirsys.net/_turn/rudurar";
  static constexpr const char* kBadBase = "not a url";
  static constexpr std::string_view kUrlError =
      "This should never happen: Unable to create uri from string for Xirsys client ";
};

template <class P>
class IceProviderClient : public ::testing::Test {
 protected:
  typename P::Client client(const std::string& secret) {
    // The last argument sends the client to the stub; without it the client would use the
    // provider's public address.
    auto c = P::Client::create(P::kId, secret, "relay.test:8080", stub_.base_url());
    // ASSERT_TRUE cannot be used here, because it returns without a value and this function has to
    // return a client.
    EXPECT_TRUE(c) << c.error().display();
    return std::move(*c);
  }

  typename P::Stub stub_;
  ProviderHarness harness_;
};

class ProviderNames {
 public:
  template <class P>
  static std::string GetName(int) {
    // Whatever is not TwilioCase is called Xirsys, so a third provider needs a branch of its own.
    return std::is_same_v<P, TwilioCase> ? "Twilio" : "Xirsys";
  }
};
using Providers = ::testing::Types<TwilioCase, XirsysCase>;
TYPED_TEST_SUITE(IceProviderClient, Providers, ProviderNames);

// One request to the provider's path with the account's Basic credentials,
// without a query, a body or a Content-Type.
TYPED_TEST(IceProviderClient, SendsOneRequestWithBasicCredentialsAndNothingElse) {
  for (const auto& c : TypeParam::credentials()) {
    SCOPED_TRACE(c.secret);
    // Each account must account for exactly one request, so those of the previous one are dropped
    // first. The members are reached through this because the base class depends on the template
    // parameter.
    this->stub_.reset();
    (void)this->harness_.fetch(this->client(c.secret));
    auto seen = this->stub_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, TypeParam::kMethod);
    EXPECT_EQ(seen[0].path, TypeParam::path());
    EXPECT_EQ(seen[0].query, "");
    EXPECT_EQ(seen[0].header("Authorization"), "Basic " + c.basic);
    EXPECT_EQ(seen[0].body, "");
    EXPECT_FALSE(seen[0].header("Content-Type"));
  }
}

// No answer (nothing listens any more): the HTTP client's text, which holds
// neither the secret nor the credentials.
TYPED_TEST(IceProviderClient, AFailedExchangeGivesTheHttpClientsTextWithoutCredentials) {
  const auto c = TypeParam::secret();
  auto client = this->client(c.secret);
  // Stopped only after the client was built, since building it needs the stub's address. The
  // client then holds a valid URL at which nobody answers.
  this->stub_.stop();
  auto r = this->harness_.fetch(client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), WebrtcError::Kind::Http);
  const auto text = r.error().display();
  EXPECT_TRUE(text.starts_with("HTTP ")) << text;
  EXPECT_EQ(text.find(c.secret), std::string::npos);
  // The encoded form is searched for too, because anyone can turn it back into the secret.
  EXPECT_EQ(text.find(c.basic), std::string::npos);
}

TYPED_TEST(IceProviderClient, CreationUsesThePublicOriginByDefaultAndRefusesABadBase) {
  auto c = TypeParam::Client::create(TypeParam::kId, "t", "r:1");
  ASSERT_TRUE(c) << c.error().display();
  // Just the URL is looked at and nothing is fetched, so the test sends no request to the public
  // service.
  EXPECT_EQ(c->url.buffer(), TypeParam::kDefaultUrl);
  auto bad = TypeParam::Client::create(TypeParam::kId, "t", "r:1", TypeParam::kBadBase);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), WebrtcError::Kind::Url);
  const auto text = bad.error().display();
  // The first check pins the words themselves, the second ties the client's own constant to them;
  // what follows this prefix is left open.
  EXPECT_TRUE(text.starts_with(TypeParam::kUrlError)) << text;
  EXPECT_TRUE(text.starts_with(TypeParam::Client::kUrlError)) << text;
}

}  // namespace
}  // namespace kiv_server::webrtc
