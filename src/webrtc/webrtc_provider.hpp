#pragma once
// WebrtcProvider: the configured ICE-server source, chosen once when the
// server is built (Xirsys first, then Twilio, else none). Copies share the
// HTTP client. get_ice_servers asks it for an ICE list document; with no
// provider it fails at once, and the caller hands peers the public list.

#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/result.hpp"
#include "config/config.hpp"
#include "webrtc/ice_document.hpp"
#include "webrtc/provider_client.hpp"

namespace kiv_server::webrtc {

// The configured source; monostate is none.
using WebrtcProvider = std::variant<std::monostate, TwilioClient, XirsysClient>;

// The provider the configuration names: Xirsys when xirsys_id is set, else
// Twilio when twilio_ident is set, else none; a missing secret is the empty
// text. Fails with the chosen client's construction error.
base::Result<WebrtcProvider, WebrtcError> choose_provider(const config::Config& config);

inline constexpr std::string_view kNoProvider = "No webrtc api configured";

// The provider's ICE list document, or its error (NoProvider, kNoProvider,
// without a provider). Works on its own copy of the provider; the blocking exchange
// runs on `blocking_pool`, which must outlive the call.
boost::asio::awaitable<base::Result<std::string, WebrtcError>> get_ice_servers(WebrtcProvider provider,
                                                                               boost::asio::thread_pool& blocking_pool);

}  // namespace kiv_server::webrtc
