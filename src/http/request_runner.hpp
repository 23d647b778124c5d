#pragma once
// RequestRunner: answers REST requests, each planned once (HttpApp::plan) and
// run where its work belongs:
//  - Work::Inline at once, on the calling thread (a runtime thread): no hop;
//  - Work::Files on a small pool of its own, so that file reads never wait
//    behind the database;
//  - Work::Blocking on the handler pool, which has a thread for every request
//    admitted at once: at most `blocking` such requests are in progress, so a
//    hung database holds a bounded number of requests and no others;
//  - Work::Database on a pool of `database_threads`, as many as the database
//    pool has clients: more threads would only wait there for a client, each
//    wait a sleep and a wake-up more per request. Such requests take their
//    places among the `blocking` ones; those admitted beyond the threads wait
//    in a queue served in turns by source (base::FairQueue: one source's
//    thousand requests take one turn as another's one does), and a thread
//    that ends a request takes the next in turn without sleeping. Outside
//    services that hang never hold these threads. Such a request's database
//    work has one deadline, the check-out time-out from the moment it is
//    queued (db::AdmittedAt): the wait in the queue, the waits for clients
//    and the requests all count against it, so that while the database hangs
//    every such request ends within one check-out time-out of its arrival.
// The `blocking` places are shared out by source (Request::source,
// base::Shares): while places are free any request takes one; once all are
// taken, a request from a source under its fair share (the places divided
// among the sources holding them) takes the place of a request of the source
// holding the most that still waits in the queue (its oldest: it is answered
// 503 at once), and a request from a source holding its share or more is
// answered 503 at once. A request under way on a thread keeps its place until
// it ends.
// A request bridged from a peer also counts against its sender: at most
// `per_peer` of one peer's requests are in progress at once (503 beyond).
// A request keeps its places until its job ends (they are given back just
// before the answer goes), also when its caller stopped waiting for it (a
// bridged request past its time limit); a job whose caller gave up before it
// started does not run.
//
// Thread-safety: respond() from any number of coroutines on any executors at
// once; stop() from one thread, after which queued jobs are dropped (their
// callers never resume).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/shares.hpp"
#include "http/app.hpp"
#include "http/message.hpp"

namespace kiv_server::http {

struct RunnerLimits {
  // Blocking and Database requests in progress or queued at once (and handler threads).
  std::size_t blocking = 64;
  std::size_t database_threads = 20;  // threads of the Database requests
  std::size_t files = 64;             // Files requests in progress at once
  std::size_t file_threads = 2;
  std::size_t per_peer = 8;  // one peer's bridged requests in progress at once
};

class RequestRunner {
 public:
  RequestRunner(HttpAppPtr app, RunnerLimits limits);
  ~RequestRunner();
  RequestRunner(const RequestRunner&) = delete;
  RequestRunner& operator=(const RequestRunner&) = delete;

  // The answer to `request`, or none when `limit` is given and passes first
  // (the job then still holds its places until it ends). An exception of a
  // middleware, guard or handler is logged and answered 500.
  boost::asio::awaitable<std::optional<Response>> respond(
      Request request, std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // The same for a request already planned (`plan` is its plan).
  boost::asio::awaitable<std::optional<Response>> respond(
      Request request, Plan plan, std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // The answer when the request needs no other thread (Work::Inline), else
  // its plan, for respond() to be awaited with. Saves the coroutine of
  // respond() on the hot path of the REST listener, and plans once.
  std::variant<Response, Plan> respond_inline(Request& request);

  // Runs a short blocking job of the server's own (such as giving freed
  // memory back to the system) on the file pool.
  void post_background(std::function<void()> job);

  // Blocking and Database requests in progress or waiting for a thread now
  // (tests and diagnostics).
  std::size_t blocking_in_progress() const;

  // Ends the pools: queued jobs are dropped (their callers never resume),
  // running ones are waited for.
  void stop();

 private:
  struct Counters;
  class Place;
  class DatabaseQueue;

  // Answers a request whose plan's work is not Inline on its pool.
  boost::asio::awaitable<std::optional<Response>> run_on_pool(Request request, Plan plan,
                                                              std::optional<std::chrono::milliseconds> limit,
                                                              std::optional<Place> peer_place);

  HttpAppPtr app_;
  RunnerLimits limits_;
  std::shared_ptr<Counters> counters_;
  base::Shares places_;  // of the Blocking and Database requests, by source
  std::shared_ptr<DatabaseQueue> database_queue_;
  std::shared_ptr<boost::asio::thread_pool> handlers_;
  std::shared_ptr<boost::asio::thread_pool> database_;
  std::shared_ptr<boost::asio::thread_pool> files_;
};

// Runs app.run(plan, request) and turns an exception into a logged 500 answer.
Response handle_or_500(const HttpApp& app, const Plan& plan, Request& request);

}  // namespace kiv_server::http
