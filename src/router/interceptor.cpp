#include "router/interceptor.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nats/nats.h>

#include "base/fair_queue.hpp"
#include "base/log.hpp"
#include "base/log_budget.hpp"
#include "base/memory_trim.hpp"
#include "tevrpc/message_memory.hpp"

namespace kiv_server::router {
namespace {

KIV_LOGGER(bridge_log, "kiv_server::router::interceptor")

// The client's error: its status text, and the detail of the calling thread's
// last error when there is one. Any secret found in it is masked.
std::string nats_error(natsStatus s, const std::vector<std::string>& secrets) {
  std::string text = natsStatus_GetText(s);
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  if (detail != nullptr && *detail != '\0' && text != detail) text += std::string(": ") + detail;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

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
  void wait(const std::string& name) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kEndLate, [this] { return ended_; })) {
      bridge_log()->error("The NATS client has not ended connection {} after {} ms: waiting for it", name,
                          kEndLate.count());
      cv_.wait(lock, [this] { return ended_; });
    }
  }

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
// writer's thread reads and writes it when it is ready (poll), and so sees
// how much of what it wrote the other end has taken. The client calls these
// hooks on the writer's thread alone (its pings are off on this connection,
// and it reconnects never): they note what the thread is to poll for.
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
    auto* l = static_cast<WriterLoop*>(user);
    l->want_write = add;
    if (add) l->wake();
    return NATS_OK;
  }
  static natsStatus detach(void* user) {
    static_cast<WriterLoop*>(user)->fd = -1;
    return NATS_OK;
  }
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
  }
  void drain_wake() const {
    std::uint64_t n = 0;
    [[maybe_unused]] const auto r = ::read(wake_fd, &n, sizeof n);
  }
  // Bytes the kernel holds of what was written and the other end has not
  // yet acknowledged.
  std::uint64_t unacknowledged() const {
    int n = 0;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &n) != 0 || n < 0) return 0;
    return static_cast<std::uint64_t>(n);
  }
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
                                                         ConnectionEnd* end = nullptr, WriterLoop* loop = nullptr) {
  natsOptions* raw = nullptr;
  natsStatus s = natsOptions_Create(&raw);
  OptionsPtr opts(raw);
  const char* servers[] = {url.c_str()};
  if (s == NATS_OK) s = natsOptions_SetServers(opts.get(), servers, 1);
  if (s == NATS_OK) {
    s = natsOptions_SetUserInfo(opts.get(), settings.username.c_str(), settings.password.c_str());
  }
  if (s == NATS_OK) s = natsOptions_SetName(opts.get(), name.c_str());
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts.get(), connect_limit.count());
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts.get(), false);
  if (role == Role::Reader) {
    if (s == NATS_OK) s = natsOptions_SetPingInterval(opts.get(), RouterInterceptor::kPingInterval.count());
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts.get(), RouterInterceptor::kReaderPingsOut);
  } else {
    // Its pings would wait behind what it writes: a slow link is no dead one.
    constexpr std::int64_t kNoPings = std::int64_t{24} * 3600 * 1000;
    if (s == NATS_OK) s = natsOptions_SetPingInterval(opts.get(), kNoPings);
    // The reply field carries the link's generation (see Writer); no answer is asked for.
    if (s == NATS_OK) s = natsOptions_DisableNoResponders(opts.get(), true);
    // Each publication is handed to the loop at once, on the publishing
    // thread (no flusher thread of the client's).
    if (s == NATS_OK) s = natsOptions_SetSendAsap(opts.get(), true);
    if (s == NATS_OK && loop != nullptr) {
      s = natsOptions_SetEventLoop(opts.get(), loop, &WriterLoop::attach, &WriterLoop::read, &WriterLoop::write,
                                   &WriterLoop::detach);
    }
  }
  if (s == NATS_OK && end != nullptr) s = natsOptions_SetClosedCB(opts.get(), &ConnectionEnd::on_closed, end);
  natsConnection* conn = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&conn, opts.get());
  if (s != NATS_OK) return base::Unexpected(nats_error(s, secrets));
  return ConnectionPtr(conn);
}

// The first `shown` bytes as a bracketed list of decimal values, with ", ..."
// before the bracket when more follow, then the size: "[1, 2, 3] (3 bytes)".
std::string bytes_debug(std::string_view bytes, std::size_t shown) {
  std::string out = "[";
  for (std::size_t i = 0; i < std::min(bytes.size(), shown); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  if (bytes.size() > shown) out += ", ...";
  return out + "] (" + std::to_string(bytes.size()) + " bytes)";
}

// The first IPv4 address of `host` in the resolver's order; the resolver's
// text, or none when it has no IPv4 address.
base::Result<std::optional<std::string>, std::string> first_ipv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Unexpected(std::string(gai_strerror(rc)));
  }
  std::optional<std::string> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
      out = text;
      break;
    }
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

constexpr std::chrono::seconds kFirstSubscriptionLimit{5};

