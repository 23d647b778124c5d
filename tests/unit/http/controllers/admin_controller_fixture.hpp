#pragma once
// The fixture of the administrators' record controllers: the emptied database
// of the MongoDB stand-in, a context on it, raw seeding and reading, and a
// call of one handler without routing.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "../../db/db_test_support.hpp"
#include "../../test_context.hpp"
#include "http/controllers/admin_routes.hpp"
#include "http/message.hpp"

namespace kiv_server::http::controllers::testing {

class AdminControllerTest : public db::testing::RepositoriesTest {
 protected:
  void SetUp() override {
    RepositoriesTest::SetUp();
    context_ = std::make_unique<ServerContext>(kiv_server::testing::make_test_context(repos_));
  }

  // One handler called as the route would: `target` may carry a query.
  Response call(ContextHandler handler, const std::string& method, const std::string& target,
                const std::string& body = "", PathParams params = {}) {
    Request request;
    request.method = method;
    request.target = target;
    request.body = body;
    Response response;
    handler(*context_, request, response, params);
    return response;
  }

  void insert(const std::string& collection, const std::string& json) {
    db::testing::insert_raw(*pool_, collection, json);
  }
  std::vector<std::string> stored(const std::string& collection) { return db::testing::dump(*pool_, collection); }
  support::MongoStandin& standin() { return db::testing::shared_standin(); }

  std::unique_ptr<ServerContext> context_;
};

}  // namespace kiv_server::http::controllers::testing
