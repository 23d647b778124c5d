#pragma once
// The body of the KivServer procedure SessionGetIceServers: the ICE list
// document for a peer, from the configured provider or, when it fails or none
// is configured, the public list. The result code is always 0: the peer tells
// the two apart only by the content.
//
// Log target kiv_server::tev::interfaces: an Error record when the provider
// fails, Trace records with the document handed out (TURN credentials masked).

#include <string>

#include <boost/asio/awaitable.hpp>

#include "server_context.hpp"

namespace kiv_server::tev {

// Works on its own copies of the provider and of the public list; the
// provider's blocking exchange runs on the context's blocking pool.
boost::asio::awaitable<std::string> ice_servers_document(ServerContext context);

// `document` with the value of every "credential" replaced by "***", for log
// records; a text that is not an ICE list document is left as it is.
std::string masked_ice_document(const std::string& document);

}  // namespace kiv_server::tev
