#include "http/controllers/pki.hpp"

#include <map>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/server_context_builder.hpp"
#include "support/service_stubs.hpp"
#include "support/test_csr.hpp"
#include "support/test_runtime.hpp"
#include "varnu/ca_name.hpp"

namespace kiv_server::http::controllers {
namespace {

const std::string kPkiError = "kiv_server::http::controllers::pki error ";

class TableResolver final : public varnu::IdentityResolver {
 public:
  explicit TableResolver(std::map<std::string, std::uint32_t> ids) : ids_(std::move(ids)) {}
  boost::asio::awaitable<std::optional<std::uint32_t>> resolve(std::string name,
                                                               std::chrono::milliseconds) const override {
    auto it = ids_.find(name);
    if (it == ids_.end()) co_return std::nullopt;
    co_return it->second;
  }

 private:
  std::map<std::string, std::uint32_t> ids_;
};

TEST(CaName, RealmAndChainKey) {
  EXPECT_EQ(varnu::ca_name(std::nullopt), "RuduRar Authority");
  EXPECT_EQ(varnu::ca_name(std::string("acme")), "acme Authority");
  EXPECT_EQ(varnu::ca_name(std::string()), " Authority");
  EXPECT_EQ(varnu::ca_chain_key("RuduRar Authority"), "UnVkdVJhciBBdXRob3JpdHk");
  EXPECT_EQ(varnu::ca_chain_key("acme Authority"), "YWNtZSBBdXRob3JpdHk");
  EXPECT_EQ(varnu::ca_chain_key("\xfb\xff"), "-_8");
}

class Pki : public ::testing::Test {
 protected:
  void SetUp() override { use(std::nullopt, pki_.url()); }
  void use(std::optional<std::string> realm, const std::string& url) {
    config::Config config;
    config.varnu_realm = std::move(realm);
    context_ = std::make_unique<ServerContext>(support::make_server_context({}, config));
    cache_ = std::make_shared<varnu::CaChainCache>();
    context_->varnu_client = std::make_shared<const std::optional<varnu::SyncVarnuClient>>(
        varnu::SyncVarnuClient::create(url, "pki-key", cache_));
  }
  Response chain() const {
    Request req{"GET", "/pki/chain"};
    Response res = answer(PkiController::ca_chain(*context_, req));
    return res;
  }

  support::PkiStub pki_;
  std::unique_ptr<ServerContext> context_;
  varnu::CaChainCachePtr cache_;
};

TEST_F(Pki, ChainIsFetchedOnceThenServedFromTheCache) {
  support::LogCapture logs;
  auto first = chain();
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, pki_.ca_chain());
  EXPECT_FALSE(first.headers.get("Content-Type"));
  auto seen = pki_.requests_to("GET", "/chain/UnVkdVJhciBBdXRob3JpdHk");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer pki-key");

  pki_.stop();
  auto second = chain();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, first.body);
  EXPECT_TRUE(logs.lines_with("controllers::pki").empty());
}

TEST_F(Pki, RealmAndABaseUrlWithAPath) {
  use("acme", pki_.url("/base/path"));
  ASSERT_EQ(chain().status, 200);
  EXPECT_EQ(pki_.count("GET", "/chain/YWNtZSBBdXRob3JpdHk"), 1);
}

