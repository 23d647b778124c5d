#pragma once
// KivServerInterface: the KivServer interface the server's own peer serves.
// dispatch decodes a Call's arguments (lenient MessagePack, msgpack_codec.hpp)
// and calls the procedure of its id (tev/procedures/procedures.hpp), which
// answers its result already encoded; every result is a MessagePack array
// that starts with an i32 code. A procedure id above 7 fails with ProcId,
// arguments that cannot be read with Payload, and the procedure is then not
// run.
//
// Procedures (id: arguments -> result), each in tev/procedures/<name>.cpp:
//   0 Handshake            [u32 version, u32]      -> [i32, u32 1, u32 flags]
//   1 Terminate            [..]                     -> [i32 0]
//   2 SessionInitiate      [str target, str, str]   -> [i32, u32 number, str, str]
//   3 SessionTerminate     [u32 number, i32]        -> [i32]
//   4 SessionGetIceServers [u32]                    -> [i32, str doc]
//   5 GetId                [str identity, bin token]-> [i32, str, bin]
//   6 GetCaChain           [str digest]             -> [i32, str chain]
//   7 RequestCertificate   [str csr]                -> [i32, str cert]
//
// Thread-safety: dispatch is called on the peer's message loop and returns at
// once: Handshake and Terminate answered, the others as a coroutine that runs
// on the runtime's threads with its own copy of the server (database work on
// the blocking pool). The object holds a TevServer copy, never changed; a
// returned coroutine does not refer to it.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tev/tev_server.hpp"
#include "tevrpc/error.hpp"
#include "tevrpc/peer_types.hpp"

namespace kiv_server::tev {

// Codes of the KivServer results.
enum ResultCode : std::int32_t {
  kSuccess = 0,
  kFailed = 1,
  kBadVersion = 2,
  kUnknownKivId = 9,
  kBindFailed = 10,
  kLoginRequired = 16,
  kNotOwner = 17,
};

namespace kiv_server_iface {
inline constexpr std::string_view kIfaceName = "KivServer";
enum Proc : std::uint16_t {
  kHandshake = 0,
  kTerminate = 1,
  kSessionInitiate = 2,
  kSessionTerminate = 3,
  kSessionGetIceServers = 4,
  kGetId = 5,
  kGetCaChain = 6,
  kRequestCertificate = 7,
};
tevrpc::TevRpcIfaceDesc iface_desc();
}  // namespace kiv_server_iface

// Handshake capability flags.
inline constexpr std::uint32_t kCapabilityBase = 0x11;
inline constexpr std::uint32_t kCapabilityRelayRequired = 0x20;
inline constexpr std::uint32_t kCapabilityLoginRequired = 0x40;

// The result forms, encoded.
std::string encode_handshake_result(std::int32_t code, std::uint32_t one, std::uint32_t flags);
std::string encode_code_result(std::int32_t code);
std::string encode_session_result(std::int32_t code, std::uint32_t number, std::string_view first,
                                  std::string_view second);
std::string encode_identity_result(std::int32_t code, std::string_view identity, std::string_view token);
std::string encode_text_result(std::int32_t code, std::string_view text);

// A result already encoded, handed to the peer library.
class EncodedResult final : public tevrpc::TevRpcCallResult {
 public:
  explicit EncodedResult(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<void, tevrpc::TevRpcError> write_to(std::string& out) const override {
    out += bytes_;
    return {};
  }
  base::Result<std::uint32_t, tevrpc::TevRpcError> get_size() const override {
    return static_cast<std::uint32_t>(bytes_.size());
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

class KivServerInterface final : public tevrpc::TevRpcDispatch {
 public:
  explicit KivServerInterface(TevServer server) : server_(std::move(server)) {}

  tevrpc::TevRpcServed dispatch(std::uint32_t caller_id, std::uint16_t proc_local_id,
                                std::string msgpack_args) override;

  const TevServer& server() const { return server_; }

 private:
  TevServer server_;
};

}  // namespace kiv_server::tev
