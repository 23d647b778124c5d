#pragma once
// make_connection_strand: the strand that one connection's work runs on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace base {

// A strand of its own for one connection on `executor`. On an io_context the
// strand wraps the context's own executor, which keeps it small enough for an
// any_io_executor to hold in place: copies of it, and the work-counting
// variants that every asynchronous operation on the connection makes of it,
// need no allocation (a strand around an any_io_executor is allocated anew
// for each).
inline boost::asio::any_io_executor make_connection_strand(const boost::asio::any_io_executor& executor) {
  if (const auto* context = executor.target<boost::asio::io_context::executor_type>()) {
    return boost::asio::make_strand(*context);
  }
  return boost::asio::make_strand(executor);
}

}  // namespace base
