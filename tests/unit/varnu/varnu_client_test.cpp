/*
 * Drives the asynchronous and the blocking PKI client against a local HTTP stub and compares what
 * each sends, returns and caches. Clients builds both on one address and one cache, and its run()
 * turns an awaitable into a plain result, so a test can call the two forms in turn. Most tests
 * program the stub first, then make the calls, then look at the results or at the requests the
 * stub recorded. The two forms send the same requests and share cached chains, but differ in their
 * error texts and in how they decode a body.
 */
#include "varnu/varnu_client.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/async_harness.hpp"
#include "support/service_stubs.hpp"
#include "support/test_csr.hpp"
#include "support/test_tls.hpp"
#include "varnu/sync_varnu_client.hpp"

namespace kiv_server::varnu {
namespace {

using namespace std::chrono_literals;
using ClientErrorKind = VarnuError::Kind;

// Both clients on one stub, sharing one cache, as the server builds them.
struct Clients {
  // The results of both create() calls are dereferenced here, so the url must be one that parses.
  // Members are initialised in the order of their declaration, which is why cache and pool are
  // declared before the clients that take them.
  explicit Clients(const std::string& url, VarnuOptions options = {})
      : cache(std::make_shared<CaChainCache>()),
        pool(std::make_shared<boost::asio::thread_pool>(2)),
        async(*VarnuClient::create(url, "vk", cache, pool, options)),
        sync(*SyncVarnuClient::create(url, "vk", cache, options)) {}

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    // The 20s bound lies far above the 300ms request limit set in the time limit test, so there
    // the client's own limit ends the call and not this one.
    return support::run_bounded(ioc, std::move(op), 20s);
  }

  // First, so that it goes last: the pool's jobs end (and their work on it is
  // given back) before it is destroyed.
  boost::asio::io_context ioc;
  // Kept here besides the clients' use of it, so that a test can look into the cache directly with
  // size() and get().
  CaChainCachePtr cache;
  // Handed to the asynchronous client alone; the blocking one is built without a pool.
  std::shared_ptr<boost::asio::thread_pool> pool;
  VarnuClient async;
  SyncVarnuClient sync;
};

// Expected in the request path exactly as written, with its closing = unescaped.
constexpr std::string_view kChainName = "UnVkdVJhciBBdXRob3JpdHk=";

TEST(VarnuRequests, CarryMethodPathHeadersAndBodyExactly) {
  support::PkiStub stub;
  // This text holds real line breaks and a real quote. The raw literal after it spells the same
  // text with the two-character escapes that must stand in the JSON body, so the two have to be
  // changed together.
  const std::string csr = "-----BEGIN CERTIFICATE REQUEST-----\nAB\"C\n-----END CERTIFICATE REQUEST-----\n";
  const std::string csr_json = R"(-----BEGIN CERTIFICATE REQUEST-----\nAB\"C\n-----END CERTIFICATE REQUEST-----\n)";
  for (int form = 0; form < 2; ++form) {
    SCOPED_TRACE(form == 0 ? "async" : "blocking");
    // Drops what the previous form sent, so that the count of 3 and the indexes 0 to 2 below hold
    // for each pass.
    stub.reset();
    // A base URL with a path, query and fragment of its own: requests go to the root.
    Clients c(stub.url("/base/?q=1#f"));
    // The clients are built anew in each pass and start with an empty cache. With a shared one the
    // blocking pass would find the chain already fetched and send two requests instead of three.
    if (form == 0) {
      (void)c.run(c.async.get_ca_chain(std::string(kChainName)));
      (void)c.run(c.async.get_common_name(csr));
      (void)c.run(c.async.sign_certificate(csr, "Acme"));
    } else {
      (void)c.sync.get_ca_chain(kChainName);
      (void)c.sync.get_common_name(csr);
      (void)c.sync.sign_certificate(csr, "Acme");
    }
    auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/chain/" + std::string(kChainName));
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer vk");
    EXPECT_FALSE(seen[0].header("Content-Type"));
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].path, "/name");
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer vk");
    EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[1].body, R"({"csr":")" + csr_json + R"("})");
    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(seen[2].path, "/signcert");
    EXPECT_EQ(seen[2].header("Authorization"), "Bearer vk");
    EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
    // The realm is extended on its way out: "Acme" is sent as "Acme Authority". Bodies are
    // compared as text, so the order csr, ca and the lack of spaces count as well.
    EXPECT_EQ(seen[2].body, R"({"csr":")" + csr_json + R"(","ca":"Acme Authority"})");
  }
}

