#include "connection_core.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/async.hpp"

namespace tevrpc::transport::detail {

TevRpcError io_error(const boost::system::error_code& ec) { return TevRpcError::io(IoError::from_error_code(ec)); }

// --- FrameBuffer ---

std::uint32_t FrameBuffer::declared_size() const {
  auto b = [this](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buf_[i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

bool FrameBuffer::complete() const { return buf_.size() > 4 && buf_.size() >= declared_size(); }

TevRpcResult<void> FrameBuffer::check_size() const {
  if (buf_.size() < 4) return {};
  return check_message_size(declared_size());
}

TevRpcResult<TevRpcMessage> FrameBuffer::take() {
  // The message is exactly its declared size: decoding never reads into the
  // next message, and what the decoder leaves of it is dropped with it.
  std::size_t size = declared_size();
  ByteReader reader(std::string_view(buf_).substr(0, size));
  auto msg = TevRpcMessage::read_from(reader);
  if (!msg) return msg;
  buf_.erase(0, size);
  return msg;
}

// --- StrandSignal ---

net::awaitable<void> StrandSignal::wait() { co_await timer_.async_wait(base::use_nothrow); }

// --- ConnectionCore ---

namespace {

class CoreStream final : public MessageStream {
 public:
  CoreStream(std::shared_ptr<ConnectionCore> conn, MessageInterceptorPtr interceptor)
      : conn_(std::move(conn)), interceptor_(std::move(interceptor)) {}

  bool ready() const override { return buf_.complete(); }

  net::awaitable<TevRpcResult<std::optional<TevRpcMessage>>> next() override {
    // Messages already buffered are decoded here; reading hops to the strand.
    while (buf_.complete()) {
      if (auto item = take_one()) co_return std::move(*item);
    }
    auto op = run_on(conn_->strand(), read_on_strand());
    co_return co_await std::move(op);
  }

 private:
  using Item = TevRpcResult<std::optional<TevRpcMessage>>;

  // Decodes the first buffered message; nullopt when the interceptor took it.
  std::optional<Item> take_one() {
    auto msg = buf_.take();
    if (!msg) return Item(base::Unexpected(std::move(msg).error()));
    std::optional<TevRpcMessage> m(std::move(*msg));
    if (interceptor_) {
      m = interceptor_->intercept_incoming(std::move(*m));
      if (!m) return std::nullopt;
    }
    if (conn_->log()->should_log(spdlog::level::info)) conn_->log()->info("<< {}", m->fmt());
    return Item(std::move(m));
  }

  net::awaitable<Item> read_on_strand() {
    for (;;) {
      if (auto ok = buf_.check_size(); !ok) {
        conn_->close_now();
        co_return base::Unexpected(std::move(ok).error());
      }
      if (buf_.complete()) {
        if (auto item = take_one()) co_return std::move(*item);
        continue;
      }
      conn_->on_stream_poll();
      auto r = co_await conn_->read_more(buf_.bytes());
      if (!r) co_return base::Unexpected(std::move(r).error());
      if (!*r) co_return std::optional<TevRpcMessage>();
    }
  }

  std::shared_ptr<ConnectionCore> conn_;
  MessageInterceptorPtr interceptor_;
  FrameBuffer buf_;
};

class CoreSink final : public MessageSink {
 public:
  CoreSink(std::shared_ptr<ConnectionCore> conn, MessageInterceptorPtr interceptor)
      : conn_(std::move(conn)), interceptor_(std::move(interceptor)), done_signal_(conn_->strand()) {}

  TevRpcResult<void> send(TevRpcMessage msg) override {
    std::optional<TevRpcMessage> m(std::move(msg));
    if (interceptor_) {
      m = interceptor_->intercept_outgoing(std::move(*m));
      if (!m) return {};
    }
    if (conn_->log()->should_log(spdlog::level::info)) conn_->log()->info(">> {}", m->fmt());
    std::string bytes;
    if (auto r = m->write_to(bytes); !r) return r;
    std::lock_guard lock(mutex_);
    if (pending_.size() + bytes.size() > kMaxPendingBytes) {
      return base::Unexpected(TevRpcError::io(IoError{
          IoError::Kind::Other, fmt::format("outgoing queue full ({} bytes waiting)", pending_.size())}));
    }
    pending_ += bytes;
    queued_ += bytes.size();
    return {};
  }

  net::awaitable<TevRpcResult<void>> flush() override {
    {
      std::lock_guard lock(mutex_);
      // After a failed write the bytes it held stay undelivered: go on
      // reporting the failure.
      if (pending_.empty() && !writing_any_ && !failed_any_) co_return TevRpcResult<void>();
    }
    auto op = run_on(conn_->strand(), flush_on_strand());
    co_return co_await std::move(op);
  }

 private:
  net::awaitable<TevRpcResult<void>> flush_on_strand() {
    std::uint64_t target;
    {
      std::lock_guard lock(mutex_);
      target = queued_;
    }
    while (done_ < target) {
      if (failed_) co_return base::Unexpected(*failed_);
      if (writing_) {
        co_await done_signal_.wait();
        continue;
      }
      std::string data;
      {
        std::lock_guard lock(mutex_);
        data.swap(pending_);
        writing_any_ = true;
      }
      std::size_t n = data.size();
      writing_ = true;
      auto conn = conn_;
      ConnectionCore::WriteOp op = [conn, data = std::move(data)]() mutable {
        return conn->write_bytes(std::move(data));
      };
      auto write = conn_->write_serialised(std::move(op));
      auto r = co_await std::move(write);
      writing_ = false;
      {
        std::lock_guard lock(mutex_);
        writing_any_ = false;
        if (!r) failed_any_ = true;
      }
      done_signal_.notify_all();
      if (!r) {
        failed_ = r.error();
        co_return r;
      }
      done_ += n;
    }
    co_return TevRpcResult<void>();
  }

  std::shared_ptr<ConnectionCore> conn_;
  MessageInterceptorPtr interceptor_;

  std::mutex mutex_;
  std::string pending_;     // guarded by mutex_
  std::uint64_t queued_ = 0;  // guarded by mutex_: bytes queued since creation
  bool writing_any_ = false;  // guarded by mutex_: a write of this sink is in progress
  bool failed_any_ = false;   // guarded by mutex_: a write of this sink failed

  // strand only:
  std::uint64_t done_ = 0;  // bytes written since creation
  bool writing_ = false;
  std::optional<TevRpcError> failed_;
  StrandSignal done_signal_;
};

}  // namespace

ConnectionCore::ConnectionCore(net::any_io_executor strand, std::string_view log_target, Timeouts timeouts)
    : strand_(std::move(strand)), log_(base::logger(log_target)), timeouts_(timeouts), write_done_(strand_) {}

MessageStreamPtr ConnectionCore::make_stream(MessageInterceptorPtr interceptor) {
  return std::make_unique<CoreStream>(shared_from_this(), std::move(interceptor));
}

MessageSinkPtr ConnectionCore::make_sink(MessageInterceptorPtr interceptor) {
  return std::make_unique<CoreSink>(shared_from_this(), std::move(interceptor));
}

void ConnectionCore::close() {
  net::post(strand_, [self = shared_from_this()] { self->close_now(); });
}

net::awaitable<TevRpcResult<void>> ConnectionCore::write_serialised(WriteOp op) {
  while (writing_) co_await write_done_.wait();
  writing_ = true;
  std::weak_ptr<ConnectionCore> weak = shared_from_this();
  TevRpcResult<void> r;
  {
    Watchdog dog(strand_, timeouts_.write, [weak] {
      if (auto self = weak.lock()) self->close_now();
    });
    r = co_await op();
    if (dog.fired()) {
      r = base::Unexpected(TevRpcError::io(IoError{
          IoError::Kind::TimedOut,
          fmt::format("write timed out after {}", format_duration_short(timeouts_.write))}));
    }
  }
  writing_ = false;
  write_done_.notify_all();
  co_return r;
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
