#include "http/request_runner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/build_charge.hpp"
#include "http/log.hpp"
#include "model/group.hpp"
#include "support/eventually.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"
#include "support/test_runtime.hpp"

namespace kiv_server::http {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using support::Gate;

// Routes of each kind of work; the held ones wait on the gate.
struct Sample {
  Gate gate;
  std::atomic<int> ran{0};
  std::thread::id inline_thread;
  std::mutex mutex;
  std::vector<std::string> sources;  // guarded by mutex: of the held requests, in the order they started
  std::vector<std::function<void()>> readies;  // guarded by mutex: of the requests at their gate

  std::size_t at_gate() {
    std::lock_guard lock(mutex);
    return readies.size();
  }
  // Lets the requests at their gate go.
  void let_go() {
    std::vector<std::function<void()>> all;
    {
      std::lock_guard lock(mutex);
      all.swap(readies);
    }
    for (auto& r : all) r();
  }

  HttpAppPtr app() {
    auto held = [this](Request& req, const PathParams&) -> Reply {
      Response res;
      ++ran;
      {
        std::lock_guard lock(mutex);
        sources.push_back(req.source.to_string());
      }
      gate.wait();
      res.body = "done";
      return res;
    };
    std::vector<Route> routes;
    routes.push_back(Route{"GET", fixed_pattern("/db"), {}, held, Work::Blocking});
    routes.push_back(Route{"GET", fixed_pattern("/store"), {}, held, Work::Database});
    routes.push_back(Route{"GET", fixed_pattern("/file"), {}, held, Work::Files});
    // Waits at a gate that the test lets go (`readies`) before it takes a thread.
    Route gated{"GET", fixed_pattern("/gated"), {}, held, Work::Database};
    gated.stage = [this](const Request&) {
      Stage stage{Work::Database, false};
      stage.gate = [this](std::function<void()> ready) {
        std::lock_guard lock(mutex);
        readies.push_back(std::move(ready));
      };
      return stage;
    };
    routes.push_back(std::move(gated));
    routes.push_back(Route{"GET",
                           fixed_pattern("/now"),
                           {},
                           [this](Request&, const PathParams&) -> Reply {
                             Response res;
                             inline_thread = std::this_thread::get_id();
                             res.body = "now";
                             return res;
                           },
                           Work::Inline});
    routes.push_back(Route{"GET",
                           fixed_pattern("/throws"),
                           {},
                           [](Request&, const PathParams&) -> Reply { throw std::runtime_error("boom"); },
                           Work::Blocking});
    std::vector<Controller> controllers;
    controllers.emplace_back("/", std::move(routes));
    return std::make_shared<const HttpApp>(std::vector<MiddlewareEntry>{}, std::move(controllers));
  }
};

class RequestRunnerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    sample_.gate.open();
    if (runner_) runner_->stop();
    runtime_.stop();
  }
  void make(RunnerLimits limits) { runner_ = std::make_unique<RequestRunner>(sample_.app(), limits); }

  std::future<std::optional<Response>> send(std::string target, std::optional<std::uint64_t> peer = std::nullopt,
                                            std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                            const char* source = "") {
    Request request{"GET", std::move(target)};
    if (peer) request.peer = PeerMark{*peer};
    request.source = base::Source::parse(source);
    return net::co_spawn(runtime_.context(), runner_->respond(std::move(request), limit), net::use_future);
  }
  static int status(std::future<std::optional<Response>>& f) {
    if (f.wait_for(10s) != std::future_status::ready) return -1;
    auto r = f.get();
    return r ? r->status : 0;  // 0: no answer (the limit passed)
  }

  // Declared first: goes last.
  support::TestRuntime runtime_{{.threads = 2, .blocking_threads = 1}};
  Sample sample_;
  std::unique_ptr<RequestRunner> runner_;
};

