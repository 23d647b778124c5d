// Forwarding of Bind, Unbind, Call, Result and Http, with the bookkeeping of
// bind contexts that Bind and Unbind traffic drives.

#include <algorithm>
#include <deque>

#include "router/router_log.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/spawn.hpp"
#include "router/router_shared.hpp"

namespace tevrpc {
namespace {

bool failed(std::uint16_t msg_flags, const TevRpcIfaceDef& def) {
  return ((msg_flags | def.flags) & kFlagFailure) != 0;
}

void log_bind_error(const TevRpcError& e) { router_log()->error("BindCollection returned error: {}", e.debug()); }

// The two collections of one context, changed through p's collection.
void set_bind_state_sync(const RouterPeerRecord& p_rec, TevId p, const BindContextKey& k, BindCtxState s) {
  TevId other = p == k.client_id ? k.server_id : k.client_id;
  for (TevId n : {p, other}) {
    auto r = p_rec.bind_contexts().transition(n, k, s);
    if (!r && s != BindCtxState::Unbinding && s != BindCtxState::Unbound) log_bind_error(r.error());
  }
}

void remove_bind_context_sync(const RouterPeerRecord& p_rec, TevId p, const BindContextKey& k) {
  TevId other = p == k.client_id ? k.server_id : k.client_id;
  for (TevId n : {p, other}) {
    if (auto r = p_rec.bind_contexts().remove(n, k); !r) log_bind_error(r.error());
  }
}

struct BindChange {
  enum class Op { Add, FailAndRemove, Remove, SetAndRemove } op;
  BindContextKey key;
  BindCtxState state = BindCtxState::Failure;
};

// The changes a Bind or Unbind asks for, all made through the collection of
// peer `p` (the client for a Bind response, the destination otherwise). A
// successful Bind response creates a context only where it answers a Bind
// request that the router forwarded for the client (`asked`).
template <class Asked>
std::vector<BindChange> bind_changes(const TevRpcMessage& m, TevId& p, Asked&& asked) {
  std::vector<BindChange> out;
  const auto& h = m.hdr();
  if (auto* b = m.get_if<TevRpcMessage::Bind>()) {
    if (!h.is_response()) {
      router_log()->trace("received bind request");
      return out;
    }
    p = h.dst_id;
    for (const auto& def : b->msg.ifaces) {
      BindContextKey k{h.dst_id, h.src_id, def.id};
      bool ok = !failed(h.flags, def) ||
                ((def.flags & kFlagFailure) != 0 &&
                 (def.flags & kFlagErrorCodeMask) == static_cast<std::uint16_t>(TevRpcErrorCode::AlreadyBound));
      const bool answers = asked(h.src_id, def.id);
      if (ok && !answers) continue;  // nobody asked: no context comes of it
      out.push_back({ok ? BindChange::Op::Add : BindChange::Op::FailAndRemove, k});
    }
    return out;
  }
  if (auto* u = m.get_if<TevRpcMessage::Unbind>()) {
    p = h.dst_id;
    const bool reversed = (h.flags & kFlagUnbindReversed) != 0;
    for (const auto& def : u->msg.ifaces) {
      if (!h.is_response()) {
        if (!failed(h.flags, def)) continue;
        BindContextKey k = reversed ? BindContextKey{h.dst_id, h.src_id, def.id}
                                    : BindContextKey{h.src_id, h.dst_id, def.id};
        out.push_back({BindChange::Op::Remove, k});
      } else {
        BindContextKey k = reversed ? BindContextKey{h.src_id, h.dst_id, def.id}
                                    : BindContextKey{h.dst_id, h.src_id, def.id};
        out.push_back({BindChange::Op::SetAndRemove, k,
                       failed(h.flags, def) ? BindCtxState::Failure : BindCtxState::Unbound});
      }
    }
  }
  return out;
}

void apply_bind_change(const RouterPeerRecord& rec, TevId p, const BindChange& c) {
  switch (c.op) {
    case BindChange::Op::Add:
      if (auto r = rec.bind_contexts().add_missing({{c.key.client_id, c.key}, {c.key.server_id, c.key}}); !r) {
        log_bind_error(r.error());
      }
      break;
    case BindChange::Op::FailAndRemove:
      set_bind_state_sync(rec, p, c.key, BindCtxState::Failure);
      remove_bind_context_sync(rec, p, c.key);
      break;
    case BindChange::Op::Remove:
      remove_bind_context_sync(rec, p, c.key);
      break;
    case BindChange::Op::SetAndRemove:
      set_bind_state_sync(rec, p, c.key, c.state);
      remove_bind_context_sync(rec, p, c.key);
      break;
  }
}

// Applies changes [from, to) in order; the contexts that a run of Adds
// creates go to the cache in one step.
void apply_bind_changes(const RouterPeerRecord& rec, TevId p, const std::vector<BindChange>& changes, std::size_t from,
                        std::size_t to) {
  std::vector<std::pair<TevId, BindContextKey>> adds;
  auto add_pending = [&] {
    if (adds.empty()) return;
    if (auto r = rec.bind_contexts().add_missing(adds); !r) log_bind_error(r.error());
    adds.clear();
  };
  for (std::size_t i = from; i < to; ++i) {
    const auto& c = changes[i];
    if (c.op == BindChange::Op::Add) {
      for (TevId n : {c.key.client_id, c.key.server_id}) adds.emplace_back(n, c.key);
      continue;
    }
    add_pending();
    apply_bind_change(rec, p, c);
  }
  add_pending();
}

// The cache work that Bind and Unbind traffic asks for: changes to make
// through the collection of peer `p`'s record.
struct BindWork {
  RouterPeerRecordPtr rec;
  TevId p = 0;
  std::vector<BindChange> changes;
};

// Keeps the bind contexts of both parties in step with Bind and Unbind
// traffic, before the message is routed: what needs no cache is done here
// (a Bind request remembered for its client, this router's copy of contexts
// ended elsewhere); the cache work is returned. A party that is not a peer
// of this router is skipped.
std::optional<BindWork> bind_work(const SharedPtr& router, const TevRpcMessage& m) {
  const auto& h = m.hdr();
  if (auto* b = m.get_if<TevRpcMessage::Bind>(); b != nullptr && !h.is_response()) {
    // Remembered for the client, so that only its answer makes a context.
    if (router->is_local(h.src_id)) {
      if (auto client = router->find_peer(h.src_id)) {
        for (const auto& def : b->msg.ifaces) client->note_bind_request(h.dst_id, def.id, router->options.max_pending_binds);
      }
    }
  }
  const bool bind_response = h.is_response() && m.get_if<TevRpcMessage::Bind>() != nullptr;
  if (!bind_response && m.get_if<TevRpcMessage::Unbind>() == nullptr) return std::nullopt;
  auto rec = router->find_peer(h.dst_id);
  TevId p = 0;
  auto changes = bind_changes(m, p, [&](TevId server, std::uint16_t iface) {
    return rec != nullptr && rec->take_bind_request(server, iface);
  });
  if (!rec) {
    // The contexts that an Unbind from a local peer ends are taken out of the
    // cache by the destination's router (or went with the destination): this
    // router's copy of them goes now.
    if (router->is_local(h.src_id)) {
      for (const auto& c : changes) router->bind_mirror->erase(h.src_id, c.key);
    }
    return std::nullopt;
  }
  if (changes.empty()) return std::nullopt;
  return BindWork{std::move(rec), p, std::move(changes)};
}

// A bookkeeping job of `rec`'s contexts while it runs: none starts once the
// peer left, and its removal waits for those running (settle_bind_bookkeeping).
class BookJob {
 public:
  explicit BookJob(const RouterPeerRecordPtr& rec) {
    std::lock_guard lock(rec->book_mutex);
    if (rec->book_closed) return;
    ++rec->book_jobs;
    rec_ = rec.get();
  }
  BookJob(const BookJob&) = delete;
  BookJob& operator=(const BookJob&) = delete;
  ~BookJob() {
    if (rec_ == nullptr) return;
    std::lock_guard lock(rec_->book_mutex);
    --rec_->book_jobs;
  }
  explicit operator bool() const { return rec_ != nullptr; }

