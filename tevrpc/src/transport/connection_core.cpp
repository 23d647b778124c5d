#include "connection_core.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/async.hpp"

namespace tevrpc::transport::detail {

TevRpcError io_error(const boost::system::error_code& ec) { return TevRpcError::io(IoError::from_error_code(ec)); }

std::optional<std::uint64_t> tcp_bytes_acked(int fd) {
  // The system's tcp_info goes on past the fields the C library declares:
  // two 64-bit pacing rates, then the bytes acknowledged (Linux 4.1 on).
  struct {
    tcp_info known;
    std::uint64_t pacing_rate;
    std::uint64_t max_pacing_rate;
    std::uint64_t bytes_acked;
  } info{};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(decltype(info), bytes_acked) + sizeof info.bytes_acked) return std::nullopt;
  return info.bytes_acked;
}

// --- StrandSignal ---

net::awaitable<void> StrandSignal::wait(const net::any_io_executor& strand) {
  if (!timer_) timer_ = std::make_unique<net::steady_timer>(strand, net::steady_timer::time_point::max());
  co_await timer_->async_wait(base::use_nothrow);
}

// --- ConnectionCore ---

namespace {

class CoreStream final : public MessageStream {
 public:
  CoreStream(std::shared_ptr<ConnectionCore> conn, MessageInterceptorPtr interceptor)
      : conn_(std::move(conn)), interceptor_(std::move(interceptor)) {}
  void share_inbound_budget(const base::Shares& budget) override {
    std::weak_ptr<ConnectionCore> weak = conn_;
    const auto remote = conn_->remote_addr();
    hold_ = budget.join(remote ? base::Source::of(remote->address()) : base::Source(), [weak] {
      if (auto conn = weak.lock()) conn->close();
    });
  }

  bool ready() const override { return buf_.complete(); }
  // While the limit is lowered (a server waiting for a first message), the
  // stream reads nothing behind the message under way: what the peer sent
  // after it waits in the connection until the limit is raised, and the
  // stream holds at most `bytes` of the peer's data.
  void limit_message_size(std::size_t bytes) override {
    limit_ = std::min<std::size_t>(bytes, kMaxMessageSize);
    buf_.read_first_message_only(limit_ < kMaxMessageSize);
  }

  void decode_large_on(std::shared_ptr<net::thread_pool> pool, std::size_t at_least) override {
    decode_pool_ = std::move(pool);
    decode_at_least_ = at_least;
  }

  std::optional<net::any_io_executor> read_executor() const override {
    if (conn_->reads_anywhere()) return std::nullopt;
    return conn_->strand();
  }

  std::optional<TevRpcResult<std::optional<TevRpcMessage>>> try_next() override {
    while (buf_.complete() && !large_next()) {
      if (auto item = take_one()) return item;
    }
    return std::nullopt;
  }

  std::optional<std::string_view> try_next_encoded() override {
    if (!buf_.complete() || large_next() || interceptor_ || conn_->log()->should_log(spdlog::level::info)) {
      return std::nullopt;
    }
    return buf_.take_encoded();
  }

  // Not a coroutine itself: a stream waiting for its peer holds only the
  // frames of the read under way (an idle connection waits here).
  net::awaitable<TevRpcResult<std::optional<TevRpcMessage>>> next() override {
    if (buf_.complete()) return next_buffered();
    // (Messages taken encoded leave a large storage behind them.)
    buf_.shrink_if_idle();
    return read_more_and_take();
  }

 private:
  using Item = TevRpcResult<std::optional<TevRpcMessage>>;

  // Messages already buffered are decoded on the caller's thread, without a
  // hop; when the interceptor takes them all, the stream reads on.
  net::awaitable<Item> next_buffered() {
    if (auto item = try_next()) co_return std::move(*item);
    auto op = read_more_and_take();
    co_return co_await std::move(op);
  }

  // A connection that can be read from any thread is read from the caller's;
  // others on the strand.
  net::awaitable<Item> read_more_and_take() { return read_loop(conn_->reads_anywhere()); }

  // True when the first buffered message (complete) goes to the decode pool.
  bool large_next() const { return decode_pool_ && buf_.first_size() >= decode_at_least_; }

  // Decodes the first buffered message; nullopt when the interceptor took it.
  std::optional<Item> take_one() {
    auto msg = buf_.take();
    if (msg) buf_.shrink_if_idle();
    return finish(std::move(msg));
  }