// The places are shared by source. One source's requests take the free
// places, but turn firm (take a thread) only within its share counting one
// source more (here 2 of 4): the rest wait, and give way. Past the places a
// request of the source holding them all is answered 503 at once, while a
// request of another source takes the place of its oldest waiting one and
// runs at once; files have places of their own, and routes that wait on
// nothing are never held up.
TEST_F(RequestRunnerTest, OneSourceTakesFreePlacesButRunsOnlyWithinItsShare) {
  make(RunnerLimits{.blocking = 4, .files = 2, .file_threads = 2, .per_peer = 8});
  constexpr const char* kA = "192.0.2.1";
  std::vector<std::future<std::optional<Response>>> from_a;
  for (int i = 0; i < 4; ++i) from_a.push_back(send("/db", std::nullopt, std::nullopt, kA));
  ASSERT_TRUE(sample_.gate.wait_for_waiters(2));
  ASSERT_TRUE(support::eventually([&] { return runner_->blocking_in_progress() == 4; }));
  EXPECT_EQ(sample_.ran, 2);

  const auto sent = Clock::now();
  auto refused = send("/db", std::nullopt, std::nullopt, kA);
  EXPECT_EQ(status(refused), 503);
  auto file = send("/file", std::nullopt, std::nullopt, kA);
  ASSERT_TRUE(sample_.gate.wait_for_waiters(3));
  auto now = send("/now", std::nullopt, std::nullopt, kA);
  EXPECT_EQ(status(now), 200);
  auto missing = send("/nothing");
  EXPECT_EQ(status(missing), 404);
  auto other = send("/db", std::nullopt, std::nullopt, "192.0.2.2");
  ASSERT_TRUE(sample_.gate.wait_for_waiters(4));  // at once, beside A's two
  // None waited for the held requests, which hold their threads until the gate opens.
  EXPECT_LT(Clock::now() - sent, 5s);

  sample_.gate.open();
  std::vector<int> statuses;
  for (auto& f : from_a) statuses.push_back(status(f));
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 503}));  // one that waited gave way
  EXPECT_EQ(status(file), 200);
  EXPECT_EQ(status(other), 200);
  EXPECT_TRUE(support::eventually([&] { return runner_->blocking_in_progress() == 0; }));
  auto again = send("/db", std::nullopt, std::nullopt, kA);
  EXPECT_EQ(status(again), 200);
}

// Database requests run on threads of their own, as many as the database has
// clients: beyond them they wait in line, while outside-service requests still
// run; both take the same places.
TEST_F(RequestRunnerTest, DatabaseRequestsWaitForTheirThreadsAndShareThePlaces) {
  make(RunnerLimits{.blocking = 8, .database_threads = 1, .files = 2, .file_threads = 2, .per_peer = 8});
  auto outside = send("/db");
  ASSERT_TRUE(sample_.gate.wait_for_waiters(1));
  auto first = send("/store");
  ASSERT_TRUE(sample_.gate.wait_for_waiters(2));
  auto second = send("/store");  // admitted; waits for the one database thread
  auto outside_too = send("/db");
  ASSERT_TRUE(sample_.gate.wait_for_waiters(3));
  EXPECT_EQ(sample_.ran, 3);  // the second database request has not started
  EXPECT_EQ(runner_->blocking_in_progress(), 4u);

  sample_.gate.open();
  for (auto* f : {&outside, &first, &second, &outside_too}) EXPECT_EQ(status(*f), 200);
  EXPECT_EQ(sample_.ran, 4);
}

// A request that has not taken a thread within the queue's time-out is
// answered 503, and its place goes back.
TEST_F(RequestRunnerTest, ARequestThatWaitsTooLongForAThreadIsAnswered503) {
  make(RunnerLimits{
      .blocking = 8, .database_threads = 1, .files = 2, .file_threads = 2, .per_peer = 8, .queue_timeout = 200ms});
  auto first = send("/store");
  ASSERT_TRUE(sample_.gate.wait_for_waiters(1));
  auto second = send("/store");
  EXPECT_EQ(status(second), 503);
  EXPECT_EQ(runner_->blocking_in_progress(), 1u);
  sample_.gate.open();
  EXPECT_EQ(status(first), 200);
  EXPECT_EQ(sample_.ran, 1);
}

// The places are shared out by source: once all are taken, a request of a
// source under its share takes the place of the oldest request still queued
// of the source holding the most (answered 503 at once), a request of that
// source is refused, and the queue serves the sources in turn.
TEST_F(RequestRunnerTest, DatabasePlacesAreSharedOutBySource) {
  make(RunnerLimits{.blocking = 4, .database_threads = 1, .files = 2, .file_threads = 2, .per_peer = 8});
  constexpr const char* kA = "192.0.2.1";
  constexpr const char* kB = "192.0.2.2";
  std::vector<std::future<std::optional<Response>>> from_a;
  for (std::size_t i = 0; i < 4; ++i) {
    from_a.push_back(send("/store", std::nullopt, std::nullopt, kA));  // one runs, three wait in turn
    ASSERT_TRUE(support::eventually([&] { return runner_->blocking_in_progress() == i + 1; }));
    // The first runs before the others queue: A's turn then begins with them.
    if (i == 0) {
      ASSERT_TRUE(sample_.gate.wait_for_waiters(1));
    }
  }
  auto from_b = send("/store", std::nullopt, std::nullopt, kB);
  EXPECT_EQ(status(from_a[1]), 503);  // the oldest that waited
  auto more_from_a = send("/store", std::nullopt, std::nullopt, kA);
  EXPECT_EQ(status(more_from_a), 503);
  // A's refusal may be answered before B's request is queued: the turns are
  // only what this asserts once it is.
  ASSERT_TRUE(support::eventually([&] { return runner_->waiting() == 3; }));

  sample_.gate.open();
  for (std::size_t i : {0, 2, 3}) EXPECT_EQ(status(from_a[i]), 200) << i;
  EXPECT_EQ(status(from_b), 200);
  std::lock_guard lock(sample_.mutex);
  // B's one request ran within one turn of A's: not behind all of A's.
  EXPECT_EQ(sample_.sources, (std::vector<std::string>{kA, kA, kB, kA}));
}

