#include "support/delaying_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace support {

struct DelayingProxy::Link {
  int client = -1;
  int server = -1;
  std::atomic<bool> awaiting{false};  // the client sent and has no answer yet
  std::atomic<bool> severed{false};   // cut: nothing crosses any more

  ~Link() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  void shut() const {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }
  // Closes both ends with a reset, as a server that went away does.
  void reset() const {
    const linger hard{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    if (server >= 0) ::setsockopt(server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    shut();
  }
};

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A severed link's thread waits here, reading nothing, until the socket it
// reads from is shut or its other end hangs up.
void wait_hang_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  while (::poll(&p, 1, 100) >= 0) {
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return;
  }
}

void no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

DelayingProxy::DelayingProxy(std::uint16_t server_port, std::chrono::milliseconds delay)
    : server_port_(server_port), delay_ms_(delay.count()) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 128) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("the proxy cannot listen");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

DelayingProxy::~DelayingProxy() {
  std::vector<std::thread> threads;
  // Nothing waits on a freeze or a rate once the proxy goes.
  frozen_ = false;
  rate_ = 0;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& l : links_) l->shut();
  }
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the acceptor
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    threads = std::move(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
}

void DelayingProxy::cut() {
  std::lock_guard lock(mutex_);
  cut_ = true;
  for (const auto& l : links_) l->severed = true;
}

void DelayingProxy::freeze() { frozen_ = true; }

void DelayingProxy::refuse() {
  std::lock_guard lock(mutex_);
  refusing_ = true;
  for (const auto& l : links_) {
    l->severed = true;
    l->reset();
  }
}

void DelayingProxy::restore() {
  cut_ = false;
  refusing_ = false;
  frozen_ = false;
}

bool DelayingProxy::wait_thaw(const Link& link) const {
  while (frozen_.load()) {
    if (link.severed.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void DelayingProxy::pace(std::uint64_t& sent, std::chrono::steady_clock::time_point& since, std::size_t n) const {
  const auto rate = rate_.load();
  if (rate == 0) {
    sent = 0;
    since = std::chrono::steady_clock::now();
    return;
  }
  sent += n;
  std::this_thread::sleep_until(since + std::chrono::microseconds(sent * 1000000 / rate));
  // A pause longer than a second is not made up for later.
  const auto now = std::chrono::steady_clock::now();
  if (now - since > std::chrono::seconds(1)) {
    sent = 0;
    since = now;
  }
}

std::string DelayingProxy::host() const { return "127.0.0.1:" + std::to_string(port_); }

void DelayingProxy::accept_loop() {
  while (true) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      std::lock_guard lock(mutex_);
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    auto link = std::make_shared<Link>();
    link->client = client;
    if (refusing_.load()) {
      const linger hard{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      continue;  // the link closes the connection as it goes
    }
    while (frozen_.load() && !cut_.load()) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (cut_.load()) {
      // Never joined: the client's connect is lost on the way.
      link->severed = true;
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      links_.push_back(link);
      threads_.emplace_back([link] {
        wait_hang_up(link->client);
        link->shut();
      });
      continue;
    }
    link->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server_port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (link->server < 0 || ::connect(link->server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    no_delay(link->client);
    no_delay(link->server);
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    links_.push_back(link);
    threads_.emplace_back([this, link] { to_server(link); });
    threads_.emplace_back([this, link] { to_client(link); });
  }
}

void DelayingProxy::to_server(const std::shared_ptr<Link>& link) {
  char buf[64 * 1024];
  std::uint64_t sent = 0;
  auto since = std::chrono::steady_clock::now();
  while (true) {
    if (!wait_thaw(*link)) break;
    // A slow link takes little at a time: what it has not taken waits in the sender's buffers.
    const auto rate = rate_.load();
    const std::size_t want = rate == 0 ? sizeof buf : std::clamp<std::size_t>(rate / 20, 1, sizeof buf);
    const auto n = ::recv(link->client, buf, want, 0);
    if (n <= 0) break;
    if (link->severed.load()) {
      wait_hang_up(link->client);
      break;
    }
    if (!link->awaiting.exchange(true)) ++round_trips_;
    if (!wait_thaw(*link) || !write_all(link->server, buf, static_cast<std::size_t>(n))) break;
    pace(sent, since, static_cast<std::size_t>(n));
  }
  link->shut();
}

void DelayingProxy::to_client(const std::shared_ptr<Link>& link) {
  std::vector<char> out;
  char buf[64 * 1024];
  std::uint64_t sent = 0;
  auto since = std::chrono::steady_clock::now();
  while (true) {
    if (!wait_thaw(*link)) break;
    const auto rate = rate_.load();
    const std::size_t want = rate == 0 ? sizeof buf : std::clamp<std::size_t>(rate / 20, 1, sizeof buf);
    const auto n = ::recv(link->server, buf, want, 0);
    if (n <= 0) break;
    if (link->severed.load()) {
      wait_hang_up(link->server);
      break;
    }
    out.assign(buf, buf + n);
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms_.load());
    std::this_thread::sleep_until(due);  // the delay this proxy stands for
    // The rest of a long answer, which came meanwhile, leaves with its start
    // (on a link without a limit).
    while (rate == 0) {
      const auto more = ::recv(link->server, buf, sizeof buf, MSG_DONTWAIT);
      if (more <= 0) break;
      out.insert(out.end(), buf, buf + more);
    }
    // Cleared before the answer leaves: the client may send again at once.
    link->awaiting = false;
    if (!wait_thaw(*link) || !write_all(link->client, out.data(), out.size())) break;
    pace(sent, since, out.size());
  }
  link->shut();
}

}  // namespace support
