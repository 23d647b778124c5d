#pragma once
// The access model: roles (collection "role"), groups of users that may carry
// one role (collection "group") and memberships of users in groups (collection
// "user_group"). Plain values.

#include <optional>
#include <string>

#include "model/record_codec.hpp"

namespace kiv_server::model {

struct Group {
  ObjectId id;  // key "_id"
  std::string name;
  std::optional<ObjectId> role_id;  // written as null when absent, in both forms

  bool operator==(const Group&) const = default;
};

struct Role {
  ObjectId id;  // key "_id"
  std::string name;

  // A new role with a new _id; reads nothing from the database.
  static Role create(std::string name);
  // The role every database holds: _id of twelve zero bytes, name "admin".
  static Role default_admin();

  bool operator==(const Role&) const = default;
};

// One user's membership in one group. No JSON form.
struct UserGroup {
  ObjectId id;  // key "_id"
  ObjectId group_id;
  ObjectId user_id;

  bool operator==(const UserGroup&) const = default;
};

// Field lists: keys in stored order; see RecordFields.

template <>
struct RecordFields<Group> {
  static constexpr std::string_view kName = "Group";
  static constexpr auto kFields = std::tuple{
      codec::field<&Group::id>("_id"),
      codec::field<&Group::name>("name"),
      codec::field<&Group::role_id>("role_id", codec::Presence::OptionalNull),
  };
};

template <>
struct RecordFields<Role> {
  static constexpr std::string_view kName = "Role";
  static constexpr auto kFields = std::tuple{
      codec::field<&Role::id>("_id"),
      codec::field<&Role::name>("name"),
  };
};

template <>
struct RecordFields<UserGroup> {
  static constexpr std::string_view kName = "UserGroup";
  static constexpr auto kFields = std::tuple{
      codec::field<&UserGroup::id>("_id"),
      codec::field<&UserGroup::group_id>("group_id"),
      codec::field<&UserGroup::user_id>("user_id"),
  };
};

}  // namespace kiv_server::model
