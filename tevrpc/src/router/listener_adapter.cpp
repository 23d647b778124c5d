// The router's listener and connections over the library's transports.

#include "router/listener_adapter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "base/spawn.hpp"
#include "router/host_queue.hpp"
#include "router/router_log.hpp"
#include "tevrpc/transport/listener.hpp"
#include "tevrpc/transport/transport.hpp"

namespace tevrpc {
namespace {

namespace net = boost::asio;
namespace tp = tevrpc::transport;


// A full outgoing queue loses the message; the connection stays usable.
bool is_queue_full(const TevRpcError& e) {
  return e.kind() == TevRpcError::Kind::Io && e.io_error().kind == IoError::Kind::QueueFull;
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

// A connection's sink as the router uses it, with its account in the
// router's QueueLedger (none for the interceptor's sink): every message
// queued is charged to the connection that pays for it.
class TransportSink : public PeerSink {
 public:
  TransportSink(tp::MessageSinkPtr s, std::shared_ptr<QueueLedger> ledger, const tp::TevRpcTransport* transport,
                bool host = false)
      : s_(std::move(s)), ledger_(std::move(ledger)) {
    if (ledger_ != nullptr && transport != nullptr) {
      const auto remote = transport->remote_addr();
      account_ = ledger_->open(
          remote ? base::Source::of(remote->address()) : base::Source(),
          [t = std::make_shared<tp::TevRpcTransport>(transport->clone())] { t->close(); }, host);
    }
  }
  ~TransportSink() override {
    if (account_) ledger_->forget(*account_);
  }
  TevRpcResult<void> send(TevRpcMessage m) override { return send_charged(std::move(m), nullptr); }
  TevRpcResult<bool> send_from(TevRpcMessage& m, const PeerSink& sender) override {
    auto r = send_charged(std::move(m), sender.queue_account().get());
    if (!r) return base::Unexpected(std::move(r).error());
    return true;
  }
  const QueueLedger::AccountPtr& queue_account() const override { return account_; }
  TevRpcResult<void> send_encoded(std::string bytes, std::string_view line) override {
    if (!account_) return counted(s_->send_encoded(std::move(bytes), line), 0, nullptr);
    const auto& payer = QueueLedger::payer(*account_, nullptr);
    if (account_->shed()) return {};
    const std::uint64_t size = bytes.size();
    return counted(s_->send_encoded(std::move(bytes), line), size, payer);
  }
  net::awaitable<TevRpcResult<void>> flush() override {
    if (!account_) co_return co_await s_->flush();
    const std::uint64_t mark = ledger_->sent(*account_);
    auto r = co_await s_->flush();
    if (r) ledger_->written(*account_, mark);
    co_return r;
  }
  bool try_flush() override {
    if (!account_) return s_->try_flush();
    const std::uint64_t mark = ledger_->sent(*account_);
    if (!s_->try_flush()) return false;
    ledger_->written(*account_, mark);
    return true;
  }

 protected:
  // Queues `m`, charged to the connection that pays for it (the one of
  // `sender` or this one). What would be charged to a connection closed for
  // its share, or queued for one, is dropped as for a full queue while its
  // close is on its way.
  TevRpcResult<void> send_charged(TevRpcMessage m, const QueueLedger::Account* sender) {
    if (!account_) return counted(s_->send(std::move(m)), 0, nullptr);
    const auto& payer = QueueLedger::payer(*account_, sender);
    if (account_->shed() || (payer && payer->gave_way())) return {};
    const std::uint64_t size = m.hdr().size;
    return counted(s_->send(std::move(m)), size, payer);
  }
  // The outcome of queueing `size` bytes charged to `payer`: a full queue drops them.
  TevRpcResult<void> counted(TevRpcResult<void> r, std::uint64_t size, const base::Shares::HolderPtr& payer) {
    if (!r && is_queue_full(r.error())) return {};
    if (r && account_) ledger_->queued(*account_, size, payer);
    return r;
  }

  tp::MessageSinkPtr s_;
  // Shared: a sink may outlive the router's state (both go when the runtime's
  // pending work is destroyed, in no set order).
  std::shared_ptr<QueueLedger> ledger_;
  QueueLedger::AccountPtr account_;
};

// The sink of a host connection (in process, never charged): what peers send
// it waits in its HostQueue, and goes to the connection a batch at a time,
// the next once the last is written, from the flush task that runs on the
// connection's own executor. The router's own answers go at once.
class HostSink final : public TransportSink {
 public:
  HostSink(tp::MessageSinkPtr s, std::shared_ptr<QueueLedger> ledger, const tp::TevRpcTransport* transport,
           base::Shares waiting)
      : TransportSink(std::move(s), std::move(ledger), transport, /*host=*/true),
        queue_(std::make_shared<HostQueue>(std::move(waiting))) {}

  TevRpcResult<bool> send_from(TevRpcMessage& m, const PeerSink& sender) override {
    const auto& from = sender.queue_account();
    if (!from || from->host()) return TransportSink::send_from(m, sender);
    return queue_->push(*from, m);
  }
  // Writes what is queued for the connection at once; what waits in the
  // queue is handed over by flush() alone, on the connection's own
  // executor, never on a sender's thread (false while any waits).
  bool try_flush() override {
    const std::uint64_t mark = ledger_->sent(*account_);
    if (!s_->try_flush()) return false;
    written(mark);
    return queue_->empty();
  }
  net::awaitable<TevRpcResult<void>> flush() override {
    for (;;) {
      (void)hand_over();
      const std::uint64_t mark = ledger_->sent(*account_);
      auto r = co_await s_->flush();
      if (!r) co_return r;
      written(mark);
      if (queue_->empty()) co_return r;
    }
  }

 private:
  // Turns' worth of messages handed to the connection at once (a Bind
  // counts one per interface): what waits beyond them stays in the queue,
  // in its turn.
  static constexpr std::uint64_t kBatch = 16;

  // Hands the next batch to the connection unless the last is not yet
  // written; true when it handed any.
  bool hand_over() {
    std::lock_guard lock(batch_mutex_);
    if (batch_out_) return false;
    auto batch = queue_->take(kBatch);
    if (batch.empty()) return false;
    for (auto& m : batch) (void)send_charged(std::move(m), nullptr);
    batch_out_ = true;
    batch_end_ = ledger_->sent(*account_);
    return true;
  }
  // What was queued before `mark` is written.
  void written(std::uint64_t mark) {
    ledger_->written(*account_, mark);
    std::lock_guard lock(batch_mutex_);
    if (batch_out_ && mark >= batch_end_) batch_out_ = false;
  }

  const std::shared_ptr<HostQueue> queue_;
  std::mutex batch_mutex_;
  bool batch_out_ = false;       // guarded by batch_mutex_: a batch handed over is not yet written
  std::uint64_t batch_end_ = 0;  // guarded by batch_mutex_: the mark at its end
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
    auto place = (**item).place();
    auto [pending_op, slot] = std::move(**item).split();
    auto op = std::make_shared<tp::PendingTransport::Op>(std::move(pending_op));
    PendingConnection p{std::move(strand),
                        [op, slot, place, ledger = ledger_]() -> net::awaitable<TevRpcResult<AcceptedConnection>> {
                          auto t = co_await std::move(*op);
                          if (!t) co_return base::Unexpected(std::move(t).error());
                          auto accepted = accepted_from_transport(std::move(t).value(), ledger);
                          accepted.pending_slot = slot;  // held until the peer's Handshake is answered
                          accepted.place = place;        // held while the connection is served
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
                                                                   std::vector<net::any_io_executor> connection_executors,
                                                                   std::optional<base::ListenerPlaces> places) {
  auto builder = tp::TevRpcListenerBuilder::from_uri(url);
  if (!builder) return base::Unexpected(std::move(builder).error());
  builder->executor = executor;
  builder->places = std::move(places);
  builder->connection_executors = std::move(connection_executors);
  if (interceptor != nullptr) builder->interceptor = interceptor->box_clone();
  if (tls_options) builder->tls_options = *tls_options;
  auto listener = std::move(*builder).build();
  if (!listener) return base::Unexpected(std::move(listener).error());
  return std::unique_ptr<RouterListener>(
      std::make_unique<TransportListener>(std::move(*listener).incoming(), std::move(ledger)));
}

AcceptedConnection accepted_from_transport(tp::TevRpcTransport t, std::shared_ptr<QueueLedger> ledger) {
  const auto remote = t.remote_addr();
  return AcceptedConnection{std::make_unique<TransportStream>(t.message_stream()),
                            std::make_unique<TransportSink>(t.message_sink(), std::move(ledger), &t), describe(remote),
                            nullptr, remote ? remote->address().to_string() : std::string()};
}

AcceptedConnection accepted_host_connection(tp::TevRpcTransport t, std::shared_ptr<QueueLedger> ledger,
                                            const base::Shares& waiting) {
  return AcceptedConnection{std::make_unique<TransportStream>(t.message_stream()),
                            std::make_unique<HostSink>(t.message_sink(), std::move(ledger), &t, waiting),
                            describe(t.remote_addr()), nullptr, std::string()};
}

std::unique_ptr<PeerSink> make_interceptor_sink(const MessageInterceptor& interceptor) {
  return std::make_unique<TransportSink>(
      tp::TevRpcTransport::from_interceptor(interceptor.box_clone()).message_sink(), nullptr, nullptr);
}

std::unique_ptr<MessageInterceptor> clone_interceptor(const MessageInterceptor& interceptor) {
  return interceptor.box_clone();
}

}  // namespace tevrpc
