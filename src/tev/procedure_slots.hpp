#pragma once
// The procedures of the server's own peer whose bodies live apart from the
// KivServer interface: the ICE-server list (procedure 4) and a peer's request
// to end a session (procedure 3). The
// interface decodes the arguments, calls these with the running TevServer
// (its context, peer handle and session table) and writes their answer in the
// procedure's result form; each lives in its own source file.
//
// Threads: each is called on the peer's message loop and must return its
// coroutine at once; the coroutine runs on the runtime's worker threads and
// must not block them (database or file work goes through base::run_blocking
// on the context's blocking pool).

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace kiv_server::tev {

class TevServer;

// The answer of SessionGetIceServers, written as [code, document]: code 0 and
// the ICE list document, or a failure code and an empty text.
struct IceServersAnswer {
  std::int32_t code = 1;
  std::string document;
};

// SessionGetIceServers(caller, u32 not read) -> [i32 code, str document].
// Source: tev/procedures/session_get_ice_servers.cpp.
boost::asio::awaitable<IceServersAnswer> session_get_ice_servers(TevServer server, std::uint32_t caller_id,
                                                                 std::uint32_t unused);

// SessionTerminate(caller, u32 session number, i32 not read) -> [i32 code].
// Source: tev/procedures/session_terminate.cpp.
boost::asio::awaitable<std::int32_t> session_terminate(TevServer server, std::uint32_t caller_id,
                                                       std::uint32_t session_number, std::int32_t unused);

}  // namespace kiv_server::tev
