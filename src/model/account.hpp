#pragma once
// User accounts as a directory or an administrator's request describes them:
// the JSON body of user creation and update, the JSON answer of a login, and
// what the directory back-ends produce for the synchronisation. Never stored.
// Plain values; copying an AccountUser copies its address and groups.

#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "model/user.hpp"

namespace kiv_server::model {

struct AccountAddress {
  std::optional<std::string> street_address{};
  std::optional<std::string> locality{};
  std::optional<std::string> region{};
  std::optional<std::string> postal_code{};
  std::optional<std::string> country{};

  // The same members as a user's stored Address.
  Address to_address() const { return Address{street_address, locality, region, postal_code, country}; }
  nlohmann::ordered_json to_json_value() const;
  // Compact object of the present members; {} when none is.
  std::string to_json() const;
  bool operator==(const AccountAddress&) const = default;
};

struct AccountGroup {
  std::string id;  // the group's identifier in its directory
  std::string name;

  nlohmann::ordered_json to_json_value() const;
  std::string to_json() const;
  bool operator==(const AccountGroup&) const = default;
};

struct AccountUser {
  std::optional<std::string> user_id;
  std::optional<std::string> username;
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<AccountAddress> address;
  std::optional<std::string> phone_number;
  std::optional<std::string> picture;
  std::optional<std::string> locale;
  std::optional<std::vector<AccountGroup>> groups;  // present and empty differs from absent
  std::optional<std::string> password;  // never written to JSON or to diagnostic text
  Provider provider = Provider::None;

  nlohmann::ordered_json to_json_value() const;
  // Compact object of the present members in declaration order, "provider"
  // always last. The password is left out: it goes to the identity service
  // only, in that client's own request.
  std::string to_json() const;

  // Reads a request body: an object (members in any order, unknown ones
  // skipped, a repeated one refused, none required) or an array of the field
  // values in declaration order (the provider may be left out). Only white
  // space may follow the value. Errors carry " at line L column C".
  static json::Result<AccountUser> from_json(std::string_view body);

  bool operator==(const AccountUser&) const = default;
};

// Readers of single member values, each positioned before its value.

// A JSON string "None", "ActiveDirectory" or "JumpCloud" (exact case).
// Expectation "variant identifier".
json::Result<Provider> read_provider_type(json::Reader& reader);
// {"type": "<name>"} (other members ignored) or an array whose first element
// is the name. Null and plain strings are refused.
json::Result<Provider> read_provider(json::Reader& reader);
// An AccountGroup: {"id": string, "name": string} or ["id", "name"].
json::Result<AccountGroup> read_account_group(json::Reader& reader);
// A JSON array of AccountGroup values, in document order. Expectation "a sequence".
json::Result<std::vector<AccountGroup>> read_group_list(json::Reader& reader);
// Null (absent) or what read_group_list accepts.
json::Result<std::optional<std::vector<AccountGroup>>> read_optional_group_list(json::Reader& reader);
// The reader of the member "groups" of an AccountUser: read_optional_group_list.
json::Result<std::optional<std::vector<AccountGroup>>> read_account_groups_field(json::Reader& reader);
// Null (absent), or an AccountAddress object or array of five values: the member "address".
json::Result<std::optional<AccountAddress>> read_account_address_field(json::Reader& reader);

}  // namespace kiv_server::model

// Diagnostic texts for logs: AccountUser { user_id: Some("u1"), ..., provider: None }.
// A present password prints as Some(<redacted>).
template <>
struct fmt::formatter<kiv_server::model::AccountAddress> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const kiv_server::model::AccountAddress& a, fmt::format_context& ctx) const;
};
template <>
struct fmt::formatter<kiv_server::model::AccountGroup> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const kiv_server::model::AccountGroup& g, fmt::format_context& ctx) const;
};
template <>
struct fmt::formatter<kiv_server::model::AccountUser> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const kiv_server::model::AccountUser& u, fmt::format_context& ctx) const;
};
