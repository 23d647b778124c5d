#include "router/listener_adapter.hpp"

namespace tevrpc {

TevRpcResult<std::unique_ptr<RouterListener>> bind_router_listener(const std::string&, boost::asio::any_io_executor,
                                                                   const std::optional<TlsOptions>&,
                                                                   const MessageInterceptor*) {
  return base::Unexpected(TevRpcError::internal("no listener yet"));
}

namespace {
class InterceptorSink final : public PeerSink {
 public:
  explicit InterceptorSink(std::unique_ptr<MessageInterceptor> i) : i_(std::move(i)) {}
  TevRpcResult<void> send(TevRpcMessage m) override {
    auto back = i_->intercept_outgoing(std::move(m));
    if (!back) return {};
    return base::Unexpected(TevRpcError::transport(TevRpcTransportError::endpoint_unreachable(
        fmt::format("Unable to send msg {} trought interceptor, peer {} is inside this router", back->get_msg_name(),
                    back->hdr().dst_id))));
  }
  TevRpcResult<void> flush() override { return {}; }
  void close() override {}

 private:
  std::unique_ptr<MessageInterceptor> i_;
};
}  // namespace

std::unique_ptr<PeerSink> make_interceptor_sink(const MessageInterceptor& interceptor) {
  return std::make_unique<InterceptorSink>(interceptor.box_clone());
}
std::unique_ptr<MessageInterceptor> clone_interceptor(const MessageInterceptor& interceptor) {
  return interceptor.box_clone();
}

}  // namespace tevrpc
