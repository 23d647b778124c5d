/*
 * Turns user accounts and their postal addresses into BSON and JSON and back, driven by one
 * constant field tuple per record. Writers and readers share the tuple, so a renamed key changes
 * both at once, and documents stored under the old key no longer fill that member. An Address
 * nested in a User goes through RecordFields<Address>, which must stay equal to the tuple here.
 */
#include "model/user.hpp"

namespace kiv_server::model {
namespace {

using codec::field;
using codec::Presence;

const auto kAddressFields = std::tuple{
    field<&Address::street_address>("street_address", Presence::Optional),
    field<&Address::locality>("locality", Presence::Optional),
    field<&Address::region>("region", Presence::Optional),
    field<&Address::postal_code>("postal_code", Presence::Optional),
    field<&Address::country>("country", Presence::Optional),
};

// In the array form only _id, username, locale and role_id must be reached.
const auto kUserFields = std::tuple{
    field<&User::id>("_id"),
    field<&User::username>("username"),
    field<&User::account_id>("account_id", Presence::OptionalDefaulted),
    field<&User::given_name>("given_name", Presence::OptionalDefaulted),
    field<&User::family_name>("family_name", Presence::OptionalDefaulted),
    field<&User::name>("name", Presence::OptionalDefaulted),
    field<&User::email>("email", Presence::OptionalDefaulted),
    field<&User::address>("address", Presence::OptionalDefaulted),
    field<&User::phone_number>("phone_number", Presence::OptionalDefaulted),
    field<&User::picture>("picture", Presence::OptionalDefaulted),
    field<&User::locale>("locale"),
    field<&User::role_id>("role_id", Presence::Optional),
    field<&User::deleted_at>("deleted_at", Presence::OptionalDefaulted),
    field<&User::provider>("provider", Presence::Defaulted),
};

}  // namespace

void Address::append_fields(bson_t* doc) const { codec::append_fields(doc, *this, kAddressFields); }
BsonDocument Address::to_bson_document() const { return codec::to_document(*this, kAddressFields); }
// No key is required, so an empty document reads as an Address with nothing set.
DecodeResult<Address> Address::from_bson_document(const bson_t& doc, RepeatedKeys keys) {
  return codec::decode_fields<Address>({&doc, nullptr}, "Address", kAddressFields, keys);
}
// An array must hold all five values, with null for an absent one.
DecodeResult<Address> Address::from_bson_value(const bson_iter_t& value, RepeatedKeys keys) {
  return codec::decode_fields<Address>({nullptr, &value}, "Address", kAddressFields, keys);
}
nlohmann::ordered_json Address::to_json_value() const { return codec::to_json_object(*this, kAddressFields); }

// The provider key is written even for None, as {"type": "None"}.
void User::append_fields(bson_t* doc) const { codec::append_fields(doc, *this, kUserFields); }
BsonDocument User::to_bson_document() const { return codec::to_document(*this, kUserFields); }
// Only _id, username and locale are required; if username and locale are both missing, the error
// names username.
DecodeResult<User> User::from_bson_document(const bson_t& doc, RepeatedKeys keys) {
  return codec::decode_fields<User>({&doc, nullptr}, "User", kUserFields, keys);
}
// Twelve array values, up to role_id, are enough: deleted_at is then absent and provider None.
// Eleven fail.
DecodeResult<User> User::from_bson_value(const bson_iter_t& value, RepeatedKeys keys) {
  return codec::decode_fields<User>({nullptr, &value}, "User", kUserFields, keys);
}
nlohmann::ordered_json User::to_json_value() const { return codec::to_json_object(*this, kUserFields); }
std::string User::to_json() const { return dump_json(to_json_value()); }

}  // namespace kiv_server::model
