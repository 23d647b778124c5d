#pragma once
// Helpers shared by the peer's tests: the async harness (support::run_test)
// and assertions usable inside coroutines.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/async_harness.hpp"
#include "support/peer_echo.hpp"
#include "tevrpc/peer.hpp"

// ASSERT_* cannot be used in a coroutine (it returns); these co_return.
#define CO_ASSERT_TRUE(cond)                        \
  do {                                              \
    if (!(cond)) {                                  \
      ADD_FAILURE() << "Condition failed: " #cond;  \
      co_return;                                    \
    }                                               \
  } while (0)

#define CO_ASSERT_OK(result)                                                              \
  do {                                                                                    \
    if (!(result)) {                                                                      \
      ADD_FAILURE() << #result " failed: " << (result).error().display();                 \
      co_return;                                                                          \
    }                                                                                     \
  } while (0)

namespace peer_test {

using support::EchoDispatch;

namespace net = boost::asio;
using namespace std::chrono_literals;

using support::run_test;
using support::sleep_for;
using support::wait_until;

}  // namespace peer_test
