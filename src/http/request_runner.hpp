#pragma once
// RequestRunner: answers REST requests, each planned once (HttpApp::plan) and
// run where its work belongs:
//  - Work::Inline at once, on the calling thread (a runtime thread): no hop;
//  - Work::Database on a pool of `database_threads`, as many as the database
//    pool has clients: more threads would only wait there for a client, each
//    wait a sleep and a wake-up more per request;
//  - Work::Blocking (outside services, with or without the database) on a
//    pool of its own, a thread for each place;
//  - Work::Files on a small pool of its own, so that file reads never wait
//    behind the database.
//
// Places: a Database or Blocking request holds one of `blocking` places from
// its admission to its answer, a Files request one of `files`; each set of
// places is shared out by source (Request::source, base::Shares). While
// places are free any request takes one. Once all are taken, a request from a
// source under its fair share (the places divided among the sources holding
// them) takes the place of a waiting request of the source holding the most
// (its oldest: answered 503 at once), and a request from a source holding its
// share or more is answered 503 at once.
//
// Turns: an admitted request waits, first for what its plan's gate waits for
// (the identity service's keys: never on a thread, never firm), then in the
// queue of its pool, served in turns by source (base::FairQueue: one source's
// thousand requests take one turn as another's one does); a thread that ends
// a request takes the next in turn without sleeping. A waiting request can
// give way. Once on a thread it is under way and firm (nothing can stop it),
// and a source's requests turn firm only within its fair share: at most the
// places divided among the sources holding them and one more (a newcomer's
// share stays free of firm holds), at least one. Past that a source's
// requests wait in turns while its others run.
//
// Time: a request that has not taken a thread `queue_timeout` after it was
// queued is answered 503 (a gate's wait counts apart, and ends when its gate
// says so, or at `gate_timeout`). A Database request's database work has one
// deadline, the check-out time-out from the moment it is queued
// (db::AdmittedAt): the wait in the queue, the waits for clients and the
// requests all count against it, so that while the database hangs every such
// request ends within one check-out time-out of its arrival. Outside
// services that hang hold only Blocking threads.
//
// A request bridged from a peer also counts against its sender: at most
// `per_peer` of one peer's requests are in progress at once (503 beyond).
// A request keeps its places until its job ends (they are given back just
// before the answer goes), also when its caller stopped waiting for it (a
// bridged request past its time limit); a job whose caller gave up before it
// started does not run, and its place goes back at once.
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
  // Blocking and Database requests in progress or waiting at once (and
  // threads of the Blocking ones).
  std::size_t blocking = 64;
  std::size_t database_threads = 20;  // threads of the Database requests
  std::size_t files = 64;             // Files requests in progress or waiting at once
  std::size_t file_threads = 2;
  std::size_t per_peer = 8;  // one peer's bridged requests in progress at once
  // The longest a request waits in its queue for a thread (the database's
  // check-out time-out: a Database request would fail by then anyway).
  std::chrono::milliseconds queue_timeout{15'000};
  // The longest a request waits at its plan's gate.
  std::chrono::milliseconds gate_timeout{60'000};
};

class RequestRunner {
 public:
  RequestRunner(HttpAppPtr app, RunnerLimits limits);
  ~RequestRunner();
  RequestRunner(const RequestRunner&) = delete;
  RequestRunner& operator=(const RequestRunner&) = delete;

  // The answer to `request`, or none when `limit` is given and passes first
  // (a job under way then still holds its places until it ends). An
  // exception of a middleware, guard or handler is logged and answered 500.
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

  // Blocking and Database requests in progress or waiting now (tests and
  // diagnostics).
  std::size_t blocking_in_progress() const;
  // Of those, the ones not yet on a thread: queued, or at their gate (tests
  // and diagnostics).
  std::size_t waiting() const;

  // Ends the pools: queued jobs are dropped (their callers never resume),
  // running ones are waited for.
  void stop();

 private:
  struct Counters;
  class Place;
  class Lanes;

  HttpAppPtr app_;
  RunnerLimits limits_;
  std::shared_ptr<Counters> counters_;
  std::shared_ptr<Lanes> lanes_;
};

// Runs app.run(plan, request) and turns an exception into a logged 500 answer.
// With the request's charge (Request::charge) the calling thread's while it
// runs: once a charge is refused, the building has ended and the answer is 503.
Response handle_or_500(const HttpApp& app, const Plan& plan, Request& request);

}  // namespace kiv_server::http
