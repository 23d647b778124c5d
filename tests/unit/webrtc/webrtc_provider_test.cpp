#include "webrtc/webrtc_provider.hpp"

#include <gtest/gtest.h>

#include "support/ice_stubs.hpp"
#include "unit/webrtc/provider_harness.hpp"

namespace kiv_server::webrtc {
namespace {

TEST(WebrtcProvider, XirsysWinsWhenBothAreConfigured) {
  support::XirsysStub xirsys;
  support::TwilioStub twilio;
  config::Config c;
  c.ryl_relay.tcp_url = "relay.test:8080";
  c.xirsys_id = "xi";
  c.xirsys_url = xirsys.base_url();
  c.twilio_ident = "AC1";
  c.twilio_url = twilio.base_url();
  auto provider = choose_provider(c);
  ASSERT_TRUE(provider) << provider.error().display();
  ASSERT_TRUE(std::holds_alternative<XirsysClient>(*provider));
  // No secret configured: the id and a colon.
  EXPECT_EQ(std::get<XirsysClient>(*provider).credentials, "eGk6");
  ProviderHarness h;
  ASSERT_TRUE(h.fetch(*provider));
  EXPECT_EQ(xirsys.requests().size(), 1u);
  EXPECT_TRUE(twilio.requests().empty());
}

TEST(WebrtcProvider, TwilioWithoutXirsysAndNoneWithoutEither) {
  config::Config c;
  c.twilio_ident = "AC1";
  auto twilio = choose_provider(c);
  ASSERT_TRUE(twilio);
  EXPECT_TRUE(std::holds_alternative<TwilioClient>(*twilio));
  EXPECT_EQ(std::get<TwilioClient>(*twilio).credentials, "QUMxOg==");
  auto none = choose_provider(config::Config{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*none));
  ProviderHarness h;
  auto r = h.fetch(*none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), WebrtcError::Kind::NoProvider);
  EXPECT_EQ(r.error().display(), "No webrtc api configured");
}

TEST(WebrtcProvider, AConstructionErrorIsTheChoicesError) {
  config::Config c;
  c.twilio_ident = "AC1";
  c.twilio_url = "::";
  auto r = choose_provider(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), WebrtcError::Kind::Url);
  EXPECT_TRUE(r.error().display().starts_with("An error occured while creating twilio client ")) << r.error().display();
}

}  // namespace
}  // namespace kiv_server::webrtc
