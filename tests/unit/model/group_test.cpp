/*
 * Checks the written and read forms of groups, roles and the memberships that tie a user to a
 * group. Forms compares the JSON and BSON texts and then reads the BSON back, while the later
 * tests start from stored documents that lack keys, carry extra ones or hold the wrong type. A
 * group's missing role is written as an explicit null, and that runs through several of the
 * expected texts.
 */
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
// A default-made id, which prints as 24 zeros in the expected texts.
const ObjectId kZero{};

TEST(ModelGroup, Forms) {
  const Group no_role{kA, "ops", std::nullopt};
  EXPECT_EQ(to_json(no_role), R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"name":"ops","role_id":null})");
  EXPECT_EQ(canonical(to_bson(no_role)),
            R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"name":"ops","role_id":null})");
  // An id of zeros is still a role: it is written as an id and not as null.
  const Group with_role{kA, "ops", kZero};
  EXPECT_EQ(to_json(with_role),
            R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"name":"ops","role_id":{"$oid":"000000000000000000000000"}})");
  const Group groups[] = {no_role};
  EXPECT_EQ(to_json_array(groups), "[" + to_json(no_role) + "]");

  const Role admin{kZero, "admin"};
  EXPECT_EQ(to_json(admin), R"({"_id":{"$oid":"000000000000000000000000"},"name":"admin"})");
  EXPECT_EQ(canonical(to_bson(admin)), R"({"_id":{"$oid":"000000000000000000000000"},"name":"admin"})");
  EXPECT_EQ(to_json_array(std::vector<Role>{}), "[]");

  const UserGroup member{kA, kB, kZero};
  EXPECT_EQ(canonical(to_bson(member)),
            R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"group_id":{"$oid":"5df1f2a0c0ffee0000000002"},)"
            R"("user_id":{"$oid":"000000000000000000000000"}})");

  // Covers both states of the optional role, since a null written to BSON must come back as no
  // role.
  for (const Group& g : {no_role, with_role}) {
    auto back = from_bson<Group>(*to_bson(g));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, g);
  }
  auto role_back = from_bson<Role>(*to_bson(admin));
  ASSERT_TRUE(role_back);
  EXPECT_EQ(*role_back, admin);
  auto member_back = from_bson<UserGroup>(*to_bson(member));
  ASSERT_TRUE(member_back);
  EXPECT_EQ(*member_back, member);
}

// A missing role_id is accepted and read as no role, but rewriting adds the key with null, so the
// stored document gains a field.
TEST(ModelGroup, GroupWithoutRoleKeyGetsOneWrittenBack) {
  auto g = from_bson<Group>(*doc(R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"name":"ops"})"));
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->role_id);
  EXPECT_EQ(canonical(to_bson(*g)),
            R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"name":"ops","role_id":null})");
}

// The output starts with _id although the input began with another key, so a rewrite does not keep
// the stored order.
TEST(ModelGroup, ExtraKeysAreDroppedOnRewrite) {
  auto r = from_bson<Role>(
      *doc(R"({"description":"all rights","_id":{"$oid":"000000000000000000000000"},"name":"admin"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(canonical(to_bson(*r)), R"({"_id":{"$oid":"000000000000000000000000"},"name":"admin"})");
}

TEST(ModelGroup, ReadingFailures) {
  struct Case {
    const char* name;
    // The rows decode three different types, so each wraps its own call and hands back the outcome
    // as text. The call runs in the loop, under the trace that names the row.
    std::function<std::string()> decode;
    const char* want;
  };
  // With both fields missing, a role reports _id, the first one. Arrays are read by position, and
  // a null in third place is a valid empty role for a group.
  const Case kCases[] = {
      {"group without id", [] { return outcome(from_bson<Group>(*doc(R"({"name":"g"})"))); },
       "missing field `_id`"},
      {"group without name",
       [] { return outcome(from_bson<Group>(*doc(R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"}})"))); },
       "missing field `name`"},
      {"role without either", [] { return outcome(from_bson<Role>(*doc("{}"))); }, "missing field `_id`"},
      {"membership without user",
       [] {
         return outcome(from_bson<UserGroup>(*doc(
             R"({"_id":{"$oid":"5df1f2a0c0ffee0000000001"},"group_id":{"$oid":"5df1f2a0c0ffee0000000002"}})")));
       },
       "missing field `user_id`"},
      {"membership group id as text",
       [] {
         // The text has the right 24 hex digits, yet it is refused: an id must be stored as an
         // ObjectId and is not converted from a string.
         return outcome(from_bson<UserGroup>(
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
