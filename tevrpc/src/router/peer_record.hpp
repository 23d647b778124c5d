#pragma once
// RouterPeerRecord: one connected peer as the router shares it between the
// peer table, the peer's own task and any forwarding in progress.
//
// Locks: state_mutex_ (reader-writer) for the state, sink_mutex_ for each send
// and each flush, identity_mutex_ for the claimed identity. Each is held for
// one short step and never across a suspension or a cache call.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "router/bind_collection.hpp"
#include "tevrpc/message.hpp"

namespace tevrpc {

enum class RouterPeerState : std::uint8_t { Connected, Terminating, Broken };

// The identity that the router recorded for a peer: name and type.
using PeerIdentity = std::optional<std::pair<std::string, TevRpcIdentityType>>;

// The outgoing half of a connection, as the router uses it.
class PeerSink {
 public:
  virtual ~PeerSink() = default;
  // Queues one message. Success also when the sink is full and the message
  // was dropped; an error when the connection is unusable.
  virtual TevRpcResult<void> send(TevRpcMessage m) = 0;
  // Starts writing what is queued; does not wait for the other side.
  virtual TevRpcResult<void> flush() = 0;
  // Closes the connection after what is queued has been written (bounded),
  // which also ends the reading side.
  virtual void close() = 0;
};

class RouterPeerRecord {
 public:
  RouterPeerRecord(RouterPeerState state, std::unique_ptr<PeerSink> sink, BindCollection bind_contexts, TevId tev_id)
      : state_(state), sink_(std::move(sink)), bind_contexts_(std::move(bind_contexts)), tev_id_(tev_id) {}

  TevId tev_id() const { return tev_id_; }
  const BindCollection& bind_contexts() const { return bind_contexts_; }

  RouterPeerState state() const {
    std::shared_lock lock(state_mutex_);
    return state_;
  }
  void set_state(RouterPeerState s) {
    std::unique_lock lock(state_mutex_);
    state_ = s;
  }
  // Marks the peer Broken and closes its connection, so that its task, which
  // may be waiting for the next message, ends at once.
  void mark_broken() {
    set_state(RouterPeerState::Broken);
    std::lock_guard lock(sink_mutex_);
    sink_->close();
  }
  void close() {
    std::lock_guard lock(sink_mutex_);
    sink_->close();
  }

  // Hands one message to the sink under its mutex; no flush.
  TevRpcResult<void> send_msg(TevRpcMessage m) {
    std::lock_guard lock(sink_mutex_);
    return sink_->send(std::move(m));
  }
  TevRpcResult<void> flush() {
    std::lock_guard lock(sink_mutex_);
    return sink_->flush();
  }
  // Tells this peer that the context (client, server, iface) is gone: an
  // Unbind of one interface definition (flags 0x2000, no name). From the
  // server's side (src server, flags 0x1000) unless this peer is the server.
  // A send error is dropped; callers flush.
  void send_unbind(TevId client, TevId server, std::uint16_t iface_id);

  // The identity name this peer holds, and whether it proved it (Verify).
  void set_claim(std::string name, bool proven) {
    std::lock_guard lock(identity_mutex_);
    claim_ = std::move(name);
    proven_ = proven;
  }
  // True when this peer holds `name` and proved it.
  bool holds_proven(std::string_view name) const {
    std::lock_guard lock(identity_mutex_);
    return proven_ && claim_ && *claim_ == name;
  }

 private:
  mutable std::shared_mutex state_mutex_;
  RouterPeerState state_;  // guarded by state_mutex_
  std::mutex sink_mutex_;
  std::unique_ptr<PeerSink> sink_;  // guarded by sink_mutex_
  const BindCollection bind_contexts_;
  const TevId tev_id_;
  mutable std::mutex identity_mutex_;
  std::optional<std::string> claim_;  // guarded by identity_mutex_
  bool proven_ = false;               // guarded by identity_mutex_
};

using RouterPeerRecordPtr = std::shared_ptr<RouterPeerRecord>;

// The Unbind that send_unbind sends, for `receiver`.
TevRpcMessage make_unbind_notice(TevId receiver, TevId client, TevId server, std::uint16_t iface_id);

}  // namespace tevrpc
