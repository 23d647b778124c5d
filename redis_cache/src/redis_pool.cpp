#include "redis_pool.hpp"

#include <hiredis/hiredis.h>

#include "base/log.hpp"

namespace redis_cache::detail {
namespace {

const base::LoggerPtr& pool_log() {
  static const auto& log = base::logger("redis_cache::pool");
  return log;
}

constexpr auto kRetryPause = std::chrono::milliseconds(50);

}  // namespace

CacheResult<std::unique_ptr<RedisPool>> RedisPool::create(RedisConnectionManager manager, const PoolOptions& options) {
  std::unique_ptr<RedisPool> pool(new RedisPool(std::move(manager), options));
  const auto deadline = Clock::now() + options.connection_timeout;
  while (true) {
    {
      std::lock_guard lock(pool->mutex_);
      if (pool->live_ >= options.max_size) break;
    }
    if (!pool->open_one()) {
      if (Clock::now() + kRetryPause >= deadline) return base::Unexpected(CacheError::other(pool->timeout_text()));
      std::this_thread::sleep_for(kRetryPause);  // pause between failed openings
    }
  }
  pool->maintenance_ = std::thread([p = pool.get()] { p->maintain(); });
  return pool;
}

RedisPool::~RedisPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  stop_.notify_all();
  if (maintenance_.joinable()) maintenance_.join();
}

RedisPool::Lease::~Lease() {
  if (pool_ != nullptr && conn_) pool_->give_back(std::move(conn_), created_);
}

void RedisPool::note_failure(const std::string& text) {
  pool_log()->error("{}", text);
  std::lock_guard lock(mutex_);
  last_failure_ = text;
}

std::string RedisPool::timeout_text() {
  std::lock_guard lock(mutex_);
  std::string text = "timed out waiting for connection";
  if (!last_failure_.empty()) text += ": " + last_failure_;
  return text;
}

bool RedisPool::open_one() {
  {
    std::lock_guard lock(mutex_);
    if (live_ >= options_.max_size) return true;
    ++live_;
  }
  auto c = manager_.connect();
  std::lock_guard lock(mutex_);
  if (!c) {
    --live_;
    last_failure_ = c.error();
    pool_log()->error("{}", c.error());
    return false;
  }
  auto now = Clock::now();
  idle_.push_back(Idle{std::move(c).value(), now, now});
  changed_.notify_one();
  return true;
}

void RedisPool::give_back(RedisConnection c, Clock::time_point created) {
  std::lock_guard lock(mutex_);
  if (c->err != 0) {
    // A broken context cannot be reused; maintenance opens a replacement.
    --live_;
  } else {
    idle_.push_back(Idle{std::move(c), created, Clock::now()});
  }
  changed_.notify_one();
}

CacheResult<RedisPool::Lease> RedisPool::checkout() {
  // One deadline for the whole checkout, also across failed checks of idle
  // connections and failed openings: a hung server cannot stretch it.
  const auto deadline = Clock::now() + options_.connection_timeout;
  auto left = [&deadline] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  std::unique_lock lock(mutex_);
  while (left().count() > 0) {
    if (!idle_.empty()) {
      Idle entry = std::move(idle_.front());
      idle_.pop_front();
      lock.unlock();
      if (auto failure = manager_.is_valid(entry.conn.get(), left())) {
        note_failure(*failure);
        lock.lock();
        --live_;
        continue;
      }
      return Lease(this, std::move(entry.conn), entry.created);
    }
    if (live_ < options_.max_size) {
      ++live_;
      lock.unlock();
      auto c = manager_.connect(left());
      if (c) return Lease(this, std::move(c).value(), Clock::now());
      note_failure(c.error());
      lock.lock();
      --live_;
      if (Clock::now() + kRetryPause >= deadline) break;
      changed_.wait_for(lock, kRetryPause);
      continue;
    }
    changed_.wait_until(lock, deadline);
  }
  std::string text = "timed out waiting for connection";
  if (!last_failure_.empty()) text += ": " + last_failure_;
  return base::Unexpected(CacheError::connection(std::move(text)));
}

void RedisPool::maintain() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    stop_.wait_for(lock, options_.maintenance_interval, [this] { return stopping_; });
    if (stopping_) break;
    const auto now = Clock::now();
    std::deque<Idle> keep;
    std::vector<RedisConnection> retired;
    for (auto& e : idle_) {
      if (now - e.last_used >= options_.idle_timeout || now - e.created >= options_.max_lifetime) {
        retired.push_back(std::move(e.conn));
        --live_;
      } else {
        keep.push_back(std::move(e));
      }
    }
    idle_ = std::move(keep);
    lock.unlock();
    retired.clear();
    while (true) {
      {
        std::lock_guard check(mutex_);
        if (stopping_ || live_ >= options_.max_size) break;
      }
      if (!open_one()) break;  // retried at the next round
    }
    lock.lock();
  }
}

}  // namespace redis_cache::detail
