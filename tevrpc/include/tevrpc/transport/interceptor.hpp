#pragma once
// MessageInterceptor: a callback object of the router host that is offered each
// message a transport is about to send or has just decoded, and may take it.
//
// Implementations are called from any runtime thread, possibly from several at
// once (the reading and the writing half of one connection each hold a clone),
// so they must be safe to share; clones made by box_clone() share their state.

#include <memory>
#include <optional>

#include "tevrpc/message.hpp"

namespace tevrpc::transport {

class MessageInterceptor {
 public:
  virtual ~MessageInterceptor() = default;

  // Offered a message about to be sent. Returns nullopt when the interceptor
  // took it (the caller forgets it), or the message itself when it did not.
  virtual std::optional<TevRpcMessage> intercept_outgoing(TevRpcMessage msg) = 0;
  // The same for a message just received and decoded.
  virtual std::optional<TevRpcMessage> intercept_incoming(TevRpcMessage msg) = 0;
  // A new, independently owned interceptor that behaves like this one.
  virtual std::unique_ptr<MessageInterceptor> box_clone() const = 0;
};

using MessageInterceptorPtr = std::unique_ptr<MessageInterceptor>;

// box_clone() of `i`, or null when `i` is null.
inline MessageInterceptorPtr clone_interceptor(const MessageInterceptorPtr& i) {
  return i ? i->box_clone() : nullptr;
}

}  // namespace tevrpc::transport
