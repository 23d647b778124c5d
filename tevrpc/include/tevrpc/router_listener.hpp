#pragma once
// The transport types that the router's interface names.
// TEMPORARY until the transport headers exist.

#include <memory>
#include <optional>

#include "tevrpc/message.hpp"

namespace tevrpc {

class TlsOptions {};

class MessageInterceptor {
 public:
  virtual ~MessageInterceptor() = default;
  virtual std::optional<TevRpcMessage> intercept_outgoing(TevRpcMessage m) = 0;
  virtual std::optional<TevRpcMessage> intercept_incoming(TevRpcMessage m) = 0;
  virtual std::unique_ptr<MessageInterceptor> box_clone() const = 0;
};

}  // namespace tevrpc
