#include "http/middlewares/file_middleware.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "http/controllers/web.hpp"
#include "http/middlewares/cors.hpp"
#include "http/problem.hpp"
#include "support/log_capture.hpp"

namespace kiv_server::http::middlewares {
namespace {

namespace fs = std::filesystem;

// A web root (index.html, app.js, ten.txt, .env, a link out of the root) and
// a secret file beside it.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-web-XXXXXX";
    top_ = ::mkdtemp(tmpl);
    root_ = top_ / "www";
    fs::create_directories(root_ / "sub");
    write(root_ / "index.html", "<html>home</html>");
    write(root_ / "app.js", "console.log(1)");
    write(root_ / "ten.txt", "0123456789");
    write(root_ / ".env", "SECRET=1");
    write(root_ / "sub" / ".hidden" , "x");
    write(top_ / "secret.txt", "outside");
    fs::create_symlink(top_ / "secret.txt", root_ / "link.txt");
    fs::create_directory_symlink(top_, root_ / "up");
    etag_ = "\"" + std::to_string(mtime(root_ / "ten.txt")) + "-10\"";
  }
  void TearDown() override { fs::remove_all(top_); }

  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::int64_t mtime(const fs::path& p) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::file_clock::to_sys(fs::last_write_time(p)).time_since_epoch())
        .count();
  }
  Response get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
               std::string method = "GET") {
    FileMiddleware files(root_.string() + "/", "web");
    Request req{std::move(method), std::move(target)};
    for (auto& [n, v] : headers) req.headers.add(n, v);
    Response res;
    EXPECT_EQ(files.resolve(req, res), Flow::Stop);
    return res;
  }

  fs::path top_, root_;
  std::string etag_;
};

TEST_F(StaticFiles, ServesFilesWithTheirValidators) {
  auto res = get("/web/");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body_text(), "<html>home</html>");
  EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.headers.get("Server"), "kiv-server/1.8.0");
  EXPECT_EQ(res.headers.get("Cache-Control"), "public, max-age=0");
  EXPECT_EQ(res.headers.get("Accept-Ranges"), "bytes");
  EXPECT_TRUE(res.headers.get("ETag"));
  EXPECT_TRUE(res.headers.get("Last-Modified"));

  auto js = get("/web/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body_text(), "console.log(1)");
  EXPECT_EQ(js.headers.get("Content-Type"), "text/javascript; charset=utf-8");
  auto txt = get("/web/ten.txt");
  EXPECT_EQ(txt.headers.get("ETag"), etag_);
}

TEST_F(StaticFiles, RefusesPathsOutsideTheRootAndHiddenNames) {
  struct Case {
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"/web/../secret.txt", 403},          {"/web/%2e%2e/secret.txt", 403},
      {"/web/../nothing-there", 403},       {"/web/sub/../../secret.txt", 403},
      {"/web/link.txt", 403},               {"/web/up/secret.txt", 403},
      {"/web/.env", 404},                   {"/web/sub/.hidden", 404},
      {"/web/.git/config", 404},            {"/web/missing.js", 404},
      {"/web/%ff", 400},                    {"/web/sub/../app.js", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = get(c.target);
    EXPECT_EQ(res.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(res.body_text(), "");
    }
  }
}

TEST_F(StaticFiles, ConditionalRequestsAndRanges) {
  auto last_modified = http_date(mtime(root_ / "ten.txt"));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"if-none-match", {{"If-None-Match", etag_}}, "GET", 304, "", ""},
      {"if-none-match weak", {{"If-None-Match", "W/" + etag_}}, "GET", 304, "", ""},
      {"if-none-match other", {{"If-None-Match", "\"1-1\""}}, "GET", 200, "0123456789", ""},
      {"if-modified-since", {{"If-Modified-Since", last_modified}}, "GET", 304, "", ""},
      {"if-match other", {{"If-Match", "\"1-1\""}}, "GET", 412, "", ""},
      {"if-match star", {{"If-Match", "*"}}, "GET", 200, "0123456789", ""},
      {"if-unmodified-since past", {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, "GET", 412, "", ""},
      {"put with if-none-match", {{"If-None-Match", "\"x\""}}, "PUT", 412, "", ""},
      {"range 0-0", {{"Range", "bytes=0-0"}}, "GET", 206, "0", "bytes 0-0/10"},
      {"range 5-", {{"Range", "bytes=5-"}}, "GET", 206, "56789", "bytes 5-9/10"},
      {"range -3", {{"Range", "bytes=-3"}}, "GET", 206, "789", "bytes 7-9/10"},
      {"range 8-100", {{"Range", "bytes=8-100"}}, "GET", 206, "89", "bytes 8-9/10"},
      {"range 20-30", {{"Range", "bytes=20-30"}}, "GET", 200, "0123456789", ""},
      {"two ranges", {{"Range", "bytes=0-1,4-5"}}, "GET", 200, "0123456789", ""},
      {"other unit", {{"Range", "items=0-1"}}, "GET", 200, "0123456789", ""},
      {"if-range etag", {{"Range", "bytes=0-1"}, {"If-Range", etag_}}, "GET", 206, "01", "bytes 0-1/10"},
      {"if-range stale", {{"Range", "bytes=0-1"}, {"If-Range", "\"1-1\""}}, "GET", 200, "0123456789", ""},
      {"if-range date", {{"Range", "bytes=0-1"}, {"If-Range", last_modified}}, "GET", 206, "01", "bytes 0-1/10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = get("/web/ten.txt", c.headers, c.method);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body_text(), c.body);
    EXPECT_EQ(std::string(res.headers.get("Content-Range").value_or("")), c.content_range);
  }
}

