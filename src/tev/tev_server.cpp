#include "tev/tev_server.hpp"

namespace kiv_server::tev {

TevServer::TevServer(ServerContext context, HttpDispatch http_dispatch, router::ServerLink link)
    : state_(std::make_shared<PeerState>()),
      requests_(std::make_shared<HandleRequests>()),
      responses_(std::make_shared<HandleResponses>()),
      identity_(std::make_shared<HandleIdentity>()),
      context_(std::move(context)),
      http_dispatch_(std::move(http_dispatch)),
      link_(std::move(link)) {}

base::Result<TevServer, std::string> TevServer::create(ServerContext context, HttpDispatch http_dispatch,
                                                     router::ServerLink link) {
  return TevServer(std::move(context), std::move(http_dispatch), std::move(link));
}

base::Result<void, std::string> TevServer::start() {
  return base::Unexpected(std::string("the RPC peer is not available in this build"));
}

void TevServer::stop() {}

}  // namespace kiv_server::tev