// One status, given to all three calls, with the complete texts expected for it. They are compared
// whole, so their spelling is part of what is pinned.
struct StatusCase {
  int status;
  // ca chain, common name, sign: asynchronous then blocking texts
  std::string_view async[3];
  // Unlike the asynchronous texts, these name the code and its reason phrase, as in "404 Not
  // Found"; 599 has no known phrase and shows a placeholder. The 401 texts carry no code in either
  // form.
  std::string_view blocking[3];
};

// 201 is listed among the failures because a success code other than 200 is still an error to
// these clients.
const StatusCase kStatusCases[] = {
    {201,
     {"An error Occured while getting the ca chain", "An error Occured while getting the common name",
      "An error Occured while getting the common name"},
     {"An error occured while getting the ca cahin: HTTP response code: 201 Created",
      "An error occured while getting the common name: HTTP response code: 201 Created",
      "An error occured while getting the certificate: HTTP response code: 201 Created"}},
    {304,
     {"An error Occured while getting the ca chain", "An error Occured while getting the common name",
      "An error Occured while getting the common name"},
     {"An error occured while getting the ca cahin: HTTP response code: 304 Not Modified",
      "An error occured while getting the common name: HTTP response code: 304 Not Modified",
      "An error occured while getting the certificate: HTTP response code: 304 Not Modified"}},
    {401,
     {"Unauthorized to access ca chain", "Unauthorized to access common name", "Unauthorized to access common name"},
     {"Unauthorized to access ca chain", "Unauthorized to access common name", "Unauthorized to access varnu"}},
    {404,
     {"An error Occured while getting the ca chain", "An error Occured while getting the common name",
      "An error Occured while getting the common name"},
     {"An error occured while getting the ca cahin: HTTP response code: 404 Not Found",
      "An error occured while getting the common name: HTTP response code: 404 Not Found",
      "An error occured while getting the certificate: HTTP response code: 404 Not Found"}},
    {500,
     {"An error Occured while getting the ca chain", "An error Occured while getting the common name",
      "An error Occured while getting the common name"},
     {"An error occured while getting the ca cahin: HTTP response code: 500 Internal Server Error",
      "An error occured while getting the common name: HTTP response code: 500 Internal Server Error",
      "An error occured while getting the certificate: HTTP response code: 500 Internal Server Error"}},
    {599,
     {"An error Occured while getting the ca chain", "An error Occured while getting the common name",
      "An error Occured while getting the common name"},
     {"An error occured while getting the ca cahin: HTTP response code: 599 <unknown status code>",
      "An error occured while getting the common name: HTTP response code: 599 <unknown status code>",
      "An error occured while getting the certificate: HTTP response code: 599 <unknown status code>"}},
};