  // take_one() on the decode pool, into `out` (left empty when the
  // interceptor took the message). The job owns the bytes it decodes, so
  // that it never reads a buffer that the stream has let go.
  net::awaitable<void> take_one_off_thread(std::optional<Item>& out) {
    auto bytes = std::make_shared<const FrameBuffer::Owned>(buf_.take_encoded_owned());
    buf_.shrink_if_idle();
    settle_budget();  // no longer under way while it is decoded
    auto decode = [bytes = std::move(bytes)] {
      ByteReader reader(bytes->view());
      return TevRpcMessage::read_from(reader);
    };
    auto msg = co_await base::run_blocking(*decode_pool_, std::move(decode));
    out = finish(std::move(msg));
  }

  // A decoded message through the interceptor and the log line.
  std::optional<Item> finish(TevRpcResult<TevRpcMessage> msg) {
    if (!msg) return Item(base::Unexpected(std::move(msg).error()));
    std::optional<TevRpcMessage> m(std::move(*msg));
    if (interceptor_) {
      m = interceptor_->intercept_incoming(std::move(*m));
      if (!m) return std::nullopt;
    }
    if (conn_->log()->should_log(spdlog::level::info)) conn_->log()->info("<< {}", m->fmt());
    return Item(std::move(m));
  }

  // What the read loop does next, as far as it is decided without waiting.
  enum class Step {
    Done,           // `out` holds the outcome
    TakeOffThread,  // the first message, complete, is decoded on the pool
    WaitForRoom,    // the budget is past its total: room_to_read() first
    Read,
  };

  // The read loop's steps that need no wait: a message too large, those
  // buffered (the interceptor's taken here), the budget's hold before a read.
  Step next_step(bool anywhere, std::optional<Item>& out) {
    for (;;) {
      if (auto ok = buf_.check_size(limit_); !ok) {
        if (anywhere) {
          conn_->close();  // the peer sees the end at once; the socket closes on the strand
        } else {
          conn_->close_now();
        }
        out = Item(base::Unexpected(std::move(ok).error()));
        return Step::Done;
      }
      if (!buf_.complete()) break;
      if (large_next()) return Step::TakeOffThread;
      out = take_one();
      settle_budget();
      if (out) return Step::Done;
    }
    if (!within_budget()) return over_budget(out);
    return hold_ && hold_->room_short() ? Step::WaitForRoom : Step::Read;
  }

  // The end of a connection that the budget closed.
  Step over_budget(std::optional<Item>& out) {
    conn_->close();
    out = Item(base::Unexpected(let_go_given_up()));
    return Step::Done;
  }

  // After a read: true with `out` set when the stream ends or fails.
  bool read_ended(ReadOutcome r, std::optional<Item>& out) {
    // A read that the budget ended (full, or the message stopped arriving) says so.
    if (!r && hold_ && hold_->gave_way()) {
      out = Item(base::Unexpected(let_go_given_up()));
    } else if (!r) {
      out = Item(base::Unexpected(std::move(r).error()));
    } else if (!*r) {
      out = Item(std::optional<TevRpcMessage>());
    } else {
      return false;
    }
    return true;
  }

  // For a caller off the connection's strand: read_loop(false) there, into
  // `out`, and true. False for one on it.
  net::awaitable<bool> read_on_strand(std::optional<Item>& out) {
    const auto ex = co_await net::this_coro::executor;
    if (ex == conn_->strand()) co_return false;
    auto op = run_on(conn_->strand(), read_loop(false));
    out = co_await std::move(op);
    co_return true;
  }

  // The steps that wait, other than the read: true with `out` set when the
  // stream's outcome is there (TakeOffThread: the message, unless the
  // interceptor took it; WaitForRoom: the end of a connection that the
  // budget closed meanwhile).
  net::awaitable<bool> wait_step(Step step, std::optional<Item>& out) {
    if (step == Step::TakeOffThread) {
      auto take = take_one_off_thread(out);
      co_await std::move(take);
      settle_budget();
      co_return out.has_value();
    }
    auto wait = room_to_read();
    if (co_await std::move(wait)) co_return false;
    over_budget(out);
    co_return true;
  }

