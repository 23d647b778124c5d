#pragma once
// What the NATS bridge's writer and reader (interceptor.hpp) share about
// their connections to the NATS server: the client's handles, the pace of
// connection attempts, the end of a reader's connection as the client tells
// it, the event loop of the writer's connection, and the bridge's log lines.
//
// Thread-safety: as each type says. Log target: kiv_server::router::interceptor.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nats/nats.h>

#include "base/log.hpp"
#include "base/result.hpp"
#include "router/interceptor.hpp"
#include "tevrpc/message.hpp"

namespace kiv_server::router::bridge {

// The bridge's logger ("kiv_server::router::interceptor").
const base::LoggerPtr& bridge_log();

// The client's error: its status text, and the detail of the calling thread's
// last error when there is one. Any secret found in it is masked.
std::string nats_error(natsStatus s, const std::vector<std::string>& secrets);

struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
using OptionsPtr = std::unique_ptr<natsOptions, OptionsDeleter>;

struct ConnectionDeleter {
  void operator()(natsConnection* c) const {
    natsConnection_Close(c);
    natsConnection_Destroy(c);
  }
};
using ConnectionPtr = std::unique_ptr<natsConnection, ConnectionDeleter>;

struct SubscriptionDeleter {
  void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }
};
using SubscriptionPtr = std::unique_ptr<natsSubscription, SubscriptionDeleter>;

struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

enum class Role { Writer, Reader };

// The end of a reader's connection as the client tells it: its closed
// callback (natsOptions_SetClosedCB) comes once per connection that was
// made, from the client's own thread, after the connection's reading thread
// has ended (or, when that thread closed the connection itself, once it has
// no message in hand). That thread takes the subscription from the
// connection without holding it, so the subscription may go only then. One
// connection at a time: reset() before each, wait() before the next.
class ConnectionEnd {
 public:
  // Notifies while holding the lock: the waiter returns (and may destroy
  // this object) only once it has the lock back, so nothing here touches
  // the object after it is free to go.
  static void on_closed(natsConnection*, void* closure) {
    auto* end = static_cast<ConnectionEnd*>(closure);
    std::lock_guard lock(end->mutex_);
    end->ended_ = true;
    end->cv_.notify_all();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    ended_ = false;
  }
  // Waits for the callback. The client sends it as soon as its reading
  // thread has seen its socket shut down, which the close did: this waits
  // on no server. Past kEndLate it logs once and waits on.
  void wait(const std::string& name);

 private:
  static constexpr std::chrono::milliseconds kEndLate{5000};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;  // guarded by mutex_
};

// The pace of one thread's connection attempts: after a failure the next
// attempt starts `pause` after the last one started, and at least the first
// pause after it ended; the pause doubles from the first to the largest
// while attempts fail, and is the first again after a success. An attempt
// that waited out its whole time-out (a path that drops everything, a
// stalled server) is so followed by the next almost at once, which brings
// the link back within about one time-out of the path's return.
class Reconnects {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Reconnects(const NatsSettings& s) : first_(s.first_pause), max_(s.max_pause), pause_(s.first_pause) {}
  void attempt() { started_ = Clock::now(); }
  void succeeded() { pause_ = first_; }
  // When the next attempt may start, after the last one failed.
  Clock::time_point next() {
    const auto at = std::max(started_ + pause_, Clock::now() + first_);
    pause_ = std::min(pause_ * 2, max_);
    return at;
  }

 private:
  const std::chrono::milliseconds first_, max_;
  std::chrono::milliseconds pause_;
  Clock::time_point started_ = Clock::now();
};

// The writer's connection as an event loop of the client's sees it
// (natsOptions_SetEventLoop): the client never blocks on the socket, the
// thread that holds the connection writes it at once and the writer's thread
// reads it and writes the rest when it is ready (poll), and so sees how much
// of what it wrote the other end has taken. The client calls these hooks
// only on the thread that holds the connection (its pings are off on this
// connection, and it reconnects never): they note what the writer's thread is
// to poll for, which that thread reads before it polls, or is woken for.
struct WriterLoop {
  std::atomic<int> fd{-1};              // the connection's socket, while attached
  std::atomic<bool> want_write{false};  // the client has bytes to write
  int wake_fd = -1;                     // an eventfd: enqueue and stop wake the thread's poll

  static natsStatus attach(void** user, void* loop, natsConnection*, natsSock socket) {
    auto* l = static_cast<WriterLoop*>(loop);
    l->fd = static_cast<int>(socket);
    l->want_write = false;
    *user = l;
    return NATS_OK;
  }
  static natsStatus read(void*, bool) { return NATS_OK; }  // always polled for
  static natsStatus write(void* user, bool add) {
    static_cast<WriterLoop*>(user)->want_write = add;
    return NATS_OK;
  }
  static natsStatus detach(void* user) {
    static_cast<WriterLoop*>(user)->fd = -1;
    return NATS_OK;
  }
  void wake() const;
  void drain_wake() const;
  // Bytes the kernel holds of what was written and the other end has not
  // yet acknowledged.
  std::uint64_t unacknowledged() const;
};

// A connection to the one server URL; neither reconnects on its own (each
// thread makes a new one after a failure). The reader's leaves its pings
// unanswered (kReaderPingsOut of kPingInterval) no longer than that bound; a
// connection after the first gives up after kReconnectTimeout. The writer's
// runs on `loop` (WriterLoop): how much it writes and when it is taken for
// lost is the writer's thread's to say.
base::Result<ConnectionPtr, std::string> open_connection(const std::string& url, const NatsSettings& settings,
                                                         const std::string& name, Role role,
                                                         const std::vector<std::string>& secrets,
                                                         std::chrono::milliseconds connect_limit,
                                                         ConnectionEnd* end = nullptr, WriterLoop* loop = nullptr);

// The first `shown` bytes as a bracketed list of decimal values, with ", ..."
// before the bracket when more follow, then the size: "[1, 2, 3] (3 bytes)".
std::string bytes_debug(std::string_view bytes, std::size_t shown);

// A message's bytes as the client holds them.
inline std::string_view message_bytes(natsMsg* msg) {
  return {natsMsg_GetData(msg), static_cast<std::size_t>(std::max(natsMsg_GetDataLength(msg), 0))};
}

// The failure answer that a request for another router gets when it cannot
// leave: the router's own (tevrpc::failure_answer, Unreachable); none for an
// answer, or for a request other than a Call larger than kMaxKeptRequest
// (not copied to be kept).
std::optional<tevrpc::TevRpcMessage> unreachable_answer(const tevrpc::TevRpcMessage& m);

}  // namespace kiv_server::router::bridge
