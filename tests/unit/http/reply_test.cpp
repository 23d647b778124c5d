#include "http/reply.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace kiv_server::http {
namespace {

const base::LoggerPtr& route_log() {
  static const auto& log = base::logger("kiv_server::http::reply_test");
  return log;
}

TEST(Reply, ARefusalLogsItsLineOnceWhenAnswered) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string body;
    std::optional<std::string> content_type;
    std::vector<std::string> log;
  };
  Case cases[] = {
      {"bare", refuse(400), 400, "", std::nullopt, {}},
      {"logged", refuse(500, route_log(), Level::err, "Can't {} read"), 500, "", std::nullopt,
       {"kiv_server::http::reply_test error Can't {} read"}},
      {"at debug", refuse(404, route_log(), Level::debug, "none"), 404, "", std::nullopt,
       {"kiv_server::http::reply_test debug none"}},
      {"problem", refuse_with_problem(404, ProblemKind::TargetNotFound), 404,
       ProblemDocument::create(ProblemKind::TargetNotFound).to_json(), "application/problem+json", {}},
      {"answer", json_response("[]"), 200, "[]", "application/json", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture capture;
    if (!c.reply) {
      EXPECT_TRUE(capture.lines().empty());  // nothing logged before the answer
    }
    Response response = answer(std::move(c.reply));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.headers.get("Content-Type"), c.content_type);
    EXPECT_EQ(capture.lines(), c.log);
  }
}

TEST(Reply, TheAnswersHeadersFollowThoseTheMiddlewaresSet) {
  Response prepared;
  prepared.headers.set("Access-Control-Allow-Origin", "*");
  prepared.headers.set("Vary", "Origin");
  Response answer{201, {}, "made"};
  answer.headers.add("Set-Cookie", "a=1");
  answer.headers.add("Set-Cookie", "b=2");
  prepared.take(std::move(answer));
  EXPECT_EQ(prepared.status, 201);
  EXPECT_EQ(prepared.body, "made");
  const std::vector<std::pair<std::string, std::string>> want{
      {"Access-Control-Allow-Origin", "*"}, {"Vary", "Origin"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
  EXPECT_EQ(prepared.headers.fields(), want);
}

}  // namespace
}  // namespace kiv_server::http
