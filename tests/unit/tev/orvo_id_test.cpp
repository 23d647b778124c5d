#include "tev/orvo_id.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "support/async_harness.hpp"
#include "support/database_fixture.hpp"
#include "support/test_runtime.hpp"

namespace kiv_server::tev::orvo {
namespace {

using namespace std::chrono_literals;
using support::dump;
using support::shared_standin;

TEST(OrvoToken, GuidLayoutSwapsTheFirstThreeFields) {
  auto uuid = model::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(uuid);
  const std::string bytes = encode_guid_bytes(*uuid);
  const unsigned char want[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(want), 16));
  EXPECT_EQ(decode_guid_bytes(bytes), uuid);
  EXPECT_EQ(decode_guid_bytes(bytes + "tail"), uuid);  // bytes after the 16th are ignored
  EXPECT_FALSE(decode_guid_bytes(bytes.substr(0, 15)));
}

TEST(OrvoIdentity, DrawsSixDigitsThenNine) {
  for (std::uint32_t attempt : {1u, 3u, 4u, 9u}) {
    for (int i = 0; i < 50; ++i) {
      const auto id = draw_identity(attempt);
      ASSERT_EQ(id.size(), attempt >= 4 ? 9u : 6u) << id;
      EXPECT_NE(id[0], '0');
      for (char c : id) EXPECT_TRUE(c >= '0' && c <= '9') << id;
    }
  }
}

class OrvoAssign : public support::RepositoriesTest {
 protected:
  void TearDown() override { runtime_.stop(); }
  base::Result<Assigned, AssignFailure> assign(std::optional<std::string> identity, std::optional<model::Uuid> token,
                                               std::chrono::steady_clock::duration limit = kAssignLimit) {
    return support::run_bounded(
        ioc_, assign_orvo_id(repos_, blocking_, std::move(identity), token, std::nullopt, limit), 20s);
  }
  void store(const std::string& identity, const model::Uuid& token) {
    ASSERT_TRUE(*repos_.orvo_id->claim(model::OrvoId::create(identity, token.to_string(), std::nullopt)));
  }
  std::string token_of(const std::string& identity) {
    auto r = repos_.orvo_id->find_one(support::doc(R"({"identity": ")" + identity + R"("})"));
    EXPECT_TRUE(r && *r);
    return r && *r ? (*r)->token : std::string();
  }