// The failure answer that a request for another router gets when it cannot
// leave (Unreachable): a Result for a Call, else the request itself turned
// back with the response and failure flags; none for an answer, or for a
// request other than a Call larger than kMaxKeptRequest (not copied to be
// kept).
std::optional<tevrpc::TevRpcMessage> unreachable_answer(const tevrpc::TevRpcMessage& m) {
  const auto& h = m.hdr();
  if (h.is_response()) return std::nullopt;
  const auto flags = static_cast<std::uint16_t>(tevrpc::kFlagResponse |
                                                tevrpc::error_code_to_flags(tevrpc::TevRpcErrorCode::Unreachable));
  if (const auto* c = m.get_if<tevrpc::TevRpcMessage::Call>()) {
    tevrpc::TevRpcMessage::Result res;
    res.hdr.flags = flags;
    res.hdr.src_id = h.dst_id;
    res.hdr.dst_id = h.src_id;
    res.msg = tevrpc::TevRpcResultMsg{c->msg.call_id, c->msg.iface_id, c->msg.proc_id};
    tevrpc::TevRpcMessage out(std::move(res));
    out.set_header_lengths();
    return out;
  }
  if (h.size > RouterInterceptor::kMaxKeptRequest) return std::nullopt;
  tevrpc::TevRpcMessage out = m;
  auto& oh = out.hdr();
  oh.src_id = h.dst_id;
  oh.dst_id = h.src_id;
  oh.flags = static_cast<std::uint16_t>(h.flags | flags);
  return out;
}

struct RouterInterceptor::Writer {
  using Clock = std::chrono::steady_clock;
  // One message for another router, encoded, waiting for the writer's thread.
  struct Outgoing {
    std::string subject;
    std::string bytes;
    Clock::time_point queued;
    std::optional<tevrpc::TevRpcMessage> answer;  // what its sender gets if it cannot leave
    std::size_t held() const { return bytes.size() + (answer ? answer->hdr().size : 0); }
  };
  // A request written to the connection whose bytes the other end has not
  // all taken yet: where they end in what was written, and its failure answer.
  struct InFlight {
    std::uint64_t end;
    tevrpc::TevRpcMessage answer;
  };

  tevrpc::TevId tev_id_base = 0;
  std::vector<std::string> secrets;
  std::string url;
  NatsSettings settings;
  std::optional<tevrpc::RemoteMsgInbox> inbox;  // where failure answers go to their local senders
  // The writer's own: a token of this bridge and the generation of its
  // connection, carried in each message's reply field ("<token>.<gen>"), by
  // which the other routers know a message of an earlier connection that
  // comes after one of a later one (it is not delivered, but failed).
  const std::string token = link_token();
  std::uint64_t generation = 0;  // writer's thread only

  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by mutex: what waits, by sending peer (tev id), and whether the bridge stops.
  base::FairQueue<Outgoing, tevrpc::TevId> queue{kTurnBytes, {kOutgoingBytes, kOutgoingMessages}};
  bool stopping = false;
  bool writing = false;             // guarded by mutex: what was taken is not all handed to the socket yet
  std::condition_variable emptied;  // the queue is empty and everything taken is handed to the socket
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> abandoned{0};  // connections given up for want of progress
  // Whether the bridge's reader holds its subscription, so that the answers
  // to requests can come back; and whether it was stopped on purpose (at the
  // stop, what is written needs no answer).
  std::atomic<bool> reader_subscribed{false};
  std::atomic<bool> reader_stopped{false};
  base::LogBudget log_budget{bridge_log(), "[nats out] "};
  WriterLoop loop;      // the writer's thread's, but its wake_fd, which any thread writes
  ConnectionPtr first;  // the connection made by connect(), until the thread takes it
  std::thread thread;

