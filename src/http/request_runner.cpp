#include "http/request_runner.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/fair_queue.hpp"
#include "db/pool.hpp"
#include "http/log.hpp"

namespace kiv_server::http {
namespace net = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

Response busy() { return Response{503, {}, {}}; }

// The pools a request's work may run on, each with a queue of its own.
enum Lane : std::size_t { kDatabase = 0, kOutside = 1, kFiles = 2, kLanes = 3 };

Lane lane_of(Work work) {
  switch (work) {
    case Work::Files: return kFiles;
    case Work::Blocking: return kOutside;
    case Work::Inline:  // only with a gate: its work after the gate is its own
    case Work::Database: break;
  }
  return kDatabase;
}

}  // namespace

Response handle_or_500(const HttpApp& app, const Plan& plan, Request& request) {
  const base::BuildScope charged(request.charge.get());
  Response answer{500, {}, {}};
  try {
    answer = app.run(plan, request);
  } catch (const std::exception& e) {
    http_log()->error("Request ended by an exception: {}", e.what());
  } catch (...) {
    http_log()->error("Request ended by an unknown exception");
  }
  if (request.charge && request.charge->refused()) {
    http_log()->debug("The answer to a request of {} had no room to be built: answered 503",
                      request.source.to_string());
    return busy();
  }
  return answer;
}

struct RequestRunner::Counters {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::size_t> peers;  // guarded by mutex; no entry at 0
};

// One of a peer's places; given back when it ends.
class RequestRunner::Place {
 public:
  static std::optional<Place> take_peer(const std::shared_ptr<Counters>& counters, std::uint64_t peer,
                                        std::size_t cap) {
    std::lock_guard lock(counters->mutex);
    auto& held = counters->peers[peer];
    if (held >= cap) {
      if (held == 0) counters->peers.erase(peer);
      return std::nullopt;
    }
    ++held;
    return Place(counters, peer);
  }

  Place(Place&& other) noexcept : counters_(std::move(other.counters_)), peer_(other.peer_) {}
  Place& operator=(Place&&) = delete;
  ~Place() {
    if (!counters_) return;
    std::lock_guard lock(counters_->mutex);
    auto it = counters_->peers.find(peer_);
    if (it != counters_->peers.end() && --it->second == 0) counters_->peers.erase(it);
  }

 private:
  Place(std::shared_ptr<Counters> counters, std::uint64_t peer) : counters_(std::move(counters)), peer_(peer) {}

  std::shared_ptr<Counters> counters_;  // null once moved from
  std::uint64_t peer_;
};

// The admitted requests that have not taken a thread yet, the queues of the
// pools, served in turns by source, and the requests under way. A request
// waits for its answer on a channel of its own (`Slot`), which a thread of
// its pool fills when it has run the request, or the lanes when the request
// gives way or waited too long (503); a caller that stops waiting (its time
// limit passed, or it is gone) takes its request out, and its job never runs.
class RequestRunner::Lanes : public std::enable_shared_from_this<Lanes> {
 public:
  using Slot = base::HandOver<Response>;
  // Runs the request; `queued` is when it was queued for a thread.
  using Job = std::function<Response(Clock::time_point queued)>;

  struct Ticket {
    Lane lane;
    base::Shares::HolderPtr place;
    Job job;  // holds the request, its plan and its peer's place
    std::shared_ptr<Slot> slot;
    // The job counts as work of the waiter's context until it has answered.
    net::executor_work_guard<net::any_io_executor> work;
    bool gated = false;     // waits at its gate
    bool had_gate = false;  // had one: its wait for a thread counts from its admission
    Clock::time_point admitted = Clock::now();
    Clock::time_point queued{};
  };

  explicit Lanes(const RunnerLimits& limits)
      : requests_(std::max<std::size_t>(1, limits.blocking)),
        files_(std::max<std::size_t>(1, limits.files)),
        queue_timeout_(limits.queue_timeout),
        gate_timeout_(limits.gate_timeout) {
    const std::size_t blocking = std::max<std::size_t>(1, limits.blocking);
    lanes_[kDatabase].threads = std::clamp<std::size_t>(limits.database_threads, 1, blocking);
    lanes_[kOutside].threads = blocking;
    lanes_[kFiles].threads = std::max<std::size_t>(1, limits.file_threads);
    for (auto& lane : lanes_) lane.pool = std::make_shared<net::thread_pool>(lane.threads);
  }

