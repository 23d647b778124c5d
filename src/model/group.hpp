#pragma once
// The access model: roles (collection "role"), groups of users that may carry
// one role (collection "group") and memberships of users in groups (collection
// "user_group"). Plain values.

#include <optional>
#include <string>

#include "model/encoding.hpp"

namespace kiv_server::model {

struct Group {
  ObjectId id;  // key "_id"
  std::string name;
  std::optional<ObjectId> role_id;  // written as null when absent, in both forms

  BsonDocument to_bson_document() const;
  void append_fields(bson_t* doc) const;
  static DecodeResult<Group> from_bson_document(const bson_t& doc, RepeatedKeys keys = RepeatedKeys::KeepLast);
  static DecodeResult<Group> from_bson_value(const bson_iter_t& value, RepeatedKeys keys = RepeatedKeys::KeepLast);
  nlohmann::ordered_json to_json_value() const;
  std::string to_json() const;
  bool operator==(const Group&) const = default;
};

struct Role {
  ObjectId id;  // key "_id"
  std::string name;

  BsonDocument to_bson_document() const;
  void append_fields(bson_t* doc) const;
  static DecodeResult<Role> from_bson_document(const bson_t& doc, RepeatedKeys keys = RepeatedKeys::KeepLast);
  static DecodeResult<Role> from_bson_value(const bson_iter_t& value, RepeatedKeys keys = RepeatedKeys::KeepLast);
  nlohmann::ordered_json to_json_value() const;
  std::string to_json() const;
  bool operator==(const Role&) const = default;
};

// One user's membership in one group. No JSON form.
struct UserGroup {
  ObjectId id;  // key "_id"
  ObjectId group_id;
  ObjectId user_id;

  BsonDocument to_bson_document() const;
  void append_fields(bson_t* doc) const;
  static DecodeResult<UserGroup> from_bson_document(const bson_t& doc, RepeatedKeys keys = RepeatedKeys::KeepLast);
  static DecodeResult<UserGroup> from_bson_value(const bson_iter_t& value,
                                                 RepeatedKeys keys = RepeatedKeys::KeepLast);
  bool operator==(const UserGroup&) const = default;
};

}  // namespace kiv_server::model