  Writer() { loop.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~Writer() {
    if (loop.wake_fd >= 0) ::close(loop.wake_fd);
  }

  static std::string link_token() {
    std::array<std::uint8_t, 8> b{};
    std::random_device rd;
    for (auto& x : b) x = static_cast<std::uint8_t>(rd());
    std::string out;
    for (auto x : b) out += fmt::format("{:02x}", x);
    return out;
  }

  // Queues `m` (encoded as `bytes`) for the subject of its destination
  // router; false when it is refused (the queue is full and its sender
  // holds the most). Any thread; never waits on NATS.
  bool enqueue(const tevrpc::TevRpcMessage& m, std::string subject, std::string bytes) {
    Outgoing out{std::move(subject), std::move(bytes), Clock::now(), unreachable_answer(m)};
    if (answer_lost(out)) {
      fail(std::move(out), "no answer could come back: the connection from NATS is not subscribed");
      return true;
    }
    std::vector<Outgoing> shed;
    {
      std::lock_guard lock(mutex);
      const tevrpc::TevId sender = m.hdr().src_id;
      if (stopping || !queue.push_bounded(sender, sender, out, out.held(), shed)) {
        refused.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
    }
    loop.wake();
    for (auto& o : shed) fail(std::move(o), "the queue toward NATS is full");
    return true;
  }

  // A message that does not leave: its sender gets the failure answer.
  void fail(Outgoing out, std::string_view why) {
    if (log_budget.allow()) {
      bridge_log()->error("message can't be published to nats service: {}", why);
    }
    if (out.answer) fail_answer(std::move(*out.answer));
  }
  void fail_answer(tevrpc::TevRpcMessage answer) {
    if (inbox) tevrpc::TevRpcRouter::deliver_remote_msg(*inbox, std::move(answer));
  }

  // A request whose answer would be lost: the reader does not hold its
  // subscription (and was not stopped on purpose). It fails at once rather
  // than leave and leave its sender waiting for an answer that cannot come.
  bool answer_lost(const Outgoing& out) const {
    return out.answer && !reader_subscribed.load() && !reader_stopped.load();
  }

  // Waits until `at` unless stopping; false when stopping.
  bool pause_until(Clock::time_point at) {
    std::unique_lock lock(mutex);
    return !wake.wait_until(lock, at, [this] { return stopping; });
  }

  // One connection's writing: what was handed to it, and what the other end took.
  struct Link {
    ConnectionPtr conn;
    std::string reply;             // "<token>.<gen>"
    std::uint64_t handed = 0;      // bytes handed to the client, as the client writes them
    std::uint64_t taken = 0;       // of those, the bytes the other end has taken
    Clock::time_point progress;    // when it last took some, or had nothing to take
    std::deque<InFlight> in_flight;  // requests not all taken yet, in order
  };

  // Bytes handed to the client and not taken by the other end.
  std::uint64_t pending(const Link& l) const {
    const int buffered = natsConnection_Buffered(l.conn.get());
    return (buffered > 0 ? static_cast<std::uint64_t>(buffered) : 0) + loop.unacknowledged();
  }

  // Notes what the other end took since the last look; false when it took
  // nothing for kWriteDeadline while bytes waited (the link is dead).
  bool progressed(Link& l) {
    const auto waiting = std::min(pending(l), l.handed);
    const auto taken = l.handed - waiting;
    const auto now = Clock::now();
    if (taken > l.taken || waiting == 0) l.progress = now;
    l.taken = std::max(l.taken, taken);
    while (!l.in_flight.empty() && l.in_flight.front().end <= l.taken) l.in_flight.pop_front();
    return now - l.progress <= kWriteDeadline;
  }

  // Gives a connection up: what its other end had not taken of a request is
  // lost with it (the client resets the connection), and its sender gets the
  // failure answer; what it took is delivered, or dropped and answered by
  // the other router when it comes after a later connection's messages.
  void abandon(Link& l, std::string_view why) {
    if (!l.conn) return;
    (void)progressed(l);
    if (log_budget.allow()) {
      bridge_log()->error("The connection to nats for other routers is lost ({}); {} requests on it fail; connecting again",
                          why, l.in_flight.size());
    }
    for (auto& f : l.in_flight) fail_answer(std::move(f.answer));
    l.in_flight.clear();
    l.conn.reset();
  }

  // Hands the next queued messages to the connection while what the other
  // end has not taken stays under kWriteWindow.
  void hand_over(Link& l) {
    while (pending(l) < kWriteWindow) {
      std::optional<Outgoing> next;
      {
        std::lock_guard lock(mutex);
        next = queue.pop();
        writing = next.has_value() || natsConnection_Buffered(l.conn.get()) > 0;
      }
      if (!next) return;
      if (answer_lost(*next)) {
        fail(std::move(*next), "no answer could come back: the connection from NATS is not subscribed");
        continue;
      }
      const natsStatus s = natsConnection_PublishRequest(l.conn.get(), next->subject.c_str(), l.reply.c_str(),
                                                         next->bytes.data(), static_cast<int>(next->bytes.size()));
      if (s != NATS_OK) {
        const bool link_fine = s == NATS_MAX_PAYLOAD;
        fail(std::move(*next), nats_error(s, secrets));
        if (!link_fine) {
          abandon(l, "a write failed");
          return;
        }
        continue;
      }
      // What the client writes for it: "PUB <subject> <reply> <size>\r\n<bytes>\r\n".
      l.handed += 4 + next->subject.size() + 1 + l.reply.size() + 1 + std::to_string(next->bytes.size()).size() + 2 +
                  next->bytes.size() + 2;
      if (next->answer) l.in_flight.push_back({l.handed, std::move(*next->answer)});
    }
  }

  // The writer's thread: the only one that writes to NATS. It hands
  // messages to its connection while the other end keeps up (kWriteWindow
  // not taken at most), and gives the connection up only once the other end
  // takes nothing for kWriteDeadline while bytes wait, or the connection
  // fails: a slow link that goes on taking is kept. It connects again after
  // a failure (Reconnects), and while it has no connection, or NATS takes
  // nothing, the messages that waited past their deadline fail back to their
  // senders. Once stopping, it writes what is queued (each message still
  // within its deadline) and ends.
  void run() {
    Link link;
    link.conn = std::move(first);
    Reconnects reconnects(settings);
    const std::string name = "writer-" + std::to_string(tev_id_base);
    auto start = [&] {
      link.reply = token + "." + std::to_string(++generation);
      link.handed = 0;
      link.taken = 0;
      link.progress = Clock::now();
    };
    if (link.conn) start();
    auto next_expiry = Clock::now();
    std::optional<Clock::time_point> stop_by;  // once stopping: what is written has this long to be taken
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (stopping && !stop_by) stop_by = Clock::now() + kOutgoingDeadline;
        // The connection is reset when it closes: it goes once the other end
        // took everything (or the stop's time is up), not before.
        const bool taken = !link.conn || pending(link) == 0;
        if (stopping && ((queue.empty() && taken) || !link.conn || Clock::now() >= *stop_by)) break;
      }
      if (Clock::now() >= next_expiry) {
        expire();
        next_expiry = Clock::now() + kPollInterval;
      }
      if (link.conn && (natsConnection_IsClosed(link.conn.get()) || loop.fd < 0)) abandon(link, "it was closed");
      if (!link.conn) {
        reconnects.attempt();
        auto made = open_connection(url, settings, name, Role::Writer, secrets, kReconnectTimeout, nullptr, &loop);
        if (!made) {
          if (log_budget.allow()) bridge_log()->error("Client nats creation failed: {}", made.error());
          (void)pause_until(reconnects.next());
          continue;
        }
        bridge_log()->info("Connected to nats for other routers...");
        link.conn = std::move(made).value();
        start();
        reconnects.succeeded();
      }
      hand_over(link);
      if (!link.conn) continue;
      {
        std::lock_guard lock(mutex);
        writing = natsConnection_Buffered(link.conn.get()) > 0;
        if (queue.empty() && !writing) emptied.notify_all();
      }
      pollfd fds[2] = {{loop.fd.load(), static_cast<short>(POLLIN | (loop.want_write.load() ? POLLOUT : 0)), 0},
                       {loop.wake_fd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(kPollInterval.count()));
      if (ready > 0) {
        if ((fds[1].revents & POLLIN) != 0) loop.drain_wake();
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) natsConnection_ProcessReadEvent(link.conn.get());
        if (loop.fd >= 0 && (fds[0].revents & POLLOUT) != 0) natsConnection_ProcessWriteEvent(link.conn.get());
      }
      if (loop.fd >= 0 && !progressed(link)) abandon(link, "NATS took nothing within the write time-out");
    }
    {
      std::lock_guard lock(mutex);
      writing = false;
      emptied.notify_all();
    }
    link.conn.reset();
  }

