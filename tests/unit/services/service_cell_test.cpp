#include "services/service_cell.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace kiv_server::services {
namespace {

TEST(ServiceCell, NewCellHoldsEmptyServices) {
  ServiceCell cell;
  cell.read([](const Services& s) {
    auto tev = s.tev_service.server();
    ASSERT_FALSE(tev);
    EXPECT_EQ(tev.error().kind(), TevServiceError::Kind::NotInitialized);
    EXPECT_FALSE(s.token_service.private_key);
    EXPECT_FALSE(s.token_service.public_key);
    EXPECT_FALSE(s.account_service.context());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(s.account_service.backend()));
    EXPECT_FALSE(s.event_service.executor);
  });
}

TEST(ServiceCell, ReadersHoldTheLockSideBySide) {
  ServiceCell cell;
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  auto reader = [&] {
    cell.read([&](const Services&) {
      std::unique_lock lock(m);
      ++inside;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return inside == 2; });
    });
  };
  std::thread other(reader);
  reader();
  other.join();
  EXPECT_EQ(inside, 2);
}

// Threads of their own (the synchronisation ticks) may still read the cell
// while the process ends: it must outlive the static objects.
void services_cell_check_after_exit() {
  bool filled = service_cell().read([](const Services& s) { return s.event_service.executor.has_value(); });
  std::_Exit(filled ? 0 : 3);
}

TEST(ServiceCellDeathTest, OutlivesTheEndOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the cell does not exist yet
  EXPECT_EXIT(
      {
        std::atexit(services_cell_check_after_exit);  // runs after what is created from here on is destroyed
        static auto* runtime = new boost::asio::io_context;
        service_cell().write([](Services& s) { s.event_service.executor = runtime->get_executor(); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kiv_server::services