  // On the strand, or anywhere when `anywhere` (reads_anywhere()). A caller
  // off the strand is served by a hop there and back; one on it (the
  // connection's own task) reads in place, in this frame alone: an idle
  // connection waits in as few frames as can be. This one holds little
  // beside the outcome: every local of a coroutine, and every result of a
  // co_await, has a place in its frame for as long as it lives, whether or
  // not it is needed across a wait; what needs no wait is done by the steps
  // above, and the rare waits by wait_step().
  net::awaitable<Item> read_loop(bool anywhere) {
    std::optional<Item> out;
    if (!anywhere) {
      auto hop = read_on_strand(out);
      if (co_await std::move(hop)) co_return std::move(*out);
    }
    for (;;) {
      const Step step = next_step(anywhere, out);
      if (step == Step::Done) co_return std::move(*out);
      if (step != Step::Read) {
        auto wait = wait_step(step, out);
        if (co_await std::move(wait)) co_return std::move(*out);
        if (step == Step::TakeOffThread) continue;
      }
      if (!anywhere) conn_->on_stream_poll();
      auto read = anywhere ? conn_->read_more_anywhere(buf_) : conn_->read_more(buf_);
      if (read_ended(co_await std::move(read), out)) co_return std::move(*out);
    }
  }

  // The error of a connection that the budget ended; what arrived of its
  // message is freed at once, not when the stream goes (others wait for
  // room until it is, see room_to_read).
  TevRpcError let_go_given_up() {
    auto e = given_up();
    buf_ = FrameBuffer();
    (void)hold_->set(0);
    return e;
  }

  // Before reading more, while connections that the budget ended still hold
  // what arrived of their messages and the budget's total is past it: waits
  // until they let go of it (or this one is ended), rather than reading more
  // on top of it. The budget bounds what is held, not only what is counted:
  // a reader that went on would make more connections give way, honest ones
  // among them, while the memory of those already ending is still in use.
  // Its message's time without progress counts meanwhile. False once this
  // connection was ended, or the wait cancelled.
  net::awaitable<bool> room_to_read() {
    using Signal = net::experimental::concurrent_channel<void(boost::system::error_code)>;
    for (;;) {
      // On the waiting coroutine's executor: a wait still pending when the
      // runtime stops goes with it. The wake holds it weakly.
      auto signal = std::make_shared<Signal>(co_await net::this_coro::executor, 1);
      auto wake = [weak = std::weak_ptr<Signal>(signal)] {
        if (auto s = weak.lock()) (void)s->try_send(boost::system::error_code{});
      };
      if (!hold_->wait_for_room(std::move(wake))) break;
      auto [ec] = co_await signal->async_receive(net::as_tuple(net::use_awaitable));
      if (ec) co_return false;
    }
    co_return !hold_->gave_way();
  }

  TevRpcError given_up() const {
    return TevRpcError::io(IoError{
        IoError::Kind::Other,
        fmt::format("{} bytes of a message of {} under way given up for the inbound budget (full, or no progress)",
                    buf_.unfinished_arrived(), buf_.unfinished_size())});
  }

  // Holds in the budget, before reading on, what arrived of the message under
  // way, whatever its size (small ones too: thousands of connections each
  // with a message just short of a read chunk hold as much as one large
  // one), and the room the next read is offered: every connection's read is
  // under way at once, and each may fill its room before any of them is
  // counted, so the room is held before the read starts. The room itself is
  // made by the read, after any wait for room: made here, it would be memory
  // on top of what those that gave way still hold, for every connection
  // that waits. The read that follows is the stream asking for more: from
  // now on the message's time without progress counts, until bytes arrive.
  // False once the budget closed the connection.
  bool within_budget() {
    if (!hold_) return true;
    const std::size_t arrived = buf_.unfinished_arrived();
    if (arrived == 0) return hold_->set(0);
    hold_->set_standing(base::Shares::now_standing());
    return hold_->set(arrived + buf_.next_read_size());
  }

  // Once a message was taken, the budget holds only what arrived of the
  // next one, if begun: the one taken is no longer under way while it is
  // handled (a connection closed for the next one ends at its next read).
  // Until the stream reads again, its reader is busy with what it took: the
  // hold is firm meanwhile, since its peer holds nothing up.
  void settle_budget() {
    if (!hold_) return;
    const std::size_t arrived = buf_.unfinished_arrived();
    if (arrived != 0) hold_->set_standing(base::Shares::kFirm);
    (void)hold_->set(arrived);
  }

  std::shared_ptr<ConnectionCore> conn_;
  MessageInterceptorPtr interceptor_;
  // This connection's holder in the budget shared with the other connections.
  base::Shares::HolderPtr hold_;
  FrameBuffer buf_;
  std::size_t limit_ = kMaxMessageSize;
  std::shared_ptr<net::thread_pool> decode_pool_;  // none: every message is decoded here
  std::size_t decode_at_least_ = 0;
};

}  // namespace

