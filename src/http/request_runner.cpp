#include "http/request_runner.hpp"

#include <algorithm>
#include <exception>
#include <unordered_map>

#include <boost/asio/post.hpp>

#include "base/async.hpp"
#include "base/fair_queue.hpp"
#include "db/pool.hpp"
#include "http/log.hpp"

namespace kiv_server::http {
namespace net = boost::asio;

namespace {

Response busy() { return Response{503, {}, {}}; }

// Runs `job` on `pool`, waiting for it until `limit` passes when one is given
// (a job not started by then never runs).
template <class Job>
net::awaitable<std::optional<Response>> run_job(net::thread_pool& pool, Job job,
                                                std::optional<std::chrono::milliseconds> limit) {
  if (!limit) co_return co_await base::run_blocking(pool, std::move(job));
  auto run = base::run_blocking_until(pool, std::chrono::steady_clock::now() + *limit, std::move(job));
  co_return co_await std::move(run);
}

}  // namespace

Response handle_or_500(const HttpApp& app, const Plan& plan, Request& request) {
  try {
    return app.run(plan, request);
  } catch (const std::exception& e) {
    http_log()->error("Request ended by an exception: {}", e.what());
  } catch (...) {
    http_log()->error("Request ended by an unknown exception");
  }
  return Response{500, {}, {}};
}

struct RequestRunner::Counters {
  std::atomic<std::size_t> files{0};
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::size_t> peers;  // guarded by mutex; no entry at 0
};

// One place taken in a count; given back when the place ends.
class RequestRunner::Place {
 public:
  static std::optional<Place> take(const std::shared_ptr<Counters>& counters, std::atomic<std::size_t>& count,
                                   std::size_t cap) {
    auto now = count.load(std::memory_order_relaxed);
    do {
      if (now >= cap) return std::nullopt;
    } while (!count.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel));
    return Place(counters, &count, std::nullopt);
  }
  static std::optional<Place> take_peer(const std::shared_ptr<Counters>& counters, std::uint64_t peer,
                                        std::size_t cap) {
    std::lock_guard lock(counters->mutex);
    auto& held = counters->peers[peer];
    if (held >= cap) {
      if (held == 0) counters->peers.erase(peer);
      return std::nullopt;
    }
    ++held;
    return Place(counters, nullptr, peer);
  }

  Place(Place&& other) noexcept : counters_(std::move(other.counters_)), count_(other.count_), peer_(other.peer_) {}
  Place& operator=(Place&&) = delete;
  ~Place() {
    if (!counters_) return;
    if (count_ != nullptr) {
      count_->fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
    std::lock_guard lock(counters_->mutex);
    auto it = counters_->peers.find(*peer_);
    if (it != counters_->peers.end() && --it->second == 0) counters_->peers.erase(it);
  }

 private:
  Place(std::shared_ptr<Counters> counters, std::atomic<std::size_t>* count, std::optional<std::uint64_t> peer)
      : counters_(std::move(counters)), count_(count), peer_(peer) {}

  std::shared_ptr<Counters> counters_;  // null once moved from
  std::atomic<std::size_t>* count_;     // the count, or null for a peer's place
  std::optional<std::uint64_t> peer_;
};

// The Database requests admitted and waiting for a thread, served in turns by
// source. A request waits for its answer on a channel of its own (`Slot`),
// which a thread of the pool fills when it has run the request, or the queue
// when the request gives way (503); a caller that stops waiting (its time
// limit passed, or it is gone) leaves the queue, and its job never runs.
class RequestRunner::DatabaseQueue {
 public:
  using Slot = base::HandOver<Response>;

  struct Entry {
    std::function<Response()> job;  // holds the request, its plan and its peer's place
    base::Shares::HolderPtr place;
    std::shared_ptr<Slot> slot;
    // The job counts as work of the waiter's context until it has answered.
    net::executor_work_guard<net::any_io_executor> work;
  };

  std::uint64_t next_id() { return ids_.fetch_add(1, std::memory_order_relaxed); }

  void push(std::uint64_t id, Entry entry) {
    const base::Source source = entry.place->source();
    std::lock_guard lock(mutex_);
    entries_.emplace(id, std::move(entry));
    queue_.push(source, id, id);
  }

