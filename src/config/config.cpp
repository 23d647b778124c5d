/*
 * Checks a present keen_update_interval first, so when both intervals are bad only its refusal is
 * returned.
 */
#include "config/config.hpp"

namespace kiv_server::config {

base::Result<void, std::string> check_intervals(const Config& config) {
  if (config.keen_update_interval) {
    if (auto ok = check_interval("keen_update_interval", *config.keen_update_interval); !ok) return ok;
  }
  return check_interval("ldap.sync_interval", config.ldap.sync_interval);
}

}  // namespace kiv_server::config