  // The places of the requests of `lane`.
  const base::Shares& places(Lane lane) const { return lane == kFiles ? files_ : requests_; }
  net::thread_pool& files_pool() { return *lanes_[kFiles].pool; }
  std::uint64_t next_id() { return ids_.fetch_add(1, std::memory_order_relaxed); }

  // Adds an admitted request: at its gate when it has one, else queued.
  void add(std::uint64_t id, Ticket ticket) {
    {
      std::lock_guard lock(mutex_);
      if (!ticket.gated) enqueue(id, ticket);
      waiting_.emplace(id, std::move(ticket));
    }
    pump();
  }

  // The gate of `id` lets it go: it is queued now.
  void ungate(std::uint64_t id) {
    {
      std::lock_guard lock(mutex_);
      auto it = waiting_.find(id);
      if (it == waiting_.end() || !it->second.gated) return;
      it->second.gated = false;
      enqueue(id, it->second);
    }
    pump();
  }

  // Until when `id` may wait for a thread; none once it has one (or is gone).
  std::optional<Clock::time_point> waits_until(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return std::nullopt;
    const Ticket& t = it->second;
    // A request that had a gate has gate_timeout in all; one without,
    // queue_timeout from its queueing.
    return t.had_gate ? t.admitted + gate_timeout_ : t.queued + queue_timeout_;
  }

  // Takes `id` out while it waits (its caller gave up, or it waited too
  // long): the ticket, to let go of; none once it has a thread.
  std::optional<Ticket> take(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto node = waiting_.extract(id);
    if (node.empty()) return std::nullopt;
    if (!node.mapped().gated) lanes_[node.mapped().lane].queue.drop(id);
    return std::move(node.mapped());
  }

  // `id` gives way, its place chosen for another source's request: answered
  // 503 at once, unless it took a thread meanwhile.
  void give_way(std::uint64_t id) {
    if (auto ticket = take(id)) refuse(std::move(*ticket));
  }

  std::size_t requests_held() const { return requests_.total(); }

  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

