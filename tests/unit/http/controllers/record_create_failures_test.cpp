// A database failure while a group or a role is created: the answer is 400,
// the cause is logged, and nothing is stored.

#include <string>

#include <gtest/gtest.h>

#include "admin_controller_fixture.hpp"
#include "http/controllers/group.hpp"
#include "http/controllers/role.hpp"
#include "support/log_capture.hpp"

namespace kiv_server::http::controllers {
namespace {

struct CreateFailureCase {
  const char* record;
  ContextHandler create;
  const char* target;
  const char* find_log;    // the name lookup failed
  const char* insert_log;  // the insertion failed
};

class CreateDatabaseFailures : public AdminControllerTest, public ::testing::WithParamInterface<CreateFailureCase> {};

TEST_P(CreateDatabaseFailures, Answer400AndStoreNothing) {
  const auto& c = GetParam();
  const auto before = stored(c.record);
  support::LogCapture logs;
  standin().fail_next(1, {"find"});
  EXPECT_EQ(call(c.create, "POST", c.target, R"({"name": "ops"})").status, 400);
  EXPECT_EQ(logs.lines_with(c.find_log).size(), 1u);
  standin().fail_next(1, {"insert"});
  EXPECT_EQ(call(c.create, "POST", c.target, R"({"name": "ops"})").status, 400);
  EXPECT_EQ(logs.lines_with(c.insert_log).size(), 1u);
  EXPECT_EQ(stored(c.record), before);
}

INSTANTIATE_TEST_SUITE_P(Records, CreateDatabaseFailures,
                         ::testing::Values(CreateFailureCase{"group", &GroupController::create, "/group/",
                                                             "Group can't be found in DB: MongoError(",
                                                             "ops group can't be inserted in DB: "},
                                           CreateFailureCase{"role", &RoleController::create, "/role/",
                                                             "Role can't be found in DB: MongoError(",
                                                             "ops role can't be inserted in DB: "}),
                         [](const ::testing::TestParamInfo<CreateFailureCase>& info) {
                           return std::string(info.param.record);
                         });

}  // namespace
}  // namespace kiv_server::http::controllers
