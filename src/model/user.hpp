#pragma once
// User accounts of the collection "user", their postal address and where an
// account comes from. Plain values; a User owns its texts and its Address.

#include <optional>
#include <string>

#include "model/encoding.hpp"

namespace kiv_server::model {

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

  BsonDocument to_bson_document() const;
  void append_fields(bson_t* doc) const;
  static DecodeResult<Address> from_bson_document(const bson_t& doc, RepeatedKeys keys = RepeatedKeys::KeepLast);
  static DecodeResult<Address> from_bson_value(const bson_iter_t& value, RepeatedKeys keys = RepeatedKeys::KeepLast);
  nlohmann::ordered_json to_json_value() const;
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

  BsonDocument to_bson_document() const;
  void append_fields(bson_t* doc) const;
  static DecodeResult<User> from_bson_document(const bson_t& doc, RepeatedKeys keys = RepeatedKeys::KeepLast);
  static DecodeResult<User> from_bson_value(const bson_iter_t& value, RepeatedKeys keys = RepeatedKeys::KeepLast);
  nlohmann::ordered_json to_json_value() const;
  std::string to_json() const;
  bool operator==(const User&) const = default;
};

// A Provider or an Address alone as the value of an update document's field:
// codec::append(doc, "provider", p) and codec::append(doc, "address", a).

}  // namespace kiv_server::model

// The bare value text: None, ActiveDirectory or JumpCloud.
template <>
struct fmt::formatter<kiv_server::model::Provider> : fmt::formatter<std::string_view> {
  auto format(kiv_server::model::Provider p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kiv_server::model::enum_text(p), ctx);
  }
};
