#pragma once
// The name of the certificate authority of a realm, and the key under which
// the PKI server publishes (and the chain cache keeps) that authority's chain.
//
// Thread-safe: pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace kiv_server::varnu {

// `realm` (used as it is, even empty; "RuduRar" when absent) + " Authority".
std::string ca_name(const std::optional<std::string>& realm);

// The CA name's bytes in URL-safe base64 without padding: "RuduRar Authority"
// gives "UnVkdVJhciBBdXRob3JpdHk".
std::string ca_chain_key(std::string_view ca_name);

}  // namespace kiv_server::varnu
