// The NATS bridge's wiring: the host's address, the forwarding handler the
// router holds, and the bridge's start and stop. The writer and the reader
// are in interceptor_writer.cpp and interceptor_reader.cpp.
#include "router/interceptor.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>
#include <vector>

#include "router/interceptor_reader.hpp"
#include "router/interceptor_writer.hpp"
#include "router/nats_connection.hpp"

namespace kiv_server::router {
namespace {

using bridge::bridge_log;

// The first IPv4 address of `host` in the resolver's order; the resolver's
// text, or none when it has no IPv4 address.
base::Result<std::optional<std::string>, std::string> first_ipv4(const std::string& host) {
  addrinfo hints{};
  // Asks for both families so that a host with only IPv6 addresses resolves and ends as "none",
  // apart from a resolver failure.
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list each address once per type.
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

// Bounds the wait in `connect` for the reader's first subscription; running out is not an error.
constexpr std::chrono::seconds kFirstSubscriptionLimit{5};

// The forwarding handler the RPC router holds; clones share the writer.
class ForwardingHandler final : public tevrpc::transport::MessageInterceptor {
 public:
  explicit ForwardingHandler(std::shared_ptr<RouterInterceptor::Writer> writer) : writer_(std::move(writer)) {}

  // Both directions take the same path; the flag passed on only picks the arrow in the log record.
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
    // The upper 16 bits name the router: 0x00020005 gives 0x00020000. The base is compared
    // unmasked, so its low 16 bits must be zero for local messages to be recognised and stay here.
    const tevrpc::TevId d = m.hdr().dst_id & 0xFFFF0000u;
    if (m.get_if<tevrpc::TevRpcMessage::Handshake>() != nullptr || d == w.tev_id_base) return m;
    std::string bytes;
    if (auto written = m.write_to(bytes); !written) {
      bridge_log()->error("message can't be written in a vector: {}", written.error().display());
      return std::nullopt;
    }
    // Only the bytes are given away; `m` must come through a refusal whole, since it is logged and
    // returned below.
    if (!w.enqueue(m, RouterInterceptor::subject_of(d), std::move(bytes))) {
      // The budget limits the log records alone; each refused message is given back whether or not
      // it is logged.
      if (w.log_budget.allow()) {
        bridge_log()->error("message can't be published to nats service: the queue toward NATS is full, {}", m.fmt());
      }
      return m;
    }
    // Tested first because `m.fmt()` would otherwise be evaluated for each message, even with the
    // level off.
    if (bridge_log()->should_log(spdlog::level::info)) {
      bridge_log()->info("{} {} [msg forwarded to nats service]", incoming ? "<<" : ">>", m.fmt());
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<RouterInterceptor::Writer> writer_;
};

}  // namespace

// Splits "name", "name:port", "[v6]" and "[v6]:port". For example "[::1]:4222" gives the name
// "::1", the IPv6 mark and port "4222"; "nats" gives a name and no port. Names are not checked
// here but left to the resolver.
base::Result<RouterInterceptor::HostParts, std::string> RouterInterceptor::split_host(std::string_view host) {
  auto bad = [host] { return base::Unexpected(std::string(kBadHost) + std::string(host)); };
  HostParts out;
  std::string_view rest;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return bad();
    out.name = std::string(host.substr(1, close - 1));
    in6_addr v6{};
    // Used only as a check: the parsed address is dropped and the text kept. Names in brackets are
    // refused.
    if (::inet_pton(AF_INET6, out.name.c_str(), &v6) != 1) return bad();
    out.ipv6 = true;
    rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return bad();
  } else {
    const auto colon = host.rfind(':');
    // Without a colon the length is npos, which takes the whole text.
    out.name = std::string(host.substr(0, colon));
    if (colon != std::string_view::npos) rest = host.substr(colon);
  }
  if (rest.empty()) return out;
  // On both paths a non-empty `rest` starts with the colon, which is dropped here.
  const auto port = rest.substr(1);
  unsigned value = 0;
  for (char c : port) {
    // The range is tested before each digit is added, so `value` never exceeds 655359 and a long
    // row of digits can't wrap round to a valid port.
    if (c < '0' || c > '9' || value > 65535) return bad();
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Catches what the loop lets through: "host:", port 0, and a last digit that takes the value
  // past the limit, as in 65536.
  if (port.empty() || value == 0 || value > 65535) return bad();
  out.port = std::string(port);
  return out;
}

// Ids of one router share a subject, the decimal text of its base: 0x00020005 gives "131072".
std::string RouterInterceptor::subject_of(tevrpc::TevId tev_id) { return std::to_string(tev_id & 0xFFFF0000u); }

// Works on bytes, keeping only letters, digits and "-._~": "p@ss:1" becomes "p%40ss%3A1".
std::string RouterInterceptor::percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char shifted right would index outside `kHex`.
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

// `shown` replaces the password with "***" for log records; the user name stays readable.
std::string RouterInterceptor::server_url(std::string_view address, std::string_view username,
                                          std::string_view password, bool shown) {
  return "nats://" + percent_encode(username) + ":" + (shown ? std::string("***") : percent_encode(password)) + "@" +
         std::string(address);
}

// Opens the writer's connection before any thread starts, so each error return leaves nothing to
// join. The reader comes second because it holds the writer.
base::Result<std::shared_ptr<RouterInterceptor>, std::string> RouterInterceptor::connect(
    tevrpc::RemoteMsgInbox inbox, tevrpc::TevId tev_id_base, const NatsSettings& settings,
    std::optional<tevrpc::RouterLease> lease) {
  const std::string& host = settings.host;
  auto parts = split_host(host);
  if (!parts) return base::Unexpected(std::move(parts).error());
  std::string address;
  if (parts->ipv6) {
    // An IPv6 literal skips the resolver and gets its brackets back, which keep its colons apart
    // from the port's.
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
  // Both spellings, as encoding can change the password: "a@b" is also "a%40b".
  const std::vector<std::string> secrets{settings.password, percent_encode(settings.password)};
  bridge_log()->debug("Connecting to NATS using uri=[\"{}\"]", shown);

  auto writer = std::make_shared<Writer>();
  // Checked before the connection is opened, since that is handed this loop.
  if (writer->loop.wake_fd < 0) return base::Unexpected(std::string("Unable to make the NATS writer's event descriptor"));
  auto writer_conn =
      bridge::open_connection(url, settings, "writer-" + std::to_string(tev_id_base), bridge::Role::Writer, secrets,
                              kFirstConnectTimeout, nullptr, &writer->loop);
  if (!writer_conn) return base::Unexpected(std::move(writer_conn).error());

  std::shared_ptr<RouterInterceptor> out(new RouterInterceptor());
  out->writer_ = std::move(writer);
  auto& w = *out->writer_;
  w.tev_id_base = tev_id_base;
  w.secrets = secrets;
  w.url = url;
  w.settings = settings;
  // Copied here because the reader takes the original by move below.
  w.inbox = inbox;
  w.first = std::move(writer_conn).value();
  // Started last: the fields set above are visible to the new thread without a lock. It refers to
  // the Writer itself, which must outlive it.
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
    // The predicate covers a subscription made before the wait began and spurious wake-ups. The
    // result is ignored, so a slow server still yields a bridge.
    r.ready.wait_for(lock, kFirstSubscriptionLimit, [&r] { return r.subscribed; });
  }
  return out;
}

// The reader goes first because it shares the writer, which must still be running until the
// reader's thread has ended.
RouterInterceptor::~RouterInterceptor() {
  stop_reader();
  if (writer_) writer_->stop();
}

// May run more than once: after the first join the thread is no longer joinable. A reader implies
// a writer, as `connect` sets the writer first.
void RouterInterceptor::stop_reader() {
  if (!reader_) return;
  writer_->reader_stopped = true;
  {
    // Changing the flag under the mutex keeps the reader from missing the wake-up between testing
    // it and going to sleep. The lock is released before the join, since a waking reader has to
    // take it again.
    std::lock_guard lock(reader_->mutex);
    reader_->stopping = true;
  }
  reader_->stop_flag.store(true);
  reader_->wake.notify_all();
  if (reader_->thread.joinable()) reader_->thread.join();
}

// The handler shares ownership of the Writer, so the object stays valid for it even after this
// interceptor is gone and has stopped it.
std::unique_ptr<tevrpc::transport::MessageInterceptor> RouterInterceptor::handler() const {
  return std::make_unique<ForwardingHandler>(writer_);
}

std::optional<tevrpc::TevRpcMessage> RouterInterceptor::forward_to_nats(tevrpc::TevRpcMessage m, bool incoming) const {
  return ForwardingHandler::forward(*writer_, std::move(m), incoming);
}

tevrpc::TevId RouterInterceptor::tev_id_base() const { return writer_->tev_id_base; }

bool RouterInterceptor::wait_written(std::chrono::milliseconds limit) const { return writer_->wait_written(limit); }

// Relaxed is enough for a lone counter that orders no other data; without a reader the count is
// zero.
std::uint64_t RouterInterceptor::shed() const { return reader_ ? reader_->shed.load(std::memory_order_relaxed) : 0; }

std::uint64_t RouterInterceptor::refused() const { return writer_->refused.load(std::memory_order_relaxed); }

std::uint64_t RouterInterceptor::stale() const {
  return reader_ ? reader_->stale_count.load(std::memory_order_relaxed) : 0;
}

std::uint64_t RouterInterceptor::dropped() const {
  return reader_ ? reader_->dropped.load(std::memory_order_relaxed) : 0;
}

}  // namespace kiv_server::router
