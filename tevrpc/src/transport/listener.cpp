#include "tevrpc/transport/listener.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/open_files.hpp"
#include "base/shares.hpp"
#include "base/source.hpp"
#include "base/strand.hpp"
#include "connection_core.hpp"
#include "pending.hpp"
#include "tevrpc/transport/uri.hpp"

namespace tevrpc::transport::async::tcp_listener {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

KIV_LOGGER(listener_log, "tevrpc::transport::async::tcp_listener")

struct ListenerScheme {
  std::string_view name;
  bool websocket;
  bool tls;
  std::uint16_t default_port;
};

constexpr ListenerScheme kListenerSchemes[] = {
    {"tcp", false, false, 80}, {"tls", false, true, 443}, {"ws", true, false, 80}, {"wss", true, true, 443}};

const ListenerScheme* listener_scheme(std::string_view name) {
  for (const auto& s : kListenerSchemes) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

TevRpcError listener_internal(std::string text) { return TevRpcError::internal(std::move(text)); }

// Standings of a connection among its source's (lower gives way first): within
// its TLS or WebSocket handshake it cannot be closed yet (firm); waiting for
// the peer's first message, by the time its handshakes ended; admitted, above
// every one still waiting, the one admitted last lowest (`order`: the
// listener's count of admissions, so that two admitted within the same
// millisecond are told apart).
constexpr std::uint64_t kAdmitted = std::uint64_t{1} << 62;
std::uint64_t admitted_standing(std::uint64_t order) { return kAdmitted + (kAdmitted - 1 - order % kAdmitted); }

// A connection's place among the listener's connections, held for as long as
// the connection lives, and its handshake slot, held until its admission.
// Giving way (of either) closes the connection: within its handshakes
// through their stop, then through its transport; one asked to give way
// as its handshakes end is closed as soon as its transport is there. Any
// thread.
class ConnectionPlace {
 public:
  void hold(base::Shares::HolderPtr h) { holder_ = std::move(h); }
  // The handshake slot, held by the caller; seen here for its progress.
  void watch_slot(const base::Shares::HolderPtr& slot) { slot_ = slot; }
  const detail::HandshakeStopPtr& handshake_stop() const { return stop_; }

  // The connection's transport, to close it by; false when the place gave
  // way already (the caller closes it). Its handshakes are over: progress.
  bool set_transport(const TevRpcTransport& t) {
    const auto now = base::Shares::now_standing();
    holder_->set_standing(now);
    if (auto slot = slot_.lock()) slot->set_standing(now);
    std::lock_guard lock(mutex_);
    if (asked_) return false;
    transport_.emplace(t.clone());
    return true;
  }
  void admitted(std::uint64_t order) { holder_->set_standing(admitted_standing(order)); }
  void give_way() {
    std::optional<TevRpcTransport> t;
    {
      std::lock_guard lock(mutex_);
      asked_ = true;
      t = std::move(transport_);
      transport_.reset();
    }
    if (t) {
      t->close();
    } else {
      stop_->close();
    }
  }

 private:
  base::Shares::HolderPtr holder_;
  std::weak_ptr<base::Shares::Holder> slot_;
  const detail::HandshakeStopPtr stop_ = std::make_shared<detail::HandshakeStop>();
  std::mutex mutex_;
  std::optional<TevRpcTransport> transport_;  // guarded by mutex_
  bool asked_ = false;                        // guarded by mutex_
};

}  // namespace

struct TevRpcListenerIncoming::Impl {
  Impl(net::any_io_executor ex, tcp::acceptor a, tcp::endpoint local)
      : io(std::move(ex)), acceptor(std::move(a)), local_endpoint(local) {}

  net::any_io_executor io;  // where accepted connections get their strands, unless `lanes` is set
  std::vector<net::any_io_executor> lanes;
  std::atomic<std::size_t> next_lane = 0;

  // The executor the next accepted connection runs on.
  net::any_io_executor pick() {
    if (lanes.empty()) return io;
    return lanes[next_lane.fetch_add(1, std::memory_order_relaxed) % lanes.size()];
  }

