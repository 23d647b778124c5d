/*
 * Checks how the ICE server document is produced: a configured provider is asked over HTTP at a
 * local stub, and when it fails or none is configured the prebuilt public list is returned
 * instead. A table drives the provider cases through one context per row, comparing the returned
 * document, the captured log records and the number of requests the stubs saw. Separate tests
 * cover an error reported inside a successful HTTP answer, and the masking of credentials.
 */
#include "tev/procedures/procedures.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/async_harness.hpp"
#include "support/ice_stubs.hpp"
#include "support/log_capture.hpp"
#include "support/server_context_builder.hpp"
#include "support/test_runtime.hpp"

namespace kiv_server::tev::procedures {
namespace {

enum class Source { None, Xirsys, Twilio };

struct Case {
  std::string_view name;
  Source source;
  int status;                    // the provider stub's status (its default body)
  bool want_public;              // the public list is answered
  std::string_view error_cause;  // in the Error record when the public list is answered
};

// The cause is compared as part of a whole log line, so its text has to match the provider's
// message letter for letter; the two failure messages are spelled differently.
const Case kCases[] = {
    {"xirsys answers", Source::Xirsys, 200, false, ""},
    {"twilio answers", Source::Twilio, 200, false, ""},
    {"xirsys fails", Source::Xirsys, 503, true, "An error Occurred while getting the ice servers"},
    {"twilio fails", Source::Twilio, 401, true, "An error Occured while getting the ice servers"},
    {"no provider", Source::None, 200, true, "No webrtc api configured"},
};

TEST(SessionGetIceServers, ProviderDocumentElseThePublicList) {
  support::XirsysStub xirsys;
  support::TwilioStub twilio;
  // With no threads of its own, the runtime's context advances only while run_bounded drives it
  // from the test's thread.
  support::TestRuntime runtime({.threads = 0});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The stubs outlive the rows, so their answers and recorded requests are cleared here; the
    // request counts at the end of the loop rely on it.
    xirsys.reset();
    twilio.reset();
    auto context =
        support::make_server_context(support::unreachable_repositories(), support::server_config(), runtime.pool());
    config::Config cfg;
    cfg.ryl_relay.tcp_url = "relay.test:8080";
    if (c.source == Source::Xirsys) {
      cfg.xirsys_id = "xi";
      cfg.xirsys_url = xirsys.base_url();
      if (c.status != 200) xirsys.answer(c.status, "");
    } else if (c.source == Source::Twilio) {
      cfg.twilio_ident = "AC1";
      cfg.twilio_url = twilio.base_url();
      if (c.status != 200) twilio.answer("AC1", c.status, "");
    }
    context.webrtc_provider = *webrtc::choose_provider(cfg);
    context.public_ice_servers_json = *webrtc::public_ice_servers("relay.test:8080");

    // Created anew for each row, so the expected counts of one record cover a single call.
    support::LogCapture logs;
    auto document = support::run_bounded(runtime.context(), ice_servers_document(context), std::chrono::seconds(20));
    auto errors = logs.lines_with("No ice servers can't be fetched: ");
    if (c.want_public) {
      EXPECT_EQ(document, context.public_ice_servers_json);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0], "kiv_server::tev::interfaces error No ice servers can't be fetched: " +
                               std::string(c.error_cause) + ". Public stun servers will be returned.");
      EXPECT_EQ(logs.lines_with("Public ice servers are returned:\n" + document).size(), 1u);
    } else {
      EXPECT_TRUE(errors.empty());
      EXPECT_NE(document, context.public_ice_servers_json);
      // The provider's TURN entry, then the relay entry last.
      EXPECT_NE(document.find("\"credential\": \""), std::string::npos) << document;
      // The match runs on through the bracket that closes the array, which is what proves that the
      // relay entry is the last one.
      EXPECT_NE(document.find("\"url\": \"ryl:relay.test:8080?transport=tcp\"\n      }\n    ]"), std::string::npos);
      // The Trace record shows the document with its credentials masked.
      auto traced = logs.lines_with("get_ice_servers returned:\n");
      ASSERT_EQ(traced.size(), 1u);
      EXPECT_NE(traced[0].find("\"credential\": \"***\""), std::string::npos) << traced[0];
      EXPECT_EQ(traced[0].find("\"credential\": \"xc\""), std::string::npos);
      EXPECT_EQ(traced[0].find("\"credential\": \"tc\""), std::string::npos);
    }
    // One request even when the provider fails: the 503 row expects 1 for Xirsys and 0 for Twilio,
    // so there is neither a retry nor a switch to the other provider.
    EXPECT_EQ(xirsys.requests().size(), c.source == Source::Xirsys ? 1u : 0u);
    EXPECT_EQ(twilio.requests().size(), c.source == Source::Twilio ? 1u : 0u);
  }
}

TEST(SessionGetIceServers, AnErrorDocumentFromXirsysGivesThePublicList) {
  support::XirsysStub xirsys;
  // The HTTP status is 200, so the failure can be recognised only from the body.
  xirsys.answer(200, R"({"s":"error","v":{"message":"quota"}})");
  support::TestRuntime runtime({.threads = 0});
  auto context =
      support::make_server_context(support::unreachable_repositories(), support::server_config(), runtime.pool());
  config::Config cfg;
  cfg.xirsys_id = "xi";
  cfg.xirsys_url = xirsys.base_url();
  context.webrtc_provider = *webrtc::choose_provider(cfg);
  context.public_ice_servers_json = *webrtc::public_ice_servers("relay.test:8080");
  support::LogCapture logs;
  auto document = support::run_bounded(runtime.context(), ice_servers_document(context), std::chrono::seconds(20));
  EXPECT_EQ(document, context.public_ice_servers_json);
  EXPECT_EQ(logs.lines_with("Xirsys answered an error document: \"quota\"").size(), 1u);
}

TEST(MaskedIceDocument, HidesCredentialsOnlyAndLeavesOtherTextsAlone) {
  auto doc = *webrtc::ice_servers_json({{"u", "secret", "turn:a"}, {std::nullopt, std::nullopt, "stun:b"}});
  auto masked = masked_ice_document(doc);
  // Comparing with a freshly built document also pins the layout, and shows that an entry without
  // a credential does not gain a masked one.
  EXPECT_EQ(masked, *webrtc::ice_servers_json({{"u", "***", "turn:a"}, {std::nullopt, std::nullopt, "stun:b"}}));
  EXPECT_EQ(masked_ice_document("not json"), "not json");
}

}  // namespace
}  // namespace kiv_server::tev::procedures
