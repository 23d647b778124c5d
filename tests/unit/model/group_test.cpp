#include "model/group.hpp"

#include <gtest/gtest.h>

#include "model_test_helpers.hpp"

namespace {

using namespace kiv_server::model;
using model_test::canonical;
using model_test::doc;
using model_test::outcome;

const ObjectId kA = *ObjectId::from_hex("5df1f2a0c0ffee0000000001");
const ObjectId kB = *ObjectId::from_hex("5df1f2a0c0ffee0000000002");
const ObjectId kZero{};

TEST(ModelGroup, Forms) {
  const Group no_role{kA, "ops", std::nullopt};
  EXPECT_EQ(no_role.to_json(), R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"name":"ops","role_id":null})");
  EXPECT_EQ(canonical(no_role.to_bson_document()),
            R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"name":"ops","role_id":null})");
  const Group with_role{kA, "ops", kZero};
  EXPECT_EQ(with_role.to_json(),
            R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"name":"ops","role_id":{"$oid":"000000000000000000000000"}})");
  const Group groups[] = {no_role};
  EXPECT_EQ(to_json_array(groups), "[" + no_role.to_json() + "]");

  const Role admin{kZero, "admin"};
  EXPECT_EQ(admin.to_json(), R"({"_id":{"$oid":"000000000000000000000000"},"name":"admin"})");
  EXPECT_EQ(canonical(admin.to_bson_document()), R"({"_id":{"$oid":"000000000000000000000000"},"name":"admin"})");
  EXPECT_EQ(to_json_array(std::vector<Role>{}), "[]");

  const UserGroup member{kA, kB, kZero};
  EXPECT_EQ(canonical(member.to_bson_document()),
            R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"group_id":{"$oid":"5df1f2a0c0ffee0000000002"},)"
            R"("user_id":{"$oid":"000000000000000000000000"}})");

  for (const Group& g : {no_role, with_role}) {
    auto back = Group::from_bson_document(*g.to_bson_document());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, g);
  }
  auto role_back = Role::from_bson_document(*admin.to_bson_document());
  ASSERT_TRUE(role_back);
  EXPECT_EQ(*role_back, admin);
  auto member_back = UserGroup::from_bson_document(*member.to_bson_document());
  ASSERT_TRUE(member_back);
  EXPECT_EQ(*member_back, member);
}

TEST(ModelGroup, GroupWithoutRoleKeyGetsOneWrittenBack) {
  auto g = Group::from_bson_document(*doc(R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"name":"ops"})"));
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->role_id);
  EXPECT_EQ(canonical(g->to_bson_document()),
            R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"name":"ops","role_id":null})");
}

TEST(ModelGroup, ExtraKeysAreDroppedOnRewrite) {
  auto r = Role::from_bson_document(
      *doc(R"({"description":"all rights","_id":{"$oid":"000000000000000000000000"},"name":"admin"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(canonical(r->to_bson_document()), R"({"_id":{"$oid":"000000000000000000000000"},"name":"admin"})");
}

TEST(ModelGroup, ReadingFailures) {
  struct Case {
    const char* name;
    std::function<std::string()> decode;
    const char* want;
  };
  const Case kCases[] = {
      {"group without id", [] { return outcome(Group::from_bson_document(*doc(R"({"name":"g"})"))); },
       "missing field `_id`"},
      {"group without name",
       [] { return outcome(Group::from_bson_document(*doc(R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"}})"))); },
       "missing field `name`"},
      {"role without either", [] { return outcome(Role::from_bson_document(*doc("{}"))); }, "missing field `_id`"},
      {"membership without user",
       [] {
         return outcome(UserGroup::from_bson_document(*doc(
             R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"group_id":{"$oid":"5df1f2a0c0ffee0000000002"}})")));
       },
       "missing field `user_id`"},
      {"membership group id as text",
       [] {
         return outcome(UserGroup::from_bson_document(
             *doc(R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"group_id":"5df1f2a0c0ffee0000000002",)"
                  R"("user_id":{"$oid":"5df1f2a0c0ffee0000000002"}})")));
       },
       "invalid type: string \"5df1f2a0c0ffee0000000002\", expected an ObjectId"},
      {"role as string", [] { return outcome(model_test::read_value<Role>(R"("admin")")); },
       "invalid type: string \"admin\", expected struct Role"},
      {"role array too short",
       [] { return outcome(model_test::read_value<Role>(R"([{"$oid":"000000000000000000000000"}])")); },
       "invalid length 1, expected struct Role with 2 elements"},
      {"membership array too short", [] { return outcome(model_test::read_value<UserGroup>("[]")); },
       "invalid length 0, expected struct UserGroup with 3 elements"},
      {"group array with null role",
       [] { return outcome(model_test::read_value<Group>(R"([{"$oid":"000000000000000000000000"},"g",null])")); },
       "ok"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(), c.want);
  }
}

}  // namespace
