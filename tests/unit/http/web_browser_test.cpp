// A real browser (Debian's headless Chromium) loads the web application's
// page routes from the REST server: each answers the index page, whose script
// (a static file below /web/) runs and shows the view of the path.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/http_server.hpp"
#include "support/child_process.hpp"
#include "support/database_fixture.hpp"
#include "support/server_context_builder.hpp"
#include "support/test_runtime.hpp"

namespace kiv_server::http {
namespace {

namespace net = boost::asio;
using ::testing::HasSubstr;

// Tries two fixed paths in order and returns the first that this process may execute. PATH is not
// searched, so a browser installed elsewhere counts as absent.
std::optional<std::string> chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

class WebBrowser : public support::RepositoriesTest {};

TEST_F(WebBrowser, PageRoutesLoadTheApplicationAndItsScript) {
  auto browser = chromium();
  // GTEST_FAIL returns from the test body, so a missing browser fails the test instead of skipping
  // it, and *browser below is not reached while empty.
  if (!browser) GTEST_FAIL() << "chromium is not installed (scripts/setup installs it)";
  // Declared before the server that runs on it, so it is destroyed after the server.
  support::TestRuntime runtime({.threads = 1});

  HttpServerOptions options;
  options.host = "127.0.0.1";
  // Port 0 lets the system choose a free port, so the base address can be built only once start()
  // has succeeded.
  options.port = 0;
  options.web_root = support::source_file("host/www");
  auto server = HttpServer::create(support::make_server_context(repos_), options);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start(runtime.executor()));
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());

  const auto profiles = std::filesystem::temp_directory_path() / ("kiv-chromium-" + std::to_string(::getpid()));
  // The first text serves as the last part of the path, the profile directory's name and the
  // expected data-view value. The second must stand right before the end of the main element.
  const std::pair<const char*, const char*> kPages[] = {{"login", "Sign in"},
                                                        {"dashboard", "Dashboard"},
                                                        {"user", "Users"},
                                                        {"connection", "Connections"},
                                                        {"session", "Sessions"}};
  // All at once: one browser each, with a profile of its own.
  std::vector<std::unique_ptr<support::ChildProcess>> browsers;
  for (const auto& [page, view] : kPages) {
    support::ChildProcess::Options o;
    o.env = {"HOME=" + profiles.string()};
    browsers.push_back(std::make_unique<support::ChildProcess>(
        std::vector<std::string>{*browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                                 "--no-first-run", "--user-data-dir=" + (profiles / page).string(), "--dump-dom",
                                 base + "/web/" + page},
        o));
  }
  // The browsers were added in the order of kPages, so index i pairs an output with its page. The
  // 90 s limit applies to one read, not to the whole loop.
  for (std::size_t i = 0; i < browsers.size(); ++i) {
    const auto& [page, view] = kPages[i];
    SCOPED_TRACE(page);
    auto dom = browsers[i]->read_all(std::chrono::seconds(90));
    EXPECT_THAT(dom, HasSubstr(std::string("data-view=\"") + page + "\""));
    EXPECT_THAT(dom, HasSubstr(std::string(">") + view + "</main>"));
    EXPECT_THAT(dom, HasSubstr("data-state=\"ready\""));  // the script ran
  }
  // The child objects go first, because the next line deletes the directory they were given as
  // home and profile.
  browsers.clear();
  std::filesystem::remove_all(profiles);

  server->stop();
}

}  // namespace
}  // namespace kiv_server::http
