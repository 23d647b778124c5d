/*
 * Builds an authority's name from a realm and encodes a name so that it fits in one URL path
 * segment.
 */
#include "varnu/ca_name.hpp"

#include "base/base64url.hpp"
#include "varnu/certificate_request.hpp"

namespace kiv_server::varnu {

std::string ca_name(const std::optional<std::string>& realm) {
  return realm.value_or(std::string(kDefaultRealm)) + " Authority";
}

std::string ca_chain_key(std::string_view ca_name) { return base::base64url_encode(ca_name); }

}  // namespace kiv_server::varnu
