#pragma once
// ServerLink: what the router host hands to the server's own peer, and to it
// alone: the way to connect inside the process (the only connections that can
// hold the reserved name "kiv"), and the notice of every peer that leaves the
// router, whether or not it ever talked to the server, and where a peer
// connects from.
//
// A default ServerLink is unlinked: connect() fails and no notice ever comes
// (tests of the server without a router host).
//
// Thread-safety: copies share one state; every member may be called from any
// thread. Departure handlers run on a runtime thread of the router and must
// not block (hand blocking work to the blocking pool).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tevrpc/error.hpp"
#include "tevrpc/transport/transport.hpp"

namespace kiv_server::router {

struct ServerLinkState;

class ServerLink {
 public:
  using Connect = std::function<tevrpc::TevRpcResult<tevrpc::transport::TevRpcTransport>()>;
  // A peer that left, and the remote IP address it had connected from (empty
  // when unknown).
  using PeerRemoved = std::function<void(std::uint32_t tev_id, const std::string& source_address)>;
  using SourceAddress = std::function<std::optional<std::string>(std::uint32_t tev_id)>;

  ServerLink();
  explicit ServerLink(Connect connect, SourceAddress source_address = {});

  // A connected transport whose other end the router serves.
  tevrpc::TevRpcResult<tevrpc::transport::TevRpcTransport> connect() const;

  // The remote IP address of peer `tev_id` connected to the router; empty
  // when unknown (inside the process, on another router, unlinked).
  std::string source_address(std::uint32_t tev_id) const;

  // Adds a handler called with the tev id and address of each peer the router removed.
  void on_peer_removed(PeerRemoved handler) const;
  // Called by the router host after it removed a peer.
  void notify_peer_removed(std::uint32_t tev_id, const std::string& source_address = {}) const;
  // notify_peer_removed as a callable for the router's peer-removed callback
  // that does not keep the link alive: the link's connect keeps the router,
  // so a copy of the link inside the router would keep both for good. Once
  // every copy of the link is gone it does nothing.
  PeerRemoved removal_notifier() const;

  // The link held weakly, for what the server's own peer keeps (its
  // connection's end handler): lock() gives the link while a copy of it
  // exists elsewhere.
  class Weak {
   public:
    std::optional<ServerLink> lock() const;

   private:
    friend class ServerLink;
    std::weak_ptr<struct ServerLinkState> state_;
  };
  Weak weak() const;

 private:
  using State = ServerLinkState;
  explicit ServerLink(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void notify(State& state, std::uint32_t tev_id, const std::string& source_address);

  std::shared_ptr<State> state_;
};

struct ServerLinkState {
  ServerLink::Connect connect;
  ServerLink::SourceAddress source_address;
  std::mutex mutex;
  std::vector<ServerLink::PeerRemoved> handlers;  // guarded by mutex
};

}  // namespace kiv_server::router