TEST_F(Pki, ChainFailuresAnswer500AndAreNotCached) {
  struct Case {
    int status;
    std::string log;
  };
  const Case kCases[] = {
      {401, kPkiError + "get_ca_chain failed: \"Unauthorized to access ca chain\""},
      {404, kPkiError + "get_ca_chain failed: \"An error occured while getting the ca cahin: HTTP response code: 404 Not "
                     "Found\""},
      {204, kPkiError + "get_ca_chain failed: \"An error occured while getting the ca cahin: HTTP response code: 204 No "
                     "Content\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    pki_.program("GET", "/chain/UnVkdVJhciBBdXRob3JpdHk", {.status = c.status});
    support::LogCapture logs;
    auto res = chain();
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(logs.lines_with("controllers::pki"), std::vector<std::string>{c.log});
  }
  EXPECT_EQ(cache_->size(), 0u);
  context_->varnu_client = std::make_shared<const std::optional<varnu::SyncVarnuClient>>();
  support::LogCapture logs;
  EXPECT_EQ(chain().status, 400);
  EXPECT_EQ(logs.lines_with("controllers::pki"),
            std::vector<std::string>{kPkiError + "varnu_client is not defined, we can't get the ca chain."});
}

TEST_F(Pki, CertificateRequestsFromPeers) {
  support::TestRuntime runtime({.threads = 0, .blocking_threads = 2});  // the client's blocking work
  const auto& pool = runtime.pool();
  constexpr std::uint32_t kPeer = 0x00010042;
  const std::string csr = support::make_csr("peer-1");
  const std::string body = nlohmann::json{{"csr", csr}}.dump();
  int started = 1;
  PkiController::CertificateServicesSource source = [&]() -> std::optional<varnu::CertificateServices> {
    if (!started) return std::nullopt;
    varnu::CertificateServices s;
    s.varnu = varnu::VarnuClient::create(pki_.url(), "pki-key", cache_, pool);
    s.resolver = std::make_shared<TableResolver>(std::map<std::string, std::uint32_t>{{"peer-1", kPeer}});
    return s;
  };
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> peer;
    std::string body;
    bool started;
    int status;
  };
  const Case kCases[] = {
      {"signed for its owner", kPeer, body, true, 200},
      {"direct request", std::nullopt, body, true, 400},
      {"another peer", kPeer + 1, body, true, 400},
      {"beyond 32 bits", std::uint64_t{kPeer} + (std::uint64_t{1} << 32), body, true, 400},
      {"services not started", kPeer, body, false, 400},
      {"csr a number", kPeer, R"({"csr": 12})", true, 400},
      {"csr an object", kPeer, R"({"csr": {}})", true, 400},
      {"no csr", kPeer, R"({})", true, 400},
      {"not JSON", kPeer, "csr", true, 400},
      {"not UTF-8", kPeer, "{\"csr\": \"\xff\"}", true, 400},
      {"unknown common name", kPeer, nlohmann::json{{"csr", support::make_csr("peer-2")}}.dump(), true, 400},
  };
  support::LogCapture logs;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    started = c.started;
    Request req{"POST", "/pki/certificate"};
    req.headers.add("Tev-Src-Id", std::to_string(kPeer));  // never counts
    req.body = c.body;
    if (c.peer) req.peer = PeerMark{*c.peer};
    Response res = answer(PkiController::request_certificate(source, req));
    EXPECT_EQ(res.status, c.status);
    EXPECT_FALSE(res.headers.get("Content-Type"));
    if (c.status == 200) {
      EXPECT_TRUE(support::signed_by(res.body, pki_.ca_chain()));
      EXPECT_EQ(support::certificate_common_name(res.body), "peer-1");
    } else {
      EXPECT_EQ(res.body, "");
    }
  }
  EXPECT_EQ(pki_.count("POST", "/signcert"), 1);
  EXPECT_TRUE(logs.lines_with("controllers::pki").empty());
}

TEST_F(Pki, RoutesThroughTheApp) {
  HttpApp app({}, {PkiController::register_routes(context_->clone())});
  Request get{"GET", "/pki/chain"};
  EXPECT_EQ(app.handle(get).status, 200);
  // Before the services have started no certificate is signed.
  Request post{"POST", "/pki/certificate"};
  post.peer = PeerMark{7};
  post.body = nlohmann::json{{"csr", support::make_csr("x")}}.dump();
  EXPECT_EQ(app.handle(post).status, 400);
}

}  // namespace
}  // namespace kiv_server::http::controllers
