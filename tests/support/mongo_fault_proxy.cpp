#include "support/mongo_fault_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback.hpp"

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

// A message longer than this is passed on without being framed.
constexpr std::uint32_t kMaxFramed = 64u << 20;

std::uint32_t frame_length(const std::string& bytes) {
  std::uint32_t n = 0;
  std::memcpy(&n, bytes.data(), 4);
  return n;  // little-endian, as the machines this runs on
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}


// Takes complete messages off the front of `bytes`.
template <class Each>
void take_messages(std::string& bytes, Each each) {
  while (bytes.size() >= 4) {
    const auto n = frame_length(bytes);
    if (n < 4 || n > kMaxFramed) {  // not framed: passed on as it is
      each(std::exchange(bytes, {}));
      return;
    }
    if (bytes.size() < n) return;
    std::string message = bytes.substr(0, n);
    bytes.erase(0, n);
    each(std::move(message));
  }
}

}  // namespace

struct MongoFaultProxy::State {
  std::uint16_t target = 0;
  int listener = -1;
  int wake[2] = {-1, -1};  // written once at the end: readable from then on

  std::mutex mutex;
  std::deque<Fault> armed;          // guarded by mutex
  int done = 0;                     // guarded by mutex
  std::vector<std::thread> served;  // guarded by mutex
  std::thread acceptor;

  std::optional<Fault> take(const std::string& request) {
    std::lock_guard lock(mutex);
    for (auto it = armed.begin(); it != armed.end(); ++it) {
      if (it->marker.empty() || request.find(it->marker) != std::string::npos) {
        Fault f = std::move(*it);
        armed.erase(it);
        return f;
      }
    }
    return std::nullopt;
  }

  void count() {
    std::lock_guard lock(mutex);
    ++done;
  }

  // Waits `hold`; false when the client closed or the proxy ends meanwhile.
  bool hold_back(int client, std::chrono::milliseconds hold) {
    const auto until = Clock::now() + hold;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return true;
      pollfd fds[2] = {{client, POLLRDHUP, 0}, {wake[0], POLLIN, 0}};
      const int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r != 0) return false;
    }
  }

  // Passes one reply on, spoiled as `fault` says; false when the link ends.
  bool pass_reply(int client, std::string reply, const std::optional<Fault>& fault) {
    if (!fault) return send_all(client, reply.data(), reply.size());
    if (fault->stall) {
      const auto first = std::min(fault->offset, reply.size());
      count();
      if (!send_all(client, reply.data(), first) || !hold_back(client, fault->hold)) return false;
      return send_all(client, reply.data() + first, reply.size() - first);
    }
    const auto at = fault->from_end ? reply.size() - std::min(fault->offset, reply.size()) : fault->offset;
    if (at + fault->bytes.size() <= reply.size()) {
      for (std::size_t i = 0; i < fault->bytes.size(); ++i) {
        auto& b = reply[at + i];
        b = fault->flip ? static_cast<char>(b ^ fault->bytes[i]) : fault->bytes[i];
      }
      count();
    }
    return send_all(client, reply.data(), reply.size());
  }

  void serve(int client) {
    const int server = connect_loopback(target, std::chrono::milliseconds(0));
    std::string up, down;
    std::deque<std::optional<Fault>> answering;  // one per request passed on, in order
    char buffer[64 * 1024];
    bool open = server >= 0;
    while (open) {
      pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) break;
      if (fds[0].revents != 0) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0 || !send_all(server, buffer, static_cast<std::size_t>(n))) break;
        up.append(buffer, static_cast<std::size_t>(n));
        take_messages(up, [&](std::string request) { answering.push_back(take(request)); });
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        down.append(buffer, static_cast<std::size_t>(n));
        take_messages(down, [&](std::string reply) {
          if (!open) return;
          std::optional<Fault> fault;
          if (!answering.empty()) {
            fault = std::move(answering.front());
            answering.pop_front();
          }
          open = pass_reply(client, std::move(reply), fault);
        });
      }
    }
    if (server >= 0) ::close(server);
    ::close(client);
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex);
      served.emplace_back([this, client] { serve(client); });
    }
  }
};

MongoFaultProxy::MongoFaultProxy(std::uint16_t target_port) : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.target = target_port;
  if (::pipe2(s.wake, O_CLOEXEC) != 0) throw std::runtime_error("mongo fault proxy: no pipe");
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s.listener < 0 || ::bind(s.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s.listener, 64) != 0) {
    throw std::runtime_error("mongo fault proxy: cannot listen");
  }
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

MongoFaultProxy::~MongoFaultProxy() {
  auto& s = *state_;
  const char end = 'x';
  (void)!::write(s.wake[1], &end, 1);
  s.acceptor.join();
  std::vector<std::thread> served;
  {
    std::lock_guard lock(s.mutex);
    served = std::move(s.served);
  }
  for (auto& t : served) t.join();
  ::close(s.listener);
  ::close(s.wake[0]);
  ::close(s.wake[1]);
}

std::uint16_t MongoFaultProxy::port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::string MongoFaultProxy::url(const std::string& options) const {
  auto u = "mongodb://127.0.0.1:" + std::to_string(port()) + "/";
  if (!options.empty()) u += "?" + options;
  return u;
}

void MongoFaultProxy::arm(Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->armed.push_back(std::move(fault));
}

void MongoFaultProxy::corrupt_next(std::string marker, std::size_t offset, std::uint8_t mask) {
  Fault f;
  f.marker = std::move(marker);
  f.offset = offset;
  f.bytes = std::string(1, static_cast<char>(mask));
  f.flip = true;
  arm(std::move(f));
}

void MongoFaultProxy::stall_next(std::string marker, std::size_t after, std::chrono::milliseconds hold) {
  Fault f;
  f.marker = std::move(marker);
  f.offset = after;
  f.stall = true;
  f.hold = hold;
  arm(std::move(f));
}

void MongoFaultProxy::disarm() {
  std::lock_guard lock(state_->mutex);
  state_->armed.clear();
}

int MongoFaultProxy::faults_done() const {
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

}  // namespace support
