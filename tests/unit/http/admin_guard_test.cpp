/*
 * Checks which requests an administrator guard lets through and with which status it turns the
 * others away. The fixture stores users whose roles come directly, through a group or not at all,
 * and a table then combines an authenticated user, an Authorization header, a configured key and a
 * peer mark. For each row a fresh guard is called directly as a function on a fresh request,
 * without an application or routing around it.
 */
#include "http/admin_guard.hpp"

#include <gtest/gtest.h>

#include "support/database_fixture.hpp"
#include "support/server_context_builder.hpp"

namespace kiv_server::http {
namespace {

using support::insert_raw;

// admin: the "admin" role; capital: a role named "Admin"; member: no role but
// in a group whose role is "admin"; plain: nothing; gone: "admin" but deleted.
class AdminGuardTest : public support::RepositoriesTest {
 protected:
  void SetUp() override {
    // The base prepares the pool that the inserts below write to, so it has to run first.
    RepositoriesTest::SetUp();
    // Differs from the name the guard accepts by its capital letter alone, which shows that role
    // names compare with case.
    insert_raw(*pool_, "role", R"({"_id": {"$oid": "0000000000000000000000c1"}, "name": "Admin"})");
    insert_raw(*pool_, "user", R"({"_id": {"$oid": "0000000000000000000000a1"}, "username": "admin", "locale": "en_US", "role_id": {"$oid": "000000000000000000000000"}, "provider": {"type": "None"}})");
    insert_raw(*pool_, "user", R"({"_id": {"$oid": "0000000000000000000000a2"}, "username": "capital", "locale": "en_US", "role_id": {"$oid": "0000000000000000000000c1"}, "provider": {"type": "None"}})");
    insert_raw(*pool_, "user", R"({"_id": {"$oid": "0000000000000000000000a3"}, "username": "member", "locale": "en_US", "provider": {"type": "None"}})");
    insert_raw(*pool_, "user", R"({"_id": {"$oid": "0000000000000000000000a4"}, "username": "plain", "locale": "en_US", "provider": {"type": "None"}})");
    insert_raw(*pool_, "user", R"({"_id": {"$oid": "0000000000000000000000a5"}, "username": "gone", "locale": "en_US", "role_id": {"$oid": "000000000000000000000000"}, "deleted_at": {"$date": "2020-01-01T00:00:00Z"}, "provider": {"type": "None"}})");
    insert_raw(*pool_, "group", R"({"_id": {"$oid": "0000000000000000000000b1"}, "name": "ops", "role_id": {"$oid": "000000000000000000000000"}})");
    // Links member to ops; the user document itself names no role, so the admin role reaches
    // member through this link alone.
    insert_raw(*pool_, "user_group", R"({"_id": {"$oid": "0000000000000000000000d1"}, "group_id": {"$oid": "0000000000000000000000b1"}, "user_id": {"$oid": "0000000000000000000000a3"}})");
  }
};

TEST_F(AdminGuardTest, TruthTable) {
  struct Case {
    const char* name;
    std::optional<std::string> user;
    std::optional<std::string> authorization;
    std::optional<std::string> api_key;
    bool peer;
    bool admits_peers;
    int status;  // 0: passes
  };
  // A user found in the database is judged by roles alone, giving 403 on refusal even with a
  // matching key. When no user is found, the key or the peer mark can still admit the request, and
  // failure gives 401.
  const Case cases[] = {
      {"admin role", "0000000000000000000000a1", std::nullopt, "k3y", false, false, 0},
      {"admin role, upper-case id", "0000000000000000000000A1", std::nullopt, "k3y", false, false, 0},
      {"Admin is another role", "0000000000000000000000a2", std::nullopt, "k3y", false, false, 403},
      {"admin through a group", "0000000000000000000000a3", std::nullopt, "k3y", false, false, 0},
      {"no role", "0000000000000000000000a4", std::nullopt, "k3y", false, false, 403},
      {"found user: the key is not considered", "0000000000000000000000a4", "Bearer k3y", "k3y", false, false, 403},
      {"deleted admin", "0000000000000000000000a5", std::nullopt, "k3y", false, false, 403},
      {"api key", std::nullopt, "Bearer k3y", "k3y", false, false, 0},
      {"api key, scheme in lower case", std::nullopt, "bearer k3y", "k3y", false, false, 0},
      {"wrong key", std::nullopt, "Bearer nope", "k3y", false, false, 401},
      {"no key configured", std::nullopt, "Bearer k3y", std::nullopt, false, false, 401},
      {"empty key configured", std::nullopt, "Bearer ", "", false, false, 401},
      {"sub that is no id", "not-an-id", "Bearer token", "k3y", false, false, 401},
      {"unknown user", "0000000000000000000000ff", "Bearer token", "k3y", false, false, 401},
      {"nothing", std::nullopt, std::nullopt, "k3y", false, false, 401},
      {"peer on an administrator route", std::nullopt, std::nullopt, "k3y", true, false, 401},
      {"peer on a peer route", std::nullopt, std::nullopt, "k3y", true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config;
    // Set before the context is built, since the guard gets its configuration through that
    // context.
    config.api_key = c.api_key;
    AdminGuard guard(support::make_server_context(repos_, config), c.admits_peers);
    Request req{"GET", "/user/"};
    if (c.user) req.user = AuthenticatedUser{*c.user};
    if (c.authorization) req.headers.add("Authorization", *c.authorization);
    // The mark alone isn't enough: the same request gets 401 from a guard whose second argument is
    // false and passes when it is true.
    if (c.peer) req.peer = PeerMark{7};
    Response res;
    auto flow = guard.as_guard()(req, res);
    if (c.status == 0) {
      EXPECT_EQ(flow, Flow::Continue);
    } else {
      EXPECT_EQ(flow, Flow::Stop);
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.body, "");
    }
  }
}

}  // namespace
}  // namespace kiv_server::http