 private:
  RouterPeerRecord* rec_ = nullptr;  // the job holds the record
};

// Does `work` in slices, each queued behind the work of other connections:
// in the lookup lane, in the turn of `charged`'s source (a peer connected
// here: the sender of the message, or the peer the host answers).
net::awaitable<void> do_bind_work(const SharedPtr& router, BindWork work, const RouterPeerRecord* charged) {
  const std::size_t slice = std::max<std::size_t>(1, router->options.cache_slice);
  auto shared_changes = std::make_shared<const std::vector<BindChange>>(std::move(work.changes));
  for (std::size_t from = 0; from < shared_changes->size(); from += slice) {
    const std::size_t to = std::min(shared_changes->size(), from + slice);
    auto job = [rec = work.rec, p = work.p, shared_changes, from, to] {
      const BookJob running(rec);
      if (running) apply_bind_changes(*rec, p, *shared_changes, from, to);
      return true;
    };
    if (charged != nullptr) {
      co_await router->blocking_lookup(std::move(job), *charged);
    } else {
      co_await router->blocking(std::move(job));
    }
  }
}

}  // namespace

// The host's Binds and Unbinds for one peer, in the order sent, each waiting
// for the bind bookkeeping that comes with it; each holds a place of the
// peer's source in BindBook::waiting.
struct HostBacklog {
  struct Entry {
    TevRpcMessage m;
    std::optional<BindWork> work;
  };
  std::deque<Entry> entries;     // guarded by the peer's book_mutex
  bool running = false;          // guarded by the peer's book_mutex: run_backlog is under way
  base::Shares::HolderPtr hold;  // the peer's, in BindBook::waiting
};

namespace {

// Does the bookkeeping of the host's messages waiting for `to`, then routes
// each, one after the other, until none waits.
net::awaitable<void> run_backlog(SharedPtr router, RouterPeerRecordPtr to, std::shared_ptr<HostBacklog> backlog,
                                 RouterPeerRecordPtr host) {
  const auto ex = co_await net::this_coro::executor;
  for (;;) {
    std::optional<HostBacklog::Entry> e;
    {
      std::lock_guard lock(to->book_mutex);
      if (backlog->entries.empty()) {
        backlog->running = false;
        co_return;
      }
      e.emplace(std::move(backlog->entries.front()));
      backlog->entries.pop_front();
    }
    if (e->work) co_await do_bind_work(router, std::move(*e->work), to.get());
    backlog->hold->take_back(1);
    route_msg(router, std::move(e->m), ex, &host->log_budget(), nullptr, host.get());
  }
}

// Drops what the host sent `rec` waiting for its bookkeeping, giving its
// places back.
void drop_backlog(RouterPeerRecord& rec) {
  std::lock_guard lock(rec.book_mutex);
  if (auto& backlog = rec.host_backlog) {
    backlog->hold->take_back(backlog->entries.size());
    backlog->entries.clear();
  }
}

// `rec` gives way for what the host sent it: its connection is closed and
// what waits for it dropped at once (it would only hold places until its
// removal).
void give_way(const RouterPeerRecordPtr& rec) {
  if (!rec) return;
  if (auto account = rec->queue_account()) account->close();
  drop_backlog(*rec);
}

// The host's Bind or Unbind `m` for the local peer `to` waits for its
// bookkeeping `work`, behind those of the host for `to` already waiting;
// false (nothing taken) when neither waits and it may go at once. The peer
// whose source is past its share of the places is closed, and `m` dropped
// when it is the one.
bool behind_bookkeeping(const SharedPtr& router, const RouterPeerRecordPtr& to, TevRpcMessage& m,
                        std::optional<BindWork>& work, const RouterPeerRecordPtr& host,
                        const net::any_io_executor& ex) {
  auto& book = router->bind_book;
  std::shared_ptr<HostBacklog> backlog;
  {
    std::lock_guard lock(to->book_mutex);
    if (to->book_closed) return true;  // it left: dropped
    if (!work && (!to->host_backlog || to->host_backlog->entries.empty())) return false;
    if (!to->host_backlog) {
      to->host_backlog = std::make_shared<HostBacklog>();
      to->host_backlog->hold =
          book.waiting.join(to->source(), [weak = std::weak_ptr<RouterPeerRecord>(to)] { give_way(weak.lock()); });
    }
    backlog = to->host_backlog;
  }
  const auto& hold = *backlog->hold;
  if (hold.gave_way()) return true;  // dropped: its connection is closing
  if (book.waiting.admit(hold, 1) == base::Shares::Admission::Refused) {
    if (book.log.allow()) {
      router_log()->warn("Peer {} closed: its source holds its share of the answers waiting for their bookkeeping",
                         tev_id_hex(to->tev_id()));
    }
    give_way(to);
    return true;
  }
  (void)backlog->hold->add(1);
  bool start = false;
  {
    std::lock_guard lock(to->book_mutex);
    if (to->book_closed) {
      backlog->hold->take_back(1);
      return true;
    }
    backlog->entries.push_back({std::move(m), std::move(work)});
    start = !std::exchange(backlog->running, true);
  }
  if (start) {
    net::co_spawn(ex, run_backlog(router, to, backlog, host),
                  base::log_exceptions(router_log(), "Router bind bookkeeping of the host's answers"));
  }
  return true;
}

bool bind_or_unbind(const TevRpcMessage& m) {
  return m.get_if<TevRpcMessage::Bind>() != nullptr || m.get_if<TevRpcMessage::Unbind>() != nullptr;
}

// Flushes `rec` at once, or leaves it to the caller's list.
void flush_later(const RouterPeerRecordPtr& rec, const net::any_io_executor& ex, FlushList* later) {
  if (later == nullptr) {
    RouterPeerRecord::flush_now(rec, ex);
    return;
  }
  // A burst usually goes to one or two peers: the last entries are the likely ones.
  if (std::find(later->rbegin(), later->rend(), rec) == later->rend()) later->push_back(rec);
}

// The Bind request `m` of `client` goes no further: the router no longer
// waits for its answer on the client's behalf.
void forget_bind_request(RouterPeerRecord& client, const TevRpcMessage& m) {
  const auto* b = m.get_if<TevRpcMessage::Bind>();
  if (b == nullptr || b->hdr.is_response()) return;
  for (const auto& def : b->msg.ifaces) (void)client.take_bind_request(b->hdr.dst_id, def.id);
}

// `m` from `sender` was refused by its destination (its source holds its
// share of what waits there): a request is answered failed (Unavailable),
// which the sender's own task flushes; a response is dropped.
void refuse(RouterPeerRecord& sender, const TevRpcMessage& m) {
  if (sender.log_budget().allow()) {
    router_log()->warn("[C{}] {} for peer {} refused: its source's share of what waits for that peer is taken",
                       tev_id_hex(sender.tev_id()), m.get_msg_name(), tev_id_hex(m.hdr().dst_id));
  }
  if (m.hdr().is_response()) return;
  forget_bind_request(sender, m);
  (void)sender.send_msg(failure_answer(m, TevRpcErrorCode::Unavailable));
}

// Sends to a local peer (from `sender` when known); on failure logs and marks
// it Broken. Flushes either way.
bool send_local(const RouterPeerRecordPtr& rec, TevId id, TevRpcMessage m, const net::any_io_executor& ex,
                FlushList* later, RouterPeerRecord* sender = nullptr) {
  TevRpcResult<bool> r = true;
  if (sender != nullptr) {
    r = rec->send_msg_from(m, *sender);
  } else if (auto sent = rec->send_msg(std::move(m)); !sent) {
    r = base::Unexpected(std::move(sent).error());
  }
  if (!r) {
    router_log()->warn("Send message to peer ID {} failed: {}", id, r.error().display());
    rec->set_state(RouterPeerState::Broken);
  } else if (!*r) {
    refuse(*sender, m);
  }
  flush_later(rec, ex, later);
  return r.has_value();
}

// The failure answer to an undelivered request.
TevRpcMessage unreachable_answer(const TevRpcMessage& m) { return failure_answer(m, TevRpcErrorCode::Unreachable); }

}  // namespace

TevRpcMessage failure_answer(const TevRpcMessage& m, TevRpcErrorCode code) {
  const auto& h = m.hdr();
  const auto flags = static_cast<std::uint16_t>(kFlagResponse | error_code_to_flags(code));
  if (auto* c = m.get_if<TevRpcMessage::Call>()) {
    TevRpcMessage::Result res;
    res.hdr.flags = flags;
    res.hdr.src_id = h.dst_id;
    res.hdr.dst_id = h.src_id;
    res.msg = TevRpcResultMsg{c->msg.call_id, c->msg.iface_id, c->msg.proc_id};
    TevRpcMessage out(std::move(res));
    out.set_header_lengths();
    return out;
  }
  TevRpcMessage out = m;
  auto& oh = out.hdr();
  oh.src_id = h.dst_id;
  oh.dst_id = h.src_id;
  oh.flags = static_cast<std::uint16_t>(h.flags | flags);
  return out;
}

TevRpcMessage make_unbind_notice(TevId receiver, TevId client, TevId server, std::uint16_t iface_id) {
  TevRpcMessage::Unbind u;
  const bool to_server = receiver == server;
  u.hdr.src_id = to_server ? client : server;
  u.hdr.dst_id = receiver;
  u.hdr.flags = to_server ? 0 : kFlagUnbindReversed;
  u.msg.ifaces.push_back(TevRpcIfaceDef{iface_id, kDefFlagNoProcs, {}, {}});
  TevRpcMessage out(std::move(u));
  out.set_header_lengths();
  return out;
}

void RouterPeerRecord::send_unbind(TevId client, TevId server, std::uint16_t iface_id) {
  (void)send_msg(make_unbind_notice(tev_id_, client, server, iface_id));
}

void flush_all(FlushList& list, const net::any_io_executor& ex) {
  for (const auto& rec : list) RouterPeerRecord::flush_now(rec, ex);
  list.clear();
}

net::awaitable<void> forward_msg(SharedPtr router, TevRpcMessage m, LogBudget* budget, FlushList* later,
                                 RouterPeerRecordPtr sender, bool book_apart) {
  const auto ex = co_await net::this_coro::executor;
  auto work = bind_work(router, m);
  if (book_apart && bind_or_unbind(m)) {
    // Its bookkeeping is done before it goes on, apart from the sender's task.
    if (auto to = work ? work->rec : router->find_peer(m.hdr().dst_id)) {
      if (behind_bookkeeping(router, to, m, work, sender, ex)) co_return;
    }
  }
  if (work) co_await do_bind_work(router, std::move(*work), sender.get());
  route_msg(router, std::move(m), ex, budget, later, sender.get());
}

net::awaitable<void> settle_bind_bookkeeping(RouterPeerRecord& rec) {
  {
    std::lock_guard lock(rec.book_mutex);
    rec.book_closed = true;
  }
  drop_backlog(rec);
  // The jobs running end within the cache's own time-outs.
  net::steady_timer poll(co_await net::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(rec.book_mutex);
      if (rec.book_jobs == 0) co_return;
    }
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(base::use_nothrow);
  }
}

