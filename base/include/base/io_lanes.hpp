#pragma once
// Single-threaded io_contexts for work that should stay on one thread.
//
// A connection whose socket, reads and tasks live on one lane is served
// without hand-overs between threads: the thread that sees the socket ready
// reads, handles and writes, instead of waking another thread of a shared
// pool for each step (a futex wake-up and a context switch per message).
//
//   base::IoLanes lanes(4);                       // four io_contexts, a thread each
//   options.connection_executors = lanes.executors();
//   ...
//   lanes.stop();                                 // stops them and joins the threads
//
// Work on one context may own objects of another (a task on one lane holding
// a socket of another, a task of the host's main runtime holding both), so
// pending work is destroyed for all contexts first, while every context still
// exists, and the contexts afterwards: IoContext::shutdown() and
// IoLanes::shutdown_work(), both after every thread has been joined.

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace base {

// An io_context whose pending work (queued handlers, suspended tasks) can be
// destroyed before the context itself. shutdown() may be called more than
// once, and only when no thread runs the context.
class IoContext : public boost::asio::io_context {
 public:
  using boost::asio::io_context::io_context;
  using boost::asio::execution_context::shutdown;
};

class IoLanes {
 public:
  // `count` lanes (at least one), each run by a thread of its own from here on.
  explicit IoLanes(std::size_t count);
  // How many lanes a server runs: one per processor this process may run on,
  // and at least 4, so that the connections' work can use every core (a lane
  // is one thread) and a small machine keeps the lanes it always had.
  static std::size_t default_count();
  // Stops the lanes, joins their threads and destroys their pending work.
  ~IoLanes();
  IoLanes(const IoLanes&) = delete;
  IoLanes& operator=(const IoLanes&) = delete;

  std::size_t size() const { return lanes_.size(); }
  // The lanes' executors, one per lane.
  std::vector<boost::asio::any_io_executor> executors() const;

  // Stops every lane at once (handlers not yet run are left, not run) and
  // waits for the threads. Idempotent; not from a lane's own thread.
  void stop();
  // Destroys the pending work of every lane; after stop().
  void shutdown_work();

 private:
  struct Lane {
    IoContext context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace base
