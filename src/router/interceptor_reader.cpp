/*
 * Runs the thread that receives other routers' messages from NATS and passes them to the local
 * router. An outer loop connects, subscribes and pauses between tries, while an inner loop works
 * on one subscription until it fails, the stop flag is set or the lease is lost. Each message is
 * first checked for staleness and queued by destination peer, then popped in turn, checked again,
 * decoded and handed over. Messages can be dropped at either stage, and those drops share one log
 * budget. The queue and the drop baseline live for one subscription; the senders' generations
 * outlast reconnections.
 */
#include "router/interceptor_reader.hpp"

#include <algorithm>
#include <charconv>

#include "base/log.hpp"
#include "tevrpc/message_memory.hpp"

namespace kiv_server::router {

using bridge::bridge_log;
using bridge::bytes_debug;
using bridge::ConnectionEnd;
using bridge::message_bytes;
using bridge::MsgPtr;
using bridge::nats_error;
using bridge::Reconnects;
using bridge::Role;
using bridge::SubscriptionPtr;

// The predicate form of the wait ignores spurious wake-ups and returns the value of `stopping` at
// the end. A time already past therefore returns true at once unless the bridge is stopping.
bool RouterInterceptor::Reader::pause_until(std::chrono::steady_clock::time_point at) {
  std::unique_lock lock(mutex);
  return !wake.wait_until(lock, at, [this] { return stopping; });
}

void RouterInterceptor::Reader::run() {
  Reconnects reconnects(settings);
  const std::string subject = subject_of(tev_id_base);
  const std::string name = "reader-" + std::to_string(tev_id_base);
  ConnectionEnd end;
  while (!stop_flag.load()) {
    bridge_log()->info("Connecting to nats...");
    end.reset();
    reconnects.attempt();
    auto conn = bridge::open_connection(url, settings, name, Role::Reader, secrets, kReconnectTimeout, &end);
    if (!conn) {
      bridge_log()->error("Client nats creation failed: {}", conn.error());
    } else {
      natsSubscription* raw = nullptr;
      natsStatus s = natsConnection_SubscribeSync(&raw, conn->get(), subject.c_str());
      SubscriptionPtr sub(raw);
      if (s == NATS_OK) {
        // The limits go in before the flush below confirms the subscription. 36 MiB is 37,748,736
        // bytes, so the cast to int loses nothing.
        s = natsSubscription_SetPendingLimits(sub.get(), kNatsPendingMsgs, static_cast<int>(kNatsPendingBytes));
      }
      // The server holds the subscription once it answered a ping sent after it.
      if (s == NATS_OK) s = natsConnection_Flush(conn->get());
      if (s != NATS_OK) {
        bridge_log()->error("client nats can't subscribe to subject {}: {}", subject, nats_error(s, secrets));
      } else {
        bridge_log()->info("Connected to nats...");
        {
          // Set under the mutex, so that a thread waiting on `ready` cannot miss the change
          // between its check and its sleep. It is not set back when the subscription ends.
          std::lock_guard lock(mutex);
          subscribed = true;
        }
        ready.notify_all();
        writer->reader_subscribed = true;
        // Reported only once the subscription is confirmed: a server that accepts connections but
        // not the subscription still counts as a failed try.
        reconnects.succeeded();
        receive(conn->get(), sub.get());
        writer->reader_subscribed = false;
      }
      if (lease_lost()) {
        bridge_log()->error("This router's id is another router's now: the reader leaves subject {}", subject);
        // Ends the loop at the check below, without a pause or another connection.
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

// Each round takes one message, drains what else the client holds, then routes one burst.
// `waiting` is local, so messages still in it when the connection fails are discarded with it.
void RouterInterceptor::Reader::receive(natsConnection* conn, natsSubscription* sub) {
  constexpr std::int64_t kPollMs = 100;
  constexpr int kBurst = 64;
  constexpr int kTakeAtOnce = 4096;
  std::int64_t nats_dropped = 0;  // the subscription's count of drops already counted
  bool trim_again = false;
  Waiting waiting(kTurnBytes, {kWaitingBytes, kNatsPendingMsgs});
  while (!stop_flag.load() && !lease_lost()) {
    natsMsg* raw = nullptr;
    // With nothing waiting it blocks up to 100 ms, which also bounds how late an idle reader sees
    // the stop flag. With messages waiting it must not block, or their routing would be delayed.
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
        // The first idle poll flips this to true and the next one back to false, which gives two
        // trims per burst.
        trim_again = !trim_again;
      }
      continue;
    }
    // A timeout that gets here means messages are still waiting, so the round goes on to route
    // them. Other failures return to run(), which reconnects.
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
    // True above 9 MiB of the 36 MiB bound. It is measured once, before the pops, so the whole
    // burst is treated alike.
    const bool behind = waiting.cost() > kWaitingBytes / 4;
    for (int n = 0; n < kBurst; ++n) {
      auto next = waiting.pop();
      if (!next) break;
      deliver(std::move(*next), behind);
    }
    tevrpc::TevRpcRouter::end_remote_burst(inbox);
  }
}

// The reply is read as a token, a dot and a decimal generation, split at the last dot. After
// "a.7", "a.6" is stale while "a.7" and "a.8" pass. A reply that is absent, has no dot, or has an
// empty, non-numeric or overflowing number is never stale.
bool RouterInterceptor::Reader::stale(natsMsg* msg) {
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
    // Past the limit all senders are forgotten and the current one is stored anew. The clear
    // invalidates `it`, so it must not be used afterwards.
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

void RouterInterceptor::Reader::drop_stale(const MsgPtr& msg) {
  stale_count.fetch_add(1, std::memory_order_relaxed);
  const std::string_view bytes = message_bytes(msg.get());
  if (log_budget.allow()) {
    bridge_log()->warn("A message from another router came after a later one of its sender's, dropped: {}",
                       bytes_debug(bytes, kShownBytes));
  }
  const std::uint8_t kind = bytes.size() > 4 ? static_cast<std::uint8_t>(bytes[4]) : 0;
  // The same size bound as in deliver() applies before decoding, so answering a stale request
  // cannot take more memory than routing one.
  if (bytes.size() < tevrpc::TevRpcHdr::kLen || tevrpc::memory_size_bound(kind, bytes.size()) > kMaxDecodedBytes) {
    return;
  }
  tevrpc::ByteReader in(bytes);
  auto m = tevrpc::TevRpcMessage::read_from(in);
  if (!m) return;
  auto answer = bridge::unreachable_answer(*m);
  if (!answer) return;
  std::string encoded;
  if (!answer->write_to(encoded)) return;
  // The answer's destination is the request's sender, so this is the subject of the sender's
  // router. If the queue refuses the answer, it is simply lost.
  const auto subject = subject_of(answer->hdr().dst_id);
  (void)writer->enqueue(*answer, subject, std::move(encoded));
}

void RouterInterceptor::Reader::take(MsgPtr msg, Waiting& waiting) {
  // Checked here, in arrival order: the queue serves peers in turns, so a later check would
  // compare generations out of order.
  if (stale(msg.get())) {
    drop_stale(msg);
    return;
  }
  const std::string_view bytes = message_bytes(msg.get());
  const std::size_t size = bytes.size();
  tevrpc::ByteReader head(bytes);
  auto h = tevrpc::TevRpcHdr::read_from(head);
  const tevrpc::TevId dst = h ? h->dst_id : 0;  // an unreadable header is dropped when its turn comes
  std::vector<MsgPtr> shed;
  const bool taken = waiting.push_bounded(dst, dst, msg, size, shed);
  // Covers the queued messages pushed out and, as one extra step, `msg` itself when it was
  // refused. Two shed and `msg` taken gives two steps; none shed and `msg` refused gives one.
  for (std::size_t i = 0; i < shed.size() + (taken ? 0 : 1); ++i) {
    const MsgPtr& lost = i < shed.size() ? shed[i] : msg;
    this->shed.fetch_add(1, std::memory_order_relaxed);
    if (log_budget.allow()) {
      bridge_log()->warn(
          "A message from another router dropped: the peer it is for holds the most of what "
          "waits to be routed: {}",
          bytes_debug(message_bytes(lost.get()), kShownBytes));
    }
  }
}

// The client's count is cumulative, so only the growth is added: readings of 5 and then 8 add 5
// and 3. `counted` must start at 0 with each new subscription.
void RouterInterceptor::Reader::count_nats_drops(natsSubscription* sub, std::int64_t& counted) {
  std::int64_t now = 0;
  if (natsSubscription_GetDropped(sub, &now) != NATS_OK || now <= counted) return;
  const auto lost = static_cast<std::uint64_t>(now - counted);
  counted = now;
  dropped.fetch_add(lost, std::memory_order_relaxed);
  if (log_budget.allow()) {
    bridge_log()->warn("{} messages from other routers dropped: more than the NATS client keeps for this router", lost);
  }
}

void RouterInterceptor::Reader::deliver(MsgPtr msg, bool behind) {
  const std::string_view bytes = message_bytes(msg.get());
  // Counted before the checks, because the message's memory is released whether it is delivered or
  // dropped.
  trim.freed(bytes.size());
  // Not being held differs from being lost: receive() goes on until the lease is lost, and
  // meanwhile messages are dropped here.
  if (lease && !lease->held()) {
    if (log_budget.allow()) {
      bridge_log()->warn("A message from another router dropped: this router holds no lease on its id: {}",
                         bytes_debug(bytes, kShownBytes));
    }
    return;
  }
  if (behind) {
    tevrpc::ByteReader head(bytes);
    auto h = tevrpc::TevRpcHdr::read_from(head);
    // An unreadable header is not shed here; it goes on to the decoder, which reports the error.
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
  // A payload shorter than a header skips this bound and is left for the decoder to reject.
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
  // `bytes` points into this message and must not be read from here on.
  msg.reset();  // the decoded copy is all that is kept
  // The mask keeps the router part of the id. With a base of 0x00050000, source 0x00050003 is
  // dropped and 0x00060003 passes.
  if ((m->hdr().src_id & 0xFFFF0000u) == tev_id_base) {
    if (log_budget.allow()) {
      bridge_log()->warn("A message from another router claims a source of this router, dropped: {}", m->fmt());
    }
    return;
  }
  // Tested first so that the message is not formatted when info lines are off.
  if (bridge_log()->should_log(spdlog::level::info)) {
    bridge_log()->info("<< {} [received message from nats service]", m->fmt());
  }
  tevrpc::TevRpcRouter::deliver_remote_now(inbox, std::move(m).value());
}

}  // namespace kiv_server::router
