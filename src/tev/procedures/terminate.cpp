// Terminate: the peer is leaving; nothing to do but answer.

#include "tev/kiv_server_interface.hpp"
#include "tev/procedures/procedures.hpp"

namespace kiv_server::tev::procedures {

std::string terminate(const TevServer& /*server*/, std::uint32_t /*caller_id*/) { return encode_code_result(kSuccess); }

}  // namespace kiv_server::tev::procedures
