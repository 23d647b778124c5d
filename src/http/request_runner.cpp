#include "http/request_runner.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/post.hpp>

#include "base/async.hpp"
#include "db/pool.hpp"
#include "http/log.hpp"

namespace kiv_server::http {
namespace net = boost::asio;

namespace {

Response busy() { return Response{503, {}, {}}; }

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
  std::atomic<std::size_t> blocking{0};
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

RequestRunner::RequestRunner(HttpAppPtr app, RunnerLimits limits)
    : app_(std::move(app)),
      limits_(limits),
      counters_(std::make_shared<Counters>()),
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
}

void RequestRunner::post_background(std::function<void()> job) { net::post(*files_, std::move(job)); }

std::size_t RequestRunner::blocking_in_progress() const { return counters_->blocking.load(); }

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
  const bool blocking = work != Work::Files;  // Blocking or Database
  auto place = blocking ? Place::take(counters_, counters_->blocking, limits_.blocking)
                        : Place::take(counters_, counters_->files, limits_.files);
  if (!place) {
    http_log()->debug("{} requests waiting on {} in progress: answered 503",
                      blocking ? limits_.blocking : limits_.files,
                      blocking ? "the database or outside services" : "files");
    co_return busy();
  }
  auto& pool = work == Work::Blocking ? *handlers_ : work == Work::Database ? *database_ : *files_;
  // A database request's work has one deadline from now, when it is queued
  // for a thread: the wait for the thread, for clients and the work itself.
  std::optional<std::chrono::steady_clock::time_point> queued;
  if (work == Work::Database) queued = std::chrono::steady_clock::now();
  // Named before the co_await (see base/async.hpp).
  auto job = [app = app_, request = std::move(request), plan = std::move(plan), place = std::move(*place),
              peer_place = std::move(peer_place), queued]() mutable {
    auto held = std::move(place);
    auto held_by_peer = std::move(peer_place);
    std::optional<db::AdmittedAt> admitted;
    if (queued) admitted.emplace(*queued);
    return handle_or_500(*app, plan, request);  // the places go before the answer does
  };
  if (!limit) co_return co_await base::run_blocking(pool, std::move(job));
  // The caller may stop waiting; the job keeps its places until it ends, and
  // does not run at all when the caller gave up before it started.
  auto run = base::run_blocking_until(pool, std::chrono::steady_clock::now() + *limit, std::move(job));
  co_return co_await std::move(run);
}

}  // namespace kiv_server::http
