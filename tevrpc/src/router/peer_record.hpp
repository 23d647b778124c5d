#pragma once
// RouterPeerRecord: one connected peer as the router shares it between the
// peer table, the peer's own task and any forwarding in progress.
//
// Locks: state_mutex_ (reader-writer) for the state, identity_mutex_ for the
// claimed identity; each is held for one short step, never across a
// suspension or a cache call. The sink serialises sends and flushes itself.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/source.hpp"
#include "router/bind_collection.hpp"
#include "router/queue_ledger.hpp"
#include "router/router_log.hpp"
#include "tevrpc/byte_reader.hpp"
#include "tevrpc/message.hpp"

namespace tevrpc {

struct HostBacklog;  // forward.cpp

enum class RouterPeerState : std::uint8_t { Connected, Terminating, Broken };

// The identity that the router recorded for a peer: name and type.
using PeerIdentity = std::optional<std::pair<std::string, TevRpcIdentityType>>;

// The outgoing half of a connection, as the router uses it. Safe to use from
// several tasks and threads at once.
class PeerSink {
 public:
  virtual ~PeerSink() = default;
  // Queues one message. Success also when the sink is full and the message
  // was dropped; an error when the connection is unusable.
  virtual TevRpcResult<void> send(TevRpcMessage m) = 0;
  // Queues one message already encoded (as TevRpcMessage::write_to writes
  // it), as send() queues it decoded; `line` is its one-line description
  // (TevRpcMessage::fmt), for the log. The sink may keep the storage of
  // `bytes`.
  virtual TevRpcResult<void> send_encoded(std::string bytes, std::string_view /*line*/) {
    ByteReader in(bytes);
    auto m = TevRpcMessage::read_from(in);
    if (!m) return base::Unexpected(std::move(m).error());
    return send(std::move(m).value());
  }
  // send() of a message whose sender is the connection of `sender` (what
  // is queued may be charged to it, QueueLedger). False when the sender's
  // source is at its share of what waits for this connection (a host's,
  // HostQueue): the message is refused and `m` left as it was.
  virtual TevRpcResult<bool> send_from(TevRpcMessage& m, const PeerSink& /*sender*/) {
    auto r = send(std::move(m));
    if (!r) return base::Unexpected(std::move(r).error());
    return true;
  }
  // The account of what is queued for and charged to this connection, if it
  // has one (null otherwise). The sink keeps it for as long as it lives: a
  // caller holding the sink needs no copy.
  virtual const QueueLedger::AccountPtr& queue_account() const { return kNoAccount; }
  // Writes what is queued; completes when it is written or failed.
  virtual boost::asio::awaitable<TevRpcResult<void>> flush() = 0;
  // Hands what is queued to the connection at once when it can; true when
  // nothing is left for flush() to do.
  virtual bool try_flush() { return false; }

 private:
  static inline const QueueLedger::AccountPtr kNoAccount{};
};

class RouterPeerRecord {
 public:
  // `home`: the executor of the peer's own task (none for a peer without
  // one); flushes started for the peer by other tasks run there.
  // `source_address`: the connection's remote IP address (empty in-process).
  RouterPeerRecord(RouterPeerState state, std::unique_ptr<PeerSink> sink, BindCollection bind_contexts, TevId tev_id,
                   boost::asio::any_io_executor home = {}, std::string source_address = {})
      : state_(state),
        sink_(std::move(sink)),
        bind_contexts_(std::move(bind_contexts)),
        tev_id_(tev_id),
        home_(std::move(home)),
        source_address_(std::move(source_address)),
        source_(base::Source::parse(source_address_)),
        log_budget_("[C" + tev_id_hex(tev_id) + "] ") {}

  TevId tev_id() const { return tev_id_; }
  const std::string& source_address() const { return source_address_; }
  // Its source (none for a peer connected in process).
  const base::Source& source() const { return source_; }
  const BindCollection& bind_contexts() const { return bind_contexts_; }

  RouterPeerState state() const {
    std::shared_lock lock(state_mutex_);
    return state_;
  }
  void set_state(RouterPeerState s) {
    std::unique_lock lock(state_mutex_);
    state_ = s;
  }
  // Hands one message to the sink; no flush.
  TevRpcResult<void> send_msg(TevRpcMessage m) { return sink_->send(std::move(m)); }
  // send_msg of a message from the peer of `sender`; false when refused
  // (PeerSink::send_from), `m` left as it was.
  TevRpcResult<bool> send_msg_from(TevRpcMessage& m, const RouterPeerRecord& sender) {
    return sink_->send_from(m, *sender.sink_);
  }
  TevRpcResult<void> send_encoded(std::string bytes, std::string_view line) {
    return sink_->send_encoded(std::move(bytes), line);
  }
  // The account of what is queued for this peer, if it has one.
  const QueueLedger::AccountPtr& queue_account() const { return sink_->queue_account(); }
  // Writes what is queued for this peer and waits for it.
  boost::asio::awaitable<TevRpcResult<void>> flush() { return sink_->flush(); }
  // Starts writing what is queued without waiting (a failure shows at the
  // peer's own next flush). The record stays alive until the write ends. At
  // most one such flush runs per peer, also while it waits on a slow peer:
  // asks made meanwhile make it flush once more when it is done.
  static void flush_soon(const std::shared_ptr<RouterPeerRecord>& rec, const boost::asio::any_io_executor& ex);
  // As flush_soon, but writes right here, with no task, when the connection
  // takes the bytes at once and no flush of this peer is running. Otherwise
  // the flush runs on the peer's own executor, where its connection lives,
  // rather than on the caller's (`ex` serves a peer without one): its write
  // and its completion need no hand-over to another thread and back.
  static void flush_now(const std::shared_ptr<RouterPeerRecord>& rec, const boost::asio::any_io_executor& ex) {
    if (rec->flush_asks.load() == 0 && rec->sink_->try_flush()) return;
    flush_soon(rec, rec->home_ ? rec->home_ : ex);
  }
  // Hands what is queued to the connection at once when it can; true when
  // nothing is left for flush() to do.
  bool try_flush() { return sink_->try_flush(); }
  // Used by flush_soon only: asks not yet covered by a finished flush.
  std::atomic<std::uint32_t> flush_asks{0};
  // Tells this peer that the context (client, server, iface) is gone: an
  // Unbind of one interface definition (flags 0x2000, no name). From the
  // server's side (src server, flags 0x1000) unless this peer is the server.
  // A send error is dropped; callers flush.
  void send_unbind(TevId client, TevId server, std::uint16_t iface_id);

