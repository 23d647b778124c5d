#pragma once
// The fixture of the administrators' record controllers: the emptied database
// of the MongoDB stand-in, a context on it, raw seeding and reading, and a
// call of one handler without routing.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "http/controllers/admin_routes.hpp"
#include "http/message.hpp"
#include "support/database_fixture.hpp"
#include "support/server_context_builder.hpp"

namespace kiv_server::http::controllers {

class AdminControllerTest : public support::RepositoriesTest {
 protected:
  void SetUp() override {
    support::RepositoriesTest::SetUp();
    context_ = std::make_unique<ServerContext>(support::make_server_context(repos_));
  }

  // One handler called as the route would: `target` may carry a query.
  Response call(ContextHandler handler, const std::string& method, const std::string& target,
                const std::string& body = "", PathParams params = {}) {
    Request request;
    request.method = method;
    request.target = target;
    request.body = body;
    Response response = answer(handler(*context_, request, params));
    return response;
  }

  void insert(const std::string& collection, const std::string& json) { support::insert_raw(*pool_, collection, json); }
  std::vector<std::string> stored(const std::string& collection) { return support::dump(*pool_, collection); }
  support::MongoStandin& standin() { return support::shared_standin(); }

  std::unique_ptr<ServerContext> context_;
};

}  // namespace kiv_server::http::controllers