  tcp::acceptor acceptor;  // on its own strand
  tcp::endpoint local_endpoint;
  bool websocket = false;
  detail::SslContextPtr tls;
  MessageInterceptorPtr interceptor;
  std::shared_ptr<detail::PingSchedule> pings;  // WebSocket only
  Timeouts timeouts;
  // What the accept loop shares with the connections it hands out. Touched
  // once per accepted connection, never per message.
  struct Pending {
    std::mutex mutex;
    std::chrono::steady_clock::time_point next_warning;  // guarded by mutex: one line a second at most
    std::atomic<std::uint64_t> admissions{0};            // connections admitted so far
    // True when a refusal may be logged now.
    bool may_warn() {
      std::lock_guard lock(mutex);
      const auto now = std::chrono::steady_clock::now();
      if (now < next_warning) return false;
      next_warning = now + std::chrono::seconds(1);
      return true;
    }
  };
  std::shared_ptr<Pending> pending = std::make_shared<Pending>();
  // The connections' handshake slots by source, from the accept to the
  // admission (or the end); each stands at its last progress.
  base::Shares slots{1};
  // The connections' places by source, from the accept to the connection's
  // end, in `part` of them (a pool shared with another listener, or its own).
  base::Shares places{1};
  std::size_t part = 0;
  std::atomic<bool> closed = false;
};

namespace {

// Whether the authority of `u` writes a port that is no port: "ws://0.0.0.0:abc"
// or a port past 65535 (an empty port, "ws://0.0.0.0:", is the default one).
bool writes_no_port(const uri::TevRpcUri& u) {
  auto authority = u.authority().value_or(std::string_view{});
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (auto close = authority.rfind(']'); close != std::string_view::npos) authority.remove_prefix(close + 1);
  auto colon = authority.find(':');
  return colon != std::string_view::npos && colon + 1 < authority.size() && !u.port();
}

}  // namespace

std::optional<std::uint16_t> TevRpcListenerBuilder::bound_port(std::string_view url) {
  auto parsed = uri::TevRpcUri::parse(url);
  if (!parsed || !parsed->scheme() || writes_no_port(*parsed)) return std::nullopt;
  const ListenerScheme* found = listener_scheme(*parsed->scheme());
  if (!found) return std::nullopt;
  return parsed->port().value_or(found->default_port);
}

TevRpcResult<TevRpcListenerBuilder> TevRpcListenerBuilder::from_uri(std::string_view url) {
  auto parsed = uri::TevRpcUri::parse(url);
  if (!parsed) return base::Unexpected(listener_internal(std::string(to_string(parsed.error()))));
  auto scheme = parsed->scheme();
  if (!scheme) {
    return base::Unexpected(
        TevRpcError::transport(TevRpcTransportError::invalid_protocol("No protocol specified")));
  }
  const ListenerScheme* found = listener_scheme(*scheme);
  if (!found) {
    return base::Unexpected(TevRpcError::transport(TevRpcTransportError::invalid_protocol(std::string(*scheme))));
  }
  if (writes_no_port(*parsed)) {
    return base::Unexpected(TevRpcError::transport(
        TevRpcTransportError::invalid_url("Invalid port in " + std::string(*parsed->authority()))));
  }
  auto addrs = parsed->split_host_port();
  if (addrs.empty()) {
    return base::Unexpected(
        TevRpcError::transport(TevRpcTransportError::invalid_url("No local ipAddr specified")));
  }
  TevRpcListenerBuilder b;
  b.addr = tcp::endpoint(addrs.front(), parsed->port().value_or(found->default_port));
  b.websocket = found->websocket;
  b.tls = found->tls;
  return b;
}

TevRpcResult<TevRpcListener> TevRpcListenerBuilder::build() && {
  if (tls && !tls_options) {
    return base::Unexpected(listener_internal(
        "Unable to build listener, the configuration loaded needed tls options but none where given"));
  }
  if (!addr) return base::Unexpected(listener_internal("Unable to build listener, socket addr"));
  if (!websocket) return base::Unexpected(listener_internal("Unable to build listener, missing protocol"));
  if (!executor) return base::Unexpected(listener_internal("Unable to build listener, missing executor"));

  detail::SslContextPtr ctx;
  if (tls_options) {
    if (!*websocket && !tls) {
      listener_log()->warn("Tls is not implemented over tcp");
    } else {
      auto made = detail::make_server_context(*tls_options);
      if (!made) return base::Unexpected(std::move(made).error());
      ctx = std::move(*made);
    }
    tls_options.reset();
  }

  tcp::acceptor acceptor(net::make_strand(*executor));
  boost::system::error_code ec;
  acceptor.open(addr->protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*addr, ec);
  if (!ec) acceptor.listen(1024, ec);
  if (ec) return base::Unexpected(detail::io_error(ec));
  auto local = acceptor.local_endpoint(ec);
  if (ec) return base::Unexpected(detail::io_error(ec));

  auto impl = std::make_shared<TevRpcListenerIncoming::Impl>(*executor, std::move(acceptor), local);
  impl->websocket = *websocket;
  impl->tls = std::move(ctx);
  impl->interceptor = std::move(interceptor);
  if (*websocket) impl->pings = detail::make_ping_schedule(*executor);
  impl->timeouts = timeouts;
  impl->lanes = std::move(connection_executors);
  if (places) {
    impl->places = places->pool;
    impl->part = places->part;
  } else {
    impl->places = base::Shares(max_connections != 0 ? max_connections : base::OpenFileShares::current().places);
  }
  const auto capacity = static_cast<std::size_t>(impl->places.capacity());
  // Connections within their handshakes keep their places: they take at most half of them.
  impl->slots = base::Shares(std::clamp<std::size_t>(max_pending, 1, std::max<std::size_t>(1, capacity / 2)));
  return TevRpcListener(std::move(impl));
}

bool TevRpcListener::is_websocket() const { return impl_->websocket; }
tcp::endpoint TevRpcListener::local_endpoint() const { return impl_->local_endpoint; }
tcp::endpoint TevRpcListenerIncoming::local_endpoint() const { return impl_->local_endpoint; }

namespace {

PendingTransport::Op listener_run_pending(PendingTransport::Op op, std::shared_ptr<void> slot,
                                          std::shared_ptr<void> place) {
  auto r = co_await std::move(op);
  slot.reset();  // the handshakes are over
  place.reset();
  co_return r;
}

// The handshakes, after which the connection's place can close it.
PendingTransport::Op listener_placed(PendingTransport::Op op, std::shared_ptr<ConnectionPlace> place) {
  auto r = co_await std::move(op);
  if (r && !place->set_transport(*r)) {
    r->close();
    co_return base::Unexpected(TevRpcError::transport(TevRpcTransportError::unable_to_connect()));
  }
  co_return r;
}

}  // namespace

// Not a coroutine itself: the operation must not refer to this object, which
// callers usually drop before awaiting it.
PendingTransport::Op PendingTransport::wait() && {
  return listener_run_pending(std::move(op_), std::move(slot_), std::move(place_));
}

std::pair<PendingTransport::Op, std::shared_ptr<void>> PendingTransport::split() && {
  return {std::move(op_), std::move(slot_)};
}

namespace {

struct AcceptResult {
  boost::system::error_code ec;
  tcp::socket socket;
  net::any_io_executor strand;  // the socket's: the connection's strand
};

net::awaitable<AcceptResult> listener_accept_one(std::shared_ptr<TevRpcListenerIncoming::Impl> impl) {
  net::any_io_executor strand = base::make_connection_strand(impl->pick());
  auto [ec, socket] = co_await impl->acceptor.async_accept(strand, base::use_nothrow);
  boost::system::error_code ignored;
  if (!ec) socket.set_option(tcp::no_delay(true), ignored);  // messages leave at once, not after the peer's ACK
  co_return AcceptResult{ec, std::move(socket), std::move(strand)};
}

}  // namespace

net::awaitable<TevRpcResult<std::optional<PendingTransport>>> TevRpcListenerIncoming::next() {
  for (;;) {
    if (impl_->closed) co_return std::optional<PendingTransport>();
    auto accept = detail::run_on(impl_->acceptor.get_executor(), listener_accept_one(impl_));
    auto [ec, socket, strand] = co_await std::move(accept);
    if (impl_->closed) co_return std::optional<PendingTransport>();
    if (ec) co_return base::Unexpected(detail::io_error(ec));
    boost::system::error_code ep_ec;
    const auto source = base::Source::of(socket.remote_endpoint(ep_ec).address());
    auto& p = *impl_->pending;
    auto place = std::make_shared<ConnectionPlace>();
    auto give_way = [weak = std::weak_ptr<ConnectionPlace>(place)] {
      if (auto giving = weak.lock()) giving->give_way();
    };
    // A handshake slot, by source: when all are taken, the slot of the
    // source holding the most that progressed least gives way (its
    // connection is closed, within its handshakes or waiting for its first
    // message), or this one is refused.
    auto slot_holder = impl_->slots.take(source, 1, base::Shares::now_standing(), give_way);
    if (!slot_holder) {
      if (p.may_warn()) {
        listener_log()->warn(
            "{} connections are completing their handshakes and {} holds its share of them; closing a new one",
            impl_->slots.capacity(), source.to_string());
      }
      continue;  // the socket closes here
    }
    // A place among the connections, by source: when all are taken, one of
    // the source holding the most gives way, or this one is refused. Within
    // its handshakes it keeps its place.
    auto holder = impl_->places.take(source, 1, base::Shares::kFirm, give_way, impl_->part);
    if (!holder) {
      if (p.may_warn()) {
        listener_log()->warn(
            "{} of {} connection places are taken and {} holds its share of them; closing a new one",
            impl_->places.total(), impl_->places.capacity(), source.to_string());
      }
      continue;
    }
    place->hold(std::move(holder));
    place->watch_slot(slot_holder);
    std::shared_ptr<void> slot(nullptr, [pending = impl_->pending, slot_holder = std::move(slot_holder),
                                         weak = std::weak_ptr(place)](void*) mutable {
      // Let go by the server once it has admitted the peer (or the connection ended).
      slot_holder.reset();
      if (auto admitted = weak.lock()) admitted->admitted(++pending->admissions);
    });
    auto ic = clone_interceptor(impl_->interceptor);
    auto op = impl_->websocket ? detail::ws_pending(std::move(socket), impl_->tls, std::move(ic), impl_->pings,
                                                    impl_->timeouts, place->handshake_stop())
                               : detail::tcp_pending(std::move(socket), impl_->tls, std::move(ic), impl_->timeouts,
                                                     place->handshake_stop());
    op = listener_placed(std::move(op), place);
    co_return std::optional<PendingTransport>(
        PendingTransport(std::move(op), std::move(slot), std::move(strand), std::move(place)));
  }
}

void TevRpcListenerIncoming::close() {
  impl_->closed = true;
  net::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

}  // namespace tevrpc::transport::async::tcp_listener
