/*
 * Turns a client description into ordered JSON and registers the web client with the identity
 * service. Registration lists the known clients, looks for ours by name, then sends the same kind
 * of settings either as an update under the id found or as a creation. The settings depend on the
 * router's URL and, for an update, on the `client_id_` that the listing has just set, so that
 * order matters. The JSON type keeps insertion order, which makes the sequence of assignments the
 * sequence on the wire.
 */
#include "morsk/web_client.hpp"

namespace kiv_server::morsk {
namespace web_client_detail {

using Json = nlohmann::ordered_json;

// Tests presence, not content: an absent value leaves no member at all, while a present but empty
// string is still written as "".
void put(Json& out, const char* name, const std::optional<std::string>& v) {
  if (v) out[name] = *v;
}

Json value(const InformationalUrls& u) {
  // Starting from an object gives {} when no URL is set; a default-made Json would be written as
  // null.
  Json out = Json::object();
  put(out, "term_of_service", u.term_of_service);
  put(out, "support", u.support);
  put(out, "privacy", u.privacy);
  put(out, "marketing", u.marketing);
  put(out, "website", u.website);
  return out;
}

// nlohmann reads a brace list made only of pairs that start with a string as an object, so this
// gives {"url": ..., "url_type": ...} and not nested arrays.
Json value(const ReplyUrlWithType& r) { return Json{{"url", r.url}, {"url_type", r.url_type}}; }

Json value(const KeyCredential& k) {
  Json out = Json::object();
  out["custom_key_identifier"] = k.custom_key_identifier;
  out["end_date"] = k.end_date;
  out["key_id"] = k.key_id;
  out["start_date"] = k.start_date;
  out["key_type"] = k.key_type;
  out["usage"] = k.usage;
  out["value"] = k.value;
  return out;
}

Json value(const PasswordCredential& p) {
  Json out = Json::object();
  out["custom_key_identifier"] = p.custom_key_identifier;
  out["end_date"] = p.end_date;
  out["key_id"] = p.key_id;
  out["start_date"] = p.start_date;
  out["key_type"] = p.key_type;
  out["display_name"] = p.display_name;
  out["created_on"] = p.created_on;
  out["hint"] = p.hint;
  out["value"] = p.value;
  return out;
}

Json value(const ResourceAccess& a) { return Json{{"id", a.id}, {"resource_access_type", a.resource_access_type}}; }

Json value(const RequiredResourceAccess& r) {
  Json out = Json::object();
  put(out, "resource_app_id", r.resource_app_id);
  // Set up before the loop so that an empty list is written as [] rather than null.
  out["resource_access"] = Json::array();
  for (const auto& a : r.resource_access) out["resource_access"].push_back(value(a));
  return out;
}

// Lets `list` take plain strings as well as records.
Json value(const std::string& s) { return s; }

// Every `value` overload must be declared above this template. Argument-dependent lookup searches
// the namespace of the item's type, not this nested one, so an overload added below would not be
// found.
template <class T>
Json list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(value(item));
  return out;
}

}  // namespace web_client_detail

nlohmann::ordered_json MorskApplication::to_json_value() const {
  using namespace web_client_detail;
  Json out = Json::object();
  put(out, "client_id", client_id);
  out["allow_public_client"] = allow_public_client;
  out["oauth2allow_url_path_matching"] = oauth2allow_url_path_matching;
  // A present zero is written too, which is what an update sends; only an absent date leaves the
  // member out.
  if (created_date_time) out["created_date_time"] = *created_date_time;
  out["informational_urls"] = value(informational_urls);
  out["reply_urls_with_type"] = list(reply_urls_with_type);
  out["key_credentials"] = list(key_credentials);
  out["known_client_applications"] = list(known_client_applications);
  out["logo_url"] = logo_url;
  out["logout_url"] = logout_url;
  out["post_logout_redirect_uris"] = list(post_logout_redirect_uris);
  out["name"] = name;
  out["oauth2allow_id_token_implicit_flow"] = oauth2allow_id_token_implicit_flow;
  out["oauth2allow_implicit_flow"] = oauth2allow_implicit_flow;
  out["oauth2require_post_response"] = oauth2require_post_response;
  out["password_credentials"] = list(password_credentials);
  out["pre_authorized_client_applications"] = list(pre_authorized_client_applications);
  out["required_resource_access"] = list(required_resource_access);
  out["saml_metadata_url"] = saml_metadata_url;
  if (skip_consent) out["skip_consent"] = *skip_consent;
  return out;
}

}  // namespace kiv_server::morsk

// The web client's registration, part of MorskClient.