ConnectionCore::ConnectionCore(net::any_io_executor strand, std::string_view log_target, Timeouts timeouts)
    : strand_(std::move(strand)),
      log_(base::logger(log_target)),
      timeouts_(timeouts) {}

MessageStreamPtr ConnectionCore::make_stream(MessageInterceptorPtr interceptor) {
  return std::make_unique<CoreStream>(shared_from_this(), std::move(interceptor));
}

MessageSinkPtr ConnectionCore::make_sink(MessageInterceptorPtr interceptor) {
  return make_core_sink(shared_from_this(), std::move(interceptor));
}

void ConnectionCore::close() {
  mark_closing();  // no read or write off the strand from now on
  net::post(strand_, [self = shared_from_this()] {
    self->close_now();
    if (self->write_timer_) self->write_timer_->cancel();
  });
}

void ConnectionCore::arm_write_timer(std::chrono::steady_clock::time_point at) {
  write_timer_armed_ = true;
  if (!write_timer_) write_timer_ = std::make_unique<net::steady_timer>(strand_);
  write_timer_->expires_at(at);
  // The timer belongs to the connection: a handler that runs after the
  // connection is gone must not touch it.
  std::weak_ptr<ConnectionCore> weak = shared_from_this();
  write_timer_->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_write_timer();
  });
}

void ConnectionCore::on_write_timer() {
  write_timer_armed_ = false;
  if (timed_write_ == 0) return;  // no write in progress
  const auto now = std::chrono::steady_clock::now();
  // Bytes the peer acknowledged since the last look are progress of the
  // write in progress (or, once, of the one before it: never a close too early).
  if (peer_took_bytes()) write_progressed_ = now;
  const auto deadline = write_progressed_ + timeouts_.write;
  if (now < deadline) {
    // The write progressed since the timer was set (or started later).
    arm_write_timer(deadline);
    return;
  }
  timed_out_write_ = timed_write_;
  close_now();
}

bool ConnectionCore::peer_took_bytes() {
  auto acked = bytes_acked();
  const bool took = acked && acked_seen_ && *acked != *acked_seen_;
  acked_seen_ = acked;
  return took;
}

net::awaitable<TevRpcResult<void>> ConnectionCore::write_serialised(WriteOp op) {
  while (writing_) {
    ++write_waiters_;
    co_await write_done_.wait(strand_);
    --write_waiters_;
  }
  writing_ = true;
  {
    std::lock_guard lock(direct_mutex_);
    ++strand_writes_;
  }
  auto settle = settle_owed();
  TevRpcResult<void> r = co_await std::move(settle);
  if (r && op) {
    auto write = timed_write(op);
    r = co_await std::move(write);
  }
  writing_ = false;
  {
    std::lock_guard lock(direct_mutex_);
    --strand_writes_;
  }
  if (write_waiters_ > 0) write_done_.notify_all();
  co_return r;
}

net::awaitable<TevRpcResult<void>> ConnectionCore::settle_owed() {
  std::string owed;
  {
    std::lock_guard lock(direct_mutex_);
    owed.swap(owed_);
  }
  if (!owed.empty()) {
    auto conn = shared_from_this();
    WriteOp rest = [conn, data = std::move(owed)]() { return conn->write_in_parts(data, true); };
    auto write = timed_write(rest);
    auto r = co_await std::move(write);
    // Written or failed: a failure reaches the sinks through this result, and
    // through every later one (what follows would reach the peer with a hole
    // before it).
    if (!r) owed_lost_ = std::make_unique<const TevRpcError>(std::move(r).error());
    owes_.store(false, std::memory_order_release);
    // A layer's write may wait for these bytes (write_owed()).
    if (write_waiters_ > 0) write_done_.notify_all();
  }
  if (owed_lost_) co_return base::Unexpected(*owed_lost_);
  co_return TevRpcResult<void>();
}

bool ConnectionCore::hold_direct_writes() {
  std::lock_guard lock(direct_mutex_);
  ++strand_writes_;
  // (owes_ is set under the lock by a direct write, cleared on the strand.)
  return !owes_.load(std::memory_order_relaxed) && !owed_lost_;
}

void ConnectionCore::release_direct_writes() {
  std::lock_guard lock(direct_mutex_);
  --strand_writes_;
}

