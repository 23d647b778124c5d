// SessionGetIceServers: the ICE servers a peer uses for its sessions: the
// configured provider's list, else the public list; always code 0.

#include <chrono>
#include <optional>
#include <variant>

#include "server_context.hpp"
#include "tev/kiv_server_interface.hpp"
#include "tev/procedures/log.hpp"
#include "tev/procedures/procedures.hpp"
#include "tev/tev_server.hpp"
#include "webrtc/ice_document.hpp"
#include "webrtc/webrtc_provider.hpp"

namespace kiv_server::tev::procedures {

std::string masked_ice_document(const std::string& document) {
  auto parsed = webrtc::read_server_response(document);
  if (!parsed) return document;
  auto* ice = std::get_if<webrtc::IceBody>(&parsed->v);
  if (!ice) return document;
  for (auto& server : ice->ice_servers) {
    if (server.credential) server.credential = "***";
  }
  auto masked = webrtc::write_server_response(*parsed);
  return masked ? std::move(*masked) : document;
}

boost::asio::awaitable<std::string> ice_servers_document(ServerContext context) {
  const auto& log = interfaces_log();
  auto op = webrtc::get_ice_servers(context.webrtc_provider, *context.blocking_pool);
  auto document = co_await std::move(op);
  if (document) {
    if (log->should_log(spdlog::level::trace)) {
      log->trace("get_ice_servers returned:\n{}", masked_ice_document(*document));
    }
    co_return std::move(*document);
  }
  log->error("No ice servers can't be fetched: {}. Public stun servers will be returned.", document.error());
  log->trace("Public ice servers are returned:\n{}", context.public_ice_servers_json);
  co_return context.public_ice_servers_json;
}

boost::asio::awaitable<std::string> session_get_ice_servers(TevServer server, std::uint32_t caller_id,
                                                            std::uint32_t /*unused*/) {
  // A provider's exchange holds a thread of the blocking pool: it takes its
  // turn among the database work of the callers' sources, and holds it until
  // the document comes. With no turn within the exchange's own time, the
  // public list is the answer, as when the provider fails.
  std::optional<base::FairLane::Turn> turn;
  if (!std::holds_alternative<std::monostate>(server.context().webrtc_provider)) {
    const auto turns = server.database_turns(caller_id);
    auto taking = turns.lane->take_turn_until(turns.source, turns.member,
                                              std::chrono::steady_clock::now() + webrtc::XirsysClient::kRequestTimeout);
    turn = co_await std::move(taking);
    if (!turn) {
      interfaces_log()->error("No turn for the ice servers' provider in time. Public stun servers will be returned.");
      co_return encode_text_result(kSuccess, server.context().public_ice_servers_json);
    }
  }
  auto op = ice_servers_document(server.context());
  auto document = co_await std::move(op);
  co_return encode_text_result(kSuccess, document);
}

}  // namespace kiv_server::tev::procedures