// A request at its gate (the identity service's keys being discovered, say)
// holds a place but no thread, and is not under way: it gives way to another
// source's request, and once let go it runs in its turn. One whose gate does
// not let it go in time is answered 503.
TEST_F(RequestRunnerTest, ARequestAtItsGateHoldsNoThreadAndGivesWay) {
  make(RunnerLimits{
      .blocking = 4, .database_threads = 4, .files = 2, .file_threads = 2, .per_peer = 8, .gate_timeout = 5s});
  constexpr const char* kA = "192.0.2.1";
  std::vector<std::future<std::optional<Response>>> from_a;
  for (int i = 0; i < 4; ++i) from_a.push_back(send("/gated", std::nullopt, std::nullopt, kA));
  ASSERT_TRUE(support::eventually([&] { return sample_.at_gate() == 4; }));
  EXPECT_EQ(runner_->blocking_in_progress(), 4u);
  EXPECT_EQ(sample_.ran, 0);

  auto other = send("/store", std::nullopt, std::nullopt, "192.0.2.2");
  ASSERT_TRUE(sample_.gate.wait_for_waiters(1));  // at once: one of A's gave way
  sample_.let_go();
  // One of A's runs beside B's: A's share of the 4 places among two sources
  // and one more is 1; its others wait for it.
  ASSERT_TRUE(sample_.gate.wait_for_waiters(2));
  EXPECT_EQ(sample_.ran, 2);
  sample_.gate.open();
  std::vector<int> statuses;
  for (auto& f : from_a) statuses.push_back(status(f));
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 503}));
  EXPECT_EQ(status(other), 200);
  EXPECT_EQ(sample_.ran, 4);
}

TEST_F(RequestRunnerTest, ARequestWhoseGateDoesNotLetItGoInTimeIsAnswered503) {
  make(RunnerLimits{.blocking = 4, .files = 2, .file_threads = 2, .per_peer = 8, .gate_timeout = 200ms});
  auto held = send("/gated");
  EXPECT_EQ(status(held), 503);
  EXPECT_EQ(runner_->blocking_in_progress(), 0u);
  sample_.let_go();  // too late: nothing runs
  sample_.gate.open();
  auto after = send("/store");
  EXPECT_EQ(status(after), 200);
  EXPECT_EQ(sample_.ran, 1);
}

// A list written while its request's charge has room is answered whole,
// its text charged to the request's holder. One whose text finds no room
// ends there: the request is answered 503, and the route's own refusal of a
// list it could not have whole is not logged as a fault.
TEST(HandleOr500, AnAnswerWithNoRoomToBeBuiltIsAnswered503) {
  std::vector<model::Role> roles;
  for (int i = 0; i < 100; ++i) roles.push_back(model::Role::create(std::string(1000, 'r') + std::to_string(i)));
  const std::string whole = model::to_json_array(roles);  // no charge: written whole
  std::vector<Route> routes;
  routes.push_back(Route{"GET",
                         fixed_pattern("/list"),
                         {},
                         [&](Request&, const PathParams&) -> Reply {
                           auto text = model::to_json_array(roles);
                           if (text != whole) return refuse(500, http_log(), Level::err, "The list was cut short");
                           return json_response(std::move(text));
                         },
                         Work::Database});
  std::vector<Controller> controllers;
  controllers.emplace_back("/", std::move(routes));
  const HttpApp app(std::vector<MiddlewareEntry>{}, std::move(controllers));
  struct Case {
    std::string_view name;
    std::uint64_t room;
    int status;
  };
  for (const Case& c : {Case{"room", 1 << 20, 200}, Case{"no room", 16 << 10, 503}}) {
    SCOPED_TRACE(c.name);
    base::Shares shares(c.room);
    auto holder = shares.join(base::Source::parse("192.0.2.1"));
    Request request{"GET", "/list"};
    request.charge = std::make_shared<base::BuildCharge>(shares, holder);
    support::LogCapture logs;
    const auto answer = handle_or_500(app, app.plan(request), request);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(logs.lines_with("cut short").empty());
    if (c.status == 200) {
      EXPECT_EQ(answer.body, whole);
      EXPECT_GE(holder->held(), whole.size());
    } else {
      EXPECT_TRUE(answer.body.empty());
      EXPECT_LE(holder->held(), c.room);
    }
    EXPECT_EQ(base::BuildCharge::current(), nullptr);
  }
}

