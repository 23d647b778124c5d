// End to end: a peer built on the peer library asks "kiv" for ICE servers over
// the RPC network: from the Xirsys stand-in, from the Twilio stand-in, and the
// public list when the configured provider fails.

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "redis_cache/redis_cache.hpp"
#include "router/server_link.hpp"
#include "support/async_harness.hpp"
#include "support/ice_stubs.hpp"
#include "support/loopback.hpp"
#include "support/server_context_builder.hpp"
#include "support/test_runtime.hpp"
#include "tev/kiv_server_interface.hpp"
#include "tev/msgpack_codec.hpp"
#include "tev/tev_server.hpp"
#include "tevrpc/router.hpp"

namespace kiv_server::tev {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Holds one router, the server's peer and the runtime they share. A test calls start with a
// provider configuration and then ask, which joins a new peer over TCP and returns what the server
// answered.
class IceServersEndToEnd : public ::testing::Test {
 protected:
  // Blocks the test's thread until the operation has finished on the runtime. The default limit is
  // longer than the 5 and 15 seconds given to the calls in ask, so that their own errors show
  // first.
  template <class T>
  T run(net::awaitable<T> op, std::chrono::seconds limit = 20s) {
    return runtime_.run(std::move(op), limit);
  }

  // The router with the server's own peer joined, its ICE provider chosen from `config`.
  void start(const config::Config& config) {
    tevrpc::RouterOptions options;
    options.cache_pool = runtime_.pool();
    options.reserved_names = {"kiv"};
    auto [router, stop] = tevrpc::TevRpcRouter::create(
        0, redis_cache::RedisCache::new_memory(), "tcp://127.0.0.1:" + std::to_string(port_), std::nullopt, options);
    // Taken while the router is still here: spawn below moves it away. The link uses the connector
    // to join the server's peer inside the process, without TCP.
    auto connector = router.in_process_connector();
    router::ServerLink link([connector] { return connector.connect(); });
    auto defs = server_interfaces();
    // The interfaces are registered before the router is spawned, because afterwards this function
    // no longer owns it.
    ASSERT_TRUE(router.register_ifaces(defs));
    auto spawned = tevrpc::TevRpcRouter::spawn(std::move(router), runtime_.executor());
    ASSERT_TRUE(spawned) << spawned.error().display();
    stop_.emplace(std::move(stop));

    auto context =
        support::make_server_context(support::unreachable_repositories(), support::server_config(), runtime_.pool());
    // The provider comes from the test's configuration, while the rest of the context comes from
    // the builder. Both it and the public list are put into the context before the server is
    // created from it.
    auto provider = webrtc::choose_provider(config);
    ASSERT_TRUE(provider) << provider.error().display();
    context.webrtc_provider = std::move(*provider);
    context.public_ice_servers_json = *webrtc::public_ice_servers(config.ryl_relay.tcp_url);
    // Kept so that a test can compare a fallback answer with the very text the server was given.
    public_list_ = context.public_ice_servers_json;
    auto server = TevServer::create(context, HttpDispatch{}, link);
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    // The hook owns a clone because server_ is declared after runtime_ and so is destroyed before
    // it.
    runtime_.on_stop([server = server_->clone()]() mutable { server.stop(); });
    auto started = server_->start(runtime_.executor());
    ASSERT_TRUE(started) << started.error();
  }

