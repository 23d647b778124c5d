#pragma once
// TevRpcTransport: one connection that carries whole TevRpcMessages both ways
// (TCP, TCP+TLS, WebSocket plain or TLS), or the interceptor transport, which
// has no connection and hands every outgoing message to a MessageInterceptor.
//
// Every kind offers two halves:
//   MessageStream  decoded incoming messages, in arrival order. Used by one
//                  coroutine at a time.
//   MessageSink    send() queues a message at once (never waits); flush()
//                  writes everything queued so far. Safe to call from several
//                  coroutines and threads at once: sends and flushes are
//                  serialised inside, and a flush returns once the bytes
//                  queued before it have been written (or failed).
// The halves of one connection share it through reference counting; the
// connection closes when the transport, its clones and all halves are gone.
//
// Bounds: an incoming message announcing more than kMaxMessageSize bytes fails
// the stream with a Proto error and closes the connection before anything of
// that size is allocated; a sink holds at most kMaxPendingBytes queued bytes
// (a send beyond that fails); a flush of which the peer takes nothing for
// Timeouts::write fails and closes the connection (a large flush passes in
// parts, as long as the peer takes some of it within each such time).

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/shares.hpp"
#include "tevrpc/error.hpp"
#include "tevrpc/message.hpp"
#include "tevrpc/transport/interceptor.hpp"
#include "tevrpc/transport/timeouts.hpp"
#include "tevrpc/transport/uri.hpp"

namespace tevrpc::transport {

inline constexpr std::size_t kMaxPendingBytes = 64u << 20;

class MessageStream {
 public:
  virtual ~MessageStream() = default;
  // The next message; nullopt at the orderly end of the stream (the peer
  // closed). After an error or the end, the stream is not used again.
  virtual boost::asio::awaitable<TevRpcResult<std::optional<TevRpcMessage>>> next() = 0;
  // True when a complete message is already buffered, so next() will not wait
  // for the peer.
  virtual bool ready() const = 0;
  // The next message when it is already buffered (what next() would yield
  // without waiting), else nullopt: a reader takes a burst without a
  // suspension per message.
  virtual std::optional<TevRpcResult<std::optional<TevRpcMessage>>> try_next() { return std::nullopt; }
  // The next buffered message as its encoded bytes, not decoded (exactly its
  // header's size; the caller decodes it and handles a decoding error as
  // next() would have reported it), when the stream can hand it out so:
  // nothing intercepts or logs its messages. Else nullopt, as when none is
  // buffered. The view is valid until the next call on the stream.
  virtual std::optional<std::string_view> try_next_encoded() { return std::nullopt; }
  // From the next read on, a message announcing more than `bytes` (at most
  // kMaxMessageSize) fails the stream and closes the connection before that
  // much is read. A server lowers it while it waits for a first message.
  virtual void limit_message_size(std::size_t /*bytes*/) {}
  // From now on, a message of at least `at_least` bytes is decoded on `pool`
  // rather than on the reading thread, and next() yields it in its order all
  // the same: decoding a large message (seconds for the largest in a debug
  // build) then holds up no other connection that thread serves. try_next()
  // and try_next_encoded() leave such a message to next(). `pool` must be
  // joined before the executor of the stream's reads goes away.
  virtual void decode_large_on(std::shared_ptr<boost::asio::thread_pool> /*pool*/, std::size_t /*at_least*/) {}
  // From now on, the bytes that arrived of the message under way, whatever
  // its size, are held in `budget`, charged to the source of the
  // connection's remote address, until the stream gives the message out; a
  // header only announcing a size holds nothing more. Each arrival is
  // progress (Shares::now_standing), and so is the stream's asking for more
  // (while its reader is busy elsewhere the hold is firm: the peer is not
  // the one holding the message up): past the budget's capacity the source
  // holding the most gives way at its holder that progressed least, whose
  // connection is closed, and a stream whose connection it closed fails. A
  // message that stops arriving is ended by the budget's owner
  // (Shares::give_way_below) alike.
  virtual void share_inbound_budget(const base::Shares& /*budget*/) {}
  // The executor on which next() reads in place: a reader that runs there
  // saves the hand-over of every read to it and back. The connection's
  // strand for a connection read on its strand (WebSocket, TLS); none when
  // next() reads alike from any executor (plain TCP).
  virtual std::optional<boost::asio::any_io_executor> read_executor() const { return std::nullopt; }
};

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Queues `msg` (after offering it to the interceptor, if any). Never waits.
  virtual TevRpcResult<void> send(TevRpcMessage msg) = 0;
  // Queues messages already encoded (`bytes` holds whole messages, each as
  // TevRpcMessage::write_to writes it) as send() would queue them decoded;
  // fails with the decoder's error on bytes that are no whole message.
  virtual TevRpcResult<void> send_encoded(std::string_view bytes);
  // Queues one message already encoded whose one-line description
  // (TevRpcMessage::fmt) is `line`: a sink that logs what it sends logs that
  // line rather than decoding the message again; one with an interceptor
  // decodes it as send_encoded(bytes) does. The sink may keep the storage of
  // `bytes` and write from it: a large message is not copied again.
  virtual TevRpcResult<void> send_encoded(std::string bytes, std::string_view /*line*/) {
    return send_encoded(std::string_view(bytes));
  }
  // Writes everything queued. Ready at once when nothing is queued.
  virtual boost::asio::awaitable<TevRpcResult<void>> flush() = 0;
  // Hands what is queued to the connection without waiting, when that can be
  // done at once (a plain TCP socket that takes the bytes). True when nothing
  // is left for a flush() to do; false means flush() is still needed (also to
  // learn of a failure).
  virtual bool try_flush() { return false; }
  // The executor on which flush() writes in place: a flush that runs there
  // saves the hand-over to it and back. The connection's strand; none when a
  // flush writes alike from any executor.
  virtual std::optional<boost::asio::any_io_executor> flush_executor() const { return std::nullopt; }
  // Completes at once; neither flushes nor shuts the connection down.
  virtual void close() {}
};