TEST_F(RequestRunnerTest, InlineRequestsRunOnTheCallingThreadAndExceptionsAnswer500) {
  make(RunnerLimits{});
  Request request{"GET", "/now"};
  auto answered = runner_->respond_inline(request);
  ASSERT_TRUE(std::holds_alternative<Response>(answered));
  EXPECT_EQ(std::get<Response>(answered).body, "now");
  EXPECT_EQ(sample_.inline_thread, std::this_thread::get_id());

  // Not inline: its plan comes back, and respond() runs it on its pool.
  Request blocking{"GET", "/db"};
  auto planned = runner_->respond_inline(blocking);
  ASSERT_TRUE(std::holds_alternative<Plan>(planned));
  EXPECT_EQ(std::get<Plan>(planned).work(), Work::Blocking);
  EXPECT_EQ(sample_.ran, 0);
  sample_.gate.open();
  auto from_plan = net::co_spawn(runtime_.context(),
                                 runner_->respond(std::move(blocking), std::move(std::get<Plan>(planned))),
                                 net::use_future);
  ASSERT_EQ(from_plan.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto ran = from_plan.get();
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status, 200);
  EXPECT_EQ(ran->body, "done");
  EXPECT_EQ(sample_.ran, 1);

  auto thrown = send("/throws");
  EXPECT_EQ(status(thrown), 500);
}

TEST_F(RequestRunnerTest, APeersRequestsAreBoundedAndKeepTheirPlacesUntilTheirJobsEnd) {
  make(RunnerLimits{.blocking = 8, .files = 8, .file_threads = 2, .per_peer = 2});
  // Two requests of peer 7 pass their limit while their jobs still run.
  auto a = send("/db", 7, 50ms);
  auto b = send("/db", 7, 50ms);
  EXPECT_EQ(status(a), 0);
  EXPECT_EQ(status(b), 0);
  ASSERT_TRUE(sample_.gate.wait_for_waiters(2));
  EXPECT_EQ(runner_->blocking_in_progress(), 2u);

  // Their places are still taken: peer 7 is refused, another peer is not.
  auto refused = send("/db", 7, 5s);
  EXPECT_EQ(status(refused), 503);
  auto other = send("/db", 8, 5s);
  ASSERT_TRUE(sample_.gate.wait_for_waiters(3));
  // Routes that wait on nothing are never refused.
  auto now = send("/now", 7, 5s);
  EXPECT_EQ(status(now), 200);

  sample_.gate.open();
  EXPECT_EQ(status(other), 200);
  const auto freed_by = Clock::now() + 5s;
  while (runner_->blocking_in_progress() > 0 && Clock::now() < freed_by) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runner_->blocking_in_progress(), 0u);
  auto admitted = send("/db", 7, 5s);
  EXPECT_EQ(status(admitted), 200);
}

// Of files and of the database: a job queued for the one thread whose caller
// gave up never runs, and its place goes back.
class AbandonedJobTest : public RequestRunnerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(AbandonedJobTest, AJobWhoseCallerGaveUpBeforeItStartedDoesNotRun) {
  const std::string target = GetParam();
  make(RunnerLimits{.blocking = 8, .database_threads = 1, .files = 8, .file_threads = 1, .per_peer = 8});
  auto first = send(target, 7, 5s);
  ASSERT_TRUE(sample_.gate.wait_for_waiters(1));
  auto queued = send(target, 8, 50ms);  // waits for the one thread
  EXPECT_EQ(status(queued), 0);
  if (target == "/store") {
    EXPECT_EQ(runner_->blocking_in_progress(), 1u);  // its place went back
  }
  sample_.gate.open();
  EXPECT_EQ(status(first), 200);
  auto after = send(target, 9, 5s);
  EXPECT_EQ(status(after), 200);
  EXPECT_EQ(sample_.ran, 2);  // the first and the last, not the abandoned one
}

INSTANTIATE_TEST_SUITE_P(Pools, AbandonedJobTest, ::testing::Values("/file", "/store"),
                         [](const auto& info) { return std::string(info.param).substr(1); });

}  // namespace
}  // namespace kiv_server::http
