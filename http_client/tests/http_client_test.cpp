#include "http_client/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "support/async_harness.hpp"
#include "support/http_stub.hpp"
#include "support/loopback.hpp"
#include "support/test_tls.hpp"

namespace {

using namespace std::chrono_literals;
using http_client::Error;
using http_client::HttpClient;
using http_client::Method;
using http_client::Options;
using http_client::Request;
using Kind = Error::Kind;
using Clock = std::chrono::steady_clock;

// One plain stub for the suite, emptied before each test.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stub_ = new support::HttpStub(); }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }
  void SetUp() override { stub_->reset(); }
  static support::HttpStub& stub() { return *stub_; }

  static support::HttpStub* stub_;
};
support::HttpStub* HttpClientTest::stub_ = nullptr;

TEST(MaskUrlCredentials, HidesUserAndPasswordOnly) {
  struct Case {
    std::string_view url, want;
  };
  const Case kCases[] = {
      {"https://alice:s3cret@host:8443/p?q=1#f", "https://***@host:8443/p?q=1#f"},
      {"http://alice@host/", "http://***@host/"},
      {"http://al%40ice:p%3Aw@host/x", "http://***@host/x"},
      {"http://user:p@ss@host/x", "http://***@host/x"},        // the last '@' ends the user information
      {"http://host/users/a@b.c", "http://host/users/a@b.c"},  // an '@' in the path is no credential
      {"http://host/?mail=a@b", "http://host/?mail=a@b"},
      {"http://host:80", "http://host:80"},
      {"alice:secret@host/x", "***@host/x"},  // no scheme
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(http_client::mask_url_credentials(c.url), c.want);
  }
}

TEST_F(HttpClientTest, GetArrivesWithItsHeadersAndQuery) {
  stub().program("GET", "/items", {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "[1,2]"});
  HttpClient client;
  auto r = client.send({.method = Method::Get,
                        .url = stub().url("/items?limit=5&name=a%20b"),
                        .headers = {{"Authorization", "Bearer abc.def"}, {"X-Empty", ""}, {"X-Case", "MiXeD value"}}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[1,2]");
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(r->header("CONTENT-LENGTH"), "5");
  EXPECT_FALSE(r->header("X-None"));

  auto got = stub().requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, "/items");
  EXPECT_EQ(got[0].query, "limit=5&name=a%20b");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer abc.def");
  EXPECT_EQ(got[0].header("X-Empty"), "");
  EXPECT_EQ(got[0].header("X-Case"), "MiXeD value");
  EXPECT_FALSE(got[0].header("Content-Type"));
  EXPECT_EQ(got[0].body, "");
}

TEST_F(HttpClientTest, BodiesArriveByteExactWithEveryMethod) {
  const std::string binary("\x00\x01\xff\r\n{\"a\":1}\x80", 12);
  struct Case {
    Method method;
    std::string_view name;
    std::string body;
    std::optional<std::string> content_type;
  };
  const Case kCases[] = {
      {Method::Post, "POST", R"({"csr":"-----BEGIN"})", "application/json"},
      {Method::Post, "POST", binary, "application/octet-stream"},
      {Method::Post, "POST", "", std::nullopt},  // no body: Content-Length 0, no Content-Type
      {Method::Put, "PUT", "", std::nullopt},
      {Method::Put, "PUT", "put body", "text/plain"},
      {Method::Patch, "PATCH", R"({"name":"x"})", "application/json"},
      {Method::Delete, "DELETE", "", std::nullopt},
      {Method::Delete, "DELETE", "gone", "text/plain"},
      {Method::Post, "POST", std::string(3 * 1024 * 1024, 'z'), "text/plain"},  // large: sent at once, no 100-continue
  };
  HttpClient client;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.body.size()));
    stub().reset();
    stub().program(std::string(c.name), "/thing", {.status = 201, .body = "made"});
    Request req{.method = c.method, .url = stub().url("/thing")};
    if (c.content_type) req.headers.emplace_back("Content-Type", *c.content_type);
    req.body = c.body;
    auto r = client.send(req);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "made");
    auto got = stub().requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.name);
    EXPECT_EQ(got[0].body, c.body);
    EXPECT_EQ(got[0].header("Content-Type"), c.content_type);
    EXPECT_FALSE(got[0].header("Expect"));
    if (c.method != Method::Delete || !c.body.empty()) {
      EXPECT_EQ(got[0].header("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST_F(HttpClientTest, EveryStatusIsAResponse) {
  const int kStatuses[] = {200, 201, 204, 302, 304, 401, 404, 500, 503, 599, 299};
  HttpClient client;
  for (int status : kStatuses) {
    SCOPED_TRACE(status);
    const bool no_body = status == 204 || status == 304;
    stub().program("GET", "/s",
                   {.status = status,
                    .headers = {{"Content-Type", "text/plain"}, {"Location", "/elsewhere"}},
                    .body = no_body ? "" : "status body"});
    auto r = client.send({.url = stub().url("/s")});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, no_body ? "" : "status body");
    EXPECT_EQ(r->header("Content-Type"), "text/plain");
  }
  EXPECT_EQ(stub().requests().size(), std::size(kStatuses));  // a 302 is not followed
}

TEST_F(HttpClientTest, HeadReadsHeadersOnly) {
  stub().program("HEAD", "/h", {.status = 200, .headers = {{"Content-Length", "42"}, {"ETag", "\"v1\""}}});
  auto r = HttpClient().send({.method = Method::Head, .url = stub().url("/h")});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("etag"), "\"v1\"");
  EXPECT_EQ(r->body, "");
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  stub().program("GET", "/old", {.status = 302, .headers = {{"Location", "/new"}}, .body = "moved"});
  stub().program("GET", "/new", {.status = 200, .headers = {{"X-Final", "yes"}}, .body = "here"});
  auto plain = HttpClient().send({.url = stub().url("/old")});
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->header("Location"), "/new");

  auto followed = HttpClient({.follow_redirects = true}).send({.url = stub().url("/old")});
  ASSERT_TRUE(followed) << followed.error().display();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "here");
  EXPECT_EQ(followed->header("X-Final"), "yes");
  EXPECT_FALSE(followed->header("Location"));  // only the final response's headers
}

