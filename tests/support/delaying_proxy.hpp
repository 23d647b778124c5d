#pragma once
// DelayingProxy: a TCP proxy on 127.0.0.1 and a free port in front of a
// server on loopback (a redis-server), for tests and benchmarks of what a
// slow or chatty exchange costs. Every chunk the server sends reaches the
// client `delay` after the proxy read it (in order); what the client sends
// goes on at once. It counts round trips: each time a client connection
// sends after it had its last answer (or for the first time), one more.
//
// cut() stands for a network path that silently drops every packet: from
// then on nothing is forwarded either way (what the proxy was reading at
// that moment is lost), a connection made meanwhile is never joined to the
// server, and the connections cut stay silent for good, also once restore()
// lets new connections through again (a TCP connection across such a path
// comes back only after its sender's retransmission time-out, long after
// the path does). A cut connection is closed once its client closes it.
//
// freeze() stands for a path (or a server) that stalls: nothing is read or
// forwarded either way until restore(), then all of it goes on in order, and
// connections made meanwhile wait to be joined. refuse() stands for a server
// that is down: the connections open are closed (reset) and new ones closed
// at once, until restore(). set_rate() limits each connection's bytes each
// way to so many a second (0: no limit), as a slow link does.
//
// Each connection is served by two threads of its own; the destructor closes
// every connection and joins them. Thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

class DelayingProxy {
 public:
  // Throws std::runtime_error when it cannot listen.
  explicit DelayingProxy(std::uint16_t server_port, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~DelayingProxy();
  DelayingProxy(const DelayingProxy&) = delete;
  DelayingProxy& operator=(const DelayingProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string host() const;

  // Applies to the chunks read from now on.
  void set_delay(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }
  // Round trips of every connection since the start or the last reset.
  std::uint64_t round_trips() const { return round_trips_.load(); }
  void reset_round_trips() { round_trips_ = 0; }
  // See above; cut(), freeze() and refuse() apply to the connections open
  // and to come, until restore().
  void cut();
  void freeze();
  void refuse();
  void restore();
  void set_rate(std::uint64_t bytes_per_second) { rate_ = bytes_per_second; }

 private:
  struct Link;
  void accept_loop();
  void to_server(const std::shared_ptr<Link>& link);
  void to_client(const std::shared_ptr<Link>& link);
  // Waits while frozen; false once the proxy or the link is shutting down.
  bool wait_thaw(const Link& link) const;
  // Sleeps for what `n` bytes take at the rate set, counted from `since`.
  void pace(std::uint64_t& sent, std::chrono::steady_clock::time_point& since, std::size_t n) const;

  const std::uint16_t server_port_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::int64_t> delay_ms_;
  std::atomic<std::uint64_t> round_trips_{0};
  std::atomic<bool> cut_{false};
  std::atomic<bool> frozen_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<std::uint64_t> rate_{0};

  std::mutex mutex_;
  bool stopping_ = false;                     // guarded by mutex_
  std::vector<std::shared_ptr<Link>> links_;  // guarded by mutex_
  std::vector<std::thread> threads_;          // guarded by mutex_
  std::thread acceptor_;                      // started last, joined first
};

}  // namespace support