TEST(VarnuAnswers, EveryStatusButOkGivesTheClientsOwnText) {
  support::PkiStub stub;
  for (const auto& k : kStatusCases) {
    SCOPED_TRACE(k.status);
    Clients c(stub.url(""));
    for (auto path : {"/chain/x", "/name", "/signcert"}) {
      // The path is a plain character pointer; making one side a string_view compares the
      // characters instead of the addresses.
      stub.program(path == std::string_view("/chain/x") ? "GET" : "POST", path, {.status = k.status, .body = "body"});
    }
    // Filled in the column order of the table, asynchronous results first. Index 4, for example,
    // is the blocking common name call and is checked against k.blocking[1].
    std::vector<base::Result<std::string, VarnuError>> got;
    got.push_back(c.run(c.async.get_ca_chain("x")));
    got.push_back(c.run(c.async.get_common_name("csr")));
    got.push_back(c.run(c.async.sign_certificate("csr", "R")));
    got.push_back(c.sync.get_ca_chain("x"));
    got.push_back(c.sync.get_common_name("csr"));
    got.push_back(c.sync.sign_certificate("csr", "R"));
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      ASSERT_FALSE(got[i]);
      EXPECT_EQ(got[i].error().display(), i < 3 ? k.async[i] : k.blocking[i - 3]);
      EXPECT_EQ(got[i].error().kind(), k.status == 401 ? ClientErrorKind::Unauthorized : ClientErrorKind::Status);
    }
    EXPECT_EQ(c.cache->size(), 0u);  // failures are never cached
  }
}

TEST(VarnuAnswers, OkBodyIsTheResultUnchanged) {
  support::PkiStub stub;
  Clients c(stub.url(""));
  // The blanks and the line break must survive in both forms: neither client trims the name, so
  // whoever compares it sees them.
  stub.program("POST", "/name", {.status = 200, .body = "  peer-1\n"});
  stub.program("GET", "/chain/empty", {.status = 200, .body = ""});
  EXPECT_EQ(*c.run(c.async.get_common_name("csr")), "  peer-1\n");
  EXPECT_EQ(*c.sync.get_common_name("csr"), "  peer-1\n");
  EXPECT_EQ(*c.run(c.async.get_ca_chain("empty")), "");
  EXPECT_EQ(c.cache->get("empty"), "");  // an empty chain is cached too
}

TEST(VarnuAnswers, BlockingClientDecodesTheContentTypeCharsetAndTheAsyncOneUtf8) {
  support::PkiStub stub;
  Clients c(stub.url(""));
  // The byte \xe9 is é in ISO-8859-1, which is \xc3\xa9 in UTF-8. Read as UTF-8 it opens a longer
  // sequence that never completes, so the asynchronous client, which ignores the charset, gives
  // U+FFFD.
  stub.program("POST", "/name", {.status = 200, .headers = {{"Content-Type", "text/plain; charset=ISO-8859-1"}}, .body = "caf\xe9"});
  EXPECT_EQ(*c.sync.get_common_name("csr"), "caf\xc3\xa9");
  EXPECT_EQ(*c.run(c.async.get_common_name("csr")), "caf\xef\xbf\xbd");
  // Without a charset parameter the blocking client falls back to UTF-8, and the two forms agree
  // again.
  stub.program("POST", "/name", {.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = "caf\xe9"});
  EXPECT_EQ(*c.sync.get_common_name("csr"), "caf\xef\xbf\xbd");
}

TEST(CaChainCache, OneFetchServesBothClientsAndAFailureIsAskedAgain) {
  support::PkiStub stub;
  Clients c(stub.url(""));
  const std::string name(kChainName);
  stub.program("GET", "/chain/" + name, {.status = 500});
  EXPECT_FALSE(c.sync.get_ca_chain(name));
  EXPECT_FALSE(c.run(c.async.get_ca_chain(name)));
  // Two failures make two requests. Had the first one been kept, the second client would not have
  // asked the server.
  EXPECT_EQ(stub.count("GET", "/chain/" + name), 2);

  stub.program("GET", "/chain/" + name, {.status = 200, .body = "CHAIN-1"});
  EXPECT_EQ(*c.run(c.async.get_ca_chain(name)), "CHAIN-1");
  // The stub's answer changes while the cache holds the old one, so a client that asked again
  // would give itself away by returning CHAIN-2.
  stub.program("GET", "/chain/" + name, {.status = 200, .body = "CHAIN-2"});
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(*c.sync.get_ca_chain(name), "CHAIN-1");
    EXPECT_EQ(*c.run(c.async.get_ca_chain(name)), "CHAIN-1");
  }
  // The count runs on from above: two failed requests plus the one that brought CHAIN-1. The ten
  // reads in the loop add nothing.
  EXPECT_EQ(stub.count("GET", "/chain/" + name), 3);

  // The blocking client fills it for the asynchronous one as well.
  stub.program("GET", "/chain/other", {.status = 200, .body = "OTHER"});
  EXPECT_EQ(*c.sync.get_ca_chain("other"), "OTHER");
  EXPECT_EQ(*c.run(c.async.get_ca_chain("other")), "OTHER");
  EXPECT_EQ(stub.count("GET", "/chain/other"), 1);
}