TEST_F(HttpClientTest, ConnectionRefusedIsAConnectError) {
  const support::PortReservation nobody;  // nothing listens there: held, it refuses connections
  const auto port = nobody.port();
  auto start = Clock::now();
  auto r = HttpClient({.connect_timeout = 30s, .total_timeout = 60s})
               .send({.url = "http://127.0.0.1:" + std::to_string(port) + "/x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Connect) << r.error().display();
  EXPECT_LT(Clock::now() - start, 10s);  // at the refusal, not at the connect time limit
  EXPECT_EQ(r.error().display().rfind("HTTP connection failed: GET http://127.0.0.1:", 0), 0u) << r.error().display();
}

TEST_F(HttpClientTest, TotalTimeLimitEndsASlowOrSilentServer) {
  stub().program("GET", "/slow", {.status = 200, .body = "late", .delay = 20s});
  stub().program("POST", "/silent", {.never_answer = true});
  HttpClient client({.connect_timeout = 2s, .total_timeout = 300ms});
  for (auto [method, path] : {std::pair{Method::Get, "/slow"}, std::pair{Method::Post, "/silent"}}) {
    SCOPED_TRACE(path);
    auto start = Clock::now();
    auto r = client.send({.method = method, .url = stub().url(path), .body = "x"});
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Timeout) << r.error().display();
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 10s);  // well before the server's answer would come
  }
}

TEST_F(HttpClientTest, ARequestsOwnTimeLimitReplacesTheClients) {
  stub().program("GET", "/slow", {.status = 200, .body = "late", .delay = 20s});
  HttpClient client({.connect_timeout = 2s, .total_timeout = 30s});
  auto start = Clock::now();
  auto r = client.send({.url = stub().url("/slow"), .total_timeout = 300ms});
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Timeout) << r.error().display();
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 10s);  // well before the server's answer would come
}