  // The entry of `id` while it is still queued.
  std::optional<Entry> take(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto node = entries_.extract(id);
    if (node.empty()) return std::nullopt;
    queue_.drop(id);
    return std::move(node.mapped());
  }

  // Runs the next entry in turn, if any (one per thread the pool was asked
  // for); entries whose caller is gone or that gave way are passed over.
  void run_next() {
    std::optional<Entry> entry;
    while (true) {
      {
        std::lock_guard lock(mutex_);
        auto id = queue_.pop();
        if (!id) return;
        entry.emplace(std::move(entries_.extract(*id).mapped()));
      }
      // Under way: from now on it keeps its place.
      entry->place->set_standing(base::Shares::kFirm);
      if (entry->place->gave_way()) {
        refuse(std::move(*entry));
      } else if (!entry->slot->abandoned()) {
        break;
      }
      entry.reset();
    }
    std::optional<Response> answer;
    std::exception_ptr failure;
    try {
      answer = entry->job();
    } catch (...) {
      failure = std::current_exception();
    }
    auto slot = std::move(entry->slot);
    auto work = std::move(entry->work);
    entry.reset();  // the place goes before the answer does
    slot->fill(std::move(answer), failure);
  }

  // Answers a request that gave way: 503 at once.
  static void refuse(Entry entry) {
    http_log()->debug("A database request of {} gave way to another source's: answered 503",
                      entry.place->source().to_string());
    auto slot = std::move(entry.slot);
    auto work = std::move(entry.work);
    entry.place.reset();
    slot->fill(busy());
  }

  // Drops every queued entry (their callers never resume).
  void clear() {
    std::unordered_map<std::uint64_t, Entry> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
    while (queue_.pop()) {
    }
  }