using MessageStreamPtr = std::unique_ptr<MessageStream>;
using MessageSinkPtr = std::unique_ptr<MessageSink>;

namespace detail {
// One live connection (implemented per stream kind in src/transport/).
class Connection {
 public:
  virtual ~Connection() = default;
  virtual MessageStreamPtr make_stream(MessageInterceptorPtr interceptor) = 0;
  virtual MessageSinkPtr make_sink(MessageInterceptorPtr interceptor) = 0;
  virtual std::optional<boost::asio::ip::tcp::endpoint> remote_addr() const = 0;
  virtual void close() = 0;
};
}  // namespace detail

// Settings of an outgoing connection.
struct ConnectOptions {
  Timeouts timeouts;
  // PEM certificates trusted for "wss" besides the system's trust store.
  std::string extra_ca_pem;
};

class TevRpcTransport {
 public:
  enum class Kind { Tcp, WebSocket, Interceptor };

  // Connects by scheme: "tcp" (TCP transport), "ws"/"wss" (WebSocket client).
  // Fails with Transport/InvalidUrl "No scheme provided" or "Bad scheme
  // provided"; a failed WebSocket connection gives Transport/UnableToConnect
  // (the cause is logged at trace level). Runs on the caller's executor; the
  // connection gets a strand of its own. Not bounded in time as a whole: the
  // caller bounds it (kDefaultConnectTimeout).
  static boost::asio::awaitable<TevRpcResult<TevRpcTransport>> connect(uri::TevRpcUri uri,
                                                                        ConnectOptions options = {});

  // The transport over a connection made by a listener or a connect.
  TevRpcTransport(Kind kind, std::shared_ptr<detail::Connection> conn, MessageInterceptorPtr interceptor);
  // Two connected transports inside this process (a socket pair, no network
  // address); each end gets a strand of `executor`. The first is the
  // connecting end: it reads as a client's connection does (it keeps its
  // read buffer while it waits); the second as an accepted one. Io error
  // when the system has no descriptor left.
  static TevRpcResult<std::pair<TevRpcTransport, TevRpcTransport>> in_process_pair(
      const boost::asio::any_io_executor& executor, Timeouts timeouts = {});
  // The interceptor transport around `interceptor` (must not be null).
  static TevRpcTransport from_interceptor(MessageInterceptorPtr interceptor);

  TevRpcTransport(TevRpcTransport&&) noexcept = default;
  TevRpcTransport& operator=(TevRpcTransport&&) noexcept = default;

  Kind kind() const { return kind_; }
  // A second handle on the same connection, with its own interceptor clone.
  TevRpcTransport clone() const;
  // The incoming half. Asking it of the interceptor transport is a
  // programming error (fatal).
  MessageStreamPtr message_stream() const;
  MessageSinkPtr message_sink() const;
  // The other end's address; nullopt when unknown and for the interceptor.
  std::optional<boost::asio::ip::tcp::endpoint> remote_addr() const;
  // Closes the connection now (any thread): a pending next() or flush() of
  // its halves ends with an error. Use it to stop waiting on a peer. Nothing
  // for the interceptor transport.
  void close() const;

 private:
  Kind kind_;
  std::shared_ptr<detail::Connection> conn_;  // null for Interceptor
  MessageInterceptorPtr interceptor_;
};

}  // namespace tevrpc::transport