  bool wait_written(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return emptied.wait_for(lock, limit, [this] { return queue.empty() && !writing; });
  }

  void expire() {
    std::vector<Outgoing> late;
    {
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      (void)queue.take_expired([now](const Outgoing& o) { return now - o.queued > kOutgoingDeadline; }, late);
    }
    for (auto& o : late) fail(std::move(o), "waited too long for NATS");
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
    }
    wake.notify_all();
    loop.wake();
    if (thread.joinable()) thread.join();
  }
};

struct RouterInterceptor::Reader {
  // What the reader took from the client and has not routed yet, by the peer it is for.
  using Waiting = base::FairQueue<MsgPtr, tevrpc::TevId>;

  std::string url;
  NatsSettings settings;
  std::string shown_url;
  std::vector<std::string> secrets;
  tevrpc::TevId tev_id_base = 0;
  tevrpc::RemoteMsgInbox inbox;
  std::shared_ptr<Writer> writer;  // told whether this reader holds its subscription
  std::optional<tevrpc::RouterLease> lease;  // the router's lease on its id (none: always held)

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;    // guarded by mutex
  bool subscribed = false;  // guarded by mutex; true once the server holds the first subscription
  std::condition_variable ready;
  std::atomic<bool> stop_flag{false};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> shed{0};  // dropped unread for a peer gone or backed up
  std::atomic<std::uint64_t> unheld{0};  // dropped while the router held no lease
  std::atomic<std::uint64_t> stale_count{0};  // came after a later connection's of their sender
  // The lines that messages from other routers cause (this thread only, but
  // the budget is thread-safe anyway).
  base::LogBudget log_budget{bridge_log(), "[nats] "};
  base::MemoryTrim trim{kTrimAfter};
  std::thread thread;

  Reader(tevrpc::RemoteMsgInbox i) : inbox(std::move(i)) {}

  // Waits until `at` unless the bridge stops meanwhile; false when stopping.
  bool pause_until(std::chrono::steady_clock::time_point at) {
    std::unique_lock lock(mutex);
    return !wake.wait_until(lock, at, [this] { return stopping; });
  }