void route_msg(const SharedPtr& router, TevRpcMessage m, const net::any_io_executor& ex, LogBudget* sender_budget,
               FlushList* later, RouterPeerRecord* sender) {
  LogBudget& budget = sender_budget != nullptr ? *sender_budget : router->inbox_log_budget;
  const TevRpcHdr h = m.hdr();
  const bool is_call = m.get_if<TevRpcMessage::Call>() != nullptr;
  const bool is_unbind = m.get_if<TevRpcMessage::Unbind>() != nullptr;
  // What the unreachable path needs, kept before the message is handed on.
  std::optional<TevRpcMessage> kept;
  const bool is_bind = m.get_if<TevRpcMessage::Bind>() != nullptr;
  if ((!h.is_response() && !is_call) || (is_bind && h.is_response())) kept = m;
  std::optional<TevRpcCallMsg> call_fields;
  if (auto* c = m.get_if<TevRpcMessage::Call>()) call_fields = c->msg;

  bool delivered = false;
  if (router->is_local(h.dst_id)) {
    if (auto rec = router->find_peer(h.dst_id)) {
      delivered = send_local(rec, h.dst_id, std::move(m), ex, later, sender);
    }
  } else {
    bool had_peer = router->multi_router_peer.with([&](const RouterPeerRecordPtr& multi) {
      auto r = multi->send_msg(std::move(m));
      if (!r) {
        if (budget.allow()) {
          router_log()->error("Message can't be sent via multi_router_peer (nats): {}", r.error().display());
        }
      } else {
        delivered = true;
      }
    });
    if (!had_peer && budget.allow()) router_log()->error("RwLock can't be locked as a reader (multi_router_peer)");
  }
  if (delivered) return;
  if (is_unbind && router->is_local(h.dst_id)) return;

  if (budget.allow()) {
    router_log()->warn("Host unreachable, message can't be forwarded. (msgType={}, srcId={}, dstId={})",
                       TevRpcMessage(TevRpcMessage::Terminate{h}).get_msg_name(), h.src_id, h.dst_id);
  }
  if (h.is_response()) {
    auto* bind = kept ? kept->get_if<TevRpcMessage::Bind>() : nullptr;
    if (!bind) return;
    // The server believes the bind done where it answered success: tell it
    // that it is undone for the client. A definition it refused bound
    // nothing, and an Unbind for it would only make the server answer again
    // into the void.
    for (const auto& def : bind->msg.ifaces) {
      if (failed(h.flags, def)) continue;
      if (router->is_local(h.src_id)) {
        if (auto rec = router->find_peer(h.src_id)) {
          rec->send_unbind(h.dst_id, h.src_id, def.id);
          flush_later(rec, ex, later);
        }
      } else {
        router->multi_router_peer.with([&](const RouterPeerRecordPtr& multi) {
          TevRpcMessage::Unbind u;
          u.hdr.src_id = h.dst_id;
          u.hdr.dst_id = h.src_id;
          u.msg.ifaces.push_back(def);
          TevRpcMessage out(std::move(u));
          out.set_header_lengths();
          (void)multi->send_msg(std::move(out));
        });
      }
    }
    return;
  }
  TevRpcMessage reply = [&] {
    if (call_fields) {
      TevRpcMessage::Call c;
      c.hdr = h;
      c.msg = *call_fields;
      return unreachable_answer(TevRpcMessage(std::move(c)));
    }
    return unreachable_answer(*kept);
  }();
  if (router->is_local(h.src_id)) {
    if (auto rec = router->find_peer(h.src_id)) send_local(rec, h.src_id, std::move(reply), ex, later);
  } else {
    router->multi_router_peer.with(
        [&](const RouterPeerRecordPtr& multi) { (void)multi->send_msg(std::move(reply)); });
  }
}

}  // namespace tevrpc
