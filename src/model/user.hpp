#pragma once
// User accounts of the collection "user", their postal address and where an
// account comes from. Plain values; a User owns its texts and its Address.

#include <optional>
#include <string>

#include "model/error.hpp"
#include "model/record_codec.hpp"

namespace kiv_server::model {

struct AccountUser;

// Where an account comes from. Written as {"type": "<text>"} in both forms.
enum class Provider { None, ActiveDirectory, JumpCloud };

template <>
struct EnumTexts<Provider> {
  static constexpr std::array<std::string_view, 3> kTexts = {"None", "ActiveDirectory", "JumpCloud"};
  static constexpr bool kTagged = true;
  static constexpr std::string_view kName = "Provider";
};

struct Address {
  std::optional<std::string> street_address;
  std::optional<std::string> locality;
  std::optional<std::string> region;
  std::optional<std::string> postal_code;
  std::optional<std::string> country;

  bool operator==(const Address&) const = default;
};

struct User {
  ObjectId id;  // key "_id"
  std::string username;
  std::optional<std::string> account_id;
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<Address> address;
  std::optional<std::string> phone_number;
  std::optional<std::string> picture;
  std::string locale;
  std::optional<ObjectId> role_id;
  std::optional<DateTime> deleted_at;  // set when the user is deleted; the document is kept
  Provider provider = Provider::None;

  // A new user from a directory or request account: a new _id, the account's
  // fields (user_id becomes account_id), locale "en_US" when the account has
  // none, no role and not deleted. Fails (MissingField) with "Username has to
  // be defined to build a user" when the account has no username. Groups and password are
  // not used.
  static base::Result<User, RecordError> build(AccountUser account);

  bool operator==(const User&) const = default;
};

// A Provider or an Address alone as the value of an update document's field:
// codec::append(doc, "provider", p) and codec::append(doc, "address", a).

// Field lists: keys in stored order; see RecordFields.

template <>
struct RecordFields<Address> {
  static constexpr std::string_view kName = "Address";
  static constexpr auto kFields = std::tuple{
      codec::field<&Address::street_address>("street_address", codec::Presence::Optional),
      codec::field<&Address::locality>("locality", codec::Presence::Optional),
      codec::field<&Address::region>("region", codec::Presence::Optional),
      codec::field<&Address::postal_code>("postal_code", codec::Presence::Optional),
      codec::field<&Address::country>("country", codec::Presence::Optional),
  };
};

// In the array form only _id, username, locale and role_id must be reached.
template <>
struct RecordFields<User> {
  static constexpr std::string_view kName = "User";
  static constexpr auto kFields = std::tuple{
      codec::field<&User::id>("_id"),
      codec::field<&User::username>("username"),
      codec::field<&User::account_id>("account_id", codec::Presence::OptionalDefaulted),
      codec::field<&User::given_name>("given_name", codec::Presence::OptionalDefaulted),
      codec::field<&User::family_name>("family_name", codec::Presence::OptionalDefaulted),
      codec::field<&User::name>("name", codec::Presence::OptionalDefaulted),
      codec::field<&User::email>("email", codec::Presence::OptionalDefaulted),
      codec::field<&User::address>("address", codec::Presence::OptionalDefaulted),
      codec::field<&User::phone_number>("phone_number", codec::Presence::OptionalDefaulted),
      codec::field<&User::picture>("picture", codec::Presence::OptionalDefaulted),
      codec::field<&User::locale>("locale"),
      codec::field<&User::role_id>("role_id", codec::Presence::Optional),
      codec::field<&User::deleted_at>("deleted_at", codec::Presence::OptionalDefaulted),
      codec::field<&User::provider>("provider", codec::Presence::Defaulted),
  };
};

}  // namespace kiv_server::model

// The bare value text: None, ActiveDirectory or JumpCloud.
template <>
struct fmt::formatter<kiv_server::model::Provider> : fmt::formatter<std::string_view> {
  auto format(kiv_server::model::Provider p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kiv_server::model::enum_text(p), ctx);
  }
};