// A listener whose accept queue is full: further connection attempts get no
// answer, so only the connect time limit ends them.
TEST(HttpClientConnect, ConnectTimeLimitEndsAnUnansweredConnect) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const auto port = ntohs(a.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {  // fill the queue (non-blocking: the last ones stay pending)
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // The queue is full once the first filler is connected.
  pollfd first{fillers[0], POLLOUT, 0};
  ASSERT_EQ(::poll(&first, 1, 5000), 1);
  ASSERT_EQ(first.revents, POLLOUT);
  auto start = Clock::now();
  auto r = HttpClient({.connect_timeout = 300ms, .total_timeout = 60s})
               .send({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  auto took = Clock::now() - start;
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Timeout) << r.error().display();
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 20s);  // well before the total time limit
}

TEST_F(HttpClientTest, BodyOverTheLimitIsRefused) {
  const std::string big(1024 * 1024 + 1, 'b');
  stub().program("GET", "/sized", {.status = 200, .body = big});                     // Content-Length given
  stub().program("GET", "/chunked", {.status = 200, .body = big, .chunked = true});  // length unknown in advance
  stub().program("GET", "/exact", {.status = 200, .body = big.substr(1), .chunked = true});
  HttpClient client({.max_body_size = 1024 * 1024});
  for (const char* path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    auto r = client.send({.url = stub().url(path)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::TooLarge) << r.error().display();
  }
  auto exact = client.send({.url = stub().url("/exact")});
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(exact->body.size(), 1024u * 1024u);
}

TEST_F(HttpClientTest, HeadersOverTheLimitAreRefused) {
  stub().program("GET", "/h", {.status = 200, .headers = {{"X-Big", std::string(4000, 'h')}}});
  auto r = HttpClient({.max_header_size = 1024}).send({.url = stub().url("/h")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::TooLarge) << r.error().display();
}

TEST_F(HttpClientTest, UnsendableRequestsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string_view name;
    Request request;
    Kind want;
  };
  const std::string url = stub().url("/x");
  const Case kCases[] = {
      {"no scheme", {.url = "127.0.0.1/x"}, Kind::InvalidUrl},
      {"ftp", {.url = "ftp://127.0.0.1/x"}, Kind::InvalidUrl},
      {"file", {.url = "file:///etc/passwd"}, Kind::InvalidUrl},
      {"gopher", {.url = "gopher://127.0.0.1/"}, Kind::InvalidUrl},
      {"spaces", {.url = "http://exa mple/"}, Kind::InvalidUrl},
      {"bad port", {.url = "http://127.0.0.1:99999/"}, Kind::InvalidUrl},
      {"empty", {.url = ""}, Kind::InvalidUrl},
      {"CRLF in a value", {.url = url, .headers = {{"X-A", "v\r\nX-Injected: 1"}}}, Kind::InvalidRequest},
      {"LF in a value", {.url = url, .headers = {{"X-A", "v\nGET / HTTP/1.1"}}}, Kind::InvalidRequest},
      {"NUL in a value", {.url = url, .headers = {{"X-A", std::string("v\0w", 3)}}}, Kind::InvalidRequest},
      {"colon in a name", {.url = url, .headers = {{"X-A: b", "v"}}}, Kind::InvalidRequest},
      {"empty name", {.url = url, .headers = {{"", "v"}}}, Kind::InvalidRequest},
  };
  HttpClient client;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = client.send(c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.want) << r.error().display();
  }
  EXPECT_TRUE(stub().requests().empty());
}

TEST_F(HttpClientTest, UserAndPasswordOfAUrlAreInNoErrorText) {
  const support::PortReservation nobody;  // nothing listens there: held, it refuses connections
  const std::string closed = std::to_string(nobody.port());
  stub().program("GET", "/slow", {.delay = 10s});
  const std::string kUser = "alice-user", kPassword = "Pa55-w0rd!";
  const std::string open_port = std::to_string(stub().port());
  const std::string kUrls[] = {
      "http://" + kUser + ":" + kPassword + "@127.0.0.1:" + closed + "/x",        // refused
      "http://" + kUser + ":" + kPassword + "@127.0.0.1:" + open_port + "/slow",  // timed out
      "https://" + kUser + ":" + kPassword + "@127.0.0.1:" + open_port + "/x",    // TLS to a plain server
      "ftp://" + kUser + ":" + kPassword + "@127.0.0.1/x",                        // wrong scheme
      "http://" + kUser + ":Pa55/w0rd@127.0.0.1:" + closed + "/x",                // unreadable: '/' in the password
      "http://" + kUser + ":" + kPassword + "@[::1/x",                            // unreadable host
  };
  HttpClient client({.connect_timeout = 2s, .total_timeout = 300ms});
  for (const auto& url : kUrls) {
    SCOPED_TRACE(http_client::mask_url_credentials(url));
    auto r = client.send({.url = url});
    ASSERT_FALSE(r);
    const auto text = r.error().display();
    EXPECT_EQ(text.find(kUser), std::string::npos) << text;
    EXPECT_EQ(text.find("Pa55"), std::string::npos) << text;
    EXPECT_EQ(text.find("w0rd"), std::string::npos) << text;
    EXPECT_EQ(fmt::format("{}", r.error()), text);
  }
}

TEST_F(HttpClientTest, ConcurrentCallersShareOneClient) {
  stub().program("POST", "/echo", {.status = 200, .body = "ok"});
  HttpClient client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t, copy = client] {
      for (int i = 0; i < 10; ++i) {
        auto r = copy.send({.method = Method::Post, .url = stub().url("/echo"), .body = std::to_string(t * 100 + i)});
        if (r && r->status == 200 && r->body == "ok") ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 80);
  EXPECT_EQ(stub().requests().size(), 80u);
}

TEST_F(HttpClientTest, SendAsyncRunsOnTheBlockingPoolAndResumesOnTheCaller) {
  stub().program("GET", "/a", {.status = 200, .body = "async"});
  HttpClient client;
  boost::asio::io_context ioc;
  boost::asio::thread_pool pool(2);
  auto caller = std::this_thread::get_id();
  auto run = [&]() -> boost::asio::awaitable<base::Result<http_client::Response, Error>> {
    Request request{.url = stub().url("/a")};
    auto r = co_await client.send_async(pool, std::move(request));
    EXPECT_EQ(std::this_thread::get_id(), caller);
    co_return r;
  };
  auto r = support::run_bounded(ioc, run(), 10s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->body, "async");

  const support::PortReservation nobody;  // nothing listens there: held, it refuses connections
  auto refused = support::run_bounded(
      ioc, client.send_async(pool, {.url = "http://127.0.0.1:" + std::to_string(nobody.port())}), 10s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::Connect);
  pool.join();
}

// TLS: a stub with a certificate from a CA made for the test.
class HttpClientTls : public ::testing::Test {
 protected:
  static std::string write_ca(const std::string& dir, const std::string& pem) {
    auto path = dir + "/ca.pem";
    std::ofstream(path) << pem;
    return path;
  }
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-http-ca-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(HttpClientTls, ServerOfTheTrustedCaIsAccepted) {
  auto pki = support::TestPki::make();
  support::HttpStub stub(support::HttpStub::Tls{pki.server_cert_pem, pki.server_key_pem});
  stub.program("POST", "/signcert", {.status = 200, .body = "-----BEGIN CERTIFICATE-----"});
  HttpClient client({.ca_file = write_ca(dir_, pki.ca_pem)});
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto r = client.send({.method = Method::Post,
                          .url = "https://" + std::string(host) + ":" + std::to_string(stub.port()) + "/signcert",
                          .headers = {{"Content-Type", "application/json"}},
                          .body = R"({"csr":"x"})"});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "-----BEGIN CERTIFICATE-----");
  }
  EXPECT_EQ(stub.requests().size(), 2u);
}

