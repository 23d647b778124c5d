#pragma once
// TevServer: the server's own peer on its RPC router, serving the KivServer
// interface and answering the HTTP requests peers send over the network
// through an HttpDispatch. Copies share the peer state, the three parts of the
// peer's handle and the dispatch; each copy has its own ServerContext. Joining the router is not
// available in this build yet: start() fails with a clear error.
//
// Thread-safety: copies may live on any thread; the peer state is guarded by
// its own mutex.

#include <memory>
#include <mutex>
#include <string>

#include "base/result.hpp"
#include "router/server_link.hpp"
#include "server_context.hpp"
#include "tev/http_dispatch.hpp"

namespace kiv_server::tev {

class TevServer {
 public:
  struct PeerState {
    std::mutex mutex;
    bool peer_taken = false;  // guarded by mutex: set once start() took the peer out
  };
  struct HandleRequests {};
  struct HandleResponses {};
  struct HandleIdentity {};

  // Fails with the error that KivServer reports after
  // "Initializing the tev_server failed: ".
  static base::Result<TevServer, std::string> create(ServerContext context, HttpDispatch http_dispatch,
                                                     router::ServerLink link = {});

  base::Result<void, std::string> start();
  void stop();

  TevServer clone() const { return *this; }
  const ServerContext& context() const { return context_; }
  const std::shared_ptr<PeerState>& state() const { return state_; }

 private:
  TevServer(ServerContext context, HttpDispatch http_dispatch, router::ServerLink link);

  std::shared_ptr<PeerState> state_;
  std::shared_ptr<HandleRequests> requests_;
  std::shared_ptr<HandleResponses> responses_;
  std::shared_ptr<HandleIdentity> identity_;
  ServerContext context_;
  HttpDispatch http_dispatch_;
  router::ServerLink link_;
};

}  // namespace kiv_server::tev
