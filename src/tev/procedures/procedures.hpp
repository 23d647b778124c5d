#pragma once
// The procedures of the KivServer interface, one source file each, named after
// the procedure. KivServerInterface (tev/kiv_server_interface.hpp) decodes a
// Call's arguments and calls the procedure of its id with the running server,
// the caller's tev id and the decoded arguments; the procedure answers its
// result already encoded in the procedure's result form. No procedure fails:
// failures are answered as result codes (ResultCode) and logged under the
// target kiv_server::tev::interfaces (procedures/log.hpp).
//
// Threads: Handshake and Terminate answer at once on the peer's message loop.
// The others return their coroutine at once; it runs on the runtime's worker
// threads, owns its copy of the server and never blocks them (database work
// goes through base::run_blocking on the context's blocking pool).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tevrpc/error.hpp"

namespace kiv_server {
struct ServerContext;
namespace tev {
class TevServer;
}
}  // namespace kiv_server

namespace kiv_server::tev::procedures {

// The limit of a procedure's resolve and bind requests to the router.
inline constexpr std::chrono::seconds kPeerRequestTimeout{5};

// 0 Handshake [u32 version, u32] -> [code, 1, capability flags]: code 0 for
// version 1, else kBadVersion; the flags say whether the relay and a login
// are required.
std::string handshake(const TevServer& server, std::uint32_t caller_id, std::uint32_t version);

// 1 Terminate [..] -> [0].
std::string terminate(const TevServer& server, std::uint32_t caller_id);

// 2 SessionInitiate [str target kiv id, str, str] -> [code, u32 session
// number, str, str]: resolves and binds the target, records the session and
// forwards the request to the target's KivClient interface; the session ends
// again when the target refuses or cannot be reached.
boost::asio::awaitable<std::string> session_initiate(TevServer server, std::uint32_t caller_id,
                                                     std::string target_kiv_id, std::string first,
                                                     std::string second);

// 3 SessionTerminate [u32 session number, i32 not read] -> [code]. Answers 0
// when no such session is open (Warn "No session found to terminate"); 1 when
// the caller takes no part in the session (refused, Warn) or the session could
// not be ended (Error "terminate_session failed"); otherwise ends it, tells the
// other peer through its KivClient interface and answers 0, also when that
// peer could not be told (which is logged).
boost::asio::awaitable<std::string> session_terminate(TevServer server, std::uint32_t caller_id,
                                                      std::uint32_t session_number, std::int32_t unused);

// 4 SessionGetIceServers [u32 not read] -> [0, ice_servers_document].
boost::asio::awaitable<std::string> session_get_ice_servers(TevServer server, std::uint32_t caller_id,
                                                            std::uint32_t unused);

// 5 GetId [str identity, bin token] -> [code, str identity, bin token]: the
// presented identity when its token matches, else a new one. Answered at once
// by get_id_refusal when it refuses; a caller past its share of new
// identities (the server's IdentityQuota) may only have its presented
// identity confirmed: the call fails with Unavailable when it would need a
// new one.
boost::asio::awaitable<tevrpc::TevRpcResult<std::string>> get_id(TevServer server, std::uint32_t caller_id,
                                                                 std::string identity, std::string token);
// The longest presented identity GetId takes (a drawn one has 6 or 9 digits).
inline constexpr std::size_t kMaxPresentedIdentity = 256;
// GetId's answer when it refuses without any work: kLoginRequired when the
// server requires a login, kFailed for a presented identity longer than
// kMaxPresentedIdentity; nothing otherwise.
std::optional<std::string> get_id_refusal(const TevServer& server, std::string_view identity);

// 6 GetCaChain [str digest] -> [code, str chain]: the PKI server's chain of the
// realm's authority, or an empty text when its SHA-256 (lower-case hex)
// equals `digest`.
boost::asio::awaitable<std::string> get_ca_chain(TevServer server, std::uint32_t caller_id, std::string digest);

// 7 RequestCertificate [str certificate request] -> [code, str certificate]:
// signed when the request's common name resolves to the caller; kNotOwner when
// it resolves to another peer, kUnknownKivId when it does not resolve.
boost::asio::awaitable<std::string> request_certificate(TevServer server, std::uint32_t caller_id, std::string csr);

// The body of SessionGetIceServers: the ICE list document for a peer, from the
// configured provider or, when it fails or none is configured, the public
// list. The result code is always 0: the peer tells the two apart only by the
// content. Logs an Error record when the provider fails, Trace records with
// the document handed out (TURN credentials masked). Works on its own copies
// of the provider and of the public list; the provider's blocking exchange
// runs on the context's blocking pool.
boost::asio::awaitable<std::string> ice_servers_document(ServerContext context);

// `document` with the value of every "credential" replaced by "***", for log
// records; a text that is not an ICE list document is left as it is.
std::string masked_ice_document(const std::string& document);

}  // namespace kiv_server::tev::procedures
