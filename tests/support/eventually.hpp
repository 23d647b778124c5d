#pragma once
// eventually: the bounded wait of the tests on a condition that another thread
// (a server, a stand-in, a background task) makes true. Polls every 5 ms; the
// limit only bounds a failing test, a passing one goes on as soon as the
// condition holds.

#include <chrono>
#include <thread>

namespace support {

// True as soon as `condition()` is; false when it still is not after `limit`.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace support
