#pragma once
// What the router needs of one accepted connection: a stream of incoming
// messages (owned by the peer's task) and a sink for outgoing ones (shared
// through the peer's record). The adapter over the library's transports is in
// listener_adapter.cpp.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/shares.hpp"
#include "router/peer_record.hpp"

namespace tevrpc {

class PeerStream {
 public:
  virtual ~PeerStream() = default;
  // The next message; nullopt when the other side closed the connection.
  virtual boost::asio::awaitable<TevRpcResult<std::optional<TevRpcMessage>>> next() = 0;
  // True when a further message is already received and waiting.
  virtual bool has_buffered() const { return false; }
  // From now on a message announcing more than `bytes` fails the stream and
  // closes the connection.
  virtual void limit_message_size(std::size_t /*bytes*/) {}
  // From now on a message of at least `at_least` bytes is decoded on `pool`,
  // in its order all the same (transport::MessageStream::decode_large_on).
  virtual void decode_large_on(std::shared_ptr<boost::asio::thread_pool> /*pool*/, std::size_t /*at_least*/) {}
  // From now on the message under way counts in `budget`
  // (transport::MessageStream::share_inbound_budget).
  virtual void share_inbound_budget(const base::Shares& /*budget*/) {}
};

struct AcceptedConnection {
  std::unique_ptr<PeerStream> stream;
  std::unique_ptr<PeerSink> sink;
  // "Some(127.0.0.1:5000)" or "None", as logged when the peer connects.
  std::string remote_addr;
  // The connection's place among those still completing their handshakes
  // (bounded by the listener, also per source); given up once admitted.
  std::shared_ptr<void> pending_slot{};
  // The remote IP address ("127.0.0.1", "::1"); empty when there is none (in-process).
  std::string source_address{};
  // The connection's place among the listener's connections, held for as
  // long as the connection is served.
  std::shared_ptr<void> place{};
};

}  // namespace tevrpc
