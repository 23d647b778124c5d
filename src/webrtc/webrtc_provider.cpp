/*
 * Turns the configuration into one ICE source and later forwards requests to it. The variant from
 * choose_provider is what get_ice_servers dispatches on. When creating the chosen client fails,
 * that error is returned and the next provider is not tried.
 */
#include "webrtc/webrtc_provider.hpp"

namespace kiv_server::webrtc {

base::Result<WebrtcProvider, WebrtcError> choose_provider(const config::Config& config) {
  const auto& relay = config.ryl_relay.tcp_url;
  if (config.xirsys_id) {
    auto x = XirsysClient::create(*config.xirsys_id, config.xirsys_secret.value_or(""), relay, config.xirsys_url);
    if (!x) return base::Unexpected(std::move(x).error());
    return WebrtcProvider(std::move(*x));
  }
  if (config.twilio_ident) {
    auto t = TwilioClient::create(*config.twilio_ident, config.twilio_secret.value_or(""), relay, config.twilio_url);
    if (!t) return base::Unexpected(std::move(t).error());
    return WebrtcProvider(std::move(*t));
  }
  return WebrtcProvider();
}

boost::asio::awaitable<base::Result<std::string, WebrtcError>> get_ice_servers(
    WebrtcProvider provider, boost::asio::thread_pool& blocking_pool) {
  // The pointer refers into the by-value parameter, which the coroutine frame keeps alive across
  // the co_await.
  if (auto* xirsys = std::get_if<XirsysClient>(&provider)) co_return co_await xirsys->get_ice_servers(blocking_pool);
  if (auto* twilio = std::get_if<TwilioClient>(&provider)) co_return co_await twilio->get_ice_servers(blocking_pool);
  co_return base::Unexpected(WebrtcError(WebrtcError::Kind::NoProvider, std::string(kNoProvider)));
}

}  // namespace kiv_server::webrtc
