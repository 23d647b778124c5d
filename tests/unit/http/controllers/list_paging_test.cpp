// The paging of every list route: a negative step is the client's error (400,
// nothing asked of the database); a step of 0 leaves the batch size to the
// database.

#include <string>

#include <gtest/gtest.h>

#include "admin_controller_fixture.hpp"
#include "http/controllers/connection.hpp"
#include "http/controllers/group.hpp"
#include "http/controllers/role.hpp"
#include "http/controllers/session.hpp"
#include "http/controllers/user.hpp"

namespace kiv_server::http::controllers {
namespace {

// The same 24 hex digits serve as the group's `$oid` and as the `group_id` path parameter of the
// users route.
constexpr const char* kGroup = "0000000000000000000000a1";

class ListPaging : public AdminControllerTest {
 protected:
  void SetUp() override {
    AdminControllerTest::SetUp();
    // Stored so that the group named by the last route exists when its users are listed.
    insert("group", std::string(R"({"_id": {"$oid": ")") + kGroup + R"("}, "name": "ops", "role_id": null})");
  }
};

TEST_F(ListPaging, NegativeStepsAre400AndAStepOf0Lists) {
  struct Route {
    const char* path;
    ContextHandler handler;
    PathParams params;
  };
  // `SessionController::list` takes no path parameters; the lambda gives it the signature the
  // table's handlers share.
  auto session_list = [](const ServerContext& context, Request& request, const PathParams&) {
    return SessionController::list(context, request);
  };
  const Route kRoutes[] = {
      {"/role/", &RoleController::list, {}},
      {"/group/", &GroupController::list, {}},
      {"/user/", &UserController::list, {}},
      {"/connection/", &ConnectionController::list, {}},
      {"/session/", session_list, {}},
      {"/group/0000000000000000000000a1/user", &GroupController::list_users, {{"group_id", kGroup}}},
  };
  struct Query {
    const char* query;
    int status;
  };
  // A repeated `step` is refused when one of its values is negative, even after a valid 2, and a
  // valid `page` doesn't rescue a negative step.
  const Query kQueries[] = {{"step=-1", 400}, {"step=2&step=-2", 400}, {"step=-1&page=0", 400},
                            {"step=0", 200},  {"step=0&page=3", 200},  {"step=2", 200}};
  for (const auto& route : kRoutes) {
    for (const auto& q : kQueries) {
      // Six routes times six queries make 36 requests through the same expectations, so the trace
      // has to name the one that failed.
      SCOPED_TRACE(std::string(route.path) + "?" + q.query);
      // No router runs here: the query travels in the target and the path parameters are handed
      // over directly.
      auto res = call(route.handler, "GET", std::string(route.path) + "?" + q.query, "", route.params);
      EXPECT_EQ(res.status, q.status);
      if (q.status == 400) {
        EXPECT_EQ(res.body, "");
      }
    }
  }
}

}  // namespace
}  // namespace kiv_server::http::controllers
