#include "model/group.hpp"

namespace kiv_server::model {
namespace {

using codec::field;
using codec::Presence;

const auto kGroupFields = std::tuple{field<&Group::id>("_id"), field<&Group::name>("name"),
                                     field<&Group::role_id>("role_id", Presence::OptionalNull)};
const auto kRoleFields = std::tuple{field<&Role::id>("_id"), field<&Role::name>("name")};
const auto kUserGroupFields = std::tuple{field<&UserGroup::id>("_id"), field<&UserGroup::group_id>("group_id"),
                                         field<&UserGroup::user_id>("user_id")};

}  // namespace

void Group::append_fields(bson_t* doc) const { codec::append_fields(doc, *this, kGroupFields); }
BsonDocument Group::to_bson_document() const { return codec::to_document(*this, kGroupFields); }
DecodeResult<Group> Group::from_bson_document(const bson_t& doc, RepeatedKeys keys) {
  return codec::decode_fields<Group>({&doc, nullptr}, "Group", kGroupFields, keys);
}
DecodeResult<Group> Group::from_bson_value(const bson_iter_t& value, RepeatedKeys keys) {
  return codec::decode_fields<Group>({nullptr, &value}, "Group", kGroupFields, keys);
}
nlohmann::ordered_json Group::to_json_value() const { return codec::to_json_object(*this, kGroupFields); }
std::string Group::to_json() const { return dump_json(to_json_value()); }

void Role::append_fields(bson_t* doc) const { codec::append_fields(doc, *this, kRoleFields); }
BsonDocument Role::to_bson_document() const { return codec::to_document(*this, kRoleFields); }
DecodeResult<Role> Role::from_bson_document(const bson_t& doc, RepeatedKeys keys) {
  return codec::decode_fields<Role>({&doc, nullptr}, "Role", kRoleFields, keys);
}
DecodeResult<Role> Role::from_bson_value(const bson_iter_t& value, RepeatedKeys keys) {
  return codec::decode_fields<Role>({nullptr, &value}, "Role", kRoleFields, keys);
}
nlohmann::ordered_json Role::to_json_value() const { return codec::to_json_object(*this, kRoleFields); }
std::string Role::to_json() const { return dump_json(to_json_value()); }

void UserGroup::append_fields(bson_t* doc) const { codec::append_fields(doc, *this, kUserGroupFields); }
BsonDocument UserGroup::to_bson_document() const { return codec::to_document(*this, kUserGroupFields); }
DecodeResult<UserGroup> UserGroup::from_bson_document(const bson_t& doc, RepeatedKeys keys) {
  return codec::decode_fields<UserGroup>({&doc, nullptr}, "UserGroup", kUserGroupFields, keys);
}
DecodeResult<UserGroup> UserGroup::from_bson_value(const bson_iter_t& value, RepeatedKeys keys) {
  return codec::decode_fields<UserGroup>({nullptr, &value}, "UserGroup", kUserGroupFields, keys);
}

}  // namespace kiv_server::model
