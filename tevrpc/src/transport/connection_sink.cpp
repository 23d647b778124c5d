// The outgoing half of a ConnectionCore: a queue of encoded messages that a
// flush writes, at once from the caller's thread where the socket takes them
// (ConnectionCore::write_now), else on the connection's strand in parts
// (ConnectionCore::write_in_parts).

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "connection_core.hpp"

namespace tevrpc::transport::detail {

namespace {

class CoreSink final : public MessageSink {
 public:
  CoreSink(std::shared_ptr<ConnectionCore> conn, MessageInterceptorPtr interceptor)
      : conn_(std::move(conn)), interceptor_(std::move(interceptor)) {}

  TevRpcResult<void> send(TevRpcMessage msg) override {
    std::optional<TevRpcMessage> m(std::move(msg));
    if (interceptor_) {
      m = interceptor_->intercept_outgoing(std::move(*m));
      if (!m) return {};
    }
    if (conn_->log()->should_log(spdlog::level::info)) conn_->log()->info(">> {}", m->fmt());
    std::lock_guard lock(mutex_);
    if (pending_.empty() && spare_.capacity() > pending_.capacity()) pending_.swap(spare_);
    // Encoded in place at the end of the queue; taken back when it fails or
    // does not fit.
    std::size_t old = pending_.size();
    if (auto r = m->write_to(pending_); !r) {
      pending_.resize(old);
      return r;
    }
    if (pending_.size() > kMaxPendingBytes) {
      pending_.resize(old);
      return base::Unexpected(TevRpcError::io(IoError::queue_full(pending_.size())));
    }
    queued_ += pending_.size() - old;
    return {};
  }

  TevRpcResult<void> send_encoded(std::string_view bytes) override {
    // What the interceptor and the log lines look at is the decoded message.
    if (interceptor_ || conn_->log()->should_log(spdlog::level::info)) return MessageSink::send_encoded(bytes);
    return append_encoded(bytes);
  }

  TevRpcResult<void> send_encoded(std::string bytes, std::string_view line) override {
    if (interceptor_) return MessageSink::send_encoded(std::string_view(bytes));
    if (conn_->log()->should_log(spdlog::level::info)) conn_->log()->info(">> {}", line);
    return append_encoded(bytes, &bytes);
  }

 private:
  // Queues `bytes`. An empty queue takes `owned` (holding `bytes`) as it is,
  // rather than copying a large message into memory never touched, on the
  // caller's thread.
  TevRpcResult<void> append_encoded(std::string_view bytes, std::string* owned = nullptr) {
    std::lock_guard lock(mutex_);
    const std::size_t size = bytes.size();
    if (pending_.size() + size > kMaxPendingBytes) {
      return base::Unexpected(TevRpcError::io(IoError::queue_full(pending_.size() + size)));
    }
    if (pending_.empty() && owned != nullptr) {
      pending_.swap(*owned);
      // The queue's own storage serves the next queue.
      if (owned->capacity() > spare_.capacity()) spare_.swap(*owned);
    } else {
      if (pending_.empty() && spare_.capacity() > pending_.capacity()) pending_.swap(spare_);
      pending_.append(bytes);
    }
    queued_ += size;
    return {};
  }

 public:
  std::optional<net::any_io_executor> flush_executor() const override { return conn_->strand(); }

  bool try_flush() override {
    std::unique_lock lock(mutex_);
    if (failed_) return false;
    write_directly(lock);
    return pending_.empty() && !writing_ && !direct_writing_ && !conn_->owes();
  }

  net::awaitable<TevRpcResult<void>> flush() override {
    {
      std::unique_lock lock(mutex_);
      // After a failed write the bytes it held stay undelivered: go on
      // reporting the failure.
      if (failed_) co_return base::Unexpected(*failed_);
      write_directly(lock);
      // While the rest of a partial direct write is owed, every flush goes to
      // the strand, where it writes that rest (or waits for its write) and
      // learns its outcome.
      if (pending_.empty() && !writing_ && !direct_writing_ && !conn_->owes()) co_return TevRpcResult<void>();
    }
    // A caller that runs on the connection's strand writes without a hop.
    const auto ex = co_await net::this_coro::executor;
    if (ex == conn_->strand()) {
      auto op = flush_on_strand();
      co_return co_await std::move(op);
    }
    auto op = run_on(conn_->strand(), flush_on_strand());
    co_return co_await std::move(op);
  }

 private:
  // With `lock` on mutex_ held. Most flushes fit in the socket's send buffer:
  // written here, they need no trip to the connection's strand. The lock is
  // let go during the socket write, so that other threads keep queueing
  // instead of waiting for the system call; one direct writer at a time, and
  // it writes what they queued meanwhile before it stops.
  void write_directly(std::unique_lock<std::mutex>& lock) {
    while (!pending_.empty() && !writing_ && !direct_writing_) {
      direct_writing_ = true;
      std::string data;
      data.swap(pending_);
      const std::size_t n = data.size();
      lock.unlock();
      auto taken = conn_->write_now(data);
      lock.lock();
      direct_writing_ = false;
      // A flush on the strand waits for this write to end: wake it there.
      if (std::exchange(direct_waited_, false)) {
        net::post(conn_->strand(), [signal = done_signal_] { signal->notify_all(); });
      }
      if (taken == ConnectionCore::DirectWrite::None) {
        // Nothing left: the bytes go back before what was queued meanwhile.
        data.append(pending_);
        pending_.swap(data);
        return;
      }
      written_ += n;
      // The rest is the connection's: whichever flush comes next writes it.
      if (taken == ConnectionCore::DirectWrite::Partly) return;
      reuse_storage(data);
    }
  }