net::awaitable<TevRpcResult<void>> ConnectionCore::write_owed() {
  // A write_serialised() under way took what is owed: its write of those
  // bytes ends before its own write (which may wait for this layer's) starts.
  while (writing_ && owes()) {
    ++write_waiters_;
    co_await write_done_.wait(strand_);
    --write_waiters_;
  }
  if (writing_) {
    if (owed_lost_) co_return base::Unexpected(*owed_lost_);
    co_return TevRpcResult<void>();
  }
  // No write_serialised() under way: what is owed is still in owed_, and
  // this write of it is the connection's write meanwhile.
  writing_ = true;
  auto settle = settle_owed();
  auto r = co_await std::move(settle);
  writing_ = false;
  if (write_waiters_ > 0) write_done_.notify_all();
  co_return r;
}

void ConnectionCore::end_direct_writes() {
  std::scoped_lock lock(direct_mutex_, read_mutex_);
  closed_ = true;
}

net::awaitable<TevRpcResult<void>> ConnectionCore::timed_write(const WriteOp& op) {
  // One timer bounds the writes of the connection. It is not set again for
  // every write (each setting may cost a system call): a write only notes
  // when it started, and the timer, when it expires, closes the connection if
  // the write in progress is older than the limit, else waits for that one.
  const std::uint64_t id = ++write_count_;
  timed_write_ = id;
  write_progressed_ = std::chrono::steady_clock::now();
  if (!write_timer_armed_) {
    // What the peer acknowledged so far, for the timer to see progress by;
    // looked at when the timer is set, not at every write.
    (void)peer_took_bytes();
    arm_write_timer(write_progressed_ + timeouts_.write);
  }
  TevRpcResult<void> r = co_await op();
  timed_write_ = 0;
  if (timed_out_write_ == id) {
    r = base::Unexpected(TevRpcError::io(IoError{
        IoError::Kind::TimedOut, fmt::format("write timed out after {}", format_duration_short(timeouts_.write))}));
  }
  co_return r;
}

net::awaitable<TevRpcResult<void>> ConnectionCore::write_in_parts(std::string_view data, bool raw) {
  while (!data.empty()) {
    const auto part = data.substr(0, kWritePart);
    data.remove_prefix(part.size());
    auto write = raw ? write_raw(part) : write_part(part, data.empty());
    if (auto r = co_await std::move(write); !r) co_return r;
    write_progressed_ = std::chrono::steady_clock::now();
  }
  co_return TevRpcResult<void>();
}

ConnectionCore::DirectWrite ConnectionCore::write_now(std::string& data) {
  std::lock_guard lock(direct_mutex_);
  if (strand_writes_ != 0 || closed_ || !owed_.empty()) return DirectWrite::None;
  DirectHead head;
  const std::size_t n = try_write_direct(data, head);
  if (n == 0) return DirectWrite::None;
  if (n == head.size + data.size()) return DirectWrite::All;
  // The rest, as it is (with what the socket did not take of the header),
  // must leave before any other write of the connection.
  if (n < head.size) {
    data.insert(0, head.bytes.data() + n, head.size - n);
  } else {
    data.erase(0, n - head.size);
  }
  owed_.swap(data);
  owes_.store(true, std::memory_order_release);
  return DirectWrite::Partly;
}

void ConnectionCore::close_socket(const std::function<void()>& close) {
  std::scoped_lock lock(direct_mutex_, read_mutex_);
  closed_ = true;
  close();
}

std::unique_lock<std::mutex> ConnectionCore::lock_open_socket() {
  std::unique_lock lock(read_mutex_);
  if (closed_) lock.unlock();
  return lock;
}

void ConnectionCore::mark_closing() {
  std::scoped_lock lock(direct_mutex_, read_mutex_);
  if (!closed_) shut_down_anywhere();
  closed_ = true;
}

}  // namespace tevrpc::transport::detail

namespace tevrpc::transport::detail {

net::awaitable<std::vector<net::ip::address>> resolve_host(const uri::TevRpcUri& uri) {
  auto host = uri.resolver_host();
  if (!host) co_return std::vector<net::ip::address>{};
  boost::system::error_code ec;
  if (auto ip = net::ip::make_address(std::string(*host), ec); !ec) co_return std::vector<net::ip::address>{ip};
  net::ip::tcp::resolver resolver(co_await net::this_coro::executor);
  std::string name(*host);
  auto [rec, results] = co_await resolver.async_resolve(name, "", net::ip::resolver_base::flags(), base::use_nothrow);
  std::vector<net::ip::address> out;
  if (rec) co_return out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address());
  co_return out;
}

}  // namespace tevrpc::transport::detail