  void run() {
    Reconnects reconnects(settings);
    const std::string subject = subject_of(tev_id_base);
    const std::string name = "reader-" + std::to_string(tev_id_base);
    ConnectionEnd end;
    while (!stop_flag.load()) {
      bridge_log()->info("Connecting to nats...");
      end.reset();
      reconnects.attempt();
      auto conn = open_connection(url, settings, name, Role::Reader, secrets, kReconnectTimeout, &end);
      if (!conn) {
        bridge_log()->error("Client nats creation failed: {}", conn.error());
      } else {
        natsSubscription* raw = nullptr;
        natsStatus s = natsConnection_SubscribeSync(&raw, conn->get(), subject.c_str());
        SubscriptionPtr sub(raw);
        if (s == NATS_OK) {
          s = natsSubscription_SetPendingLimits(sub.get(), kNatsPendingMsgs, static_cast<int>(kNatsPendingBytes));
        }
        // The server holds the subscription once it answered a ping sent after it.
        if (s == NATS_OK) s = natsConnection_Flush(conn->get());
        if (s != NATS_OK) {
          bridge_log()->error("client nats can't subscribe to subject {}: {}", subject, nats_error(s, secrets));
        } else {
          bridge_log()->info("Connected to nats...");
          {
            std::lock_guard lock(mutex);
            subscribed = true;
          }
          ready.notify_all();
          writer->reader_subscribed = true;
          reconnects.succeeded();
          receive(conn->get(), sub.get());
          writer->reader_subscribed = false;
        }
        if (lease_lost()) {
          bridge_log()->error("This router's id is another router's now: the reader leaves subject {}", subject);
          stop_flag.store(true);
        }
        // The connection ends, then the subscription goes, then the rest.
        natsConnection_Close(conn->get());
        end.wait(name);
        sub.reset();
        conn->reset();
      }
      if (stop_flag.load()) break;
      if (!pause_until(reconnects.next())) break;
    }
  }

  // Takes messages until the connection fails or the bridge stops. What the
  // client holds is taken out at once (cheap: only each message's header is
  // read) into `waiting`, by the peer it is for, and routed from there in
  // turns by peer, a burst at a time (bounded, so that taking keeps up): a
  // flood for some peers delays the others' messages by a turn, and what
  // cannot wait is shed at the flood's own peers, never by the client for
  // all. Each burst's destinations are written before the next wait.
  void receive(natsConnection* conn, natsSubscription* sub) {
    constexpr std::int64_t kPollMs = 100;
    constexpr int kBurst = 64;
    constexpr int kTakeAtOnce = 4096;
    std::int64_t nats_dropped = 0;  // the subscription's count of drops already counted
    bool trim_again = false;
    Waiting waiting(kTurnBytes, {kWaitingBytes, kNatsPendingMsgs});
    while (!stop_flag.load() && !lease_lost()) {
      natsMsg* raw = nullptr;
      natsStatus s = natsSubscription_NextMsg(&raw, sub, waiting.empty() ? kPollMs : 0);
      MsgPtr msg(raw);
      if (s == NATS_SLOW_CONSUMER) {
        // The client dropped messages beyond its limits; the connection is fine.
        count_nats_drops(sub, nats_dropped);
        continue;
      }
      if (s == NATS_TIMEOUT && waiting.empty()) {
        if (natsConnection_IsClosed(conn)) {
          bridge_log()->error("received error from nats services {}", natsStatus_GetText(NATS_CONNECTION_CLOSED));
          return;
        }
        count_nats_drops(sub, nats_dropped);
        // Idle: a burst is over. The router forwards what it queued meanwhile
        // soon after, so a second trim follows the first one poll later.
        if (trim.due() || trim_again) {
          base::release_free_memory();
          trim_again = !trim_again;
        }
        continue;
      }
      if (s != NATS_OK && s != NATS_TIMEOUT) {
        if (!stop_flag.load()) bridge_log()->error("received error from nats services {}", nats_error(s, secrets));
        return;
      }
      if (msg) take(std::move(msg), waiting);
      // What the client holds now (a wait of 0 does not block), bounded so
      // that routing goes on under a steady stream.
      for (int n = 0; n < kTakeAtOnce && natsSubscription_NextMsg(&raw, sub, 0) == NATS_OK; ++n) {
        take(MsgPtr(raw), waiting);
      }
      const bool behind = waiting.cost() > kWaitingBytes / 4;
      for (int n = 0; n < kBurst; ++n) {
        auto next = waiting.pop();
        if (!next) break;
        deliver(std::move(*next), behind);
      }
      tevrpc::TevRpcRouter::end_remote_burst(inbox);
    }
  }

  // The newest generation of each sender's link seen (by its token; see
  // Writer); at most kMaxLinks senders are remembered.
  static constexpr std::size_t kMaxLinks = 4096;
  std::unordered_map<std::string, std::uint64_t> generations;

