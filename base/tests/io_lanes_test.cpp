#include "base/io_lanes.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

TEST(IoLanes, EachLaneRunsItsWorkOnOneThreadOfItsOwn) {
  base::IoLanes lanes(3);
  const auto executors = lanes.executors();
  ASSERT_EQ(executors.size(), 3u);
  std::mutex mutex;
  std::vector<std::set<std::thread::id>> seen(executors.size());
  std::vector<std::promise<void>> done(executors.size());
  for (std::size_t lane = 0; lane < executors.size(); ++lane) {
    for (int i = 0; i < 50; ++i) {
      net::post(executors[lane], [&, lane, i] {
        std::lock_guard lock(mutex);
        seen[lane].insert(std::this_thread::get_id());
        if (i == 49) done[lane].set_value();
      });
    }
  }
  for (auto& d : done) ASSERT_EQ(d.get_future().wait_for(5s), std::future_status::ready);
  std::set<std::thread::id> all;
  for (const auto& s : seen) {
    EXPECT_EQ(s.size(), 1u);
    all.insert(s.begin(), s.end());
  }
  EXPECT_EQ(all.size(), executors.size());
  EXPECT_EQ(all.count(std::this_thread::get_id()), 0u);
}

// Marks its context's end: a service lives as long as its context.
struct AliveMarker : net::execution_context::service {
  using key_type = AliveMarker;
  inline static net::execution_context::id id;
  explicit AliveMarker(net::execution_context& c) : net::execution_context::service(c) {}
  ~AliveMarker() override { *alive = false; }
  void shutdown() override {}
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
};

// Records whether the watched context still existed when this was destroyed.
struct Probe {
  std::shared_ptr<std::atomic<bool>> watched;
  std::shared_ptr<std::atomic<int>> outcome;  // 1: it existed, 0: it was gone
  ~Probe() {
    if (watched) outcome->store(watched->load() ? 1 : 0);
  }
};

// A task left waiting on one lane's timer owns an object of another lane:
// ending the lanes destroys it while both lanes still exist, whichever lane
// goes first.
TEST(IoLanes, PendingWorkOwningAnotherLanesObjectsIsDestroyedWhileAllLanesExist) {
  for (const auto& [owner, waiter] : {std::pair{0, 1}, std::pair{1, 0}}) {
    SCOPED_TRACE(testing::Message() << "object of lane " << owner << ", waiting on lane " << waiter);
    auto outcome = std::make_shared<std::atomic<int>>(-1);
    std::promise<void> waiting;
    {
      base::IoLanes lanes(2);
      const auto ex = lanes.executors();
      auto& owner_context = net::query(ex[owner], net::execution::context);
      auto alive = net::use_service<AliveMarker>(owner_context).alive;
      auto timer = std::make_shared<net::steady_timer>(ex[waiter], 1h);
      auto task = [alive, outcome, timer, &waiting]() -> net::awaitable<void> {
        Probe probe{alive, outcome};
        waiting.set_value();
        co_await timer->async_wait(net::use_awaitable);
      };
      net::co_spawn(ex[owner], std::move(task), net::detached);
      ASSERT_EQ(waiting.get_future().wait_for(5s), std::future_status::ready);
    }
    EXPECT_EQ(outcome->load(), 1);
  }
}

// A lane opens what its reactor needs when it is made: a socket served on a
// lane later takes no descriptor beyond its own, so that a process out of
// descriptors can still serve the connections it has.
TEST(IoLanes, OpenTheirReactorsDescriptorsWhenMade) {
  const auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  base::IoLanes lanes(3);
  const auto made = open_descriptors();
  std::vector<net::ip::tcp::socket> sockets;
  for (const auto& ex : lanes.executors()) {
    sockets.emplace_back(ex);
    sockets.back().open(net::ip::tcp::v4());
    net::steady_timer timer(ex, 1h);
  }
  EXPECT_EQ(open_descriptors(), made + 3);
}

}  // namespace