TEST_F(HttpClientTls, UntrustedServerOrWrongHostNameIsRefused) {
  auto trusted = support::TestPki::make();
  auto other_name = support::TestPki::make("DNS:other.test");
  auto unknown_ca = support::TestPki::make();
  struct Case {
    std::string_view name;
    const support::TestPki& server;
    std::optional<std::string> ca;  // none: the system's trust store
  };
  const Case kCases[] = {
      {"system trust only", trusted, std::nullopt},
      {"another CA", unknown_ca, trusted.ca_pem},
      {"host name mismatch", other_name, other_name.ca_pem},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    support::HttpStub stub(support::HttpStub::Tls{c.server.server_cert_pem, c.server.server_key_pem});
    stub.program("GET", "/", {.status = 200, .body = "secret"});
    Options o{.connect_timeout = 5s, .total_timeout = 10s};
    if (c.ca) o.ca_file = write_ca(dir_, *c.ca);
    auto r = HttpClient(o).send({.url = stub.url("/"), .headers = {{"Authorization", "Bearer not-for-them"}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Tls) << r.error().display();
    EXPECT_EQ(r.error().display().find("not-for-them"), std::string::npos);
    EXPECT_TRUE(stub.requests().empty());  // nothing was sent to it
  }
}

}  // namespace
