#pragma once
// MorskApplication: the description of a client application as the identity
// service receives it (written only, never read), and the records inside it.
// `to_json` writes the compact object with members in declaration order;
// members marked "left out when absent" are omitted rather than null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv_server::morsk {

struct InformationalUrls {  // each member left out when absent
  std::optional<std::string> term_of_service;
  std::optional<std::string> support;
  std::optional<std::string> privacy;
  std::optional<std::string> marketing;
  std::optional<std::string> website;
};

struct ReplyUrlWithType {
  std::string url;
  std::string url_type;
};

struct KeyCredential {
  std::string custom_key_identifier;
  std::int64_t end_date = 0;
  std::string key_id;
  std::int64_t start_date = 0;
  std::string key_type;
  std::string usage;
  std::string value;
};

struct PasswordCredential {
  std::string custom_key_identifier;
  std::int64_t end_date = 0;
  std::string key_id;
  std::int64_t start_date = 0;
  std::string key_type;
  std::string display_name;
  std::int64_t created_on = 0;
  std::string hint;
  std::string value;
};

struct ResourceAccess {
  std::string id;
  std::string resource_access_type;
};

struct RequiredResourceAccess {
  std::optional<std::string> resource_app_id;  // left out when absent
  std::vector<ResourceAccess> resource_access;
};

struct MorskApplication {
  std::optional<std::string> client_id;  // left out when absent
  bool allow_public_client = false;
  bool oauth2allow_url_path_matching = false;
  std::optional<std::int64_t> created_date_time;  // left out when absent
  InformationalUrls informational_urls;
  std::vector<ReplyUrlWithType> reply_urls_with_type;
  std::vector<KeyCredential> key_credentials;
  std::vector<std::string> known_client_applications;
  std::string logo_url;
  std::string logout_url;
  std::vector<std::string> post_logout_redirect_uris;
  std::string name;
  bool oauth2allow_id_token_implicit_flow = false;
  bool oauth2allow_implicit_flow = false;
  bool oauth2require_post_response = false;
  std::vector<PasswordCredential> password_credentials;
  std::vector<std::string> pre_authorized_client_applications;
  std::vector<RequiredResourceAccess> required_resource_access;
  std::string saml_metadata_url;
  std::optional<bool> skip_consent;  // left out when absent

  nlohmann::ordered_json to_json_value() const;
  std::string to_json() const { return to_json_value().dump(); }
};

}  // namespace kiv_server::morsk
