#include "model/user.hpp"

namespace kiv_server::model {
namespace {

constexpr codec::Field kAddressFields[] = {
    {"street_address", false, false}, {"locality", false, false}, {"region", false, false},
    {"postal_code", false, false},    {"country", false, false},
};
constexpr codec::Shape kAddressShape{"Address", kAddressFields};

// In the array form only _id, username, locale and role_id must be reached.
constexpr codec::Field kUserFields[] = {
    {"_id", true, false},          {"username", true, false},    {"account_id", false, true},
    {"given_name", false, true},   {"family_name", false, true}, {"name", false, true},
    {"email", false, true},        {"address", false, true},     {"phone_number", false, true},
    {"picture", false, true},      {"locale", true, false},      {"role_id", false, false},
    {"deleted_at", false, true},   {"provider", false, true},
};
constexpr codec::Shape kUserShape{"User", kUserFields};

DecodeResult<Address> user_decode_address(codec::Input in, RepeatedKeys keys) {
  return codec::decode(in, kAddressShape, keys, Address{},
                       [keys](Address& a, std::size_t i, const bson_iter_t& v) -> codec::Status {
                         switch (i) {
                           case 0: return codec::read(v, a.street_address, keys);
                           case 1: return codec::read(v, a.locality, keys);
                           case 2: return codec::read(v, a.region, keys);
                           case 3: return codec::read(v, a.postal_code, keys);
                           default: return codec::read(v, a.country, keys);
                         }
                       });
}

DecodeResult<User> user_decode_user(codec::Input in, RepeatedKeys keys) {
  return codec::decode(in, kUserShape, keys, User{}, [keys](User& u, std::size_t i, const bson_iter_t& v) -> codec::Status {
    switch (i) {
      case 0: return codec::read(v, u.id, keys);
      case 1: return codec::read(v, u.username, keys);
      case 2: return codec::read(v, u.account_id, keys);
      case 3: return codec::read(v, u.given_name, keys);
      case 4: return codec::read(v, u.family_name, keys);
      case 5: return codec::read(v, u.name, keys);
      case 6: return codec::read(v, u.email, keys);
      case 7: return codec::read(v, u.address, keys);
      case 8: return codec::read(v, u.phone_number, keys);
      case 9: return codec::read(v, u.picture, keys);
      case 10: return codec::read(v, u.locale, keys);
      case 11: return codec::read(v, u.role_id, keys);
      case 12: return codec::read(v, u.deleted_at, keys);
      default: return codec::read(v, u.provider, keys);
    }
  });
}

}  // namespace

void Address::append_fields(bson_t* doc) const {
  codec::append(doc, "street_address", street_address);
  codec::append(doc, "locality", locality);
  codec::append(doc, "region", region);
  codec::append(doc, "postal_code", postal_code);
  codec::append(doc, "country", country);
}

BsonDocument Address::to_bson_document() const {
  BsonDocument doc;
  append_fields(doc.get());
  return doc;
}

DecodeResult<Address> Address::from_bson_document(const bson_t& doc, RepeatedKeys keys) {
  return user_decode_address({&doc, nullptr}, keys);
}

DecodeResult<Address> Address::from_bson_value(const bson_iter_t& value, RepeatedKeys keys) {
  return user_decode_address({nullptr, &value}, keys);
}

nlohmann::ordered_json Address::to_json_value() const {
  auto o = nlohmann::ordered_json::object();
  codec::put(o, "street_address", street_address);
  codec::put(o, "locality", locality);
  codec::put(o, "region", region);
  codec::put(o, "postal_code", postal_code);
  codec::put(o, "country", country);
  return o;
}

void User::append_fields(bson_t* doc) const {
  codec::append(doc, "_id", id);
  codec::append(doc, "username", std::string_view(username));
  codec::append(doc, "account_id", account_id);
  codec::append(doc, "given_name", given_name);
  codec::append(doc, "family_name", family_name);
  codec::append(doc, "name", name);
  codec::append(doc, "email", email);
  codec::append(doc, "address", address);
  codec::append(doc, "phone_number", phone_number);
  codec::append(doc, "picture", picture);
  codec::append(doc, "locale", std::string_view(locale));
  codec::append(doc, "role_id", role_id);
  codec::append(doc, "deleted_at", deleted_at);
  codec::append(doc, "provider", provider);
}

BsonDocument User::to_bson_document() const {
  BsonDocument doc;
  append_fields(doc.get());
  return doc;
}

DecodeResult<User> User::from_bson_document(const bson_t& doc, RepeatedKeys keys) {
  return user_decode_user({&doc, nullptr}, keys);
}

DecodeResult<User> User::from_bson_value(const bson_iter_t& value, RepeatedKeys keys) {
  return user_decode_user({nullptr, &value}, keys);
}

nlohmann::ordered_json User::to_json_value() const {
  auto o = nlohmann::ordered_json::object();
  codec::put(o, "_id", id);
  codec::put(o, "username", username);
  codec::put(o, "account_id", account_id);
  codec::put(o, "given_name", given_name);
  codec::put(o, "family_name", family_name);
  codec::put(o, "name", name);
  codec::put(o, "email", email);
  codec::put(o, "address", address);
  codec::put(o, "phone_number", phone_number);
  codec::put(o, "picture", picture);
  codec::put(o, "locale", locale);
  codec::put(o, "role_id", role_id);
  codec::put(o, "deleted_at", deleted_at);
  codec::put(o, "provider", provider);
  return o;
}

std::string User::to_json() const { return dump_json(to_json_value()); }

}  // namespace kiv_server::model