  // True when `msg` comes over an earlier connection of its sender's writer
  // than a message that came already: bytes that a stalled server or path
  // held, which would arrive out of their order.
  bool stale(natsMsg* msg) {
    const char* reply = natsMsg_GetReply(msg);
    if (reply == nullptr) return false;
    const std::string_view r(reply);
    const auto dot = r.rfind('.');
    std::uint64_t generation = 0;
    if (dot == std::string_view::npos) return false;
    const auto digits = r.substr(dot + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), generation);
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    auto [it, added] = generations.try_emplace(std::string(r.substr(0, dot)), generation);
    if (added) {
      if (generations.size() > kMaxLinks) {
        generations.clear();
        generations.emplace(std::string(r.substr(0, dot)), generation);
      }
      return false;
    }
    if (generation < it->second) return true;
    it->second = generation;
    return false;
  }

  // A stale message is not delivered; a request among them is answered
  // failed (Unreachable) through the writer, as its own router would have
  // answered it had it known it lost.
  void drop_stale(const MsgPtr& msg) {
    stale_count.fetch_add(1, std::memory_order_relaxed);
    const std::string_view bytes(natsMsg_GetData(msg.get()),
                                 static_cast<std::size_t>(std::max(natsMsg_GetDataLength(msg.get()), 0)));
    if (log_budget.allow()) {
      bridge_log()->warn("A message from another router came after a later one of its sender's, dropped: {}",
                         bytes_debug(bytes, kShownBytes));
    }
    const std::uint8_t kind = bytes.size() > 4 ? static_cast<std::uint8_t>(bytes[4]) : 0;
    if (bytes.size() < tevrpc::TevRpcHdr::kLen || tevrpc::memory_size_bound(kind, bytes.size()) > kMaxDecodedBytes) {
      return;
    }
    tevrpc::ByteReader in(bytes);
    auto m = tevrpc::TevRpcMessage::read_from(in);
    if (!m) return;
    auto answer = unreachable_answer(*m);
    if (!answer) return;
    std::string encoded;
    if (!answer->write_to(encoded)) return;
    const auto subject = subject_of(answer->hdr().dst_id);
    (void)writer->enqueue(*answer, subject, std::move(encoded));
  }

  // Puts `msg` among those waiting, by the peer it is for; when they hold
  // all they may, the newest of the peer holding the most is dropped.
  void take(MsgPtr msg, Waiting& waiting) {
    if (stale(msg.get())) {
      drop_stale(msg);
      return;
    }
    const auto size = static_cast<std::size_t>(std::max(natsMsg_GetDataLength(msg.get()), 0));
    tevrpc::ByteReader head(std::string_view(natsMsg_GetData(msg.get()), size));
    auto h = tevrpc::TevRpcHdr::read_from(head);
    const tevrpc::TevId dst = h ? h->dst_id : 0;  // an unreadable header is dropped when its turn comes
    std::vector<MsgPtr> shed;
    const bool taken = waiting.push_bounded(dst, dst, msg, size, shed);
    for (std::size_t i = 0; i < shed.size() + (taken ? 0 : 1); ++i) {
      const MsgPtr& lost = i < shed.size() ? shed[i] : msg;
      this->shed.fetch_add(1, std::memory_order_relaxed);
      if (log_budget.allow()) {
        const std::string_view bytes(natsMsg_GetData(lost.get()),
                                     static_cast<std::size_t>(std::max(natsMsg_GetDataLength(lost.get()), 0)));
        bridge_log()->warn(
            "A message from another router dropped: the peer it is for holds the most of what "
            "waits to be routed: {}",
            bytes_debug(bytes, kShownBytes));
      }
    }
  }

  // Counts the messages the client dropped since the last call.
  void count_nats_drops(natsSubscription* sub, std::int64_t& counted) {
    std::int64_t now = 0;
    if (natsSubscription_GetDropped(sub, &now) != NATS_OK || now <= counted) return;
    const auto lost = static_cast<std::uint64_t>(now - counted);
    counted = now;
    dropped.fetch_add(lost, std::memory_order_relaxed);
    if (log_budget.allow()) {
      bridge_log()->warn("{} messages from other routers dropped: more than the NATS client keeps for this router",
                         lost);
    }
  }

  // Decodes and routes one message. While the reader falls behind (what
  // waits holds more than a quarter of its bound), a message for a peer that
  // is gone or does not take what it is sent (TevRpcRouter::remote_backed_up)
  // is dropped unread: it would only wait at that peer's own bound, and
  // decoding it would keep the messages for the others waiting longer.
  bool lease_lost() const { return lease && lease->lost(); }

  void deliver(MsgPtr msg, bool behind) {
    const std::string_view bytes(natsMsg_GetData(msg.get()),
                                 static_cast<std::size_t>(std::max(natsMsg_GetDataLength(msg.get()), 0)));
    trim.freed(bytes.size());
    if (lease && !lease->held()) {
      unheld.fetch_add(1, std::memory_order_relaxed);
      if (log_budget.allow()) {
        bridge_log()->warn("A message from another router dropped: this router holds no lease on its id: {}",
                           bytes_debug(bytes, kShownBytes));
      }
      return;
    }
    if (behind) {
      tevrpc::ByteReader head(bytes);
      auto h = tevrpc::TevRpcHdr::read_from(head);
      if (h && tevrpc::TevRpcRouter::remote_backed_up(inbox, h->dst_id)) {
        shed.fetch_add(1, std::memory_order_relaxed);
        if (log_budget.allow()) {
          bridge_log()->warn(
              "A message from another router for peer {:#x}, which is gone or does not read, dropped "
              "while messages come faster than they are routed: {}",
              h->dst_id, bytes_debug(bytes, kShownBytes));
        }
        return;
      }
    }
    // What decoding could take is known from the kind and the size: a
    // payload that could take more than a message of the largest size is
    // not decoded.
    const std::uint8_t kind = bytes.size() > 4 ? static_cast<std::uint8_t>(bytes[4]) : 0;
    if (bytes.size() >= tevrpc::TevRpcHdr::kLen && tevrpc::memory_size_bound(kind, bytes.size()) > kMaxDecodedBytes) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      if (log_budget.allow()) {
        bridge_log()->warn("A message from another router could take more than {} bytes once decoded, dropped: {}",
                           kMaxDecodedBytes, bytes_debug(bytes, kShownBytes));
      }
      return;
    }
    tevrpc::ByteReader in(bytes);
    auto m = tevrpc::TevRpcMessage::read_from(in);
    if (!m) {
      if (log_budget.allow()) {
        bridge_log()->error("received unsupported message from nats service {}. error: {}",
                            bytes_debug(bytes, kShownBytes), m.error().display());
      }
      return;
    }
    msg.reset();  // the decoded copy is all that is kept
    if ((m->hdr().src_id & 0xFFFF0000u) == tev_id_base) {
      if (log_budget.allow()) {
        bridge_log()->warn("A message from another router claims a source of this router, dropped: {}", m->fmt());
      }
      return;
    }
    if (bridge_log()->should_log(spdlog::level::info)) {
      bridge_log()->info("<< {} [received message from nats service]", m->fmt());
    }
    tevrpc::TevRpcRouter::deliver_remote_now(inbox, std::move(m).value());
  }
};

