#include "router/interceptor_writer.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>

#include <fmt/format.h>

namespace kiv_server::router {

using bridge::bridge_log;
using bridge::nats_error;
using bridge::Reconnects;
using bridge::Role;

RouterInterceptor::Writer::Writer() { loop.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

RouterInterceptor::Writer::~Writer() {
  if (loop.wake_fd >= 0) ::close(loop.wake_fd);
}

std::string RouterInterceptor::Writer::link_token() {
  std::array<std::uint8_t, 8> b{};
  std::random_device rd;
  for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  std::string out;
  for (auto x : b) out += fmt::format("{:02x}", x);
  return out;
}

bool RouterInterceptor::Writer::enqueue(const tevrpc::TevRpcMessage& m, std::string subject, std::string bytes) {
  Outgoing out{std::move(subject), std::move(bytes), Clock::now(), bridge::unreachable_answer(m)};
  if (answer_lost(out)) {
    fail(std::move(out), "no answer could come back: the connection from NATS is not subscribed");
    return true;
  }
  std::vector<Outgoing> shed;
  // Nothing else waits, and messages have lately come apart: the message
  // may be written at once. While they come close together they are left to
  // the writer's thread, which writes those that come together in one write.
  bool alone = false;
  {
    std::lock_guard lock(mutex);
    const tevrpc::TevId sender = m.hdr().src_id;
    if (stopping || !queue.push_bounded(sender, sender, out, out.held(), shed)) {
      refused.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // The gap between messages, averaged over about the last 32.
    const auto gap = std::clamp<Clock::duration>(out.queued - last_queued, Clock::duration::zero(), kBusyGap * 4);
    average_gap += (gap - average_gap) / 32;
    last_queued = out.queued;
    alone = queue.size() == 1 && average_gap >= kBusyGap;
  }
  if (!alone || !write_now()) loop.wake();
  for (auto& o : shed) fail(std::move(o), "the queue toward NATS is full");
  return true;
}

bool RouterInterceptor::Writer::write_now() {
  // The writer's thread holds the link but while it waits in poll: a thread
  // that finds it held leaves the message to it.
  std::unique_lock held(link_mutex, std::try_to_lock);
  if (!held.owns_lock() || !link.conn || loop.fd < 0) return false;
  hand_over(link);
  if (!link.conn || loop.want_write.load()) return false;  // the writer's thread takes the rest, or reconnects
  note_written(link);
  return true;
}

void RouterInterceptor::Writer::fail(Outgoing out, std::string_view why) {
  if (log_budget.allow()) {
    bridge_log()->error("message can't be published to nats service: {}", why);
  }
  if (out.answer) fail_answer(std::move(*out.answer));
}

void RouterInterceptor::Writer::fail_answer(tevrpc::TevRpcMessage answer) {
  if (inbox) tevrpc::TevRpcRouter::deliver_remote_msg(*inbox, std::move(answer));
}

bool RouterInterceptor::Writer::pause_until(Clock::time_point at) {
  std::unique_lock lock(mutex);
  return !wake.wait_until(lock, at, [this] { return stopping; });
}

std::uint64_t RouterInterceptor::Writer::pending(const Link& l) const {
  const int buffered = natsConnection_Buffered(l.conn.get());
  return (buffered > 0 ? static_cast<std::uint64_t>(buffered) : 0) + loop.unacknowledged();
}

bool RouterInterceptor::Writer::progressed(Link& l) {
  const auto waiting = std::min(pending(l), l.handed);
  const auto taken = l.handed - waiting;
  const auto now = Clock::now();
  if (taken > l.taken || waiting == 0) l.progress = now;
  l.taken = std::max(l.taken, taken);
  while (!l.in_flight.empty() && l.in_flight.front().end <= l.taken) l.in_flight.pop_front();
  return now - l.progress <= kWriteDeadline;
}

void RouterInterceptor::Writer::abandon(Link& l, std::string_view why) {
  if (!l.conn) return;
  (void)progressed(l);
  if (log_budget.allow()) {
    bridge_log()->error(
        "The connection to nats for other routers is lost ({}); {} requests on it fail; connecting again", why,
        l.in_flight.size());
  }
  for (auto& f : l.in_flight) fail_answer(std::move(f.answer));
  l.in_flight.clear();
  l.conn.reset();
}

void RouterInterceptor::Writer::hand_over(Link& l) {
  publish_queued(l);
  // Written at once rather than after the next poll: the socket takes what
  // it can without waiting, the rest is written when it is ready.
  if (l.conn && loop.fd >= 0 && loop.want_write.load()) natsConnection_ProcessWriteEvent(l.conn.get());
}

void RouterInterceptor::Writer::publish_queued(Link& l) {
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

void RouterInterceptor::Writer::note_written(Link& l) {
  std::lock_guard lock(mutex);
  writing = natsConnection_Buffered(l.conn.get()) > 0;
  if (queue.empty() && !writing) emptied.notify_all();
}

void RouterInterceptor::Writer::run() {
  std::unique_lock held(link_mutex);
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
      auto made =
          bridge::open_connection(url, settings, name, Role::Writer, secrets, kReconnectTimeout, nullptr, &loop);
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
    note_written(link);
    pollfd fds[2] = {{loop.fd.load(), static_cast<short>(POLLIN | (loop.want_write.load() ? POLLOUT : 0)), 0},
                     {loop.wake_fd, POLLIN, 0}};
    // While it waits, a thread that queues a message may write it (write_now).
    held.unlock();
    const int ready = ::poll(fds, 2, static_cast<int>(kPollInterval.count()));
    held.lock();
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) loop.drain_wake();
    // A write meanwhile may have given the connection up.
    if (!link.conn) continue;
    if (ready > 0) {
      if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) natsConnection_ProcessReadEvent(link.conn.get());
      if (loop.fd >= 0 && loop.want_write.load() && (fds[0].revents & POLLOUT) != 0) {
        natsConnection_ProcessWriteEvent(link.conn.get());
      }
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

bool RouterInterceptor::Writer::wait_written(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return emptied.wait_for(lock, limit, [this] { return queue.empty() && !writing; });
}

void RouterInterceptor::Writer::expire() {
  std::vector<Outgoing> late;
  {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    (void)queue.take_expired([now](const Outgoing& o) { return now - o.queued > kOutgoingDeadline; }, late);
  }
  for (auto& o : late) fail(std::move(o), "waited too long for NATS");
}

void RouterInterceptor::Writer::stop() {
  {
    std::lock_guard lock(mutex);
    if (stopping) return;
    stopping = true;
  }
  wake.notify_all();
  loop.wake();
  if (thread.joinable()) thread.join();
}

}  // namespace kiv_server::router
