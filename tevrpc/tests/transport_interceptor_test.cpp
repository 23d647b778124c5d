/*
 * Checks the transport made from a MessageInterceptor alone, which reports no remote address. What
 * its sink is given goes to intercept_outgoing: an empty result means the message was taken and
 * send succeeds, while a message handed back makes send fail with an error naming the peer. Asking
 * such a transport for a message stream ends the process.
 */
#include "tevrpc/transport/transport.hpp"

#include <gtest/gtest.h>

#include "transport_test_util.hpp"

namespace {

namespace net = boost::asio;
using tevrpc::TevRpcMessage;
using tevrpc::transport::MessageInterceptor;
using tevrpc::transport::TevRpcTransport;
using transport_test::make_call;

// Takes messages for router 1 (dst_id >> 16 == 1), gives the others back.
// Clones share the list of what was taken.
class RouterOneTaker final : public MessageInterceptor {
 public:
  explicit RouterOneTaker(std::shared_ptr<std::vector<std::uint32_t>> taken) : taken_(std::move(taken)) {}
  std::optional<TevRpcMessage> intercept_outgoing(TevRpcMessage m) override {
    // The upper 16 bits select the router: 0x00010005 gives 1 and is taken, 0x00020001 gives 2 and
    // goes back to the caller.
    if ((m.hdr().dst_id >> 16) != 1) return m;
    taken_->push_back(m.hdr().dst_id);
    return std::nullopt;
  }
  std::optional<TevRpcMessage> intercept_incoming(TevRpcMessage m) override { return m; }
  std::unique_ptr<MessageInterceptor> box_clone() const override { return std::make_unique<RouterOneTaker>(taken_); }

 private:
  std::shared_ptr<std::vector<std::uint32_t>> taken_;
};

TEST(InterceptorTransport, SinkHandsMessagesToTheInterceptorAndRefusesThoseGivenBack) {
  auto taken = std::make_shared<std::vector<std::uint32_t>>();
  auto transport = TevRpcTransport::from_interceptor(std::make_unique<RouterOneTaker>(taken));
  EXPECT_EQ(transport.kind(), TevRpcTransport::Kind::Interceptor);
  EXPECT_FALSE(transport.remote_addr().has_value());
  auto sink = transport.clone().message_sink();

  auto to_router_one = make_call(1, "x");
  to_router_one.hdr().dst_id = 0x00010005;
  EXPECT_TRUE(sink->send(to_router_one).has_value());
  EXPECT_EQ(*taken, std::vector<std::uint32_t>{0x00010005});

  auto local = make_call(2, "y");
  // 0x00020001, so router 2; written in decimal as the error text below prints it.
  local.hdr().dst_id = 131073;
  auto r = sink->send(local);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Endpoint unreachable: Unable to send msg Call trought interceptor, peer 131073 is inside this router");

  net::io_context ioc;
  EXPECT_TRUE(transport_test::run(ioc, sink->flush())->has_value());
  sink->close();
}

TEST(InterceptorTransportDeathTest, HasNoMessageStream) {
  auto transport = TevRpcTransport::from_interceptor(
      std::make_unique<RouterOneTaker>(std::make_shared<std::vector<std::uint32_t>>()));
  // The statement runs in a child process whose error output must match the text, so the test
  // process itself goes on.
  EXPECT_DEATH((void)transport.message_stream(),
               "internal error: entered unreachable code: Cannot call message_stream on the interceptor transport");
}

}  // namespace
