#pragma once
// What the router host tests share: a small runtime of their own and a
// bounded wait for a condition.

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "entry.hpp"

namespace kiv_server::router::testing_support {

using kiv_server::entry_detail::Runtime;

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace kiv_server::router::testing_support