  // Ends the pools (running jobs are waited for), then drops what waits.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;  // nothing more is started
    }
    for (auto& lane : lanes_) {
      lane.pool->stop();
      lane.pool->join();
    }
    std::unordered_map<std::uint64_t, Ticket> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(waiting_);
    for (auto& lane : lanes_) lane.queue.clear();
  }

 private:
  // With mutex_ held: `ticket` (of `id`) is queued in its lane's turn now.
  void enqueue(std::uint64_t id, Ticket& ticket) {
    ticket.queued = Clock::now();
    lanes_[ticket.lane].queue.push(ticket.place->source(), id, id);
  }

  static void refuse(Ticket ticket) {
    http_log()->debug("A request of {} gave way to another source's: answered 503", ticket.place->source().to_string());
    auto slot = std::move(ticket.slot);
    auto work = std::move(ticket.work);
    ticket.place.reset();
    slot->fill(busy());
  }

  // With mutex_ held: the firm holds (requests under way) of `source` in the
  // places of `lane`.
  std::unordered_map<base::Source, std::size_t>& firm(Lane lane) { return firm_[lane == kFiles ? 1 : 0]; }
  std::size_t firm_of(Lane lane, const base::Source& source) {
    auto& held = firm(lane);
    auto it = held.find(source);
    return it == held.end() ? 0 : it->second;
  }

  // With mutex_ held: the next request of `lane` in turn whose source may
  // have one more under way (within its fair share of the places, counting
  // one source more, at least one); the requests of sources past it keep
  // waiting, each at the end of its source's line.
  std::optional<std::uint64_t> next_in_turn(Lane lane) {
    auto& queue = lanes_[lane].queue;
    const auto& shares = places(lane);
    const std::size_t share = std::max<std::size_t>(1, shares.capacity() / (shares.sources() + 1));
    std::vector<std::pair<base::Source, std::uint64_t>> passed;
    std::unordered_set<base::Source> seen;
    std::optional<std::uint64_t> chosen;
    while (auto id = queue.pop()) {
      const base::Source source = waiting_.at(*id).place->source();
      if (firm_of(lane, source) < share) {
        chosen = id;
        break;
      }
      passed.emplace_back(source, *id);
      if (!seen.insert(source).second) break;  // every source waiting has had its turn
    }
    for (const auto& [source, id] : passed) queue.push(source, id, id);
    return chosen;
  }

  // Starts what may start: on each pool while it has a free thread, the next
  // request in turn.
  void pump() {
    std::vector<Ticket> refused;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      for (Lane lane : {kDatabase, kOutside, kFiles}) {
        auto& l = lanes_[lane];
        while (l.running < l.threads) {
          auto id = next_in_turn(lane);
          if (!id) break;
          Ticket ticket = std::move(waiting_.extract(*id).mapped());
          // Chosen to give way while it waited: its refusal is this one.
          if (ticket.place->gave_way()) {
            refused.push_back(std::move(ticket));
            continue;
          }
          // Under way: from now on it keeps its place.
          ticket.place->set_standing(base::Shares::kFirm);
          ++firm(lane)[ticket.place->source()];
          ++l.running;
          net::post(*l.pool, [weak = weak_from_this(), lane, ticket = std::move(ticket)]() mutable {
            if (auto self = weak.lock()) self->run(lane, std::move(ticket));
          });
        }
      }
    }
    for (auto& ticket : refused) refuse(std::move(ticket));
  }

  // On a thread of `lane`'s pool: runs the request, gives its places back,
  // then its answer, and starts the next.
  void run(Lane lane, Ticket ticket) {
    std::optional<Response> answer;
    std::exception_ptr failure;
    if (!ticket.slot->abandoned()) {
      try {
        answer = ticket.job(ticket.queued);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    const base::Source source = ticket.place->source();
    auto slot = std::move(ticket.slot);
    auto work = std::move(ticket.work);
    ticket.place.reset();
    ticket.job = nullptr;  // the request and its peer's place go before the answer does
    {
      std::lock_guard lock(mutex_);
      --lanes_[lane].running;
      auto& held = firm(lane);
      if (auto it = held.find(source); it != held.end() && --it->second == 0) held.erase(it);
    }
    slot->fill(std::move(answer), failure);
    pump();
  }

  struct LaneState {
    base::FairQueue<std::uint64_t> queue;  // the ids in turn
    std::size_t running = 0;
    std::size_t threads = 1;
    std::shared_ptr<net::thread_pool> pool;
  };

  const base::Shares requests_;  // of the Database and Blocking requests, by source
  const base::Shares files_;     // of the Files requests, by source
  const Clock::duration queue_timeout_;
  const Clock::duration gate_timeout_;
  std::atomic<std::uint64_t> ids_{1};
  std::mutex mutex_;
  // Guarded by mutex_:
  std::array<LaneState, kLanes> lanes_;
  std::unordered_map<std::uint64_t, Ticket> waiting_;                  // gated or queued
  std::array<std::unordered_map<base::Source, std::size_t>, 2> firm_;  // requests, files
  bool stopped_ = false;
};

RequestRunner::RequestRunner(HttpAppPtr app, RunnerLimits limits)
    : app_(std::move(app)),
      limits_(limits),
      counters_(std::make_shared<Counters>()),
      lanes_(std::make_shared<Lanes>(limits)) {}

RequestRunner::~RequestRunner() { stop(); }

void RequestRunner::stop() { lanes_->stop(); }

void RequestRunner::post_background(std::function<void()> job) { net::post(lanes_->files_pool(), std::move(job)); }

std::size_t RequestRunner::blocking_in_progress() const { return lanes_->requests_held(); }

std::size_t RequestRunner::waiting() const { return lanes_->waiting(); }

std::variant<Response, Plan> RequestRunner::respond_inline(Request& request) {
  Plan plan = app_->plan(request);
  if (plan.work() != Work::Inline || plan.gate()) return plan;
  return handle_or_500(*app_, plan, request);
}

net::awaitable<std::optional<Response>> RequestRunner::respond(Request request,
                                                               std::optional<std::chrono::milliseconds> limit) {
  Plan plan = app_->plan(request);
  co_return co_await respond(std::move(request), std::move(plan), limit);
}

net::awaitable<std::optional<Response>> RequestRunner::respond(Request request, Plan plan,
                                                               std::optional<std::chrono::milliseconds> limit) {
  if (plan.work() == Work::Inline && !plan.gate()) co_return handle_or_500(*app_, plan, request);
  const auto limit_at = limit ? std::optional<Clock::time_point>(Clock::now() + *limit) : std::nullopt;
  auto peer_place =
      request.peer ? Place::take_peer(counters_, request.peer->tev_id, limits_.per_peer) : std::optional<Place>();
  if (request.peer && !peer_place) {
    http_log()->debug("Peer {} has {} requests in progress: answered 503", request.peer->tev_id, limits_.per_peer);
    co_return busy();
  }

  // A place among its lane's, by source; while it waits it is the first of
  // its source to give way.
  const Lane lane = lane_of(plan.work());
  const auto held_lanes = lanes_;  // while this waits
  auto& lanes = *held_lanes;
  const std::uint64_t id = lanes.next_id();
  std::weak_ptr<Lanes> weak_lanes = lanes_;
  const base::Source source = request.source;
  auto place = lanes.places(lane).take(source, 1, 0, [weak_lanes, id] {
    if (auto l = weak_lanes.lock()) l->give_way(id);
  });
  if (!place) {
    http_log()->debug("{} requests of its kind in progress or waiting, and {} holds its share: answered 503",
                      lanes.places(lane).total(), source.to_string());
    co_return busy();
  }

  Gate gate = plan.gate();
  auto ex = co_await net::this_coro::executor;
  auto slot = std::make_shared<Lanes::Slot>(ex);
  // Named before the co_await (see base/async.hpp).
  auto job = [app = app_, request = std::move(request), plan = std::move(plan), peer_place = std::move(peer_place),
              lane](Clock::time_point queued) mutable {
    auto held_by_peer = std::move(peer_place);
    // A Database request's database work has one deadline from its
    // queueing: the wait for the thread, for clients and the work itself.
    std::optional<db::AdmittedAt> admitted;
    if (lane == kDatabase) admitted.emplace(queued);
    return handle_or_500(*app, plan, request);
  };
  auto shared_job = [held = std::make_shared<decltype(job)>(std::move(job))](Clock::time_point queued) {
    return (*held)(queued);
  };
  Lanes::Ticket ticket{lane,
                       std::move(place),
                       std::move(shared_job),
                       slot,
                       net::make_work_guard(ex),
                       static_cast<bool>(gate),
                       static_cast<bool>(gate)};
  lanes.add(id, std::move(ticket));
  if (gate) {
    gate([weak_lanes, id] {
      if (auto l = weak_lanes.lock()) l->ungate(id);
    });
  }
  // Set when this frame ends: at the limit, or when the call itself is
  // dropped (its caller gone). A request still waiting then leaves.
  struct Abandon {
    Lanes::Slot& slot;
    std::weak_ptr<Lanes> lanes;
    std::uint64_t id;
    ~Abandon() {
      slot.abandon();
      if (auto l = lanes.lock()) (void)l->take(id);
    }
  } abandon{*slot, weak_lanes, id};
  while (true) {
    auto until = lanes.waits_until(id);
    if (limit_at && (!until || *limit_at < *until)) until = limit_at;
    auto waited = slot->wait(until);
    auto answer = co_await std::move(waited);
    if (answer) co_return answer;
    if (limit_at && Clock::now() >= *limit_at) co_return std::nullopt;
    // Waited too long for a thread: 503; one that took a thread meanwhile
    // is waited for.
    if (auto late = lanes.take(id)) {
      http_log()->debug("A request of {} waited too long for a thread: answered 503", source.to_string());
      co_return busy();
    }
  }
}

}  // namespace kiv_server::http
