#include "router/interceptor.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <nats/nats.h>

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

// A connection to the one server URL; the writer writes each publication at
// once and reconnects on its own, the reader's connection closes on a
// failure (its thread reconnects).
base::Result<ConnectionPtr, std::string> open_connection(const std::string& url, const NatsSettings& settings,
                                                         const std::string& name, Role role,
                                                         const std::vector<std::string>& secrets) {
  natsOptions* raw = nullptr;
  natsStatus s = natsOptions_Create(&raw);
  OptionsPtr opts(raw);
  const char* servers[] = {url.c_str()};
  if (s == NATS_OK) s = natsOptions_SetServers(opts.get(), servers, 1);
  if (s == NATS_OK) {
    s = natsOptions_SetUserInfo(opts.get(), settings.username.c_str(), settings.password.c_str());
  }
  if (s == NATS_OK) s = natsOptions_SetName(opts.get(), name.c_str());
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts.get(), 5000);
  if (s == NATS_OK && role == Role::Writer) s = natsOptions_SetSendAsap(opts.get(), true);
  if (s == NATS_OK && role == Role::Writer) s = natsOptions_SetMaxReconnect(opts.get(), -1);
  if (s == NATS_OK && role == Role::Writer) s = natsOptions_SetReconnectWait(opts.get(), 100);
  if (s == NATS_OK && role == Role::Reader) s = natsOptions_SetAllowReconnect(opts.get(), false);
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

struct RouterInterceptor::Writer {
  tevrpc::TevId tev_id_base = 0;
  std::vector<std::string> secrets;
  std::mutex mutex;
  ConnectionPtr connection;  // guarded by mutex
};

struct RouterInterceptor::Reader {
  std::string url;
  NatsSettings settings;
  std::string shown_url;
  std::vector<std::string> secrets;
  tevrpc::TevId tev_id_base = 0;
  tevrpc::RemoteMsgInbox inbox;
  std::chrono::milliseconds first_pause;
  std::chrono::milliseconds max_pause;

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;    // guarded by mutex
  bool subscribed = false;  // guarded by mutex; true once the server holds the first subscription
  std::condition_variable ready;
  std::atomic<bool> stop_flag{false};
  std::atomic<std::uint64_t> dropped{0};
  // The lines that messages from other routers cause (this thread only, but
  // the budget is thread-safe anyway).
  base::LogBudget log_budget{bridge_log(), "[nats] "};
  base::MemoryTrim trim{kTrimAfter};
  std::thread thread;

  Reader(tevrpc::RemoteMsgInbox i) : inbox(std::move(i)) {}

  // Waits `pause` unless the bridge stops meanwhile; false when stopping.
  bool pause_for(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, pause, [this] { return stopping; });
  }

  void run() {
    auto pause = first_pause;
    const std::string subject = subject_of(tev_id_base);
    const std::string name = "reader-" + std::to_string(tev_id_base);
    while (!stop_flag.load()) {
      bridge_log()->info("Connecting to nats...");
      auto conn = open_connection(url, settings, name, Role::Reader, secrets);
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
          pause = first_pause;
          receive(conn->get(), sub.get());
        }
        sub.reset();
      }
      if (stop_flag.load()) break;
      if (!pause_for(pause)) break;
      pause = std::min(pause * 2, max_pause);
    }
  }

  // Takes messages until the connection fails or the bridge stops. What has
  // arrived is taken in bursts (bounded, so that a steady stream still gets
  // written): their messages go to the router at once, in this thread, and
  // each burst's destinations are written before the next wait.
  void receive(natsConnection* conn, natsSubscription* sub) {
    constexpr std::int64_t kPollMs = 100;
    constexpr int kBurst = 256;
    std::int64_t nats_dropped = 0;  // the subscription's count of drops already counted
    bool trim_again = false;
    while (!stop_flag.load()) {
      natsMsg* raw = nullptr;
      natsStatus s = natsSubscription_NextMsg(&raw, sub, kPollMs);
      MsgPtr msg(raw);
      if (s == NATS_SLOW_CONSUMER) {
        // The client dropped messages beyond its limits; the connection is fine.
        count_nats_drops(sub, nats_dropped);
        continue;
      }
      if (s == NATS_TIMEOUT) {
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
      if (s != NATS_OK) {
        if (!stop_flag.load()) bridge_log()->error("received error from nats services {}", nats_error(s, secrets));
        return;
      }
      deliver(std::move(msg));
      // The rest of the burst: what is queued already (a wait of 0 does not block).
      for (int n = 1; n < kBurst && natsSubscription_NextMsg(&raw, sub, 0) == NATS_OK; ++n) {
        deliver(MsgPtr(raw));
      }
      tevrpc::TevRpcRouter::end_remote_burst(inbox);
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

  void deliver(MsgPtr msg) {
    const std::string_view bytes(natsMsg_GetData(msg.get()),
                                 static_cast<std::size_t>(std::max(natsMsg_GetDataLength(msg.get()), 0)));
    trim.freed(bytes.size());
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

  static std::optional<tevrpc::TevRpcMessage> forward(RouterInterceptor::Writer& w, tevrpc::TevRpcMessage m,
                                                      bool incoming) {
    const tevrpc::TevId d = m.hdr().dst_id & 0xFFFF0000u;
    if (m.get_if<tevrpc::TevRpcMessage::Handshake>() != nullptr || d == w.tev_id_base) return m;
    std::string bytes;
    if (auto written = m.write_to(bytes); !written) {
      bridge_log()->error("message can't be written in a vector: {}", written.error().display());
      return std::nullopt;
    }
    const std::string subject = RouterInterceptor::subject_of(d);
    natsStatus s = NATS_OK;
    {
      std::lock_guard lock(w.mutex);
      s = w.connection ? natsConnection_Publish(w.connection.get(), subject.c_str(), bytes.data(),
                                                static_cast<int>(bytes.size()))
                       : NATS_CONNECTION_CLOSED;
    }
    if (s != NATS_OK) {
      bridge_log()->error("message can't be published to nats service: {}", nats_error(s, w.secrets));
    } else if (bridge_log()->should_log(spdlog::level::info)) {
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

base::Result<std::shared_ptr<RouterInterceptor>, std::string> RouterInterceptor::connect(tevrpc::RemoteMsgInbox inbox,
                                                                                         tevrpc::TevId tev_id_base,
                                                                                         const NatsSettings& settings) {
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

  auto writer_conn = open_connection(url, settings, "writer-" + std::to_string(tev_id_base), Role::Writer, secrets);
  if (!writer_conn) return base::Unexpected(std::move(writer_conn).error());

  std::shared_ptr<RouterInterceptor> out(new RouterInterceptor());
  out->writer_ = std::make_shared<Writer>();
  out->writer_->tev_id_base = tev_id_base;
  out->writer_->secrets = secrets;
  out->writer_->connection = std::move(writer_conn).value();

  out->reader_ = std::make_unique<Reader>(std::move(inbox));
  auto& r = *out->reader_;
  r.url = url;
  r.settings = settings;
  r.shown_url = shown;
  r.secrets = secrets;
  r.tev_id_base = tev_id_base;
  r.first_pause = settings.first_pause;
  r.max_pause = settings.max_pause;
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
  if (writer_) {
    ConnectionPtr closing;
    {
      std::lock_guard lock(writer_->mutex);
      closing = std::move(writer_->connection);
    }
  }
}

void RouterInterceptor::stop_reader() {
  if (!reader_) return;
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

std::uint64_t RouterInterceptor::dropped() const {
  return reader_ ? reader_->dropped.load(std::memory_order_relaxed) : 0;
}

}  // namespace kiv_server::router
