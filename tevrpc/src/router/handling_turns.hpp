#pragma once
// The turns of the router's connection lanes (RouterOptions::connection_executors,
// a thread each): a connection handles its messages on its lane only in a
// turn of that lane, and the connections waiting for one are served by their
// peer's source, then by connection (base::FairLane, one turn at a time).
// A turn is at most kInARow messages, given back before the connection waits
// on anything (a read, the cache, a write). Without it, the lane served its
// connections in the order their reads and yields came: thousands of
// connections of one address, each with a burst of messages, took a round of
// 16 messages each before another address's message was handled (seconds).
//
// Connections on other executors (the host's own, on the runtime's threads)
// take no turns.

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "base/fair_lane.hpp"

namespace tevrpc {

class HandlingTurns {
 public:
  explicit HandlingTurns(const std::vector<boost::asio::any_io_executor>& lanes) {
    for (const auto& ex : lanes) lanes_.emplace_back(&context_of(ex), std::make_shared<base::FairLane>(1));
  }

  // The turns of the lane that runs `ex`; null when it is none of the lanes.
  std::shared_ptr<base::FairLane> of(const boost::asio::any_io_executor& ex) const {
    const auto* context = &context_of(ex);
    for (const auto& [c, lane] : lanes_) {
      if (c == context) return lane;
    }
    return nullptr;
  }

 private:
  static boost::asio::execution_context& context_of(const boost::asio::any_io_executor& ex) {
    return boost::asio::query(ex, boost::asio::execution::context);
  }

  std::vector<std::pair<const boost::asio::execution_context*, std::shared_ptr<base::FairLane>>> lanes_;
};

}  // namespace tevrpc
