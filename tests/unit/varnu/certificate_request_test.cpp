#include "varnu/certificate_request.hpp"

#include <atomic>
#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async_harness.hpp"
#include "support/service_stubs.hpp"
#include "support/test_csr.hpp"
#include "support/test_router.hpp"

namespace kiv_server::varnu {
namespace {

using namespace std::chrono_literals;
using Kind = CertificateRequestError::Kind;

// Resolves from a table; a name it does not hold fails; "silent" never answers.
class FakeResolver : public IdentityResolver {
 public:
  explicit FakeResolver(std::map<std::string, std::uint32_t> ids) : ids_(std::move(ids)) {}
  boost::asio::awaitable<std::optional<std::uint32_t>> resolve(std::string name,
                                                              std::chrono::milliseconds) const override {
    if (name == "silent") {
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, 1h);
      co_await forever.async_wait(boost::asio::use_awaitable);
    }
    auto it = ids_.find(name);
    if (it == ids_.end()) co_return std::nullopt;
    co_return it->second;
  }

 private:
  std::map<std::string, std::uint32_t> ids_;
};

constexpr std::uint32_t kCaller = 0x00010042;

struct FlowCase {
  std::string_view name;
  bool with_client = true;
  std::string common_name = "machine-1";
  int name_status = 0;  // 0: the stub's CA answers
  int sign_status = 0;
  std::optional<std::string> realm{};
  std::optional<Kind> want{};  // nothing: signed
  std::string_view signing_error = "";
  std::string_view authority = "";  // the "ca" of the signing request, when one is made
};

const FlowCase kFlowCases[] = {
    {.name = "no PKI client", .with_client = false, .want = Kind::CommonNameUnavailable},
    {.name = "common name refused", .name_status = 401, .want = Kind::CommonNameUnavailable},
    {.name = "common name failed", .name_status = 500, .want = Kind::CommonNameUnavailable},
    {.name = "unknown to the router", .common_name = "nobody", .want = Kind::ResolveFailed},
    {.name = "no answer from the router", .common_name = "silent", .want = Kind::ResolveFailed},
    {.name = "another peer's name", .common_name = "machine-2", .want = Kind::CommonNameNotOwned},
    {.name = "signing refused",
     .sign_status = 401,
     .want = Kind::SigningFailed,
     .signing_error = "Unauthorized to access common name",
     .authority = "RuduRar Authority"},
    {.name = "signed without realm", .authority = "RuduRar Authority"},
    {.name = "signed with realm", .realm = "Acme", .authority = "Acme Authority"},
};

class CertificateFlow : public ::testing::TestWithParam<bool> {};  // true: the blocking form

TEST_P(CertificateFlow, SignsOnlyForTheOwnerOfTheCommonName) {
  const bool blocking = GetParam();
  support::PkiStub stub;
  // The pool completes on the caller's context: that context outlives the pool's threads.
  boost::asio::io_context ioc;
  auto pool = std::make_shared<boost::asio::thread_pool>(2);
  for (const auto& k : kFlowCases) {
    SCOPED_TRACE(k.name);
    stub.reset();
    if (k.name_status) stub.program("POST", "/name", {.status = k.name_status});
    if (k.sign_status) stub.program("POST", "/signcert", {.status = k.sign_status});
    CertificateServices services;
    if (k.with_client) {
      services.varnu = VarnuClient::create(stub.url(""), "vk", std::make_shared<CaChainCache>(), pool);
    }
    services.realm = k.realm;
    services.resolver = std::make_shared<FakeResolver>(
        std::map<std::string, std::uint32_t>{{"machine-1", kCaller}, {"machine-2", kCaller + 1}});
    services.resolve_timeout = 200ms;
    auto csr = support::make_csr(k.common_name);

    base::Result<std::string, CertificateRequestError> got = base::Unexpected(CertificateRequestError::resolve_failed());
    if (blocking) {
      got = request_certificate(std::move(services), kCaller, csr);
    } else {
      got = support::run_bounded(ioc, request_certificate_async(std::move(services), kCaller, csr), 20s);
    }

    if (k.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), *k.want);
      EXPECT_EQ(got.error().signing_error(), k.signing_error);
    } else {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(support::certificate_common_name(*got), k.common_name);
      EXPECT_TRUE(support::signed_by(*got, stub.ca_chain()));
    }
    // The CSR reaches the PKI server for its name (when there is a client) and
    // for signing only once the caller was found to own the name.
    EXPECT_EQ(stub.count("POST", "/name"), k.with_client ? 1 : 0);
    auto signing = stub.requests_to("POST", "/signcert");
    ASSERT_EQ(signing.size(), k.authority.empty() ? 0u : 1u);
    if (!signing.empty()) {
      EXPECT_EQ(signing[0].body, nlohmann::ordered_json({{"csr", csr}, {"ca", std::string(k.authority)}}).dump());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, CertificateFlow, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Blocking" : "Async"; });

// The server's own peer resolves the name through a real router; the request
// comes from the blocking form on a thread of its own while the peers run on
// the test's runtime.
TEST(CertificateFlowThroughRouter, ResolvesTheCommonNameWithTheServersPeer) {
  support::TestRouter router("tcp");
  ASSERT_TRUE(router.ready()) << "the test router did not start";
  support::PkiStub stub;
  auto pool = std::make_shared<boost::asio::thread_pool>(2);
  using Outcome = base::Result<std::string, CertificateRequestError>;
  std::optional<Outcome> owner, other, unknown;
  support::run_test(
      [&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
        auto [kiv_peer, kiv] = tevrpc::TevRpcPeer::create(router.url(), 5s, false);
        auto [machine_peer, machine] = tevrpc::TevRpcPeer::create(router.url(), 5s, false);
        auto kiv_run = co_await std::move(kiv_peer).run(ex);
        auto machine_run = co_await std::move(machine_peer).run(ex);
        if (!kiv_run || !machine_run) {
          ADD_FAILURE() << "the peers could not join";
          co_return;
        }
        auto named = co_await machine.identify_async("machine-9", tevrpc::TevRpcIdentityType::Upn, 5s);
        EXPECT_TRUE(named);
        const auto machine_id = machine.get_ctx()->tev_id();
        const auto kiv_id = kiv.get_ctx()->tev_id();
        auto services = [&] {
          CertificateServices s;
          s.varnu = VarnuClient::create(stub.url(""), "vk", std::make_shared<CaChainCache>(), pool);
          s.resolver = std::make_shared<PeerIdentityResolver>(kiv);
          s.runtime = ex;  // as the server does: the flow runs where the peer completes its calls
          return s;
        };
        auto csr = support::make_csr("machine-9");
        auto unknown_csr = support::make_csr("machine-10");
        // The blocking form runs on a thread of its own, never on the runtime.
        std::atomic<bool> finished{false};
        std::thread caller([&] {
          owner.emplace(request_certificate(services(), machine_id, csr));
          other.emplace(request_certificate(services(), kiv_id, csr));
          unknown.emplace(request_certificate(services(), machine_id, unknown_csr));
          finished = true;
        });
        co_await support::wait_until([&] { return finished.load(); }, 40s);
        caller.join();
        pool->join();  // the pool's jobs post to this runtime: they end before it goes
        (void)co_await kiv.exit();
        (void)co_await machine.exit();
      },
      60s);
  ASSERT_TRUE(owner && other && unknown);
  ASSERT_TRUE(*owner) << owner->error().display();
  EXPECT_EQ(support::certificate_common_name(**owner), "machine-9");
  EXPECT_TRUE(support::signed_by(**owner, stub.ca_chain()));
  ASSERT_FALSE(*other);
  EXPECT_EQ(other->error().kind(), Kind::CommonNameNotOwned);
  ASSERT_FALSE(*unknown);
  EXPECT_EQ(unknown->error().kind(), Kind::ResolveFailed);
}

}  // namespace
}  // namespace kiv_server::varnu