  // Driven by the test's thread; an attempt left running at a limit ends
  // with the runtime, before the database is reset.
  support::TestRuntime runtime_{{.threads = 0, .blocking_threads = 2}};
  boost::asio::io_context& ioc_ = runtime_.context();
  std::shared_ptr<boost::asio::thread_pool> blocking_ = runtime_.pool();
};

TEST_F(OrvoAssign, ConfirmsTakesOverOrDraws) {
  const auto held_token = model::Uuid::random();
  store("555555", held_token);
  const auto mine = model::Uuid::random();
  struct Case {
    std::string_view name;
    std::optional<std::string> identity;
    std::optional<model::Uuid> token;
    bool same_identity;
    bool same_token;
  };
  const Case cases[] = {
      {"stored with the same token: confirmed", "555555", held_token, true, true},
      {"not stored: taken over with its token", "777777", mine, true, true},
      {"not stored, no token: taken over with a new token", "888888", std::nullopt, true, false},
      {"stored with another token: a new identity", "555555", mine, false, false},
      {"stored, no token: a new identity", "555555", std::nullopt, false, false},
      {"none presented: a drawn identity, the token ignored", std::nullopt, mine, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = assign(c.identity, c.token);
    ASSERT_TRUE(got);
    if (c.same_identity) {
      EXPECT_EQ(got->identity, *c.identity);
    } else {
      EXPECT_EQ(got->identity.size(), 6u);
      EXPECT_NE(got->identity, "555555");
    }
    if (c.token) {
      EXPECT_EQ(got->token == *c.token, c.same_token);
    }
    EXPECT_EQ(token_of(got->identity), got->token.to_string());
  }
  EXPECT_EQ(token_of("555555"), held_token.to_string());  // never overwritten
}

TEST_F(OrvoAssign, AHeldIdentityIsNeverGivenToASecondPeer) {
  const auto a = model::Uuid::random();
  const auto b = model::Uuid::random();
  auto first = assign("424242", a);
  auto second = assign("424242", b);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->identity, "424242");
  EXPECT_NE(second->identity, "424242");  // the lost race draws again
  EXPECT_EQ(token_of("424242"), a.to_string());
}

TEST_F(OrvoAssign, DatabaseFailuresArePacedAndBoundedByTheLimit) {
  use_quick_pool();
  shared_standin().fail_next(1000);
  const auto start = std::chrono::steady_clock::now();
  auto got = assign(std::nullopt, std::nullopt, 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  runtime_.stop();  // an attempt still running at the limit ends while the failures last
  shared_standin().fail_next(0);
  EXPECT_FALSE(got);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1500ms);
  // 50 + 100 + 200 + 400 ms of pauses fit in one second: a handful of
  // attempts, not a busy loop.
  EXPECT_TRUE(dump(*pool_, "orvo_id").empty());
}

TEST_F(OrvoAssign, AnAttemptStillRunningAtTheLimitIsNotWaitedFor) {
  use_quick_pool();
  shared_standin().stop();
  const auto start = std::chrono::steady_clock::now();
  auto got = assign(std::nullopt, std::nullopt, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  shared_standin().restart();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AssignFailure::Busy);  // none failed: the server was too busy to answer in time
  EXPECT_LT(took, 1200ms);  // the pool's checkout waits 1.5 s
}

// An assignment whose attempt is still queued when its time is up (every
// thread busy) gives the attempt up: it never runs, holds no thread and
// stores no identity that nobody received.
TEST_F(OrvoAssign, AnAttemptNotStartedByTheLimitNeverRuns) {
  boost::asio::thread_pool one(1);
  std::promise<void> release;
  boost::asio::post(one, [busy = release.get_future().share()] { busy.wait(); });
  auto got = support::run_bounded(
      ioc_, assign_orvo_id(repos_, std::shared_ptr<boost::asio::thread_pool>(&one, [](auto*) {}), "424242",
                           std::nullopt, std::nullopt, 200ms),
      5s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AssignFailure::Busy);
  release.set_value();
  std::promise<void> drained;
  boost::asio::post(one, [&] { drained.set_value(); });
  drained.get_future().wait();  // one thread: the attempt came (or was skipped) before
  EXPECT_TRUE(dump(*pool_, "orvo_id").empty());
  one.join();
}

// Attempts that wait for their turn on the pool are served by source, then
// by caller: five assignments of one source queued before one of another,
// that one is done second.
TEST_F(OrvoAssign, AttemptsTakeTheirTurnsBySource) {
  auto lane = std::make_shared<base::FairLane>(1);
  auto held = support::run_bounded(ioc_, lane->take_turn(), 5s);
  ASSERT_TRUE(held);
  std::vector<std::string> done;
  auto spawn = [&](const char* source, std::uint64_t caller, std::string name) {
    DatabaseTurns turns{lane, base::Source::parse(source), caller};
    auto assigned = [](db::Repositories repos, std::shared_ptr<boost::asio::thread_pool> pool,
                       DatabaseTurns turns) -> boost::asio::awaitable<bool> {
      auto r = co_await assign_orvo_id(std::move(repos), std::move(pool), std::nullopt, std::nullopt, std::nullopt, 20s,
                                       {}, std::move(turns));
      co_return r.has_value();
    };
    boost::asio::co_spawn(ioc_, assigned(repos_, blocking_, std::move(turns)),
                          [&done, name](std::exception_ptr, bool ok) {
                            if (ok) done.push_back(name);
                          });
  };
  for (int i = 0; i < 5; ++i) spawn("192.0.2.1", 1, "a" + std::to_string(i));
  spawn("192.0.2.2", 2, "b");
  ASSERT_TRUE(support::run_until(ioc_, [&] { return lane->waiting() == 6; }));
  held.reset();
  ASSERT_TRUE(support::run_until(
      ioc_, [&] { return done.size() == 6; }, 20s));
  EXPECT_EQ(done, (std::vector<std::string>{"a0", "b", "a1", "a2", "a3", "a4"}));
}

}  // namespace
}  // namespace kiv_server::tev::orvo
