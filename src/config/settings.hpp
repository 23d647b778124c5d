#pragma once
// The settings records nested in Config: the token key pair, the relay server,
// the server's own RPC router, the identity service and the user directory,
// plus the startup mode. Plain values: built once while the configuration is
// loaded, never changed afterwards, copied whole with the Config.

#include <filesystem>
#include <optional>
#include <string>

#include "config/duration.hpp"

namespace kiv_server::config {

// Which way the server starts: OnPrem configures the other services itself;
// Cloud uses services configured in the cloud and runs the router as one
// router of a cluster. Declaration order is the order of the names in errors.
enum class StartupMode { OnPrem, Cloud };

// The kind of user directory. Distinct from the account origin of records.
enum class LdapServerType { ActiveDirectory, JumpCloud, None };

// The PEM key pair that signs and verifies the server's tokens. A key is read
// from its file when a path is given; the inline text serves only without one.
struct KeysSetting {
  std::optional<std::filesystem::path> kiv_private_key_file;
  std::optional<std::string> kiv_private_key_data;  // secret: never log
  std::optional<std::filesystem::path> kiv_public_key_file;
  std::optional<std::string> kiv_public_key_data;

  friend bool operator==(const KeysSetting&, const KeysSetting&) = default;
};

// The relay server.
struct RylRelaySetting {
  std::optional<std::string> api_key;  // secret: never log
  bool required = false;               // every peer-to-peer connection goes through the relay
  std::string tcp_url;                 // offered to peers as the relay entry of their ICE lists
  std::string http_url;                // base URL of the relay's HTTP interface

  friend bool operator==(const RylRelaySetting&, const RylRelaySetting&) = default;
};

// The server's own RPC router. The Redis and NATS members serve the Cloud mode.
struct KivRouterSetting {
  std::string listener_url;  // scheme tcp, tls, ws or wss selects the transport
  std::string external_url;  // how clients reach the router
  std::optional<std::string> redis_host{};
  std::optional<std::string> redis_password{};  // secret: never log
  std::optional<std::string> nats_host{};
  std::optional<std::string> nats_username{};
  std::optional<std::string> nats_password{};  // secret: never log

  friend bool operator==(const KivRouterSetting&, const KivRouterSetting&) = default;
};

// The identity service.
struct MorskSetting {
  std::optional<std::string> internal_url;        // how the server itself calls it
  std::optional<std::string> external_url;        // how clients reach it
  std::optional<std::string> authentication_key;  // secret: never log
  // Least time between two fetches of the key set once one is cached
  // (environment only: MORSK_KEY_REDISCOVERY_SECONDS).
  Duration key_rediscovery_interval = Duration::from_secs(30);

  friend bool operator==(const MorskSetting&, const MorskSetting&) = default;
};

// The user directory (LDAP or Active Directory).
struct LdapSetting {
  LdapServerType server_type = LdapServerType::None;
  std::optional<std::string> server_url{};
  std::optional<std::string> username{};
  std::optional<std::string> password{};  // secret: never log
  std::optional<std::string> user_group{};
  std::optional<std::string> base_dn{};
  Duration sync_interval;

  friend bool operator==(const LdapSetting&, const LdapSetting&) = default;
};

}  // namespace kiv_server::config