  // With mutex_ held, once `data` is written: its storage serves the next
  // messages (growing a queue from nothing costs a copy at every doubling,
  // and a large storage freed and allocated again each write may go back to
  // the system and be faulted in again), unless a burst made it large: an
  // idle connection keeps no burst's storage. When other messages were queued
  // meanwhile (common while a write waits on the strand) it is kept aside for
  // the next queue.
  void reuse_storage(std::string& data) {
    constexpr std::size_t kKeep = 32 * FrameBuffer::kMaxReadChunk;
    if (data.capacity() > kKeep) return;
    data.clear();
    std::string& into = pending_.empty() ? pending_ : spare_;
    if (into.capacity() < data.capacity()) into.swap(data);
  }

  // Writes until everything queued when it started is written. The rest of
  // a partial direct write is written by whichever flush finds it owed: the
  // thread that made that write may have left its flush to one already
  // running (a router flushes each connection from one task), so no flush
  // waits for another to write it.
  net::awaitable<TevRpcResult<void>> flush_on_strand() {
    std::uint64_t target;
    {
      std::lock_guard lock(mutex_);
      target = queued_;
    }
    for (;;) {
      std::string data;
      bool wait = false;
      bool rest_owed = false;
      {
        std::lock_guard lock(mutex_);
        if (failed_) co_return base::Unexpected(*failed_);
        if (written_ >= target) {
          // Counted as written, but part of it may still be owed.
          if (!conn_->owes()) co_return TevRpcResult<void>();
          rest_owed = true;
        } else if (direct_writing_) {
          // A direct write (off the strand) is under way and takes what was
          // queued: look again once it is done. It never waits on the socket,
          // but its thread may be preempted: wait to be woken rather than
          // poll the strand.
          wait = true;
          direct_waited_ = true;
        } else if (writing_ || pending_.empty()) {
          // Another flush of this sink is writing; it wakes us when done.
          wait = true;
        } else {
          data.swap(pending_);
          writing_ = true;
        }
      }
      if (rest_owed) {
        // Writes the rest, or waits for the write under way that took it.
        auto drain = conn_->write_serialised(nullptr);
        auto r = co_await std::move(drain);
        done_signal_->notify_all();
        if (!r) co_return fail(std::move(r).error());
        continue;
      }
      if (wait) {
        // The wait starts before the strand can run the wake-up.
        co_await done_signal_->wait(conn_->strand());
        continue;
      }
      std::size_t n = data.size();
      auto conn = conn_;
      ConnectionCore::WriteOp op = [conn, &data]() { return conn->write_in_parts(data); };
      auto write = conn_->write_serialised(std::move(op));
      auto r = co_await std::move(write);
      {
        std::lock_guard lock(mutex_);
        writing_ = false;
        if (r) written_ += n;
        reuse_storage(data);
      }
      done_signal_->notify_all();
      if (!r) co_return fail(std::move(r).error());
    }
  }

  TevRpcResult<void> fail(TevRpcError e) {
    std::lock_guard lock(mutex_);
    if (!failed_) failed_ = std::make_unique<const TevRpcError>(e);
    return base::Unexpected(std::move(e));
  }

  std::shared_ptr<ConnectionCore> conn_;
  MessageInterceptorPtr interceptor_;

  std::mutex mutex_;
  std::string pending_;                // guarded by mutex_
  std::string spare_;                  // guarded by mutex_: storage for the next queue
  std::uint64_t queued_ = 0;           // guarded by mutex_: bytes queued since creation
  std::uint64_t written_ = 0;          // guarded by mutex_: bytes handed to the connection since creation
  bool writing_ = false;               // guarded by mutex_: a write of this sink is in progress on the strand
  bool direct_writing_ = false;        // guarded by mutex_: write_directly() is writing with the lock let go
  // Guarded by mutex_: the failure of a write of this sink (apart from it: a
  // sink that never fails, as most, holds a pointer's room, not an error's).
  std::unique_ptr<const TevRpcError> failed_;
  bool direct_waited_ = false;         // guarded by mutex_: a flush waits for the direct write under way

  // Waited on and notified on the strand only; shared with the wake-ups that
  // direct writers post, which may run after this sink is gone.
  std::shared_ptr<StrandSignal> done_signal_ = std::make_shared<StrandSignal>();
};

}  // namespace

MessageSinkPtr make_core_sink(std::shared_ptr<ConnectionCore> conn, MessageInterceptorPtr interceptor) {
  return std::make_unique<CoreSink>(std::move(conn), std::move(interceptor));
}

}  // namespace tevrpc::transport::detail
