/*
 * Opens the client connections the bridge's writer and reader run on, and holds the helpers around
 * them. open_connection turns settings and role into options, connects, and reports a failure as
 * text that nats_error has masked. The writer's loop sleeps in poll until wake, clears that with
 * drain_wake, and adds unacknowledged to the client's own buffer to see what the other end has yet
 * to take.
 */
#include "router/nats_connection.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "tevrpc/router.hpp"

namespace kiv_server::router::bridge {

KIV_LOGGER(bridge_log, "kiv_server::router::interceptor")

std::string nats_error(natsStatus s, const std::vector<std::string>& secrets) {
  std::string text = natsStatus_GetText(s);
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  if (detail != nullptr && *detail != '\0' && text != detail) text += std::string(": ") + detail;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    // The search resumes after the three mask characters: a secret such as "*" would otherwise
    // match its own mask for ever. An empty secret matches everywhere, hence the skip above.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

void ConnectionEnd::wait(const std::string& name) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, kEndLate, [this] { return ended_; })) {
    bridge_log()->error("The NATS client has not ended connection {} after {} ms: waiting for it", name,
                        kEndLate.count());
    // No limit here: on_closed still writes to this object, so the caller may not go on to destroy
    // it before the callback came.
    cv_.wait(lock, [this] { return ended_; });
  }
}

void WriterLoop::wake() const {
  const std::uint64_t one = 1;
  // The eventfd adds up its writes, so several wakes before a drain end one poll. A write refused
  // because the counter is full loses nothing, as the descriptor is readable already.
  [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
}

void WriterLoop::drain_wake() const {
  std::uint64_t n = 0;
  [[maybe_unused]] const auto r = ::read(wake_fd, &n, sizeof n);
}

std::uint64_t WriterLoop::unacknowledged() const {
  int n = 0;
  // Zero when detached or when the query fails: the writer's pending then counts just what the
  // client buffers.
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<std::uint64_t>(n);
}

base::Result<ConnectionPtr, std::string> open_connection(const std::string& url, const NatsSettings& settings,
                                                         const std::string& name, Role role,
                                                         const std::vector<std::string>& secrets,
                                                         std::chrono::milliseconds connect_limit, ConnectionEnd* end,
                                                         WriterLoop* loop) {
  natsOptions* raw = nullptr;
  natsStatus s = natsOptions_Create(&raw);
  OptionsPtr opts(raw);
  const char* servers[] = {url.c_str()};
  // Each step runs only while s is still NATS_OK, so the first failure falls through to the return
  // with its own status.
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
      // The client hands `loop` to attach, and what attach stores in *user to the other hooks. It
      // must outlive the connection, since detach writes to it.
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

std::string bytes_debug(std::string_view bytes, std::size_t shown) {
  std::string out = "[";
  for (std::size_t i = 0; i < std::min(bytes.size(), shown); ++i) {
    if (i > 0) out += ", ";
    // Through unsigned char, byte 0xFF prints as 255 rather than -1. Bytes 1, 2, 3 with shown = 2
    // give "[1, 2, ...] (3 bytes)".
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  if (bytes.size() > shown) out += ", ...";
  return out + "] (" + std::to_string(bytes.size()) + " bytes)";
}

std::optional<tevrpc::TevRpcMessage> unreachable_answer(const tevrpc::TevRpcMessage& m) {
  const auto& h = m.hdr();
  // With no answer kept, the writer's answer_lost is false and its fail just logs.
  if (h.is_response()) return std::nullopt;
  if (m.get_if<tevrpc::TevRpcMessage::Call>() == nullptr && h.size > RouterInterceptor::kMaxKeptRequest) {
    return std::nullopt;
  }
  return tevrpc::failure_answer(m, tevrpc::TevRpcErrorCode::Unreachable);
}

}  // namespace kiv_server::router::bridge
