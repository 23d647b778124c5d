#include "base/io_lanes.hpp"

#include <sched.h>

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

namespace base {

IoLanes::IoLanes(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  lanes_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    lanes_.push_back(std::make_unique<Lane>());
    // A context opens its reactor's descriptors with its first socket or
    // timer. Opened here, a lane never needs a descriptor later, when the
    // process may have none left: a connection accepted then would find its
    // lane unable to serve it.
    boost::asio::steady_timer opens_reactor(lanes_.back()->context);
  }
  try {
    for (auto& lane : lanes_) lane->thread = std::thread([l = lane.get()] { l->context.run(); });
  } catch (...) {
    stop();
    throw;
  }
}

std::size_t IoLanes::default_count() {
  constexpr std::size_t kAtLeast = 4;
  std::size_t processors = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) processors = static_cast<std::size_t>(CPU_COUNT(&allowed));
  return std::max(processors, kAtLeast);
}

IoLanes::~IoLanes() {
  stop();
  shutdown_work();
}

std::vector<boost::asio::any_io_executor> IoLanes::executors() const {
  std::vector<boost::asio::any_io_executor> out;
  out.reserve(lanes_.size());
  for (const auto& lane : lanes_) out.emplace_back(lane->context.get_executor());
  return out;
}

void IoLanes::stop() {
  for (auto& lane : lanes_) {
    lane->work.reset();
    lane->context.stop();
  }
  for (auto& lane : lanes_) {
    if (lane->thread.joinable()) lane->thread.join();
  }
}

void IoLanes::shutdown_work() {
  for (auto& lane : lanes_) lane->context.shutdown();
}

}  // namespace base
