// The router's listener and connections over the library's transports.

#include "router/listener_adapter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "base/spawn.hpp"
#include "router/router_log.hpp"
#include "tevrpc/transport/listener.hpp"
#include "tevrpc/transport/transport.hpp"

namespace tevrpc {
namespace {

namespace net = boost::asio;
namespace tp = tevrpc::transport;


// A full outgoing queue loses the message; the connection stays usable.
bool is_queue_full(const TevRpcError& e) {
  return e.kind() == TevRpcError::Kind::Io && e.io_error().kind == IoError::Kind::Other &&
         e.io_error().message.rfind("outgoing queue full", 0) == 0;
}

class TransportStream final : public PeerStream {
 public:
  explicit TransportStream(tp::MessageStreamPtr s) : s_(std::move(s)) {}
  net::awaitable<TevRpcResult<std::optional<TevRpcMessage>>> next() override { return s_->next(); }
  bool has_buffered() const override { return s_->ready(); }
  void limit_message_size(std::size_t bytes) override { s_->limit_message_size(bytes); }
  void decode_large_on(std::shared_ptr<net::thread_pool> pool, std::size_t at_least) override {
    s_->decode_large_on(std::move(pool), at_least);
  }
  void share_inbound_budget(const base::Shares& budget) override { s_->share_inbound_budget(budget); }

 private:
  tp::MessageStreamPtr s_;
};

class TransportSink final : public PeerSink {
 public:
  TransportSink(tp::MessageSinkPtr s, std::shared_ptr<QueueLedger> ledger, const tp::TevRpcTransport* transport,
                QueueLedger::Kind kind = QueueLedger::Kind::Peer)
      : s_(std::move(s)), ledger_(std::move(ledger)) {
    if (ledger_ != nullptr && transport != nullptr) {
      account_ = ledger_->open([t = std::make_shared<tp::TevRpcTransport>(transport->clone())] { t->close(); }, kind);
    }
  }
  ~TransportSink() override {
    if (account_) ledger_->forget(*account_);
  }
  TevRpcResult<void> send(TevRpcMessage m) override { return send_charged(std::move(m), nullptr); }
  TevRpcResult<void> send_from(TevRpcMessage m, const PeerSink& sender) override {
    return send_charged(std::move(m), sender.queue_account());
  }
  std::shared_ptr<QueueLedger::Account> queue_account() const override { return account_; }
  TevRpcResult<void> send_encoded(std::string bytes, std::string_view line) override {
    if (account_ && ledger_->shed(*account_)) return {};
    const std::uint64_t size = bytes.size();
    return counted(s_->send_encoded(std::move(bytes), line), size);
  }
  net::awaitable<TevRpcResult<void>> flush() override {
    if (!account_) co_return co_await s_->flush();
    const std::uint64_t mark = ledger_->sent(*account_);
    const std::uint64_t messages = ledger_->sent_messages(*account_);
    auto r = co_await s_->flush();
    if (r) ledger_->written(*account_, mark, messages);
    co_return r;
  }
  bool try_flush() override {
    if (!account_) return s_->try_flush();
    const std::uint64_t mark = ledger_->sent(*account_);
    const std::uint64_t messages = ledger_->sent_messages(*account_);
    if (!s_->try_flush()) return false;
    ledger_->written(*account_, mark, messages);
    return true;
  }

 private:
  TevRpcResult<void> send_charged(TevRpcMessage m, const std::shared_ptr<QueueLedger::Account>& sender) {
    // A connection closed for holding too much takes nothing more while its
    // close is on its way: the message is dropped, as for a full queue.
    if (account_ && ledger_->shed(*account_)) return {};
    const std::uint64_t size = m.hdr().size;
    // A sender past what it may have queued for a host connection: refused,
    // the message dropped as for a full queue.
    if (account_ && !ledger_->admits(*account_, sender.get())) return {};
    auto r = s_->send(std::move(m));
    return counted(std::move(r), size, sender);
  }
  // The outcome of queueing `size` bytes: a full queue drops them.
  TevRpcResult<void> counted(TevRpcResult<void> r, std::uint64_t size,
                             const std::shared_ptr<QueueLedger::Account>& sender = nullptr) {
    if (!r && is_queue_full(r.error())) return {};
    if (r && account_) ledger_->queued(*account_, size, sender);
    return r;
  }

