#pragma once
// Config: the server's configuration, one record built once at start-up by
// config::load_process_config from the command line, an optional JSON configuration file and
// the environment. Never changed after loading; every holder has its own copy.

#include <optional>
#include <string>

#include <spdlog/common.h>

#include "base/result.hpp"
#include "config/duration.hpp"
#include "config/settings.hpp"

namespace kiv_server::config {

struct Config {
  std::optional<std::string> api_key;  // secret: never log
  StartupMode mode = StartupMode::Cloud;
  bool audit_trails = false;
  spdlog::level::level_enum log_level = spdlog::level::info;  // root level when logging is set up in code
  std::string db_url;
  std::optional<std::string> log_config;  // log configuration file; log_level unused when set
  std::optional<std::string> cert_path;   // TLS certificate of the router's listener
  std::optional<std::string> pkey_path;   // its private key file
  std::optional<std::string> twilio_ident;
  std::optional<std::string> twilio_secret;  // secret: never log
  std::optional<std::string> xirsys_id;
  std::optional<std::string> xirsys_secret;  // secret: never log
  // Base URLs (scheme, host, port) of the ICE providers' APIs; absent: their
  // public HTTPS origins. Environment only (XIRSYS_URL, TWILIO_URL).
  std::optional<std::string> xirsys_url;
  std::optional<std::string> twilio_url;
  std::optional<std::string> orvo_client_id;
  std::optional<std::string> varnu_url;
  std::optional<std::string> varnu_api_key;  // secret: never log
  std::optional<std::string> varnu_realm;
  std::optional<std::string> keen_project_id;
  std::optional<std::string> keen_api_key;  // secret: never log
  std::optional<Duration> keen_update_interval;
  KeysSetting keys;
  bool login_required = false;
  RylRelaySetting ryl_relay;
  KivRouterSetting kiv_router;
  MorskSetting morsk;
  LdapSetting ldap;
  friend bool operator==(const Config&, const Config&) = default;
};

// Checks the intervals that timers are set to (keen_update_interval when
// present, ldap.sync_interval) with check_interval; the first refusal's text
// names the setting. The loader runs it on the finished configuration.
base::Result<void, std::string> check_intervals(const Config& config);

}  // namespace kiv_server::config