namespace {

// The forwarding handler the RPC router holds; clones share the writer.
class ForwardingHandler final : public tevrpc::transport::MessageInterceptor {
 public:
  explicit ForwardingHandler(std::shared_ptr<RouterInterceptor::Writer> writer) : writer_(std::move(writer)) {}

  std::optional<tevrpc::TevRpcMessage> intercept_outgoing(tevrpc::TevRpcMessage msg) override {
    return forward(*writer_, std::move(msg), false);
  }
  std::optional<tevrpc::TevRpcMessage> intercept_incoming(tevrpc::TevRpcMessage msg) override {
    return forward(*writer_, std::move(msg), true);
  }
  std::unique_ptr<MessageInterceptor> box_clone() const override {
    return std::make_unique<ForwardingHandler>(writer_);
  }

  // Queues `m` for the writer's thread and takes it; gives it back when it
  // is a Handshake, its destination lies on this router, or the queue
  // refuses it (the router then answers it failed).
  static std::optional<tevrpc::TevRpcMessage> forward(RouterInterceptor::Writer& w, tevrpc::TevRpcMessage m,
                                                      bool incoming) {
    const tevrpc::TevId d = m.hdr().dst_id & 0xFFFF0000u;
    if (m.get_if<tevrpc::TevRpcMessage::Handshake>() != nullptr || d == w.tev_id_base) return m;
    std::string bytes;
    if (auto written = m.write_to(bytes); !written) {
      bridge_log()->error("message can't be written in a vector: {}", written.error().display());
      return std::nullopt;
    }
    if (!w.enqueue(m, RouterInterceptor::subject_of(d), std::move(bytes))) {
      if (w.log_budget.allow()) {
        bridge_log()->error("message can't be published to nats service: the queue toward NATS is full, {}", m.fmt());
      }
      return m;
    }
    if (bridge_log()->should_log(spdlog::level::info)) {
      bridge_log()->info("{} {} [msg forwarded to nats service]", incoming ? "<<" : ">>", m.fmt());
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<RouterInterceptor::Writer> writer_;
};

}  // namespace

base::Result<RouterInterceptor::HostParts, std::string> RouterInterceptor::split_host(std::string_view host) {
  auto bad = [host] { return base::Unexpected(std::string(kBadHost) + std::string(host)); };
  HostParts out;
  std::string_view rest;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return bad();
    out.name = std::string(host.substr(1, close - 1));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, out.name.c_str(), &v6) != 1) return bad();
    out.ipv6 = true;
    rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return bad();
  } else {
    const auto colon = host.rfind(':');
    out.name = std::string(host.substr(0, colon));
    if (colon != std::string_view::npos) rest = host.substr(colon);
  }
  if (rest.empty()) return out;
  const auto port = rest.substr(1);
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || value > 65535) return bad();
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (port.empty() || value == 0 || value > 65535) return bad();
  out.port = std::string(port);
  return out;
}