  // Bind requests that this peer (the client) sent through the router and
  // that no Bind response answered yet: (server, interface id), oldest first.
  // At most `limit` are kept (the oldest is forgotten).
  void note_bind_request(TevId server, std::uint16_t iface_id, std::size_t limit) {
    std::lock_guard lock(binds_mutex_);
    if (limit == 0) return;
    if (pending_binds_.size() >= limit) pending_binds_.erase(pending_binds_.begin());
    pending_binds_.emplace_back(server, iface_id);
  }
  // Such requests in all, and those to `server`.
  std::pair<std::size_t, std::size_t> pending_binds(TevId server) const {
    std::lock_guard lock(binds_mutex_);
    const auto to_server = std::count_if(pending_binds_.begin(), pending_binds_.end(),
                                         [server](const auto& p) { return p.first == server; });
    return {pending_binds_.size(), static_cast<std::size_t>(to_server)};
  }
  // The servers of such requests, each once.
  std::vector<TevId> pending_bind_servers() const {
    std::lock_guard lock(binds_mutex_);
    std::vector<TevId> out;
    for (const auto& p : pending_binds_) {
      if (std::find(out.begin(), out.end(), p.first) == out.end()) out.push_back(p.first);
    }
    return out;
  }
  // Forgets such requests to the servers `gone` (left, or never there):
  // none of them can be answered any more.
  void forget_binds_to(const std::vector<TevId>& gone) {
    std::lock_guard lock(binds_mutex_);
    std::erase_if(pending_binds_,
                  [&](const auto& p) { return std::find(gone.begin(), gone.end(), p.first) != gone.end(); });
    trim_binds();
  }
  // Takes the oldest such request for (server, interface); false when none.
  bool take_bind_request(TevId server, std::uint16_t iface_id) {
    std::lock_guard lock(binds_mutex_);
    for (auto it = pending_binds_.begin(); it != pending_binds_.end(); ++it) {
      if (it->first == server && it->second == iface_id) {
        pending_binds_.erase(it);
        trim_binds();
        return true;
      }
    }
    return false;
  }

  // The lines that this peer's traffic may cause in the log.
  LogBudget& log_budget() { return log_budget_; }

  // The bookkeeping of this peer's bind contexts (forward.cpp), guarded by
  // book_mutex: the jobs running, whether the peer left (no job starts once
  // it did), and the host's Binds and Unbinds for it waiting for theirs.
  std::mutex book_mutex;
  std::uint32_t book_jobs = 0;
  bool book_closed = false;
  std::shared_ptr<HostBacklog> host_backlog;

  // The identity name this peer holds, and whether it proved it (Verify).
  void set_claim(std::string name, bool proven) {
    std::lock_guard lock(identity_mutex_);
    claim_ = std::move(name);
    proven_ = proven;
  }
  // The identity name this peer holds, if any.
  std::optional<std::string> claim() const {
    std::lock_guard lock(identity_mutex_);
    return claim_;
  }
  // True when this peer holds `name` and proved it.
  bool holds_proven(std::string_view name) const {
    std::lock_guard lock(identity_mutex_);
    return proven_ && claim_ && *claim_ == name;
  }

 private:
  // With binds_mutex_ held: once all are answered, a peer that had many
  // unanswered keeps no room for them.
  void trim_binds() {
    constexpr std::size_t kKept = 8;
    if (pending_binds_.empty() && pending_binds_.capacity() > kKept) pending_binds_ = {};
  }

  mutable std::shared_mutex state_mutex_;
  RouterPeerState state_;  // guarded by state_mutex_
  const std::unique_ptr<PeerSink> sink_;
  const BindCollection bind_contexts_;
  const TevId tev_id_;
  const boost::asio::any_io_executor home_;
  const std::string source_address_;
  const base::Source source_;
  mutable std::mutex identity_mutex_;
  std::optional<std::string> claim_;  // guarded by identity_mutex_
  bool proven_ = false;               // guarded by identity_mutex_
  mutable std::mutex binds_mutex_;
  // A vector, not a deque: most peers never send a Bind, and a deque
  // allocates its first block at construction. Bounded by the limit of
  // note_bind_request, so dropping the oldest from the front stays cheap.
  std::vector<std::pair<TevId, std::uint16_t>> pending_binds_;  // guarded by binds_mutex_
  LogBudget log_budget_;
};

using RouterPeerRecordPtr = std::shared_ptr<RouterPeerRecord>;

// The Unbind that send_unbind sends, for `receiver`.
TevRpcMessage make_unbind_notice(TevId receiver, TevId client, TevId server, std::uint16_t iface_id);

}  // namespace tevrpc