#include "base/ascii.hpp"
#include "config/url.hpp"
#include "morsk/jwk.hpp"
#include "morsk/morsk_client.hpp"

namespace kiv_server::morsk {
namespace web_client_detail {

constexpr std::string_view kWebClientName = "OrvoZem";
constexpr std::string_view kResourceAppId = "5c01880e656561c4f058e6d8";
constexpr std::string_view kScopeIds[] = {"5c01880e656561c4f058e6d4", "5c01880e656561c4f058e6d5"};

// The host as the URL parser writes it (IPv6 in brackets, a name in lower case).
std::string host_of(boost::urls::url_view url) {
  // A URL without an authority part has no host, and gives empty text.
  if (!url.has_authority()) return {};
  if (url.host_type() == boost::urls::host_type::name) return base::ascii_lower(url.encoded_host());
  return std::string(url.encoded_host());
}

}  // namespace web_client_detail

MorskApplication MorskClient::web_client_settings(bool creating, boost::urls::url_view router_url) const {
  using namespace web_client_detail;
  const auto host = host_of(router_url);
  // A copy, so that `host` stays without a port for the logout address below.
  auto host_and_port = host;
  if (config::has_own_port(router_url) && router_url.port_number() != 80 && router_url.port_number() != 443) {
    host_and_port += ":" + std::string(router_url.port());
  }
  MorskApplication app;
  if (!creating) {
    // An update carries the member even when no id is known, then as empty text; a creation leaves
    // it absent and so out of the JSON.
    app.client_id = client_id_.value_or("");
    app.created_date_time = 0;
  }
  app.allow_public_client = true;
  app.oauth2allow_url_path_matching = true;
  app.reply_urls_with_type = {
      {"localhost:4200", "web"}, {"localhost:4000", "web"}, {std::move(host_and_port), "web"}};
  app.post_logout_redirect_uris = {base::ascii_lower(router_url.scheme()) + "://" + host + "/web/login"};
  app.name = std::string(kWebClientName);
  app.oauth2allow_id_token_implicit_flow = true;
  app.oauth2allow_implicit_flow = true;
  app.oauth2require_post_response = false;
  app.required_resource_access = {{std::string(kResourceAppId),
                                   {{std::string(kScopeIds[0]), "scope"}, {std::string(kScopeIds[1]), "scope"}}}};
  app.skip_consent = true;
  return app;
}

base::Result<void, MorskError> MorskClient::configure_web_client(boost::urls::url_view router_url) {
  using namespace web_client_detail;
  auto listing = call(
      {.method = http_client::Method::Get, .path = "/client", .body = {}, .status_prefix = "Unexpected error code while fetching morsk clients: "},
      true);
  if (!listing) return base::Unexpected(std::move(listing).error());
  // Checked before the loop because iterating a JSON object would walk its member values as if
  // they were clients.
  if (!listing->document.is_array()) return base::Unexpected(MorskError::not_an_array());

  std::optional<std::string> found;
  for (const auto& app : listing->document) {
    if (member_text_form(app, "name") != kWebClientName) continue;
    // A client of the right name but without a usable id does not end the search: `found` stays
    // empty and a later one of that name can still match. If none does, a new client is created.
    if ((found = member_string(app, "client_id"))) break;
  }
  // Must come before the update's settings are built, as they read `client_id_`. With no match
  // this also clears an id given at construction, so a failed creation leaves the client without
  // one.
  client_id_ = found;

  if (found) {
    auto updated = call({.method = http_client::Method::Put,
                         .path = "/client/" + *found,
                         .body = web_client_settings(false, router_url).to_json(),
                         .status_prefix = "Unexpected error code while updating morsk client: "},
                        true);
    if (!updated) return base::Unexpected(std::move(updated).error());
    // Only the presence of the id is checked here; `client_id_` keeps the one from the listing.
    if (!member_string(updated->document, "client_id")) {
      return base::Unexpected(MorskError::response_format(updated->url));
    }
    return {};
  }
  auto created = call({.method = http_client::Method::Post,
                       .path = "/client",
                       .body = web_client_settings(true, router_url).to_json(),
                       .status_prefix = "Unexpected error code while creating morsk client: "},
                      true);
  if (!created) return base::Unexpected(std::move(created).error());
  const auto& doc = created->document;
  // A creation's answer nests the client under "client", unlike an update's. The `contains` test
  // has to come first: on a const document, operator[] with a missing key is undefined behaviour.
  auto id = doc.is_object() && doc.contains("client") ? member_string(doc["client"], "client_id") : std::nullopt;
  if (!id) return base::Unexpected(MorskError::response_format(created->url));
  client_id_ = std::move(id);
  return {};
}

}  // namespace kiv_server::morsk
