#include "model/group.hpp"

namespace kiv_server::model {
namespace {

constexpr codec::Field kGroupFields[] = {{"_id", true, false}, {"name", true, false}, {"role_id", false, false}};
constexpr codec::Shape kGroupShape{"Group", kGroupFields};
constexpr codec::Field kRoleFields[] = {{"_id", true, false}, {"name", true, false}};
constexpr codec::Shape kRoleShape{"Role", kRoleFields};
constexpr codec::Field kUserGroupFields[] = {
    {"_id", true, false}, {"group_id", true, false}, {"user_id", true, false}};
constexpr codec::Shape kUserGroupShape{"UserGroup", kUserGroupFields};

DecodeResult<Group> group_decode(codec::Input in, RepeatedKeys keys) {
  return codec::decode(in, kGroupShape, keys, Group{},
                       [keys](Group& g, std::size_t i, const bson_iter_t& v) -> codec::Status {
                         switch (i) {
                           case 0: return codec::read(v, g.id, keys);
                           case 1: return codec::read(v, g.name, keys);
                           default: return codec::read(v, g.role_id, keys);
                         }
                       });
}

DecodeResult<Role> group_decode_role(codec::Input in, RepeatedKeys keys) {
  return codec::decode(in, kRoleShape, keys, Role{},
                       [keys](Role& r, std::size_t i, const bson_iter_t& v) -> codec::Status {
                         return i == 0 ? codec::read(v, r.id, keys) : codec::read(v, r.name, keys);
                       });
}

DecodeResult<UserGroup> group_decode_membership(codec::Input in, RepeatedKeys keys) {
  return codec::decode(in, kUserGroupShape, keys, UserGroup{},
                       [keys](UserGroup& m, std::size_t i, const bson_iter_t& v) -> codec::Status {
                         switch (i) {
                           case 0: return codec::read(v, m.id, keys);
                           case 1: return codec::read(v, m.group_id, keys);
                           default: return codec::read(v, m.user_id, keys);
                         }
                       });
}

}  // namespace

void Group::append_fields(bson_t* doc) const {
  codec::append(doc, "_id", id);
  codec::append(doc, "name", std::string_view(name));
  codec::append_or_null(doc, "role_id", role_id);
}

BsonDocument Group::to_bson_document() const {
  BsonDocument doc;
  append_fields(doc.get());
  return doc;
}

DecodeResult<Group> Group::from_bson_document(const bson_t& doc, RepeatedKeys keys) {
  return group_decode({&doc, nullptr}, keys);
}

DecodeResult<Group> Group::from_bson_value(const bson_iter_t& value, RepeatedKeys keys) {
  return group_decode({nullptr, &value}, keys);
}

nlohmann::ordered_json Group::to_json_value() const {
  auto o = nlohmann::ordered_json::object();
  codec::put(o, "_id", id);
  codec::put(o, "name", name);
  codec::put_or_null(o, "role_id", role_id);
  return o;
}

std::string Group::to_json() const { return dump_json(to_json_value()); }

void Role::append_fields(bson_t* doc) const {
  codec::append(doc, "_id", id);
  codec::append(doc, "name", std::string_view(name));
}

BsonDocument Role::to_bson_document() const {
  BsonDocument doc;
  append_fields(doc.get());
  return doc;
}

DecodeResult<Role> Role::from_bson_document(const bson_t& doc, RepeatedKeys keys) {
  return group_decode_role({&doc, nullptr}, keys);
}

DecodeResult<Role> Role::from_bson_value(const bson_iter_t& value, RepeatedKeys keys) {
  return group_decode_role({nullptr, &value}, keys);
}

nlohmann::ordered_json Role::to_json_value() const {
  auto o = nlohmann::ordered_json::object();
  codec::put(o, "_id", id);
  codec::put(o, "name", name);
  return o;
}

std::string Role::to_json() const { return dump_json(to_json_value()); }

void UserGroup::append_fields(bson_t* doc) const {
  codec::append(doc, "_id", id);
  codec::append(doc, "group_id", group_id);
  codec::append(doc, "user_id", user_id);
}

BsonDocument UserGroup::to_bson_document() const {
  BsonDocument doc;
  append_fields(doc.get());
  return doc;
}

DecodeResult<UserGroup> UserGroup::from_bson_document(const bson_t& doc, RepeatedKeys keys) {
  return group_decode_membership({&doc, nullptr}, keys);
}

DecodeResult<UserGroup> UserGroup::from_bson_value(const bson_iter_t& value, RepeatedKeys keys) {
  return group_decode_membership({nullptr, &value}, keys);
}

}  // namespace kiv_server::model