TEST(VarnuTimeLimit, AServerThatNeverAnswersEndsEachClientAtItsLimit) {
  support::PkiStub stub;
  Clients c(stub.url(""), VarnuOptions{.request_timeout = 300ms});
  stub.program("POST", "/name", {.never_answer = true});
  auto start = std::chrono::steady_clock::now();
  auto blocking = c.sync.get_common_name("csr");
  auto async = c.run(c.async.get_common_name("csr"));
  // The calls run one after the other, so about 2 x 300ms = 600ms is expected. The 5s bound leaves
  // room for a slow machine and still tells a working limit from a hang.
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(blocking);
  ASSERT_FALSE(async);
  // Running out of time has no kind of its own; it is reported as Http, like an exchange that
  // fails for another reason.
  EXPECT_EQ(blocking.error().kind(), ClientErrorKind::Http);
  EXPECT_EQ(async.error().kind(), ClientErrorKind::Http);
  EXPECT_LT(took, 5s);
}

TEST(VarnuTls, AServerWhoseCertificateIsNotTrustedGetsNothing) {
  // The server's certificate comes from a PKI made for the test, and Clients is told nothing about
  // it, so both forms must refuse the connection.
  auto pki = support::TestPki::make();
  support::HttpStub stub(support::HttpStub::Tls{pki.server_cert_pem, pki.server_key_pem});
  stub.program("POST", "/name", {.body = "peer"});
  Clients c(stub.url(""));
  auto blocking = c.sync.get_common_name("csr");
  auto async = c.run(c.async.get_common_name("csr"));
  ASSERT_FALSE(blocking);
  ASSERT_FALSE(async);
  EXPECT_EQ(blocking.error().kind(), ClientErrorKind::Http);
  EXPECT_EQ(async.error().kind(), ClientErrorKind::Http);
  // The refusal comes before any request is sent, so neither the bearer key nor the CSR reaches
  // this server.
  EXPECT_TRUE(stub.requests().empty());
}

TEST(VarnuClients, UnparsableUrlGivesNoClient) {
  auto cache = std::make_shared<CaChainCache>();
  EXPECT_FALSE(SyncVarnuClient::create("not a url", "vk", cache));
  // create() is called directly because Clients dereferences its result and could not show a
  // failure.
  EXPECT_FALSE(VarnuClient::create("not a url", "vk", cache, std::make_shared<boost::asio::thread_pool>(1)));
}

// Checks the stub that the other tests lean on. With nothing programmed it answers from the CSR
// itself: it reads the common name, signs a certificate for it and hands out the chain that
// verifies that certificate.
TEST(PkiStub, SignsRealRequestsForTheirCommonName) {
  support::PkiStub stub;
  Clients c(stub.url(""));
  auto csr = support::make_csr("machine-7");
  EXPECT_EQ(*c.sync.get_common_name(csr), "machine-7");
  auto cert = c.run(c.async.sign_certificate(csr, "RuduRar"));
  ASSERT_TRUE(cert) << cert.error().display();
  EXPECT_EQ(support::certificate_common_name(*cert), "machine-7");
  // The chain name need not match the realm signed for above; the stub's chain still verifies the
  // certificate.
  auto chain = c.sync.get_ca_chain("any");
  ASSERT_TRUE(chain);
  EXPECT_TRUE(support::signed_by(*cert, *chain));
}

}  // namespace
}  // namespace kiv_server::varnu
