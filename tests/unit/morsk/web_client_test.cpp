/*
 * Pins the exact JSON text that MorskClient builds for the web client's settings and for creating
 * and updating a user. The settings tests build a client, pass it a router address through
 * settings(), and compare the result with the text that expected_body() assembles. The user tests
 * call the static body builders directly with an empty and a filled AccountUser. Whole strings are
 * compared, so a change in member order, spacing or escaping fails a test just as a wrong value
 * does.
 */
#include "morsk/web_client.hpp"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "morsk/morsk_client.hpp"

namespace kiv_server::morsk {
namespace {

MorskClient client(std::optional<std::string> client_id) {
  // Only the client id varies: the other three arguments appear in no expected body, so a body
  // that picked one of them up would fail the comparison.
  return std::move(*MorskClient::create("http://morsk.internal", "https://morsk.test", "mk", std::move(client_id)));
}

// `router` must be an absolute URI, scheme included, because parse_uri's result is dereferenced at
// once.
std::string settings(const MorskClient& c, bool creating, std::string_view router) {
  return c.web_client_settings(creating, boost::urls::url(*boost::urls::parse_uri(router))).to_json();
}

// Ends in a comma so that either the creation time or "informational_urls" can follow directly.
constexpr std::string_view kFixedHead = R"("allow_public_client":true,"oauth2allow_url_path_matching":true,)";

// `head` and `created` are each either empty or one whole member with its trailing comma; that way
// leaving one out still gives valid JSON.
std::string expected_body(std::string_view head, std::string_view host_and_port, std::string_view login,
                          std::string_view created) {
  return "{" + std::string(head) + std::string(kFixedHead) + std::string(created) +
         R"("informational_urls":{},"reply_urls_with_type":[{"url":"localhost:4200","url_type":"web"},)"
         R"({"url":"localhost:4000","url_type":"web"},{"url":")" +
         std::string(host_and_port) +
         R"(","url_type":"web"}],"key_credentials":[],"known_client_applications":[],"logo_url":"",)"
         R"("logout_url":"","post_logout_redirect_uris":[")" +
         std::string(login) +
         R"("],"name":"OrvoZem","oauth2allow_id_token_implicit_flow":true,"oauth2allow_implicit_flow":true,)"
         R"("oauth2require_post_response":false,"password_credentials":[],"pre_authorized_client_applications":[],)"
         R"("required_resource_access":[{"resource_app_id":"5c01880e656561c4f058e6d8","resource_access":[)"
         R"({"id":"5c01880e656561c4f058e6d4","resource_access_type":"scope"},)"
         R"({"id":"5c01880e656561c4f058e6d5","resource_access_type":"scope"}]}],"saml_metadata_url":"",)"
         R"("skip_consent":true})";
}

TEST(WebClientSettings, CreationBodyCarriesNeitherIdNorCreationTime) {
  // The client has an id here, so its absence from the body comes from the creating flag and not
  // from a missing value.
  auto c = client("configured");
  EXPECT_EQ(settings(c, true, "ws://127.0.0.1:4491"),
            expected_body("", "127.0.0.1:4491", "ws://127.0.0.1/web/login", ""));
}

TEST(WebClientSettings, UpdateBodyCarriesTheIdAndZeroCreationTime) {
  EXPECT_EQ(settings(client("abc"), false, "ws://127.0.0.1:4491"),
            expected_body(R"("client_id":"abc",)", "127.0.0.1:4491", "ws://127.0.0.1/web/login",
                          R"("created_date_time":0,)"));
  // Without a configured id an update still carries the member, as an empty string.
  EXPECT_EQ(settings(client(std::nullopt), false, "ws://127.0.0.1:4491"),
            expected_body(R"("client_id":"",)", "127.0.0.1:4491", "ws://127.0.0.1/web/login",
                          R"("created_date_time":0,)"));
}

TEST(WebClientSettings, ReplyAddressNamesOnlyAPortOtherThan80And443) {
  struct Case {
    std::string_view router, host_and_port, login;
  };
  const Case kCases[] = {
      {"ws://127.0.0.1:4491", "127.0.0.1:4491", "ws://127.0.0.1/web/login"},
      {"wss://Router.Example:443", "router.example", "wss://router.example/web/login"},
      {"ws://router.example:443", "router.example", "ws://router.example/web/login"},
      {"wss://router.example:80", "router.example", "wss://router.example/web/login"},
      {"https://router.example:8443/x", "router.example:8443", "https://router.example/web/login"},
      {"ws://router.example", "router.example", "ws://router.example/web/login"},
      {"ws://[::1]:4491", "[::1]:4491", "ws://[::1]/web/login"},
  };
  auto c = client(std::nullopt);
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.router);
    EXPECT_EQ(settings(c, true, k.router), expected_body("", k.host_and_port, k.login, ""));
  }
}

TEST(UserBodies, CreationSendsEveryMemberWithItsFixedValues) {
  auto id = *model::ObjectId::from_hex("5c01880e656561c4f058e6d8");
  model::AccountUser empty;
  EXPECT_EQ(MorskClient::create_user_body(id, empty),
            R"({"user_id":"5c01880e656561c4f058e6d8","username":null,"password":null,"name":"","email":"",)"
            R"("address":"","phone_number":"","picture":"","identity_provider":{"type":"None"}})");
  // Address, phone number, picture and provider are filled in, yet the body must still show their
  // fixed values. The quote in the password checks the escaping.
  model::AccountUser full;
  full.username = "ann";
  full.password = "pw\"1";
  full.name = "Ann";
  full.email = "ann@example.test";
  full.address = model::AccountAddress{.street_address = "s"};
  full.phone_number = "1";
  full.picture = "p";
  full.provider = model::Provider::JumpCloud;
  EXPECT_EQ(MorskClient::create_user_body(id, full),
            R"({"user_id":"5c01880e656561c4f058e6d8","username":"ann","password":"pw\"1","name":"Ann",)"
            R"("email":"ann@example.test","address":"","phone_number":"","picture":"",)"
            R"("identity_provider":{"type":"None"}})");
}

TEST(UserBodies, UpdateSendsOnlyPresentMembersAndTheAddressAsText) {
  model::AccountUser empty;
  EXPECT_EQ(MorskClient::update_user_body("u1", empty), R"({"user_id":"u1"})");

  model::AccountUser user;
  // Differs from the "u1" passed as argument, to show that the argument decides the id sent.
  user.user_id = "ignored";
  user.username = "ann";
  user.given_name = "A";
  user.family_name = "N";
  user.name = "Ann";
  user.email = "e";
  // The address travels as JSON text inside a JSON string, hence the escaped quotes, and its unset
  // members are left out.
  user.address = model::AccountAddress{.street_address = "Main 1", .country = "NL"};
  user.phone_number = "1";
  user.picture = "p";
  user.locale = "nl";
  user.password = "never sent";
  EXPECT_EQ(MorskClient::update_user_body("u1", user),
            R"({"user_id":"u1","username":"ann","given_name":"A","family_name":"N","name":"Ann","email":"e",)"
            R"("address":"{\"street_address\":\"Main 1\",\"country\":\"NL\"}","phone_number":"1","picture":"p",)"
            R"("locale":"nl"})");
  // An address that is present but has no members is still sent, as "{}", unlike an absent one.
  user = {};
  user.address = model::AccountAddress{};
  EXPECT_EQ(MorskClient::update_user_body("u1", user), R"({"user_id":"u1","address":"{}"})");
}

}  // namespace
}  // namespace kiv_server::morsk