  tp::MessageSinkPtr s_;
  // Shared: a sink may outlive the router's state (both go when the runtime's
  // pending work is destroyed, in no set order).
  std::shared_ptr<QueueLedger> ledger_;
  std::shared_ptr<QueueLedger::Account> account_;
};

std::string describe(const std::optional<net::ip::tcp::endpoint>& ep) {
  if (!ep) return "None";
  if (ep->address().is_v6()) return fmt::format("Some([{}]:{})", ep->address().to_string(), ep->port());
  return fmt::format("Some({}:{})", ep->address().to_string(), ep->port());
}

class TransportListener final : public RouterListener {
 public:
  TransportListener(tp::TevRpcListenerIncoming incoming, std::shared_ptr<QueueLedger> ledger)
      : incoming_(std::move(incoming)), ledger_(std::move(ledger)) {}

  net::awaitable<TevRpcResult<std::optional<PendingConnection>>> next() override {
    auto item = co_await incoming_.next();
    if (!item) co_return base::Unexpected(std::move(item).error());
    if (!*item) co_return std::optional<PendingConnection>{};
    // The connection's task runs on the connection's own strand.
    auto strand = (**item).executor();
    auto [pending_op, slot] = std::move(**item).split();
    auto op = std::make_shared<tp::PendingTransport::Op>(std::move(pending_op));
    PendingConnection p{std::move(strand), [op, slot, ledger = ledger_]() -> net::awaitable<TevRpcResult<AcceptedConnection>> {
                          auto t = co_await std::move(*op);
                          if (!t) co_return base::Unexpected(std::move(t).error());
                          auto accepted = accepted_from_transport(std::move(t).value(), ledger);
                          accepted.pending_slot = slot;  // held until the peer's Handshake is answered
                          co_return accepted;
                        }};
    co_return std::optional<PendingConnection>(std::move(p));
  }

 private:
  tp::TevRpcListenerIncoming incoming_;
  std::shared_ptr<QueueLedger> ledger_;
};

net::awaitable<void> flush_task(std::shared_ptr<RouterPeerRecord> rec) {
  // Ended early (an exception, or the runtime going away): the next ask starts a new task.
  struct Reopen {
    RouterPeerRecord& r;
    bool done = false;
    ~Reopen() {
      if (!done) r.flush_asks.store(0);
    }
  } reopen{*rec};
  std::uint32_t asks = rec->flush_asks.load();
  while (true) {
    (void)co_await rec->flush();
    const std::uint32_t before = rec->flush_asks.fetch_sub(asks);
    if (before == asks) break;
    asks = before - asks;  // asked again while flushing: one more flush covers those
  }
  reopen.done = true;
}

}  // namespace

void RouterPeerRecord::flush_soon(const std::shared_ptr<RouterPeerRecord>& rec, const net::any_io_executor& ex) {
  if (rec->flush_asks.fetch_add(1) > 0) return;  // the running task flushes once more
  net::co_spawn(ex, flush_task(rec), base::log_exceptions(router_log(), "Flushing a peer"));
}

TevRpcResult<std::unique_ptr<RouterListener>> bind_router_listener(const std::string& url,
                                                                   net::any_io_executor executor,
                                                                   const std::optional<TlsOptions>& tls_options,
                                                                   const MessageInterceptor* interceptor,
                                                                   std::shared_ptr<QueueLedger> ledger,
                                                                   std::vector<net::any_io_executor> connection_executors) {
  auto builder = tp::TevRpcListenerBuilder::from_uri(url);
  if (!builder) return base::Unexpected(std::move(builder).error());
  builder->executor = executor;
  builder->connection_executors = std::move(connection_executors);
  if (interceptor != nullptr) builder->interceptor = interceptor->box_clone();
  if (tls_options) builder->tls_options = *tls_options;
  auto listener = std::move(*builder).build();
  if (!listener) return base::Unexpected(std::move(listener).error());
  return std::unique_ptr<RouterListener>(
      std::make_unique<TransportListener>(std::move(*listener).incoming(), std::move(ledger)));
}

AcceptedConnection accepted_from_transport(tp::TevRpcTransport t, std::shared_ptr<QueueLedger> ledger,
                                           QueueLedger::Kind kind) {
  const auto remote = t.remote_addr();
  return AcceptedConnection{std::make_unique<TransportStream>(t.message_stream()),
                            std::make_unique<TransportSink>(t.message_sink(), std::move(ledger), &t, kind),
                            describe(remote), nullptr, remote ? remote->address().to_string() : std::string()};
}

std::unique_ptr<PeerSink> make_interceptor_sink(const MessageInterceptor& interceptor) {
  return std::make_unique<TransportSink>(
      tp::TevRpcTransport::from_interceptor(interceptor.box_clone()).message_sink(), nullptr, nullptr);
}

std::unique_ptr<MessageInterceptor> clone_interceptor(const MessageInterceptor& interceptor) {
  return interceptor.box_clone();
}

}  // namespace tevrpc
