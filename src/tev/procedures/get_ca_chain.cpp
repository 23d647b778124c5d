// GetCaChain: the CA chain of the realm's authority, unless the caller holds
// it already.

#include <openssl/evp.h>

#include "tev/kiv_server_interface.hpp"
#include "tev/procedures/procedures.hpp"
#include "tev/tev_server.hpp"
#include "varnu/certificate_request.hpp"

namespace kiv_server::tev::procedures {
namespace get_ca_chain_detail {

std::string base64(std::string_view bytes) {
  // Every 3 bytes, or part of 3, become 4 characters, and EVP_EncodeBlock also writes a closing
  // zero byte: 16 bytes need 24 characters plus 1. The resize to n drops that zero.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so 0x3f gives "3f"; the 32 digest bytes become 64 characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

std::string realm_of(const ServerContext& context) {
  return context.config.varnu_realm ? *context.config.varnu_realm : std::string(varnu::kDefaultRealm);
}

}  // namespace get_ca_chain_detail

boost::asio::awaitable<std::string> get_ca_chain(TevServer server, std::uint32_t /*caller_id*/, std::string digest) {
  using namespace get_ca_chain_detail;
  const auto client = server.context().async_varnu_client;
  if (!client || !*client) co_return encode_text_result(kFailed, "");
  // The authority is asked for by the base64 of its name, the realm followed by " Authority".
  auto fetch = (*client)->get_ca_chain(base64(realm_of(server.context()) + " Authority"));
  auto chain = co_await std::move(fetch);
  if (!chain) co_return encode_text_result(kFailed, "");
  // The hash covers the chain text exactly as it would be sent. The comparison is by character, so
  // a digest in upper case does not match and the caller gets the full chain, as it does with an
  // empty digest.
  if (sha256_hex(*chain) == digest) co_return encode_text_result(kSuccess, "");
  co_return encode_text_result(kSuccess, *chain);
}

}  // namespace kiv_server::tev::procedures