TEST_F(StaticFiles, PageRoutesAnswerTheStoredPage) {
  auto page = controllers::load_index_page(root_);
  EXPECT_EQ(page, "<html>home</html>");
  EXPECT_EQ(controllers::load_index_page(root_ / "nowhere"), "");
  std::vector<Controller> controllers;
  controllers.push_back(controllers::web_controller(page));
  HttpApp web({}, std::move(controllers));
  Request req{"GET", "/web/user"};
  auto res = web.handle(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body_text(), "<html>home</html>");
  EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(StaticFiles, AnIndexPageThatCannotBeReadIsLoggedAndLeftEmpty) {
  // A directory opens, and its first read fails.
  fs::remove(root_ / "index.html");
  fs::create_directory(root_ / "index.html");
  support::LogCapture logs;
  EXPECT_EQ(controllers::load_index_page(root_), "");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "kiv_server::http::controllers::web error Unable to load index.html: Is a directory"});
}

TEST_F(StaticFiles, AnIndexPageWithoutAnEndIsReadUpToTheBound) {
  fs::remove(root_ / "index.html");
  fs::create_symlink("/dev/zero", root_ / "index.html");
  support::LogCapture logs;
  EXPECT_EQ(controllers::load_index_page(root_), "");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "kiv_server::http::controllers::web error Unable to load index.html: File too large"});
}

TEST(HttpDates, FormatAndParse) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_FALSE(parse_http_date("yesterday"));
}

TEST(Cors, OriginIsEchoedAndPreflightsEndHere) {
  struct Case {
    const char* method;
    std::optional<std::string> origin;
    const char* allowed;
    Flow flow;
  };
  const Case cases[] = {
      {"GET", std::nullopt, "*", Flow::Continue},
      {"GET", "https://app.example", "https://app.example", Flow::Continue},
      {"GET", "", "", Flow::Continue},
      {"GET", "bad\x01origin", "*", Flow::Continue},
      {"OPTIONS", "https://app.example", "https://app.example", Flow::Stop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Request req{c.method, "/user/"};
    if (c.origin) req.headers.add("Origin", *c.origin);
    Response res;
    EXPECT_EQ(cors_middleware(req, res), c.flow);
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), c.allowed);
    EXPECT_EQ(res.headers.get("Vary"), "Origin");
    EXPECT_FALSE(res.headers.get("Access-Control-Allow-Credentials"));
    if (c.flow == Flow::Stop) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.headers.get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
      EXPECT_EQ(res.headers.get("Access-Control-Allow-Headers"), "authorization, Authorization, Content-Type");
    }
  }
}

TEST(Problems, DocumentsHaveTheirFixedTextsAndKeepTheStatus) {
  Response res;
  res.status = 404;
  res.body = "earlier";
  set_problem_body(res, ProblemKind::TargetNotFound);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body,
            R"({"type":"/orvo/problems/target-not-found","detail":"The target can't be found.","title":"Target not found"})");
  EXPECT_EQ(res.headers.get("Content-Type"), "application/problem+json");
  EXPECT_EQ(ProblemDocument::create(ProblemKind::LoginRequired).to_json(),
            R"({"type":"/orvo/problems/login-required","detail":"User has to be logged to do this operation.","title":"Login required"})");
  EXPECT_EQ(ProblemDocument::create(ProblemKind::IncompatibleVersion).to_json(),
            R"({"type":"/orvo/problems/incompatible-version","detail":"Kiv versions are incompatible.","title":"Incompatible version"})");
}

}  // namespace
}  // namespace kiv_server::http::middlewares
