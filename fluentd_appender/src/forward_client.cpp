/*
 * Delivers log entries to a collector as MessagePack over one non-blocking TCP connection.
 * create() connects before the client object exists; after that send() appends to queue_, and
 * run(), on the background thread, takes batches from its front, encodes them and writes them,
 * reconnecting when needed. mutex_ guards the queue, the drop count and the stop flag, and run()
 * releases it during network calls so that senders are not held up by them. The destructor sets
 * the flag and joins the thread.
 */
#include "fluentd_appender/forward_client.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <msgpuck.h>

namespace fluentd_appender {

// Owns the descriptor, so resetting the pointer that holds it closes the connection.
struct ForwardClient::Socket {
  explicit Socket(int f) : fd(f) {}
  ~Socket() { ::close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd;
};

namespace fwd_client {

using Clock = std::chrono::steady_clock;
using SocketPtr = std::unique_ptr<ForwardClient::Socket>;

struct HostPort {
  std::string host;
  std::string port;
};

// For "[::1]:24224" the bracket closes at index 4, giving host "::1" and port "24224". Without
// brackets the last colon separates the two. The port is not checked to be a number here.
base::Result<HostPort, Error> split_addr(const std::string& addr) {
  auto bad = [&] { return base::Unexpected(Error::io(fmt::format("invalid address `{}`: expected host:port", addr))); };
  std::size_t colon;
  HostPort hp;
  if (addr.starts_with('[')) {
    auto close = addr.find("]:");
    if (close == std::string::npos) return bad();
    hp.host = addr.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = addr.rfind(':');
    if (colon == std::string::npos) return bad();
    hp.host = addr.substr(0, colon);
  }
  hp.port = addr.substr(colon + 1);
  if (hp.host.empty() || hp.port.empty()) return bad();
  return hp;
}

// Returns 0 on time-out, a negative value with errno set on failure, and otherwise the events that
// occurred, which may include POLLERR or POLLHUP although nobody asked for them.
int wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  return r <= 0 ? r : p.revents;
}

// One pass over the resolved addresses; each attempt waits at most `attempt`.
base::Result<SocketPtr, Error> connect_once(const std::string& addr, std::chrono::milliseconds attempt) {
  auto hp = split_addr(addr);
  if (!hp) return base::Unexpected(std::move(hp).error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found); rc != 0) {
    return base::Unexpected(Error::io(fmt::format("failed to resolve `{}`: {}", addr, ::gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // Holds the latest failure only; the causes for earlier addresses are overwritten.
  int last = ECONNREFUSED;
  for (auto* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = errno;
      continue;
    }
    // Takes ownership at once, so each continue below closes the descriptor before the next
    // address is tried.
    auto sock = std::make_unique<ForwardClient::Socket>(fd);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return sock;
    if (errno != EINPROGRESS) {
      last = errno;
      continue;
    }
    int ready = wait_for(fd, POLLOUT, attempt);
    if (ready == 0) {
      last = ETIMEDOUT;
      continue;
    }
    // A socket becomes writable when a pending connect fails as well as when it succeeds; SO_ERROR
    // tells which it was.
    int err = 0;
    socklen_t len = sizeof err;
    if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return sock;
    last = err;
  }
  return base::Unexpected(Error::io(fmt::format("connect to {}: {}", addr, std::strerror(last))));
}

// Has the collector closed or reset the connection? Reads and discards what
// it sent unasked.
bool peer_gone(int fd) {
  // Bounded so that a collector that keeps sending cannot hold the writer here: at most 16 reads
  // of 4096 bytes, 65536 in all, after which the connection counts as alive.
  for (int rounds = 0; rounds < 16; ++rounds) {
    int ev = wait_for(fd, POLLIN, std::chrono::milliseconds(0));
    if (ev == 0) return false;
    if (ev < 0 || (ev & (POLLERR | POLLNVAL))) return true;
    char buf[4096];
    auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
  return false;
}

// The time-out applies to each wait for buffer space, not to the whole of data. On failure a part
// may already have been sent, so the caller must not go on using the connection.
base::Result<void, Error> write_all(int fd, std::string_view data, std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ev = wait_for(fd, POLLOUT, timeout);
      if (ev == 0) return base::Unexpected(Error::io("write to the collector timed out"));
      if (ev < 0) return base::Unexpected(Error::io(fmt::format("write: {}", std::strerror(errno))));
      // Error events also lead back here; the next send() then reports the actual cause.
      continue;
    }
    return base::Unexpected(Error::io(fmt::format("write: {}", std::strerror(errno))));
  }
  return {};
}

// Appends MessagePack values to a string it does not own. Array and map headers only announce a
// count, so the caller must follow them with exactly that many values or pairs.
class Packer {
 public:
  explicit Packer(std::string& out) : out_(out) {}
  void array(std::uint32_t n) { put(mp_sizeof_array(n), [&](char* p) { mp_encode_array(p, n); }); }
  void map(std::uint32_t n) { put(mp_sizeof_map(n), [&](char* p) { mp_encode_map(p, n); }); }
  void str(std::string_view s) {
    auto n = static_cast<std::uint32_t>(s.size());
    put(mp_sizeof_str(n), [&](char* p) { mp_encode_str(p, s.data(), n); });
  }
  // EventTime: fixext 8 of type 0, seconds and nanoseconds as big-endian 32-bit.
  void event_time(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // A time 1.5 s after the epoch gives sec 1 and nsec 500000000, written as the bytes 00 00 00
    // 01 1d cd 65 00.
    auto sec = static_cast<std::uint32_t>(ns / 1'000'000'000);
    auto nsec = static_cast<std::uint32_t>(ns % 1'000'000'000);
    out_ += '\xd7';
    out_ += '\x00';
    for (auto v : {sec, nsec}) {
      for (int shift = 24; shift >= 0; shift -= 8) out_ += static_cast<char>((v >> shift) & 0xff);
    }
  }

 private:
  // Grows the string by the exact encoded size and encodes in place. The pointer is taken after
  // the resize, which may move the buffer.
  template <class F>
  void put(std::size_t size, F encode) {
    auto at = out_.size();
    out_.resize(at + size);
    encode(out_.data() + at);
  }
  std::string& out_;
};

}  // namespace fwd_client

// Needs count entries lying next to each other in memory. Only the tag argument is written, not
// the entries' own tags, so the caller must pass entries that share it.
std::string encode_forward_message(const std::string& tag, const ForwardClient::Queued* first, std::size_t count) {
  std::string out;
  fwd_client::Packer p(out);
  p.array(2);
  p.str(tag);
  p.array(static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const auto& e = first[i].entry;
    p.array(2);
    p.event_time(e.time);
    p.map(3);
    p.str("target");
    p.str(e.entry.target);
    p.str("level");
    p.str(e.entry.level);
    p.str("message");
    p.str(e.entry.message);
  }
  return out;
}

base::Result<std::unique_ptr<ForwardClient>, Error> ForwardClient::create(const std::string& addr,
                                                                          ClientSettings settings) {
  auto start = fwd_client::Clock::now();
  auto pause = settings.connect_first_pause;
  for (;;) {
    auto left = settings.connect_timeout - std::chrono::duration_cast<milliseconds>(fwd_client::Clock::now() - start);
    // Near the end of the time-out an attempt still gets at least write_timeout: with 100 ms left
    // and the default of 1000 ms it waits up to 1000 ms per address.
    auto sock = fwd_client::connect_once(addr, std::max(left, settings.write_timeout));
    if (sock) return std::unique_ptr<ForwardClient>(new ForwardClient(addr, settings, std::move(*sock)));
    // A malformed address cannot get better by waiting, so it fails at once; a name that does not
    // resolve is retried.
    if (!fwd_client::split_addr(addr)) return base::Unexpected(std::move(sock).error());
    auto elapsed = fwd_client::Clock::now() - start;
    if (elapsed >= settings.connect_timeout) return base::Unexpected(std::move(sock).error());
    // Backing off between attempts, on the appender's worker thread; the last
    // pause ends at the time-out, where one more attempt is made.
    std::this_thread::sleep_for(
        std::min<fwd_client::Clock::duration>(pause, settings.connect_timeout - elapsed));
    // With the defaults the pauses run 50, 100, 200 ms and so on up to 3200, then stay at 5000.
    pause = std::min(pause * 2, settings.connect_pause_cap);
  }
}

ForwardClient::ForwardClient(std::string addr, ClientSettings settings, std::unique_ptr<Socket> socket)
    : addr_(std::move(addr)), settings_(settings), socket_(std::move(socket)), worker_([this] { run(); }) {}

ForwardClient::~ForwardClient() {
  {
    // Set under the lock, so run() cannot miss it between testing its condition and going to
    // sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A connect or write in progress is not interrupted, so this can wait for its time-out.
  worker_.join();
}

base::Result<void, Error> ForwardClient::send(std::string tag, Entry entry, std::chrono::system_clock::time_point time) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return base::Unexpected(Error::closed("the client is closed"));
    // A full queue is not an error for the caller: the oldest entry makes room and the new one is
    // accepted.
    if (queue_.size() >= settings_.queue_limit) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back({std::move(tag), {time, std::move(entry)}});
  }
  wake_.notify_one();
  return {};
}

// Does not wake the thread, since the number is printed only after a good write.
void ForwardClient::add_dropped(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  dropped_ += n;
}

void ForwardClient::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Gives a small batch up to one flush period to grow. With 2500 entries queued and a flush
    // size of 1024, two batches go out without this wait and the remaining 452 wait for more.
    if (!stopping_ && queue_.size() < settings_.flush_size) {
      wake_.wait_for(lock, settings_.flush_period, [&] { return stopping_ || queue_.size() >= settings_.flush_size; });
    }
    if (queue_.empty()) return;  // only when stopping
    auto n = std::min(queue_.size(), settings_.flush_size);
    // Moved into a vector because the encoder needs contiguous entries, which a deque does not
    // give. From here on an overflow in send() can no longer drop them.
    std::vector<Queued> batch(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
    queue_.erase(queue_.begin(), queue_.begin() + n);
    const bool last_chance = stopping_;

    std::string bytes;
    // Only neighbours are grouped, which keeps the order of entries: tags a, a, b, a make three
    // messages.
    for (std::size_t i = 0; i < batch.size();) {  // one message per run of the same tag
      std::size_t j = i;
      while (j < batch.size() && batch[j].tag == batch[i].tag) ++j;
      bytes += encode_forward_message(batch[i].tag, batch.data() + i, j - i);
      i = j;
    }

    // Write, reconnecting with growing delays until the write-retry time-out.
    bool written = false;
    auto deadline = fwd_client::Clock::now() + settings_.write_retry_timeout;
    // With the defaults and attempts that fail at once, the pauses double from 5 to 2560 ms, 5115
    // ms in total. The next one, capped at 5000, would end at 10115 ms, past the 10000 allowed, so
    // the batch is given up there.
    auto delay = settings_.write_retry_initial;
    for (;;) {
      lock.unlock();
      // Checked before writing because the kernel can still accept bytes for a connection the
      // other side has closed, and they would be lost unnoticed.
      if (socket_ && fwd_client::peer_gone(socket_->fd)) socket_.reset();
      if (!socket_) {
        if (auto s = fwd_client::connect_once(addr_, settings_.write_timeout)) socket_ = std::move(*s);
      }
      if (socket_) {
        // Success means that the kernel took all the bytes; no acknowledgement is read from the
        // collector.
        written = fwd_client::write_all(socket_->fd, bytes, settings_.write_timeout).has_value();
        // The connection may have stopped in the middle of a message, so the retry starts on a new
        // one from the first byte. Messages of the batch that had already arrived are then sent
        // again.
        if (!written) socket_.reset();
      }
      lock.lock();
      if (written || last_chance || stopping_ || fwd_client::Clock::now() + delay > deadline) break;
      // Waits for the stop flag only, so new entries do not shorten the pause, but closing the
      // client does.
      wake_.wait_for(lock, delay, [&] { return stopping_; });
      delay = std::min(delay * 2, settings_.write_retry_cap);
    }

    if (!written) {
      // The whole batch is counted, even if part of it went out before the failure.
      dropped_ += batch.size();
      if (stopping_) {  // the collector is away and the client closes: what is left is lost
        dropped_ += queue_.size();
        queue_.clear();
        return;
      }
    } else if (dropped_ > 0) {
      // Covers overflow here, batches given up and drops passed in through add_dropped(); the
      // reset keeps them from being reported twice.
      std::fprintf(stdout, "Fluentd appender dropped %llu log records\n", static_cast<unsigned long long>(dropped_));
      std::fflush(stdout);
      dropped_ = 0;
    }
  }
}

}  // namespace fluentd_appender
