/*
 * Fetches the ICE list through the provider and falls back to the public list on an error, so the
 * awaiting caller gets a document either way. The document is returned with its credentials
 * intact; masking applies to the copy written to the log.
 */
#include "tev/ice_procedure.hpp"

#include "base/log.hpp"
#include "webrtc/ice_document.hpp"
#include "webrtc/webrtc_provider.hpp"

namespace kiv_server::tev {
namespace ice_procedure_detail {

const base::LoggerPtr& ice_log() {
  static const auto& l = base::logger("kiv_server::tev::interfaces");
  return l;
}

}  // namespace ice_procedure_detail

std::string masked_ice_document(const std::string& document) {
  auto parsed = webrtc::read_server_response(document);
  if (!parsed) return document;
  auto* ice = std::get_if<webrtc::IceBody>(&parsed->v);
  if (!ice) return document;
  for (auto& server : ice->ice_servers) {
    // A server without a credential stays without one, so the log still shows which servers had
    // it.
    if (server.credential) server.credential = "***";
  }
  auto masked = webrtc::write_server_response(*parsed);
  return masked ? std::move(*masked) : document;
}

boost::asio::awaitable<std::string> ice_servers_document(ServerContext context) {
  const auto& log = ice_procedure_detail::ice_log();
  auto op = webrtc::get_ice_servers(context.webrtc_provider, *context.blocking_pool);
  auto document = co_await std::move(op);
  if (document) {
    // Masking parses and rewrites the whole document, so the level is checked first to spare that
    // work when trace is off.
    if (log->should_log(spdlog::level::trace)) {
      log->trace("get_ice_servers returned:\n{}", masked_ice_document(*document));
    }
    co_return std::move(*document);
  }
  log->error("No ice servers can't be fetched: {}. Public stun servers will be returned.", document.error());
  log->trace("Public ice servers are returned:\n{}", context.public_ice_servers_json);
  co_return context.public_ice_servers_json;
}

}  // namespace kiv_server::tev