  // A peer's SessionGetIceServers call: the code and the document.
  std::pair<std::int32_t, std::string> ask() {
    auto [peer, handle] = tevrpc::TevRpcPeer::create("tcp://127.0.0.1:" + std::to_string(port_), 5s, false);
    auto iface = peer.register_iface(kiv_server_iface::iface_desc());
    auto ran = run(std::move(peer).run(runtime_.executor()));
    EXPECT_TRUE(ran) << ran.error().display();
    // EXPECT only records a failure and ASSERT can't be used in a function that returns a value,
    // so each step leaves by hand before a failed result is read. The -1 can't pass for success,
    // as the test expects code 0.
    if (!ran) return {-1, ""};
    auto kiv = run(handle.resolve_async("kiv", 5s));
    EXPECT_TRUE(kiv) << kiv.error().display();
    if (!kiv) return {-1, ""};
    auto bind = run(handle.bind_async(*kiv, iface, 5s));
    EXPECT_TRUE(bind) << bind.error().display();
    if (!bind) return {-1, ""};
    // The arguments are an array holding one number, written by hand here and not through a client
    // helper.
    auto raw = run(handle.call_async(*bind, kiv_server_iface::kSessionGetIceServers,
                                     msgpack::Writer().array(1).u32(0).bytes(), 15s));
    EXPECT_TRUE(raw) << raw.error().display();
    if (!raw) return {-1, ""};
    msgpack::Reader r(*raw);
    r.array();
    auto code = r.i32();
    auto document = r.str();
    // One check covers all three reads, and the values are taken out only after it.
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {-1, ""};
    return {*code, *document};
  }

  // The router's port, held from before it listens until it is gone.
  support::PortReservation reserved_;
  // Initialised from reserved_, which therefore has to stay declared above it.
  const std::uint16_t port_ = reserved_.port();
  // Declared before what runs on it: goes after it.
  support::TestRuntime runtime_;
  std::optional<tevrpc::RouterStopSender> stop_;
  std::optional<TevServer> server_;
  std::string public_list_;
};

// The end of a provider's document, closing brackets included, so a match proves that the relay
// entry is the last in the list and not merely present.
const std::string kRelayLast = "\"url\": \"ryl:relay.test:8080?transport=tcp\"\n      }\n    ]\n  }\n}";

enum class ProviderSource { Xirsys, Twilio };

struct ProviderCase {
  std::string name;
  ProviderSource source;
  int status;                   // the stand-in's status (200: its default answer)
  std::string want_credential;  // in the provider's list; empty: the public list is answered
};

class IceServersEndToEndCases : public IceServersEndToEnd, public ::testing::WithParamInterface<ProviderCase> {};

TEST_P(IceServersEndToEndCases, PeerGetsTheProvidersListElseThePublicOne) {
  const auto& c = GetParam();
  support::XirsysStub xirsys;
  support::TwilioStub twilio;
  config::Config config;
  // Has to agree with the address inside kRelayLast.
  config.ryl_relay.tcp_url = "relay.test:8080";
  if (c.source == ProviderSource::Xirsys) {
    config.xirsys_id = "xi";
    config.xirsys_url = xirsys.base_url();
    if (c.status != 200) xirsys.answer(c.status, "");
  } else {
    config.twilio_ident = "AC1";
    config.twilio_url = twilio.base_url();
    if (c.status != 200) twilio.answer("AC1", c.status, "");
  }
  start(config);
  auto [code, document] = ask();
  // A failing provider is not an error for the peer: the code stays 0 and only the document
  // differs.
  EXPECT_EQ(code, 0);
  if (c.want_credential.empty()) {
    EXPECT_EQ(document, public_list_);
  } else {
    EXPECT_NE(document.find("\"credential\": \"" + c.want_credential + "\""), std::string::npos) << document;
    EXPECT_TRUE(document.ends_with(kRelayLast)) << document;
  }
  // The count is 1 in the failing cases too: the provider was asked once before the public list
  // was used, without a second attempt.
  EXPECT_EQ(xirsys.count("PUT", support::XirsysStub::kTurnPath), c.source == ProviderSource::Xirsys ? 1 : 0);
  EXPECT_EQ(twilio.count("POST", support::TwilioStub::token_path("AC1")), c.source == ProviderSource::Twilio ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Providers, IceServersEndToEndCases,
                         ::testing::Values(ProviderCase{"Xirsys", ProviderSource::Xirsys, 200, "xc"},
                                           ProviderCase{"Twilio", ProviderSource::Twilio, 200, "tc"},
                                           ProviderCase{"XirsysFails", ProviderSource::Xirsys, 500, ""},
                                           ProviderCase{"TwilioFails", ProviderSource::Twilio, 503, ""}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kiv_server::tev
