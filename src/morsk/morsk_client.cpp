/*
 * Talks to the identity service over HTTP. User operations build a JSON body and pass it to
 * call(), which adds the authentication key, sends the request and turns a failure into a
 * MorskError; create and update then read the user's id from the answer. Key lookups go to a
 * KeyDiscovery, whose fetch reads the discovery document, then the key set it names, and rebuilds
 * the entries as PEM. Both address texts are parsed once, in create(), before a client exists.
 */
#include "morsk/morsk_client.hpp"

#include <boost/url/parse.hpp>

#include "config/url.hpp"
#include "morsk/jwk.hpp"

namespace kiv_server::morsk {
namespace morsk_client_detail {

using Json = nlohmann::ordered_json;

constexpr std::string_view kDiscoveryPath = "/openid/.well-known/openid-configuration";
constexpr std::string_view kKeyStatusPrefix = "Unexpected error code while fetching public key: ";

// The normalised text of a URL without its trailing slashes.
std::string trimmed(boost::urls::url_view url) {
  // Both base addresses lose their slashes so that swapping one for the other keeps the path
  // whole. Replacing "E/" by "I" in "E/keys" would give "Ikeys"; replacing "E" by "I" gives
  // "I/keys".
  auto text = config::normalized_text(url);
  while (text.ends_with('/')) text.pop_back();
  return text;
}

// `text` with every occurrence of `from` replaced by `to`, scanning from the left.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` would match at the same position for ever.
  if (from.empty()) return text;
  std::string out;
  std::size_t pos = 0;
  for (auto hit = text.find(from); hit != std::string::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos);
    out.append(to);
    // The search goes on behind the match in the source text, so inserted text is not searched
    // again: "X" to "XX" in "aXb" gives "aXXb" and ends.
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

// Turns the parser's exception into an error value, which callers wrap as a Json error.
base::Result<Json, std::string> parse_json(const std::string& body) {
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    return base::Unexpected(std::string(e.what()));
  }
}

using Deadline = KeyDiscovery::Clock::time_point;

// One GET of the key discovery, done by `deadline`: the JSON document of a 200 answer.
base::Result<Json, MorskError> get_json(const http_client::HttpClient& http, const std::string& url,
                                        Deadline deadline) {
  // Rounded up, so 0.4 ms left still gives the request 1 ms; only a deadline reached or passed
  // counts as a time-out.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - KeyDiscovery::Clock::now());
  if (left <= std::chrono::milliseconds::zero()) return base::Unexpected(MorskError::timeout());
  http_client::Request request;
  request.url = url;
  request.total_timeout = left;
  auto answer = http.send(request);
  // The default of "not sent" is kept: a GET asks for no write, so there is no outcome to be
  // unsure of.
  if (!answer) return base::Unexpected(MorskError::http(answer.error().display()));
  if (answer->status != 200) return base::Unexpected(MorskError::status(kKeyStatusPrefix, answer->status));
  auto doc = parse_json(answer->body);
  if (!doc) return base::Unexpected(MorskError::json(std::move(doc).error()));
  return std::move(*doc);
}

// The key set, both requests done by `deadline`.
base::Result<std::vector<PublishedKey>, MorskError> fetch_keys(const http_client::HttpClient& http,
                                                               const boost::urls::url& internal,
                                                               const boost::urls::url& external, Deadline deadline) {
  auto discovery_url = config::resolve_path(internal, kDiscoveryPath);
  if (!discovery_url) return base::Unexpected(MorskError::url(std::move(discovery_url).error()));
  auto discovery = get_json(http, std::string(discovery_url->buffer()), deadline);
  if (!discovery) return base::Unexpected(std::move(discovery).error());
  // The key set is published under the external address; fetch it internally.
  auto jwks_url = replace_all(member_text_form(*discovery, "jwks_uri"), trimmed(external), trimmed(internal));
  // Runs on what the first request left: if that took 10 of 30 seconds, this one has at most 20.
  auto jwks = get_json(http, jwks_url, deadline);
  if (!jwks) return base::Unexpected(std::move(jwks).error());

  std::vector<PublishedKey> keys;
  // A document without a "keys" array is not an error here. It gives an empty list, which the
  // discovery finds unusable, and so the cached set stays.
  const auto* list = jwks->is_object() && jwks->contains("keys") ? &(*jwks)["keys"] : nullptr;
  if (list && list->is_array()) {
    for (const auto& k : *list) {
      PublishedKey key;
      key.kid = member_string(k, "kid");
      // Both members must be there before their text is taken. A missing one would read as "null",
      // which is itself four valid base64url characters and would decode to three bytes.
      if (k.is_object() && k.contains("n") && k.contains("e")) {
        key.pem = rsa_public_key_pem(member_text_form(k, "n"), member_text_form(k, "e"));
      }
      // Entries without a usable key are kept too, in published order: their ids still count when
      // a key is picked, and the first entry serves tokens that name none.
      keys.push_back(std::move(key));
    }
  }
  return keys;
}

// Members that the update body carries only when present.
void put(Json& out, const char* name, const std::optional<std::string>& v) {
  // An absent value leaves the member out altogether, where text_or_null() writes an explicit
  // null.
  if (v) out[name] = *v;
}

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace morsk_client_detail

// The one request time-out has two uses: the limit of a single request, and the time a whole
// discovery and its waiters get. `http_` must be set before the discovery is made, since the fetch
// copies it.
MorskClient::MorskClient(boost::urls::url internal_url, boost::urls::url external_url,
                         std::optional<std::string> authentication_key, std::optional<std::string> client_id,
                         MorskOptions options)
    : internal_url_(std::move(internal_url)),
      external_url_(std::move(external_url)),
      authentication_key_(std::move(authentication_key)),
      client_id_(std::move(client_id)),
      options_(options),
      http_(http_client::Options{.total_timeout = options.request_timeout}) {
  // The discovery holds its own copies: it outlives any one copy of the client.
  keys_ = std::make_shared<KeyDiscovery>(
      [http = http_, internal = internal_url_, external = external_url_](KeyDiscovery::Clock::time_point deadline) {
        return morsk_client_detail::fetch_keys(http, internal, external, deadline);
      },
      options.rediscovery_interval, KeyDiscovery::Clock::now, options.request_timeout);
}

base::Result<MorskClient, MorskError> MorskClient::create(std::string_view internal_url,
                                                          std::string_view external_url,
                                                          std::optional<std::string> authentication_key,
                                                          std::optional<std::string> client_id,
                                                          MorskOptions options) {
  constexpr std::string_view kBadUrl = "Unexpected error while parsing morsk server uri: ";
  // Needs an absolute URI with a scheme; a relative reference fails. The internal address is
  // checked first, so when both are bad its error is the one returned.
  auto internal = boost::urls::parse_uri(internal_url);
  if (!internal) return base::Unexpected(MorskError::url(std::string(kBadUrl) + internal.error().message()));
  auto external = boost::urls::parse_uri(external_url);
  if (!external) return base::Unexpected(MorskError::url(std::string(kBadUrl) + external.error().message()));
  // The parse results are views into the arguments. Building url objects copies the text, so the
  // client does not depend on the caller's strings.
  return MorskClient(boost::urls::url(*internal), boost::urls::url(*external), std::move(authentication_key),
                     std::move(client_id), options);
}

// May block for up to the request time-out while a discovery runs.
std::optional<std::string> MorskClient::get_public_key(std::optional<std::string_view> kid) const {
  return keys_->key_for(kid);
}

std::optional<std::string> MorskClient::get_public_key_after_failure(std::optional<std::string_view> kid,
                                                                     std::string_view failed_pem) const {
  return keys_->key_after_failure(kid, failed_pem);
}

// The checks go from cheap to costly: key, URL, exchange, status, then the body if `read` asks for
// it. The first that fails decides the error kind.
base::Result<MorskClient::Answer, MorskError> MorskClient::call(const Call& c, bool read) const {
  if (!authentication_key_) return base::Unexpected(MorskError::missing_key());
  auto url = config::resolve_path(internal_url_, c.path);
  if (!url) return base::Unexpected(MorskError::url(std::move(url).error()));
  http_client::Request request;
  request.method = c.method;
  request.url = std::string(url->buffer());
  request.headers.emplace_back("Authorization", "Bearer " + *authentication_key_);
  if (c.body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *c.body;
  }
  auto answer = http_.send(request);
  // Whether the request went out is passed on, since outcome_unknown() needs it to tell a write
  // that cannot have happened from one that may have.
  if (!answer) return base::Unexpected(MorskError::http(answer.error().display(), answer.error().sent()));
  // Only 200 counts as success; 201 or 204 is an error here as well, and the body of such an
  // answer is not looked at.
  if (answer->status != 200) return base::Unexpected(MorskError::status(c.status_prefix, answer->status));
  Answer out;
  // Masked because this text can end up in an error message, through call_for_user_id().
  out.url = http_client::mask_url_credentials(url->buffer());
  // Without `read` the body is ignored, so an empty or non-JSON 200 answer still succeeds.
  if (read) {
    auto doc = morsk_client_detail::parse_json(answer->body);
    if (!doc) return base::Unexpected(MorskError::json(std::move(doc).error()));
    out.document = std::move(*doc);
  }
  return out;
}

base::Result<std::string, MorskError> MorskClient::call_for_user_id(const Call& c) const {
  auto answer = call(c, true);
  if (!answer) return base::Unexpected(std::move(answer).error());
  auto id = member_string(answer->document, "user_id");
  // The service has answered 200 by now, so the write may well be done; this kind makes
  // outcome_unknown() true.
  if (!id) return base::Unexpected(MorskError::response_format(answer->url));
  return std::move(*id);
}

// Each member is written whether or not the user has a value: a missing username or password
// becomes null, a missing name or email an empty string.
std::string MorskClient::create_user_body(const model::ObjectId& user_id, const model::AccountUser& user) {
  using morsk_client_detail::text_or_null;
  morsk_client_detail::Json body = morsk_client_detail::Json::object();
  body["user_id"] = user_id.to_hex();
  body["username"] = text_or_null(user.username);
  body["password"] = text_or_null(user.password);
  body["name"] = user.name.value_or("");
  body["email"] = user.email.value_or("");
  body["address"] = "";
  body["phone_number"] = "";
  body["picture"] = "";
  // The nested braces make an object, {"type":"None"}, because the inner pair starts with a
  // string.
  body["identity_provider"] = {{"type", "None"}};
  return body.dump();
}

// Only fields that are set go into the body: a user with just an email gives "user_id" and
// "email". The password is not among them; update_user_password() sends it.
std::string MorskClient::update_user_body(std::string_view user_id, const model::AccountUser& user) {
  using morsk_client_detail::put;
  morsk_client_detail::Json body = morsk_client_detail::Json::object();
  body["user_id"] = std::string(user_id);
  put(body, "username", user.username);
  put(body, "given_name", user.given_name);
  put(body, "family_name", user.family_name);
  put(body, "name", user.name);
  put(body, "email", user.email);
  if (user.address) body["address"] = user.address->to_json();
  put(body, "phone_number", user.phone_number);
  put(body, "picture", user.picture);
  put(body, "locale", user.locale);
  return body.dump();
}

base::Result<std::string, MorskError> MorskClient::create_user(const model::ObjectId& user_id,
                                                               const model::AccountUser& user) const {
  // call() makes the same check, but here it comes before a body with the user's password is
  // built.
  if (!authentication_key_) return base::Unexpected(MorskError::missing_key());
  return call_for_user_id({.method = http_client::Method::Post,
                           .path = "/user",
                           .body = create_user_body(user_id, user),
                           .status_prefix = "Unexpected error code while creating morsk user: "});
}

base::Result<std::string, MorskError> MorskClient::update_user(std::string_view user_id,
                                                               const model::AccountUser& user) const {
  if (!authentication_key_) return base::Unexpected(MorskError::missing_key());
  return call_for_user_id({.method = http_client::Method::Put,
                           .path = "/user",
                           .body = update_user_body(user_id, user),
                           .status_prefix = "Unexpected error code while updating morsk user: "});
}

base::Result<std::string, MorskError> MorskClient::update_user_password(std::string_view user_id,
                                                                        std::string_view password) const {
  if (!authentication_key_) return base::Unexpected(MorskError::missing_key());
  morsk_client_detail::Json body = {{"password", std::string(password)}};
  // The id travels in the path and the body holds the password alone. The answer must still name
  // "user_id", or the call ends in a format error.
  return call_for_user_id({.method = http_client::Method::Put,
                           .path = "/user/" + std::string(user_id) + "/password",
                           .body = body.dump(),
                           .status_prefix = "Unexpected error code while updating morsk user password: "});
}

base::Result<void, MorskError> MorskClient::delete_user(std::string_view user_id) const {
  if (!authentication_key_) return base::Unexpected(MorskError::missing_key());
  morsk_client_detail::Json body = {{"delete", true}};
  // The last argument turns reading off: a 200 status alone means success, and no id is expected
  // back.
  auto answer = call({.method = http_client::Method::Delete,
                      .path = "/user/" + std::string(user_id),
                      .body = body.dump(),
                      .status_prefix = "Unexpected error code while deleting morsk user: "},
                     false);
  if (!answer) return base::Unexpected(std::move(answer).error());
  return {};
}

}  // namespace kiv_server::morsk
