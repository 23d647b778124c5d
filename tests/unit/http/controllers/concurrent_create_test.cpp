// Identical creations sent at once: one record is stored, every other request
// gets the answer of a name that is taken; a membership added at once by many
// requests is stored once and removed whole.

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin_controller_fixture.hpp"
#include "http/controllers/group.hpp"
#include "http/controllers/role.hpp"
#include "http/controllers/user.hpp"
#include "support/log_capture.hpp"
#include "support/service_stubs.hpp"

namespace kiv_server::http::controllers {
namespace {

constexpr int kRequests = 16;

class ConcurrentCreates : public AdminControllerTest {
 protected:
  // `n` calls of `handler` started together; their responses in no order.
  std::vector<Response> at_once(int n, ContextHandler handler, const std::string& method, const std::string& target,
                                const std::string& body, const PathParams& params = {}) {
    std::vector<Response> responses(n);
    std::latch go(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        responses[i] = call(handler, method, target, body, params);
      });
    }
    for (auto& t : threads) t.join();
    return responses;
  }

  static int with_status(const std::vector<Response>& responses, int status) {
    int n = 0;
    for (const auto& r : responses) n += r.status == status ? 1 : 0;
    return n;
  }

  std::size_t stored_with(const std::string& collection, const std::string& part) {
    std::size_t n = 0;
    for (const auto& d : stored(collection)) n += d.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST_F(ConcurrentCreates, RolesAndGroupsOfOneNameAreStoredOnce) {
  struct Case {
    const char* collection;
    ContextHandler create;
    const char* target;
    const char* taken_log;
  };
  const Case kCases[] = {{"role", &RoleController::create, "/role/", "ops role is already in DB"},
                         {"group", &GroupController::create, "/group/", "ops group is already in DB"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.collection);
    support::LogCapture logs;
    auto responses = at_once(kRequests, c.create, "POST", c.target, R"({"name": "ops"})");
    EXPECT_EQ(stored_with(c.collection, R"("name" : "ops")"), 1u);
    EXPECT_EQ(with_status(responses, 200), 1);
    EXPECT_EQ(with_status(responses, 400), kRequests - 1);
    for (const auto& r : responses) {
      if (r.status == 400) {
        EXPECT_EQ(r.body, "");
      }
    }
    EXPECT_EQ(logs.lines_with(c.taken_log).size(), static_cast<std::size_t>(kRequests - 1));
    EXPECT_TRUE(logs.lines_with("can't be inserted").empty());
  }
}

TEST_F(ConcurrentCreates, UsersOfOneUsernameAreStoredOnceAndTheLosersLeaveNoAccount) {
  support::MorskStub morsk(std::nullopt, {"morsk_stub"});
  auto client = morsk::MorskClient::create(morsk.url(), "https://morsk.test", "mk", std::nullopt);
  ASSERT_TRUE(client);
  context_->morsk_client = std::move(*client);
  support::LogCapture logs;
  auto responses = at_once(kRequests, &UserController::create, "POST", "/user/", R"({"username": "bob"})");
  EXPECT_EQ(stored_with("user", R"("username" : "bob")"), 1u);
  EXPECT_EQ(with_status(responses, 200), 1);
  EXPECT_EQ(with_status(responses, 400), kRequests - 1);
  EXPECT_EQ(logs.lines_with("User can't be created. Username bob already exists.").size(),
            static_cast<std::size_t>(kRequests - 1));
  // Every request that reached the identity service and lost the race took
  // its account back: only the stored user keeps one there.
  std::vector<std::string> created, deleted;
  for (const auto& r : morsk.requests()) {
    if (r.method == "POST" && r.path == "/user") created.push_back(nlohmann::json::parse(r.body).at("user_id"));
    if (r.method == "DELETE") deleted.push_back(r.path.substr(std::string("/user/").size()));
  }
  auto users = repos_.user->find(db::filter_eq("username", std::string("bob")));
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  std::erase(created, (*users)[0].id.to_hex());
  std::sort(created.begin(), created.end());
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(created, deleted);
}

TEST_F(ConcurrentCreates, AMembershipAddedAtOnceIsStoredOnceAndItsRemovalTakesTheGroupsRole) {
  const std::string group = "0000000000000000000000a1";
  const std::string user = "0000000000000000000000b2";
  insert("group", R"({"_id": {"$oid": ")" + group + R"("}, "name": "admins", "role_id": {"$oid": ")" +
                      model::Role::default_admin().id.to_hex() + R"("}})");
  insert("user", R"({"_id": {"$oid": ")" + user +
                     R"("}, "username": "bob", "locale": "en_US", )"
                     R"("provider": {"type": "None"}})");
  const std::string body = R"({"user_id": ")" + user + R"("})";
  const PathParams params{{"group_id", group}};
  auto responses = at_once(8, &GroupController::add_user, "PUT", "/group/" + group + "/user", body, params);
  EXPECT_EQ(stored("user_group").size(), 1u);
  EXPECT_EQ(with_status(responses, 200), 1);
  EXPECT_EQ(with_status(responses, 400), 7);

  auto member = repos_.user->find_by_id(*model::ObjectId::from_hex(user));
  ASSERT_TRUE(member && *member);
  auto admin = [&] {
    for (const auto& role : repos_.find_user_roles(**member)) {
      if (role.name == "admin") return true;
    }
    return false;
  };
  ASSERT_TRUE(admin());
  EXPECT_EQ(call(&GroupController::remove_user, "DELETE", "/group/" + group + "/user", body, params).status, 200);
  EXPECT_TRUE(stored("user_group").empty());
  EXPECT_FALSE(admin());
  EXPECT_EQ(call(&GroupController::remove_user, "DELETE", "/group/" + group + "/user", body, params).status, 404);
}

}  // namespace
}  // namespace kiv_server::http::controllers
