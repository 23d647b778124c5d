#pragma once
// The NATS bridge's reader (RouterInterceptor::Reader): the thread that
// takes what other routers send this router from a connection of its own,
// holds it within the bridge's budget and hands it to the router in turns
// by destination peer (see interceptor.hpp for what it promises). Its
// fields are its thread's but for those under its mutex and the atomics;
// the owner stops it (RouterInterceptor::stop_reader).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fair_queue.hpp"
#include "base/log_budget.hpp"
#include "base/memory_trim.hpp"
#include "router/interceptor.hpp"
#include "router/nats_connection.hpp"

namespace kiv_server::router {

struct RouterInterceptor::Reader {
  // What the reader took from the client and has not routed yet, by the peer it is for.
  using Waiting = base::FairQueue<bridge::MsgPtr, tevrpc::TevId>;

  std::string url;
  NatsSettings settings;
  std::string shown_url;
  std::vector<std::string> secrets;
  tevrpc::TevId tev_id_base = 0;
  tevrpc::RemoteMsgInbox inbox;
  std::shared_ptr<Writer> writer;            // told whether this reader holds its subscription
  std::optional<tevrpc::RouterLease> lease;  // the router's lease on its id (none: always held)

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;    // guarded by mutex
  bool subscribed = false;  // guarded by mutex; true once the server holds the first subscription
  std::condition_variable ready;
  std::atomic<bool> stop_flag{false};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> shed{0};         // dropped unread for a peer gone or backed up
  std::atomic<std::uint64_t> stale_count{0};  // came after a later connection's of their sender
  // The lines that messages from other routers cause (this thread only, but
  // the budget is thread-safe anyway).
  base::LogBudget log_budget{bridge::bridge_log(), "[nats] "};
  base::MemoryTrim trim{kTrimAfter};
  std::thread thread;

  explicit Reader(tevrpc::RemoteMsgInbox i) : inbox(std::move(i)) {}

  // Waits until `at` unless the bridge stops meanwhile; false when stopping.
  bool pause_until(std::chrono::steady_clock::time_point at);

  // The reader's thread: connects, subscribes to this router's subject and
  // takes messages (receive) until the connection fails, then connects again
  // at the pace of Reconnects; ends when the bridge stops or another router
  // holds this router's id.
  void run();

  // Takes messages until the connection fails or the bridge stops. What the
  // client holds is taken out at once (cheap: only each message's header is
  // read) into `waiting`, by the peer it is for, and routed from there in
  // turns by peer, a burst at a time (bounded, so that taking keeps up): a
  // flood for some peers delays the others' messages by a turn, and what
  // cannot wait is shed at the flood's own peers, never by the client for
  // all. Each burst's destinations are written before the next wait.
  void receive(natsConnection* conn, natsSubscription* sub);

  // The newest generation of each sender's link seen (by its token; see
  // Writer); at most kMaxLinks senders are remembered.
  static constexpr std::size_t kMaxLinks = 4096;
  std::unordered_map<std::string, std::uint64_t> generations;

  // True when `msg` comes over an earlier connection of its sender's writer
  // than a message that came already: bytes that a stalled server or path
  // held, which would arrive out of their order.
  bool stale(natsMsg* msg);

  // A stale message is not delivered; a request among them is answered
  // failed (Unreachable) through the writer, as its own router would have
  // answered it had it known it lost.
  void drop_stale(const bridge::MsgPtr& msg);

  // Puts `msg` among those waiting, by the peer it is for; when they hold
  // all they may, the newest of the peer holding the most is dropped.
  void take(bridge::MsgPtr msg, Waiting& waiting);

  // Counts the messages the client dropped since the last call.
  void count_nats_drops(natsSubscription* sub, std::int64_t& counted);

  bool lease_lost() const { return lease && lease->lost(); }

  // Decodes and routes one message. While the reader falls behind (what
  // waits holds more than a quarter of its bound), a message for a peer that
  // is gone or does not take what it is sent (TevRpcRouter::remote_backed_up)
  // is dropped unread: it would only wait at that peer's own bound, and
  // decoding it would keep the messages for the others waiting longer.
  void deliver(bridge::MsgPtr msg, bool behind);
};

}  // namespace kiv_server::router