std::string RouterInterceptor::subject_of(tevrpc::TevId tev_id) { return std::to_string(tev_id & 0xFFFF0000u); }

std::string RouterInterceptor::percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string RouterInterceptor::server_url(std::string_view address, std::string_view username,
                                          std::string_view password, bool shown) {
  return "nats://" + percent_encode(username) + ":" + (shown ? std::string("***") : percent_encode(password)) + "@" +
         std::string(address);
}

base::Result<std::shared_ptr<RouterInterceptor>, std::string> RouterInterceptor::connect(
    tevrpc::RemoteMsgInbox inbox, tevrpc::TevId tev_id_base, const NatsSettings& settings,
    std::optional<tevrpc::RouterLease> lease) {
  const std::string& host = settings.host;
  auto parts = split_host(host);
  if (!parts) return base::Unexpected(std::move(parts).error());
  std::string address;
  if (parts->ipv6) {
    address = "[" + parts->name + "]";
  } else {
    auto ip = first_ipv4(parts->name);
    if (!ip) return base::Unexpected(std::move(ip).error());
    if (!*ip) return base::Unexpected(std::string(kNoIpv4) + host + ".");
    address = std::move(**ip);
  }
  if (parts->port) address += ":" + *parts->port;
  // The credentials go to the client apart from the URL: this client does not
  // decode percent-escapes there, and nothing in them can change the URL.
  const std::string url = "nats://" + address;
  const std::string shown = server_url(address, settings.username, settings.password, true);
  const std::vector<std::string> secrets{settings.password, percent_encode(settings.password)};
  bridge_log()->debug("Connecting to NATS using uri=[\"{}\"]", shown);

  auto writer = std::make_shared<Writer>();
  if (writer->loop.wake_fd < 0) return base::Unexpected(std::string("Unable to make the NATS writer's event descriptor"));
  auto writer_conn = open_connection(url, settings, "writer-" + std::to_string(tev_id_base), Role::Writer, secrets,
                                     kFirstConnectTimeout, nullptr, &writer->loop);
  if (!writer_conn) return base::Unexpected(std::move(writer_conn).error());

  std::shared_ptr<RouterInterceptor> out(new RouterInterceptor());
  out->writer_ = std::move(writer);
  auto& w = *out->writer_;
  w.tev_id_base = tev_id_base;
  w.secrets = secrets;
  w.url = url;
  w.settings = settings;
  w.inbox = inbox;
  w.first = std::move(writer_conn).value();
  w.thread = std::thread([&w] { w.run(); });

  out->reader_ = std::make_unique<Reader>(std::move(inbox));
  auto& r = *out->reader_;
  r.url = url;
  r.settings = settings;
  r.shown_url = shown;
  r.secrets = secrets;
  r.tev_id_base = tev_id_base;
  r.writer = out->writer_;
  r.lease = std::move(lease);
  r.thread = std::thread([&r] { r.run(); });
  // Messages published before the first subscription would be lost: the bridge
  // is ready once it holds it (bounded; later the reader keeps trying).
  {
    std::unique_lock lock(r.mutex);
    r.ready.wait_for(lock, kFirstSubscriptionLimit, [&r] { return r.subscribed; });
  }
  return out;
}

RouterInterceptor::~RouterInterceptor() {
  stop_reader();
  if (writer_) writer_->stop();
}

void RouterInterceptor::stop_reader() {
  if (!reader_) return;
  writer_->reader_stopped = true;
  {
    std::lock_guard lock(reader_->mutex);
    reader_->stopping = true;
  }
  reader_->stop_flag.store(true);
  reader_->wake.notify_all();
  if (reader_->thread.joinable()) reader_->thread.join();
}

std::unique_ptr<tevrpc::transport::MessageInterceptor> RouterInterceptor::handler() const {
  return std::make_unique<ForwardingHandler>(writer_);
}

std::optional<tevrpc::TevRpcMessage> RouterInterceptor::forward_to_nats(tevrpc::TevRpcMessage m, bool incoming) const {
  return ForwardingHandler::forward(*writer_, std::move(m), incoming);
}

tevrpc::TevId RouterInterceptor::tev_id_base() const { return writer_->tev_id_base; }

bool RouterInterceptor::wait_written(std::chrono::milliseconds limit) const { return writer_->wait_written(limit); }

std::uint64_t RouterInterceptor::shed() const { return reader_ ? reader_->shed.load(std::memory_order_relaxed) : 0; }

std::uint64_t RouterInterceptor::refused() const { return writer_->refused.load(std::memory_order_relaxed); }

std::uint64_t RouterInterceptor::stale() const {
  return reader_ ? reader_->stale_count.load(std::memory_order_relaxed) : 0;
}

std::uint64_t RouterInterceptor::dropped_unheld() const {
  return reader_ ? reader_->unheld.load(std::memory_order_relaxed) : 0;
}

std::uint64_t RouterInterceptor::dropped() const {
  return reader_ ? reader_->dropped.load(std::memory_order_relaxed) : 0;
}

}  // namespace kiv_server::router