 private:
  std::atomic<std::uint64_t> ids_{1};
  std::mutex mutex_;
  base::FairQueue<std::uint64_t> queue_;              // guarded by mutex_: the ids in turn
  std::unordered_map<std::uint64_t, Entry> entries_;  // guarded by mutex_
};

RequestRunner::RequestRunner(HttpAppPtr app, RunnerLimits limits)
    : app_(std::move(app)),
      limits_(limits),
      counters_(std::make_shared<Counters>()),
      places_(std::max<std::size_t>(1, limits.blocking)),
      database_queue_(std::make_shared<DatabaseQueue>()),
      handlers_(std::make_shared<net::thread_pool>(std::max<std::size_t>(1, limits.blocking))),
      database_(std::make_shared<net::thread_pool>(
          std::clamp<std::size_t>(limits.database_threads, 1, std::max<std::size_t>(1, limits.blocking)))),
      files_(std::make_shared<net::thread_pool>(std::max<std::size_t>(1, limits.file_threads))) {}

RequestRunner::~RequestRunner() { stop(); }

void RequestRunner::stop() {
  for (auto* pool : {handlers_.get(), database_.get(), files_.get()}) {
    pool->stop();
    pool->join();
  }
  database_queue_->clear();
}

void RequestRunner::post_background(std::function<void()> job) { net::post(*files_, std::move(job)); }

std::size_t RequestRunner::blocking_in_progress() const { return places_.total(); }

std::variant<Response, Plan> RequestRunner::respond_inline(Request& request) {
  Plan plan = app_->plan(request);
  if (plan.work() != Work::Inline) return plan;
  return handle_or_500(*app_, plan, request);
}

net::awaitable<std::optional<Response>> RequestRunner::respond(Request request,
                                                               std::optional<std::chrono::milliseconds> limit) {
  Plan plan = app_->plan(request);
  co_return co_await respond(std::move(request), std::move(plan), limit);
}

net::awaitable<std::optional<Response>> RequestRunner::respond(Request request, Plan plan,
                                                               std::optional<std::chrono::milliseconds> limit) {
  if (plan.work() == Work::Inline) co_return handle_or_500(*app_, plan, request);
  auto peer_place =
      request.peer ? Place::take_peer(counters_, request.peer->tev_id, limits_.per_peer) : std::optional<Place>();
  if (request.peer && !peer_place) {
    http_log()->debug("Peer {} has {} requests in progress: answered 503", request.peer->tev_id, limits_.per_peer);
    co_return busy();
  }
  co_return co_await run_on_pool(std::move(request), std::move(plan), limit, std::move(peer_place));
}

net::awaitable<std::optional<Response>> RequestRunner::run_on_pool(Request request, Plan plan,
                                                                   std::optional<std::chrono::milliseconds> limit,
                                                                   std::optional<Place> peer_place) {
  const Work work = plan.work();
  if (work == Work::Files) {
    auto place = Place::take(counters_, counters_->files, limits_.files);
    if (!place) {
      http_log()->debug("{} requests waiting on files in progress: answered 503", limits_.files);
      co_return busy();
    }
    auto job = [app = app_, request = std::move(request), plan = std::move(plan), place = std::move(*place),
                peer_place = std::move(peer_place)]() mutable {
      auto held = std::move(place);
      auto held_by_peer = std::move(peer_place);
      return handle_or_500(*app, plan, request);  // the places go before the answer does
    };
    co_return co_await run_job(*files_, std::move(job), limit);
  }

  // A Blocking or Database request: a place among the `blocking` ones, by source.
  const base::Source source = request.source;
  const auto refused = [&] {
    http_log()->debug("{} requests waiting on the database or outside services, and {} holds its share: answered 503",
                      places_.total(), source.to_string());
    return busy();
  };
  if (work == Work::Blocking) {
    // Under way at once, on a thread of its own.
    auto place = places_.take(source, 1, base::Shares::kFirm);
    if (!place) co_return refused();
    auto job = [app = app_, request = std::move(request), plan = std::move(plan), place = std::move(place),
                peer_place = std::move(peer_place)]() mutable {
      auto held = std::move(place);
      auto held_by_peer = std::move(peer_place);
      return handle_or_500(*app, plan, request);  // the places go before the answer does
    };
    co_return co_await run_job(*handlers_, std::move(job), limit);
  }

  // A Database request waits in the queue for a thread, in its source's turn;
  // until a thread takes it, it is the first of its source to give way.
  auto& queue = *database_queue_;
  const std::uint64_t id = queue.next_id();
  std::weak_ptr<DatabaseQueue> weak_queue = database_queue_;
  auto place = places_.take(source, 1, 0, [weak_queue, id] {
    auto q = weak_queue.lock();
    if (!q) return;
    if (auto entry = q->take(id)) DatabaseQueue::refuse(std::move(*entry));
  });
  if (!place) co_return refused();
  // Its database work has one deadline from now, when it is queued for a
  // thread: the wait for the thread, for clients and the work itself.
  const auto queued = std::chrono::steady_clock::now();
  auto ex = co_await net::this_coro::executor;
  auto slot = std::make_shared<DatabaseQueue::Slot>(ex);
  // Named before the co_await (see base/async.hpp).
  auto job = [app = app_, request = std::move(request), plan = std::move(plan), peer_place = std::move(peer_place),
              queued]() mutable {
    auto held_by_peer = std::move(peer_place);
    db::AdmittedAt admitted(queued);
    return handle_or_500(*app, plan, request);
  };
  auto shared_job = [held = std::make_shared<decltype(job)>(std::move(job))] { return (*held)(); };
  queue.push(id, DatabaseQueue::Entry{std::move(shared_job), std::move(place), slot, net::make_work_guard(ex)});
  net::post(*database_, [weak_queue] {
    if (auto q = weak_queue.lock()) q->run_next();
  });
  // Set when this frame ends: at the limit, or when the call itself is
  // dropped (its caller gone). A request still queued then leaves the queue.
  struct Abandon {
    DatabaseQueue::Slot& slot;
    std::weak_ptr<DatabaseQueue> queue;
    std::uint64_t id;
    ~Abandon() {
      slot.abandon();
      if (auto q = queue.lock()) (void)q->take(id);
    }
  } abandon{*slot, weak_queue, id};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  auto waited = slot->wait(deadline);
  co_return co_await std::move(waited);
}

}  // namespace kiv_server::http
